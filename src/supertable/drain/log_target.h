// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::drain {

inline constexpr std::string_view kTarget = "korvel::supertable::drain";

}  // namespace korvel::supertable::drain
