// Internal: data-parallel loops of the vector reader's pool jobs. Called from inside a
// job of a CPU pool, the iterations run on that pool's threads (its oneTBB arena).
#pragma once
#include <tbb/parallel_for.h>

#include <cstddef>

namespace korvel::superfile::vector::reader {

template <class F>
void parallel_for_runs(size_t n, F&& f) {
  if (n <= 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  tbb::parallel_for(size_t(0), n, [&](size_t i) { f(i); });
}

}  // namespace korvel::superfile::vector::reader
