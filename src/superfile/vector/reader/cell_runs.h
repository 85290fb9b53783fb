// Running a search's cells (how many at once, the runner) and keeping the best of their
// hits: shared by the per-cell probes and scans (search.cc) and the selected rerank
// (selected_rerank.cc).
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "runtime_bridge.h"
#include "runtime_bridge_fan_out.h"
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::vector::reader::cell_runs {

inline size_t width(runtime_bridge::CpuPool* pool) {
  const size_t w = pool ? pool->threads() : runtime_bridge::default_pool().threads();
  return std::max<size_t>(1, w);
}

// Runs fn(i) for i in [0, n), at most `w` at once, the calling thread among them; the
// first error wins.
template <class F>
VecResult<void> run_cells(size_t n, size_t w, F&& fn) {
  if (n == 0) return {};
  if (n == 1 || w == 1) {
    for (size_t i = 0; i < n; ++i) KORVEL_TRY(fn(i));
    return {};
  }
  const std::function<Result<void, VecError>(size_t)> task = [&fn](size_t i) -> Result<void, VecError> {
    return fn(i);
  };
  return runtime_bridge::caller_fan_out<VecError>(
      n, w, task, [](std::string_view what) { return VecError::inconsistent_index(std::string(what)); });
}

// The k best of the cells' hits, in order. The cells hold disjoint rows, so no two hits
// are equal under hit_less (a total order on distinct rows): selecting the k first and
// sorting only them gives what a stable sort of all of them gives.
inline void keep_best(Hits& hits, uint64_t k) {
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + k, hits.end(), hit_less);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), hit_less);
}

}  // namespace korvel::superfile::vector::reader::cell_runs
