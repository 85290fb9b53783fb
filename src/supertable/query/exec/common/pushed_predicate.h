// Pushed predicates: the filters an SQL engine hands to a search scan, applied by the
// scan to its own output batches. The filters form one conjunction, folded left-deep in
// the order given; column references are matched by bare name (a table qualifier is
// dropped). A predicate that names a column the scan does not output, or holds a shape
// the scan cannot evaluate, is not compiled, leaving filtering to the engine.
//
// PushedPredicate is compiled once per scan; bind() fixes it to one batch schema and
// the result evaluates masks. Both are immutable: share them across threads freely.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "supertable/query/filter/filter_expr.h"
#include "supertable/query/skip.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::exec::common {

using error::QueryError;
using filter::ExprPtr;

class BoundPredicate;

class PushedPredicate {
 public:
  // The conjunction of `filters` over `output`; none without filters, when a filter
  // names a column `output` lacks, or holds a node the scan cannot evaluate.
  static std::optional<PushedPredicate> compile(std::span<const ExprPtr> filters, const arrow::Schema& output);
  // The same for comparisons with literals.
  static std::optional<PushedPredicate> compile(std::span<const skip::ScalarPredicate> filters,
                                                const arrow::Schema& output);

  // The predicate for batches of `schema`; Internal when a column it reads is missing.
  Result<BoundPredicate, QueryError> bind(std::shared_ptr<arrow::Schema> schema) const;

  // The conjunction, qualifiers stripped.
  const ExprPtr& expr() const { return expr_; }
  // The positions in the output schema of the columns the predicate reads, each once.
  const std::vector<int>& columns() const { return columns_; }

 private:
  ExprPtr expr_;
  std::vector<int> columns_;
};

class BoundPredicate {
 public:
  // One entry per row of `batch`: true where the predicate holds, null where SQL logic
  // gives unknown (the caller decides what a null means). Internal when evaluation fails
  // or gives something that is not boolean.
  Result<std::shared_ptr<arrow::BooleanArray>, QueryError> mask(const arrow::RecordBatch& batch) const;

 private:
  friend class PushedPredicate;
  ExprPtr expr_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace korvel::supertable::query::exec::common
