// Skip tests over recorded scalar statistics: can a superfile (or a manifest part) hold
// a row satisfying a comparison with a literal, an IN list, IS NULL or IS NOT NULL?
// They answer "cannot match" only when the statistics prove it; whenever the
// statistics cannot decide (none recorded, unreadable, a null bound, values that do not
// compare, statistics recorded while the column had another type) they answer "may
// match", because a wrong skip loses rows while a wrong keep only costs a visit.
//
// All functions are pure and synchronous; none fails.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"

namespace korvel::supertable::query::skip {

using ScalarPtr = std::shared_ptr<arrow::Scalar>;
using DataTypePtr = std::shared_ptr<arrow::DataType>;
using manifest::SuperfileEntry;
using manifest::list::ScalarStatsAgg;

enum class ScalarOp : uint8_t { Eq = 0, NotEq = 1, Lt = 2, LtEq = 3, Gt = 4, GtEq = 5 };

// "column op value"; a null or missing value never skips.
struct ScalarPredicate {
  ScalarPtr value;
  std::string column;
  ScalarOp op = ScalarOp::Eq;
};

// Decides whether an entry's statistics for one column were recorded under the type
// the column has now. Built once per column per call.
class ColumnTypeGuard {
 public:
  // Reads the snapshot's schema in force and the table options' schema.
  ColumnTypeGuard(const manifest::ManifestSnapshot& snapshot, uint32_t field_id);

  // True when the entry's statistics for the field must not be used.
  bool stats_are_stale(const SuperfileEntry& entry) const;
  uint32_t field_id() const { return field_id_; }
  bool converting() const { return converting_; }
  bool in_options_schema() const { return in_options_schema_; }

 private:
  std::optional<std::pair<std::string, DataTypePtr>> column_;  // none: not a live field
  uint32_t field_id_;
  bool converting_ = false;         // a type change is pending
  bool in_options_schema_ = false;  // the table's first schema has the field
};

// Partial order of two non-null scalars of one type: <0, 0, >0, or none when they do
// not compare (NaN, unsupported type, different types).
std::optional<int> compare_scalars(const arrow::Scalar& a, const arrow::Scalar& b);

// The value at index 0 of a one-value statistics array; none when it cannot be read.
ScalarPtr stat_value(const std::shared_ptr<arrow::Array>& array);
// (minimum, maximum) of one statistics record; none when either cannot be read.
std::optional<std::pair<ScalarPtr, ScalarPtr>> record_minmax(const ScalarStatsAgg& record);
// (minimum, maximum) of the entry's statistics for the field; none when absent.
std::optional<std::pair<ScalarPtr, ScalarPtr>> superfile_minmax(const SuperfileEntry& entry, uint32_t field_id);
// IS NULL / IS NOT NULL against one statistics record.
bool null_check_may_match(const ScalarStatsAgg& record, bool is_null);
// The value converted to `type` when the conversion loses nothing, else none.
ScalarPtr exact_cast(const ScalarPtr& value, const DataTypePtr& type);
// Whether a column whose values lie in [minimum, maximum] may hold a row with
// "column op value".
bool scalar_value_may_match(const ScalarPtr& minimum, const ScalarPtr& maximum, ScalarOp op, const ScalarPtr& value);

// One keep flag per entry (1 = keep) for a conjunction of predicates; a predicate
// whose column has no field id never skips.
using PredicateRef = std::pair<std::optional<uint32_t>, const ScalarPredicate*>;
std::vector<uint8_t> scalar_skip(const manifest::ManifestSnapshot& snapshot,
                                 std::span<const manifest::EntryPtr> entries, std::span<const PredicateRef> predicates);
// One keep flag per entry for "column IN values"; an empty list keeps everything.
std::vector<uint8_t> scalar_value_set_skip(const manifest::ManifestSnapshot& snapshot,
                                           std::span<const manifest::EntryPtr> entries, uint32_t field_id,
                                           std::span<const ScalarPtr> values);

}  // namespace korvel::supertable::query::skip
