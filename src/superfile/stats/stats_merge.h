// Merging per-column statistics: the pairwise kernels (minimum / maximum per Arrow type,
// strings, sums) and StatsFold, which folds the statistics of many children (superfiles
// of a compaction, entries of a part) into statistics that cover every child.
//
// Coverage matters more than detail: pruning trusts a merged record for all rows of all
// children, so a field that is missing from any child, or whose merge failed once, is
// absent from the fold's result rather than narrowed to the children that had it.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "superfile/stats/covering_fold.h"
#include "superfile/stats/scalar_stats_agg.h"

namespace korvel::superfile::stats {

// New (min, max) one-element arrays from two sides; none when the left minimum's type
// has no merge rule or any array is of another array class (or time unit). Floats are
// ordered by IEEE 754 totalOrder, the order the statistics were computed in.
std::optional<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>> merge_min_max_arrays(
    const std::shared_ptr<arrow::Array>& left_min, const std::shared_ptr<arrow::Array>& right_min,
    const std::shared_ptr<arrow::Array>& left_max, const std::shared_ptr<arrow::Array>& right_max);

// The smaller (want_min) or larger of two optional byte strings; the present one when
// only one is present.
std::optional<std::string_view> merge_opt(std::optional<std::string_view> left, std::optional<std::string_view> right,
                                          bool want_min);

// Left + right for Int64, UInt64 or Float64 sums of equal type; none on overflow or a
// type mismatch.
std::shared_ptr<arrow::Array> add_sum_arrays(const std::shared_ptr<arrow::Array>& left,
                                             const std::shared_ptr<arrow::Array>& right);

struct ScalarStatsMerge {
  bool operator()(ScalarStatsAgg& acc, const ScalarStatsAgg& child) const { return acc.merge_with(child).has_value(); }
};
// Folds the statistics maps of children, in order, into statistics covering them all.
using StatsFold = CoveringFold<ScalarStatsMap, ScalarStatsMerge>;

}  // namespace korvel::superfile::stats
