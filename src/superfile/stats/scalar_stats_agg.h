// Per-column scalar statistics of a superfile or a part: minimum, maximum and sum as
// one-value Arrow arrays, optional null count, HyperLogLog sketch and exact value
// counts. The manifest codec carries them; computing them from rows lives in
// column_stats.cc and merging them in stats_merge.cc (see those headers).
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace korvel::superfile::stats {

// Exact per-value counts of a low-cardinality column. Invariants (enforced by
// `from_entries`): 1..=256 entries, no null value, no zero count, values pairwise
// distinct and of one admitted type, sorted ascending.
class ScalarValueCounts {
 public:
  using Entry = std::pair<std::shared_ptr<arrow::Scalar>, uint64_t>;

  // None when the entries break an invariant; duplicates are merged by adding counts.
  static std::optional<ScalarValueCounts> from_entries(std::vector<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  bool operator==(const ScalarValueCounts& o) const;

 private:
  std::vector<Entry> entries_;
};

struct ScalarStatsAgg;
// Statistics of one superfile or part, by field id.
using ScalarStatsMap = std::map<uint32_t, ScalarStatsAgg>;

// A failed column merge: the Arrow data types of the updated record's `min` and of the
// other record's `min`, in that order.
struct StatsMergeMismatch {
  std::shared_ptr<arrow::DataType> left;
  std::shared_ptr<arrow::DataType> right;
};

struct ScalarStatsAgg {
  std::shared_ptr<arrow::Array> min;  // one value, the column's statistic type
  std::shared_ptr<arrow::Array> max;  // one value
  std::optional<uint64_t> null_count;
  std::shared_ptr<arrow::Array> sum;  // one value when present, else null
  std::optional<std::vector<uint8_t>> hll;
  std::optional<ScalarValueCounts> value_counts;

  // Value equality (arrays compared by content).
  bool operator==(const ScalarStatsAgg& o) const;

  // Statistics of the rows of one superfile: one record per schema field that carries a
  // "PARQUET:field_id", is present in every batch and has a type with statistics.
  // Never fails; what cannot be described is left out.
  static ScalarStatsMap from_batches(const arrow::Schema& schema,
                                     std::span<const std::shared_ptr<arrow::RecordBatch>> batches);
  // The record of one column; none when its type has no minimum / maximum.
  static std::optional<ScalarStatsAgg> from_column(const arrow::Array& column);

  // Merges `other` into this record (this one is the left side). On failure (minimum /
  // maximum of different types) the record is unchanged. Fields that cannot be combined
  // exactly become absent.
  Result<void, StatsMergeMismatch> merge_with(const ScalarStatsAgg& other);
  // Pairwise map merge: merge_with per shared field id (a failure removes the field),
  // copies of fields only `incoming` has. To fold many children into statistics that
  // cover all of them, use StatsFold (stats_merge.h) instead.
  static void merge(ScalarStatsMap& acc, const ScalarStatsMap& incoming);
};

}  // namespace korvel::superfile::stats
