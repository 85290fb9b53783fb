/*
 * Reports a failed invariant on stderr, flushes the line out, and ends the process through abort.
 */
#include "utils/debug_check.h"

#include <cstdio>
#include <cstdlib>

namespace korvel::utils {

void debug_check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace korvel::utils
