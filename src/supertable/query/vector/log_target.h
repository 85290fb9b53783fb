// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::query::vector {

inline constexpr std::string_view kTarget = "korvel::supertable::query::vector";

}  // namespace korvel::supertable::query::vector
