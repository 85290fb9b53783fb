// The log target every file of the disk cache writes under.
#pragma once
#include <string_view>

namespace korvel::supertable::reader_cache::disk {

inline constexpr std::string_view kCacheTarget = "korvel::cache";

}  // namespace korvel::supertable::reader_cache::disk
