#include "supertable/query/exec/common/pushed_predicate.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace korvel::supertable::query::exec::common {

namespace {

const char* function_of(skip::ScalarOp op) {
  switch (op) {
    case skip::ScalarOp::Eq: return "equal";
    case skip::ScalarOp::NotEq: return "not_equal";
    case skip::ScalarOp::Lt: return "less";
    case skip::ScalarOp::LtEq: return "less_equal";
    case skip::ScalarOp::Gt: return "greater";
    case skip::ScalarOp::GtEq: return "greater_equal";
  }
  return "equal";
}

QueryError internal(std::string text) { return QueryError::make(QueryError::Kind::Internal, std::move(text)); }

}  // namespace

std::optional<PushedPredicate> PushedPredicate::compile(std::span<const skip::ScalarPredicate> filters,
                                                        const arrow::Schema& output) {
  if (filters.empty()) return std::nullopt;
  PushedPredicate p;
  for (const auto& f : filters) {
    const int at = output.GetFieldIndex(f.column);
    if (at < 0 || !f.value) return std::nullopt;
    p.filters_.push_back(f);
    p.positions_.push_back(at);
    if (std::find(p.columns_.begin(), p.columns_.end(), at) == p.columns_.end()) p.columns_.push_back(at);
  }
  return p;
}

Result<std::shared_ptr<arrow::BooleanArray>, QueryError> PushedPredicate::mask(const arrow::RecordBatch& batch) const {
  static std::once_flag once;
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
  arrow::Datum acc;
  for (size_t i = 0; i < filters_.size(); ++i) {
    if (positions_[i] >= batch.num_columns()) return unexpected(internal("a pushed-down predicate names a missing column"));
    auto r = arrow::compute::CallFunction(function_of(filters_[i].op),
                                          {batch.column(positions_[i]), arrow::Datum(filters_[i].value)});
    if (!r.ok()) return unexpected(QueryError::internal(r.status().ToString()));
    if (i == 0) {
      acc = std::move(*r);
      continue;
    }
    auto both = arrow::compute::CallFunction("and_kleene", {acc, *r});
    if (!both.ok()) return unexpected(QueryError::internal(both.status().ToString()));
    acc = std::move(*both);
  }
  if (!acc.is_array() || acc.type()->id() != arrow::Type::BOOL)
    return unexpected(internal("a pushed-down predicate did not evaluate to a boolean"));
  auto out = std::static_pointer_cast<arrow::BooleanArray>(acc.make_array());
  if (out->length() != batch.num_rows()) return unexpected(internal("a pushed-down predicate lost rows"));
  return out;
}

}  // namespace korvel::supertable::query::exec::common
