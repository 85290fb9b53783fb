// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::catalog {

inline constexpr std::string_view kTarget = "korvel::catalog";

}  // namespace korvel::catalog
