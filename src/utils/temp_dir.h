// Where scratch files go when a caller names no directory: $TMPDIR when set and not
// empty, else /tmp. Configuration never enters here: callers that honour a configured
// scratch root pass it down and fall back to this.
#pragma once
#include <filesystem>

namespace korvel::utils {

std::filesystem::path system_temp_dir();

// `dir` when it is not empty, else system_temp_dir().
inline std::filesystem::path scratch_dir_or_system(const std::filesystem::path& dir) {
  return dir.empty() ? system_temp_dir() : dir;
}

}  // namespace korvel::utils
