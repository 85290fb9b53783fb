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

// Serves large blocks (whole files read for a merge, row buffers) from mappings of
// their own, so that freeing one hands its memory back at once. The heap otherwise raises
// this threshold as large blocks are freed, and later ones then come from its arenas,
// where they stay resident as fragments through the phases after them. The bar sits above
// a compression context's workspace (a few hundred KB, made afresh for every 16 KiB body
// page): under it, each page would fault in and zero a new mapping.
inline void map_large_allocations() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace korvel::utils
