// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::mutations {

inline constexpr std::string_view kTarget = "korvel::supertable::mutations";

}  // namespace korvel::supertable::mutations
