/*
 * Combines the engine's row check with pushed predicates into one flag per row. make picks the
 * tests that apply before or after ranking and gathers the columns they read; keep starts with all
 * flags set and lets each test only clear them, so the order of the tests does not change the
 * result. A RowPass holds plain pointers into the RowCheck it was made from, which must outlive
 * it.
 */
#include "supertable/query/exec/common/row_pass.h"

#include <arrow/api.h>

#include <algorithm>

namespace korvel::supertable::query::exec::common {

namespace {

// The hints a pushed predicate has to test: all of them without a check, else those the
// check leaves out; before ranking, only those not reading "score".
std::vector<ExprPtr> predicate_hints(const Pushed& pushed, const arrow::Schema& output, bool before_ranking) {
  auto from = pushed.check ? std::span<const ExprPtr>(pushed.check->unchecked) : pushed.hints;
  std::vector<ExprPtr> out;
  const int score = output.num_fields() - 1;
  for (const auto& f : from) {
    // Each hint is compiled alone, so one that cannot be evaluated is left out without losing the
    // rest.
    auto p = PushedPredicate::compile(std::span<const ExprPtr>(&f, 1), output);
    if (!p) continue;
    if (before_ranking && std::find(p->columns().begin(), p->columns().end(), score) != p->columns().end()) continue;
    out.push_back(f);
  }
  return out;
}

// Maps an output column to its place in the batch: with layout {5, 0, 2}, column 0 is in slot 1.
Result<int, QueryError> slot_of(const std::vector<int>& layout, int column) {
  auto it = std::find(layout.begin(), layout.end(), column);
  if (it == layout.end()) return unexpected(QueryError::internal("a filter's column is missing from the batch"));
  return static_cast<int>(it - layout.begin());
}

// Clears the flags in `out` of the rows of `batch` (laid out as `layout`) that fail `check`.
Result<void, QueryError> apply_check(const sql::RowCheck& check, const arrow::RecordBatch& batch,
                                     const std::vector<int>& layout, std::vector<uint8_t>& out) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  // The check receives its columns in the order it lists them, whatever the batch's layout.
  for (int c : check.columns) {
    KORVEL_TRY_ASSIGN(auto slot, slot_of(layout, c));
    fields.push_back(batch.schema()->field(slot));
    arrays.push_back(batch.column(slot));
  }
  // The row count is passed explicitly, so it holds even for a check that reads no columns.
  auto columns = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(), std::move(arrays));
  KORVEL_TRY_ASSIGN(auto passed, check.passes(*columns));
  // Tested before the loop, which indexes both flag lists by the same row.
  if (passed.size() != out.size())
    return unexpected(QueryError::internal("the engine's filter check gave a flag count unlike the rows"));
  for (size_t r = 0; r < out.size(); ++r) out[r] = out[r] && passed[r];
  return {};
}

}  // namespace

std::optional<RowPass> RowPass::make(const Pushed& pushed, const arrow::Schema& output, bool before_ranking) {
  RowPass out;
  if (pushed.check && pushed.check->passes) out.check_ = pushed.check;
  if (pushed.check && !before_ranking) out.ranked_ = pushed.check->ranked.get();
  // With no usable hints the list is empty and compile gives none, leaving predicate_ unset.
  out.predicate_ = PushedPredicate::compile(predicate_hints(pushed, output, before_ranking), output);
  if (!out.check_ && !out.ranked_ && !out.predicate_) return std::nullopt;
  // Adds only columns not yet present, so one read by both a check and a hint is listed once.
  auto add = [&](const std::vector<int>& columns) {
    for (int c : columns)
      if (std::find(out.columns_.begin(), out.columns_.end(), c) == out.columns_.end()) out.columns_.push_back(c);
  };
  if (out.check_) add(out.check_->columns);
  if (out.ranked_) add(out.ranked_->columns);
  if (out.predicate_) add(out.predicate_->columns());
  return out;
}

Result<std::vector<uint8_t>, QueryError> RowPass::keep(const arrow::RecordBatch& batch,
                                                       const std::vector<int>& layout) const {
  std::vector<uint8_t> out(static_cast<size_t>(batch.num_rows()), 1);
  // Either pointer may be null; ranked_ always is before ranking.
  for (const auto* check : {check_, ranked_})
    if (check) {
      KORVEL_TRY(apply_check(*check, batch, layout, out));
    }
  if (predicate_) {
    // The predicate finds its columns by name in the batch's schema, so it needs no layout, unlike
    // the checks.
    KORVEL_TRY_ASSIGN(auto bound, predicate_->bind(batch.schema()));
    KORVEL_TRY_ASSIGN(auto mask, bound.mask(batch));
    // A null in the mask means unknown and drops the row, as a SQL WHERE does.
    for (int64_t r = 0; r < mask->length(); ++r)
      if (!(mask->IsValid(r) && mask->Value(r))) out[static_cast<size_t>(r)] = 0;
  }
  return out;
}

}  // namespace korvel::supertable::query::exec::common
