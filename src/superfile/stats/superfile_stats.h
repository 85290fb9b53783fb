// SuperfileStats: what a compaction or repair build reports about the rows it wrote:
// per-field scalar statistics, the smallest and largest stable id (signed 128-bit) and
// the row count. Builds compute it per input batch and merge the inputs' values.
//
// The scalar statistics are keyed by field id (fields without one are not described);
// the kernels beside this file compute and fold them.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "superfile/error/build_error.h"
#include "superfile/stats/scalar_stats_agg.h"
#include "utils/result.h"
#include "utils/int128.h"

namespace korvel::superfile::stats {

inline constexpr StableId kMaxStableId = static_cast<StableId>(~static_cast<UInt128>(0) >> 1);
inline constexpr StableId kMinStableId = -kMaxStableId - 1;

struct SuperfileStats {
  ScalarStatsMap scalar;  // by field id
  StableId min_id = kMaxStableId;                     // the empty extreme without rows
  StableId max_id = kMinStableId;
  uint64_t row_count = 0;

  // Statistics of one batch. The id column is found by `id_column` (the build options'
  // name); missing: MissingIdColumn; not Decimal128: IdColumnWrongType with the text
  // "<id column not Decimal128 at runtime>". Null id slots (which intake refuses) do not
  // enter the extremes.
  static Result<SuperfileStats, error::BuildError> try_compute_from_record_batch(const arrow::RecordBatch& batch,
                                                                                  std::string_view id_column);
  // Statistics of the union of several superfiles.
  static SuperfileStats from_children(std::span<const SuperfileStats> children);
};

}  // namespace korvel::superfile::stats
