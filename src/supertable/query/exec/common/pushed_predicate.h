// Pushed predicates: the filters the SQL engine hands to a search scan, applied by the
// scan to its own output batches. The filters form a conjunction of column-versus-literal
// comparisons (the shape an engine pushes into a scan); a predicate naming a column the
// scan does not output cannot be applied and is not compiled, leaving filtering to the
// engine. Immutable after compilation; share it across threads freely.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "supertable/table_error.h"
#include "supertable/query/skip.h"

namespace korvel::supertable::query::exec::common {

using error::QueryError;

class PushedPredicate {
 public:
  // The conjunction of `filters` over `output`; none without filters or when a filter
  // names a column `output` lacks.
  static std::optional<PushedPredicate> compile(std::span<const skip::ScalarPredicate> filters,
                                                const arrow::Schema& output);

  // One entry per row of `batch` (which has the output schema): true where every filter
  // holds, null where a comparison met a null and none failed. Internal when a filter
  // cannot be evaluated (for instance a literal that does not compare with its column).
  Result<std::shared_ptr<arrow::BooleanArray>, QueryError> mask(const arrow::RecordBatch& batch) const;

  // The positions in the output schema of the columns the predicate reads, each once.
  const std::vector<int>& columns() const { return columns_; }

 private:
  std::vector<skip::ScalarPredicate> filters_;
  std::vector<int> positions_;  // per filter, its column's position
  std::vector<int> columns_;
};

}  // namespace korvel::supertable::query::exec::common
