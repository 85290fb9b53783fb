/*
 * Computes the row count, id range and scalar statistics of one batch, and joins such results for
 * several superfiles. The id range starts inverted, with the minimum at the largest id and the
 * maximum at the smallest, so the first id replaces both and a result without ids changes nothing
 * when joined.
 */
#include "superfile/stats/superfile_stats.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "superfile/stats/stats_merge.h"
#include "utils/int128.h"

namespace korvel::superfile::stats {

using error::BuildError;

Result<SuperfileStats, BuildError> SuperfileStats::try_compute_from_record_batch(const arrow::RecordBatch& batch,
                                                                                 std::string_view id_column) {
  auto col = batch.GetColumnByName(std::string(id_column));
  if (!col) return unexpected(BuildError::missing_id_column(std::string(id_column)));
  if (col->type_id() != arrow::Type::DECIMAL128)
    return unexpected(BuildError::id_column_wrong_type(std::string(id_column), "<id column not Decimal128 at runtime>"));
  const auto& ids = static_cast<const arrow::Decimal128Array&>(*col);
  SuperfileStats s;
  s.row_count = static_cast<uint64_t>(ids.length());
  const uint8_t* raw = ids.raw_values();
  const bool nulls = ids.null_count() > 0;
  for (int64_t i = 0; i < ids.length(); ++i) {
    if (nulls && ids.IsNull(i)) continue;
    uint64_t lo;
    int64_t hi;
    std::memcpy(&lo, raw + 16 * i, 8);
    std::memcpy(&hi, raw + 16 * i + 8, 8);
    // The low word comes first in memory. Both halves are joined as unsigned and only then read as
    // signed, so -1, stored as two words of all ones, comes out as -1.
    const StableId v = static_cast<StableId>((static_cast<UInt128>(static_cast<uint64_t>(hi)) << 64) | lo);
    s.min_id = std::min(s.min_id, v);
    s.max_id = std::max(s.max_id, v);
  }
  // This pointer has no owner and will not free the caller's batch, so it must not be used after
  // the batch is gone.
  const std::shared_ptr<arrow::RecordBatch> one[] = {std::shared_ptr<arrow::RecordBatch>(
      std::shared_ptr<arrow::RecordBatch>{}, const_cast<arrow::RecordBatch*>(&batch))};
  s.scalar = ScalarStatsAgg::from_batches(*batch.schema(), one);
  return s;
}

SuperfileStats SuperfileStats::from_children(std::span<const SuperfileStats> children) {
  SuperfileStats out;
  // A child without rows adds nothing; a field some child with rows cannot describe is
  // left out rather than narrowed to the others.
  StatsFold fold;
  for (const auto& c : children)
    if (c.row_count > 0) fold.add(c.scalar);
  out.scalar = std::move(fold).finish();
  // Children without rows can stay in this loop, because their untouched extremes never win a
  // comparison and their row count adds zero.
  for (const auto& c : children) {
    out.min_id = std::min(out.min_id, c.min_id);
    out.max_id = std::max(out.max_id, c.max_id);
    out.row_count += c.row_count;
  }
  return out;
}

}  // namespace korvel::superfile::stats
