/*
 * Reads TMPDIR on every call, so later changes take effect.
 */
#include "utils/temp_dir.h"

#include <cstdlib>

namespace korvel::utils {

std::filesystem::path system_temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

}  // namespace korvel::utils
