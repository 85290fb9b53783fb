// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::optimize::compact {

inline constexpr std::string_view kTarget = "korvel::supertable::optimize::compact";

}  // namespace korvel::supertable::optimize::compact
