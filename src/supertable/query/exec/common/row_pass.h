// Which rows of a search's batch pass the filters written over its result. The engine's
// own check decides the filters it handed over as it would apply them itself (NaN above
// every number, functions, casts); the hints of the rest are applied as pushed
// predicates. A search then never keeps a row the engine would drop after it, nor drops
// one the engine keeps.
//
// Immutable once made; keep() may be called from any thread.
#pragma once
#include <arrow/type_fwd.h>

#include <optional>
#include <span>
#include <vector>

#include "supertable/query/exec/common/pushed_predicate.h"
#include "supertable/query/sql/sql_table_source.h"

namespace korvel::supertable::query::exec::common {

// The filters a call was handed: hints that narrow the rows searched (never past a row
// the check keeps) and, when the engine gives one, its check of the rows that pass.
struct Pushed {
  std::span<const ExprPtr> hints;
  const sql::RowCheck* check = nullptr;
  bool empty() const { return hints.empty() && !check; }
};

class RowPass {
 public:
  // The test of `pushed` over batches of `output`'s columns; none when nothing is to be
  // tested. `before_ranking`: leave out the hints and the check that read "score" (the
  // last column), which only a ranked row can be tested on.
  static std::optional<RowPass> make(const Pushed& pushed, const arrow::Schema& output, bool before_ranking);

  // The positions in the output schema of the columns the test reads, each once.
  const std::vector<int>& columns() const { return columns_; }
  // One flag per row of `batch`, whose columns are the output columns `layout` in order
  // (each of columns() among them): whether the row passes.
  Result<std::vector<uint8_t>, QueryError> keep(const arrow::RecordBatch& batch, const std::vector<int>& layout) const;

 private:
  const sql::RowCheck* check_ = nullptr;
  const sql::RowCheck* ranked_ = nullptr;  // null before ranking
  std::optional<PushedPredicate> predicate_;
  std::vector<int> columns_;
};

}  // namespace korvel::supertable::query::exec::common
