// The log target every file of this component writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::split {

inline constexpr std::string_view kTarget = "korvel::supertable::split";
// The split pass and its budget events are part of the writer's maintenance; they say so.
inline constexpr std::string_view kWriterTarget = "korvel::supertable::writer";

}  // namespace korvel::supertable::split
