// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::table {

inline constexpr std::string_view kTarget = "korvel::supertable::table";

}  // namespace korvel::supertable::table
