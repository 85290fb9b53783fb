// Hands the allocator's free memory back to the system. The heap keeps what a phase
// freed for reuse, so the buffers of a large build finished long ago would still count
// towards the process's resident memory through the phases after it.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel::utils {

inline void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace korvel::utils
