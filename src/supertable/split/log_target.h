// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::split {

inline constexpr std::string_view kTarget = "korvel::supertable::split";

}  // namespace korvel::supertable::split
