// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::gc {

inline constexpr std::string_view kTarget = "korvel::supertable::gc";

}  // namespace korvel::supertable::gc
