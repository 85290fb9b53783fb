// Internal: data-parallel loops of the vector reader's pool jobs. Called from inside a
// job of a CPU pool, the iterations run on that pool's threads (its oneTBB arena).
#pragma once
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>

#include "runtime_bridge.h"

namespace korvel::superfile::vector::reader {

// How many runs a data-parallel loop may split into: the hardware threads, and no more
// than the pool it will run on has (the default pool when none is given). The hardware
// count is taken once per process, as the pools are sized: it reads the cgroup quota
// file, which cost more than the work of a small rerank.
inline size_t pool_width(runtime_bridge::CpuPool* pool) {
  const size_t p = pool ? pool->threads() : runtime_bridge::default_pool().threads();
  if (p <= 1) return 1;
  static const size_t hw = runtime_bridge::available_parallelism().value_or(1);
  return std::max<size_t>(1, std::min(hw, p));
}

template <class F>
void parallel_for_runs(size_t n, F&& f) {
  if (n <= 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  tbb::parallel_for(size_t(0), n, [&](size_t i) { f(i); });
}

}  // namespace korvel::superfile::vector::reader
