// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::writer {

inline constexpr std::string_view kTarget = "korvel::supertable::writer";

}  // namespace korvel::supertable::writer
