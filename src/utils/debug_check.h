// Checks of invariants that a fast path relies on but that cost too much to test on every
// call (a digest of bytes, a walk over a structure). They compile only into checking
// builds (CMAKE_BUILD_TYPE=Debug, and the sanitizer build), where a failed check prints
// its message and stops the process, as the sanitizers do; other builds compile the
// condition away, so it must have no effect the code depends on.
#pragma once

namespace korvel::utils {

#if defined(KORVEL_DEBUG_CHECKS)
inline constexpr bool kDebugChecks = true;
#else
inline constexpr bool kDebugChecks = false;
#endif

// Prints "invariant failed: {what} ({file}:{line})" to stderr and aborts.
[[noreturn]] void debug_check_failed(const char* what, const char* file, int line);

}  // namespace korvel::utils

#if defined(KORVEL_DEBUG_CHECKS)
#define KORVEL_DEBUG_CHECK(cond, what) \
  ((cond) ? static_cast<void>(0) : ::korvel::utils::debug_check_failed(what, __FILE__, __LINE__))
#else
#define KORVEL_DEBUG_CHECK(cond, what) static_cast<void>(0)
#endif
