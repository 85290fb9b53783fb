// The local table handle's side of the table interface: writes go to the handle's
// writer entry points, full-text calls to the table-level full-text operations.
#include "catalog/table.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "catalog/sql_text.h"
#include "supertable/hydrate/hydrate.h"
#include "supertable/mutations/requests.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/query/hybrid/hybrid_search.h"
#include "supertable/query/sql/predicate_expression.h"
#include "supertable/query/vector/table_search.h"
#include "supertable/writer/append.h"

namespace korvel::catalog::table {

namespace fts = supertable::query::fts;
namespace writer = supertable::writer;
namespace vector = supertable::query::vector;
namespace hybrid = supertable::query::hybrid;

namespace {

// A NaN or infinite component would rank every row arbitrarily; refuse it up front.
Result<void, KorvelError> check_finite(std::span<const float> query, std::string_view op) {
  // An empty query passes, since there is no component to reject. The scan stops at the first bad
  // component and counts positions from zero, so {1.0, NaN, inf} is refused with position 1.
  for (size_t i = 0; i < query.size(); ++i)
    if (!std::isfinite(query[i]))
      return unexpected(KorvelError::query(fmt::format("{}: query vector holds a non-finite value at position {}", op, i)));
  return {};
}

}  // namespace

// The writes are const like the rest of the interface, so handle_ is const here and a writer entry
// point has to work through a const handle.
Result<void, KorvelError> LocalTable::append(const std::shared_ptr<arrow::RecordBatch>& batch) const {
  return writer::append(handle_, batch);
}

Result<void, KorvelError> LocalTable::append_named(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                   std::string_view source_name) const {
  // source_name is a view of the caller's text; the writer is handed an owned string built from
  // it.
  return writer::append_named(handle_, batch, std::string(source_name));
}

Result<void, KorvelError> LocalTable::append_rows(const Rows& rows) const { return writer::append_rows(handle_, rows); }

Result<void, KorvelError> LocalTable::append_rows_named(const Rows& rows, std::string_view source_name) const {
  return writer::append_rows_named(handle_, rows, std::string(source_name));
}

// The full-text methods from here to tokenize add no checks and no error context: what the fts
// layer returns reaches the caller as it stands.
Result<Batches, KorvelError> LocalTable::bm25_search(const Bm25Request& request) const {
  return fts::bm25_search(handle_, request);
}

Result<Batches, KorvelError> LocalTable::token_match(const TokenMatchRequest& request) const {
  return fts::token_match(handle_, request);
}

Result<Batches, KorvelError> LocalTable::exact_match(const ExactMatchRequest& request) const {
  return fts::exact_match(handle_, request);
}

Result<uint64_t, KorvelError> LocalTable::count(const CountRequest& request) const {
  return fts::count(handle_, request);
}

Result<std::vector<std::string>, KorvelError> LocalTable::tokenize(std::string_view column,
                                                                   std::string_view text) const {
  return fts::tokenize(handle_, column, text);
}

Result<Batches, KorvelError> LocalTable::vector_search(const VectorRequest& request) const {
  // Runs first, so a refused vector never reaches the search; the name passed in opens the error
  // message.
  KORVEL_TRY(check_finite(request.query, "vector_search"));
  return vector::vector_search(handle_, request);
}

Result<Batches, KorvelError> LocalTable::hybrid_search(const HybridRequest& request) const {
  return hybrid::hybrid_search(handle_, request);
}

Result<uint64_t, KorvelError> LocalTable::hydrate(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                  uint64_t target_rows) const {
  // The reader is dereferenced, so it must not be null; the shared_ptr taken by value keeps it
  // alive for the whole call.
  auto loaded = supertable::hydrate::hydrate_from_reader(handle_, *reader, target_rows);
  if (loaded) return *loaded;
  KorvelError e = supertable::error::to_korvel(loaded.error().error);
  // Earlier passes stay committed: say how many rows they hold.
  if (loaded.error().rows_committed == 0) return unexpected(std::move(e));
  // The count lets a caller tell a partial load from one that left nothing: a failure with 2000
  // rows committed carries "hydrate failed after 2000 rows were committed", while one with none
  // keeps its plain error.
  const std::string context =
      "hydrate failed after " + std::to_string(loaded.error().rows_committed) + " rows were committed";
  return unexpected(std::move(e).with_context(context));
}

// A predicate the SQL engine would plan thousands of levels deep is refused before
// anything is written. Counted on the parsed expression; a text the parser refuses is
// counted by its words instead, and the parser's refusal is reported later.
Result<void, KorvelError> ensure_predicate_within_connective_cap(std::string_view predicate) {
  auto bound = supertable::query::sql::bind_predicate(predicate, sql_text::kMaxConnectives);
  // The limit is inclusive: 1024 connectives pass and 1025 are refused. When binding fails, the
  // text scan decides alone, so success here does not mean that the predicate parses.
  if (bound ? bound->connectives <= sql_text::kMaxConnectives : !sql_text::too_many_connectives(predicate))
    return {};
  // The number in the message follows kMaxConnectives; the 1024 in the header's comment on this
  // function has to be changed by hand.
  return unexpected(KorvelError::query(
      fmt::format("{} has more than {} AND/OR connectives; rewrite long value lists as IN (...)", "predicate",
                  sql_text::kMaxConnectives)));
}

Result<supertable::optimize::OptimizeReport, supertable::error::OptimizeError> LocalTable::optimize(
    const supertable::optimize::CompactOptions& options) const {
  // The OptimizeError is passed on as it is, not turned into a KorvelError as hydrate does with
  // its error.
  return supertable::optimize::optimize(handle_, options);
}

Result<MutationStats, KorvelError> LocalTable::delete_where(std::string_view predicate) const {
  // SharedTable forwards predicates unchecked, so each mutation method here has to run this check
  // itself, ahead of the mutation call.
  KORVEL_TRY(ensure_predicate_within_connective_cap(predicate));
  return supertable::mutations::delete_where(handle_, predicate);
}

Result<MutationStats, KorvelError> LocalTable::update_where(std::string_view predicate,
                                                           const std::shared_ptr<arrow::RecordBatch>& new_rows) const {
  // new_rows is not looked at here; if both arguments are bad, the predicate's refusal is the one
  // reported.
  KORVEL_TRY(ensure_predicate_within_connective_cap(predicate));
  return supertable::mutations::update_where(handle_, predicate, new_rows);
}

Result<MutationStats, KorvelError> LocalTable::update_rows_where(std::string_view predicate, const Rows& rows) const {
  // The rows are still plain JSON at this point, so a refused predicate costs no conversion.
  KORVEL_TRY(ensure_predicate_within_connective_cap(predicate));
  return supertable::mutations::update_rows_where(handle_, predicate, rows);
}

}  // namespace korvel::catalog::table
