// Per-column scalar statistics of a superfile or a part: minimum, maximum and sum as
// one-value Arrow arrays, optional null count, HyperLogLog sketch (opaque) and exact
// value counts. Computing and merging them belongs to the statistics layer; the
// manifest codec only carries them.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::supertable::manifest::list {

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

struct ScalarStatsAgg {
  std::shared_ptr<arrow::Array> min;  // one value, the column's statistic type
  std::shared_ptr<arrow::Array> max;  // one value
  std::optional<uint64_t> null_count;
  std::shared_ptr<arrow::Array> sum;  // one value when present, else null
  std::optional<std::vector<uint8_t>> hll;
  std::optional<ScalarValueCounts> value_counts;

  // Value equality (arrays compared by content).
  bool operator==(const ScalarStatsAgg& o) const;
};

// Statistics of one superfile or part, by field id.
using ScalarStatsMap = std::map<uint32_t, ScalarStatsAgg>;

}  // namespace korvel::supertable::manifest::list
