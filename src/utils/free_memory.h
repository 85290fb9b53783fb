// Hands the allocators' free memory back to the system. The heap and Arrow's pool keep
// what a phase freed for reuse, so the buffers of a large build finished long ago would
// still count towards the process's resident memory through the phases after it.
#pragma once

#include <arrow/memory_pool.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvel::utils {

inline void return_free_memory() {
  // Decoded columns live in Arrow's pool, which the heap's trim does not reach.
  arrow::default_memory_pool()->ReleaseUnused();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace korvel::utils
