// Vector-search state of the hidden vector index kept in the manifest list: the
// calibrated probe parameters with their per-k laws, and the birth-version intervals
// already drained into the index.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "supertable/manifest/list/list_error.h"
#include "utils/result.h"

namespace korvel::supertable::manifest::list {

// A law: values at k = 1, 10, 100, 1000; 0 means no value at that anchor.
using Law = std::array<uint32_t, 4>;

struct CellRoutingParams {
  uint64_t nprobe_min = 1;
  uint64_t nprobe_max = 1;
  float slack = 1.0f;
  uint64_t fine_nprobe = 0;
  Law width_for_k{};
  Law fine_for_k{};
  Law rerank_for_k{};
  Law rerank_pool_cells{64, 64, 64, 64};
  Law fanout_for_k{};

  // Log-linear interpolation across the set anchors, flat outside them; none when no
  // anchor is set.
  static std::optional<size_t> law_at(const Law& law, size_t k);
  // Interpolates only inside the segment that holds k; none when either end is unset.
  std::optional<size_t> fanout_for_k_at(size_t k) const;
  // The same parameters with no per-depth law stamped.
  CellRoutingParams without_laws() const {
    CellRoutingParams p = *this;
    p.width_for_k = p.fine_for_k = p.rerank_for_k = p.fanout_for_k = Law{};
    p.rerank_pool_cells = CellRoutingParams{}.rerank_pool_cells;
    return p;
  }
  bool operator==(const CellRoutingParams&) const = default;
};

// Sorted, disjoint, non-adjacent inclusive intervals of birth versions.
class DrainedVersionRanges {
 public:
  using Interval = std::pair<uint64_t, uint64_t>;
  // Fails on the first pair whose high is below its low.
  static Result<DrainedVersionRanges, ListParseError> from_intervals(std::vector<Interval> pairs);
  // Adds [low, high]; the caller guarantees low <= high.
  void insert_range(uint64_t low, uint64_t high);
  const std::vector<Interval>& intervals() const { return intervals_; }
  bool operator==(const DrainedVersionRanges&) const = default;

 private:
  std::vector<Interval> intervals_;
};

}  // namespace korvel::supertable::manifest::list
