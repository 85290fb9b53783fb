// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::stamp {

inline constexpr std::string_view kTarget = "korvel::supertable::stamp";

}  // namespace korvel::supertable::stamp
