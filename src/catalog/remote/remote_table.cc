/*
 * Carries out table reads and writes by sending them through the shared catalog_, and refuses
 * locally what the wire cannot express. Searches build a JSON body and meet in search, which
 * returns Arrow batches; deletes and updates meet in mutate, which returns counts. Row-based
 * writes are first converted and checked against schema_ by rows_to_batch, then take the same path
 * as batches. Maintenance operations send nothing and return an error, because a hosted table has
 * no storage on this side.
 */
#include "catalog/remote/remote_table.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cmath>

#include "catalog/remote/wire.h"
#include "dynamic/rows.h"
#include "supertable/options.h"
#include "supertable/schema/resolve.h"
#include "supertable/schema/schema_error.h"
#include "supertable/schema/table_schema.h"
#include "utils/quoted.h"

namespace korvel::catalog::remote {
namespace {

using table::Batches;
using table::MutationStats;

// Shared by both named appends, so they refuse with the same words.
KorvelError append_named_refused(std::string_view source_name) {
  return KorvelError::backend(fmt::format(
      "append_named({}) is not available on a hosted table: the append wire carries no source name; use append",
      utils::quoted(source_name)));
}

// The wire has no field for per-call tuning; dropping one silently would return results
// of settings the caller did not ask for.
Result<void, KorvelError> refuse_tuning(const table::VectorSearchTuning& o) {
  // Passes only when none of the three overrides is set; a single one is enough to refuse the
  // search.
  if (!o.width && !o.rerank_mult && !o.probe) return {};
  return unexpected(KorvelError::query(
      "vector tuning overrides are not supported over the remote transport; hosted tables serve engine-decided "
      "settings"));
}

// JSON has no NaN or infinity: the value would arrive as null, and the service would
// rank against a vector the caller never wrote.
Result<void, KorvelError> refuse_non_finite(std::span<const float> query, std::string_view op) {
  // Stops at the first bad value and reports its zero-based index: for {0.5, inf} the message says
  // position 1. An empty vector passes this check.
  for (size_t i = 0; i < query.size(); ++i)
    if (!std::isfinite(query[i]))
      return unexpected(KorvelError::query(fmt::format("{}: query vector holds a non-finite value at position {}", op, i)));
  return {};
}

}  // namespace

// All three counters must be present as unsigned integers. A reply with matched and n_tombstoned
// but no n_not_found is an error naming that key, so a caller never sees a partly filled result.
Result<MutationStats, KorvelError> parse_mutation_stats(std::string_view op, const Reply& reply) {
  KORVEL_TRY_ASSIGN(nlohmann::json doc, read_json(op, reply));
  MutationStats stats;
  // Each key is paired with the address of the member it fills. Only the first pair spells out its
  // type; the others convert to it, so that one must keep the explicit form.
  for (auto [key, slot] : {std::pair<std::string_view, uint64_t*>{"matched", &stats.matched},
                           {"n_tombstoned", &stats.n_tombstoned},
                           {"n_not_found", &stats.n_not_found}}) {
    auto value = unsigned_field(doc, key);
    if (!value) return unexpected(KorvelError::backend(fmt::format("{} response missing `{}`", op, key)));
    *slot = *value;
  }
  return stats;
}

// Conversion and resolution each fail with their own error type. Both are turned into a
// KorvelError with op as context, so the caller can tell which row operation refused the data.
Result<std::shared_ptr<arrow::RecordBatch>, KorvelError> RemoteTable::rows_to_batch(std::string_view op,
                                                                                    const table::Rows& rows) const {
  const auto schema = supertable::schema::TableSchema::from_options(*schema_, {}, {});
  auto batch = dynamic::rows_to_batch(rows, schema);
  if (!batch) return unexpected(error::to_korvel(std::move(batch).error()).with_context(op));
  // The conversion types a value that does not fit its column by the value's own kind;
  // conforming is what refuses it, here rather than after a round trip.
  static const std::string id_column = supertable::options::SupertableOptions{}.id_column;
  auto resolved = supertable::schema::resolve::resolve_batch(*batch, schema, id_column);
  if (!resolved) return unexpected(error::to_korvel(std::move(resolved).error()).with_context(op));
  // The resolved batch is what goes out, not the freshly converted one, so what is sent is what
  // was checked.
  return std::move(resolved->batch);
}

// Comes from the default options, with no request to the service.
std::string RemoteTable::id_column() const { return supertable::options::SupertableOptions{}.id_column; }

// The table name travels as a query parameter because the body is the Arrow stream itself. The
// batch is not compared with schema_ here; only the row-based form does that, in rows_to_batch.
Result<void, KorvelError> RemoteTable::append(const std::shared_ptr<arrow::RecordBatch>& batch) const {
  KORVEL_TRY_ASSIGN(std::string body, wire::batches_to_ipc({batch}));
  KORVEL_TRY(catalog_->post_arrow("append", {{"table", name_}}, std::move(body)));
  return {};
}

Result<void, KorvelError> RemoteTable::append_named(const std::shared_ptr<arrow::RecordBatch>&,
                                                    std::string_view source_name) const {
  return unexpected(append_named_refused(source_name));
}

Result<void, KorvelError> RemoteTable::append_rows(const table::Rows& rows) const {
  KORVEL_TRY_ASSIGN(auto batch, rows_to_batch("append_rows", rows));
  return append(batch);
}

Result<void, KorvelError> RemoteTable::append_rows_named(const table::Rows& rows, std::string_view source_name) const {
  // The rows are converted although the call is refused anyway, so malformed rows are reported as
  // such before the refusal of the source name.
  KORVEL_TRY(rows_to_batch("append_rows_named", rows));
  return unexpected(append_named_refused(source_name));
}

// Takes the body by value because it adds the table name, which callers therefore leave out. The
// body must be a JSON object: setting a string key on an array would throw.
Result<Batches, KorvelError> RemoteTable::search(std::string_view op, nlohmann::json body) const {
  body["table_name"] = name_;
  KORVEL_TRY_ASSIGN(Reply reply, catalog_->post_json(op, body));
  return read_arrow(op, reply);
}

Result<Batches, KorvelError> RemoteTable::bm25_search(const table::Bm25Request& request) const {
  // The request has no place for them; the service would score with the column's own.
  if (request.bm25)
    return unexpected(KorvelError::query(
        "bm25 parameter overrides (k1, b) are not supported over the remote transport; hosted tables score with "
        "the column's declared parameters"));
  if (request.scope)
    return unexpected(KorvelError::query("a bm25 search scope is not supported over the remote transport"));
  // Scope was refused above, so stats is sent as a fixed word and not taken from the request.
  return search("bm25_search", {{"field_name", request.column},
                                {"query", request.query},
                                {"k", request.k},
                                {"mode", wire::mode_name(request.mode)},
                                {"stats", "global"},
                                {"projection", wire::projection_to_json(request.projection)}});
}

// There is no k to send, so the request itself does not limit the number of rows. A reply longer
// than max_reply_bytes fails the call instead of being cut short.
Result<Batches, KorvelError> RemoteTable::token_match(const table::TokenMatchRequest& request) const {
  return search("token_match", {{"field_name", request.column},
                                {"query", request.query},
                                {"mode", wire::mode_name(request.mode)},
                                {"projection", wire::projection_to_json(request.projection)}});
}

Result<Batches, KorvelError> RemoteTable::exact_match(const table::ExactMatchRequest& request) const {
  return search("exact_match", {{"field_name", request.column},
                                {"value", request.value},
                                {"projection", wire::projection_to_json(request.projection)}});
}

// Does not go through search, since the answer is a JSON object and not Arrow batches; that is why
// the table name is set here.
Result<uint64_t, KorvelError> RemoteTable::count(const table::CountRequest& request) const {
  const nlohmann::json body = {{"table_name", name_},
                               {"field_name", request.column},
                               {"query", request.query},
                               {"mode", wire::mode_name(request.mode)}};
  KORVEL_TRY_ASSIGN(Reply reply, catalog_->post_json("count", body));
  KORVEL_TRY_ASSIGN(nlohmann::json doc, read_json("count", reply));
  // A count sent as text, with a sign or with a fraction is treated like a missing one, so no
  // rounded or wrapped number reaches the caller.
  auto n = unsigned_field(doc, "count");
  if (!n) return unexpected(KorvelError::backend("count response missing `count`"));
  return *n;
}

// Fails for every column; the text argument is not looked at.
Result<std::vector<std::string>, KorvelError> RemoteTable::tokenize(std::string_view column, std::string_view) const {
  return unexpected(KorvelError::backend(fmt::format(
      "tokenize({}) is not available on a hosted table: the wire carries no tokenize operation", utils::quoted(column))));
}

Result<Batches, KorvelError> RemoteTable::vector_search(const table::VectorRequest& request) const {
  // Both checks come before the body is built, so a refused query costs no request. When both
  // would fail, the tuning error is the one reported.
  KORVEL_TRY(refuse_tuning(request.tuning));
  KORVEL_TRY(refuse_non_finite(request.query, "vector_search"));
  nlohmann::json body = {{"field_name", request.column},
                         {"query", wire::vector_to_json(request.query)},
                         {"k", request.k},
                         {"projection", wire::projection_to_json(request.projection)}};
  // The key is added only when there is a filter; without one it is absent from the body rather
  // than sent as null.
  if (const auto& filter = request.filter)
    body["filter"] = {{"field_name", filter->column}, {"query", filter->query}, {"mode", wire::mode_name(filter->mode)}};
  return search("vector_search", std::move(body));
}

// Checks run in the order tuning, vector values, scope, and the first failure is returned. The
// body names two columns, so it uses text_field and vector_field where the other searches send
// field_name, with one k and one projection for the whole search.
Result<Batches, KorvelError> RemoteTable::hybrid_search(const table::HybridRequest& request) const {
  KORVEL_TRY(refuse_tuning(request.tuning));
  KORVEL_TRY(refuse_non_finite(request.vector_query, "hybrid_search"));
  if (request.scope)
    return unexpected(KorvelError::query("a hybrid search scope is not supported over the remote transport"));
  return search("hybrid_search", {{"text_field", request.text_column},
                                  {"text_query", request.text_query},
                                  {"mode", wire::mode_name(request.mode)},
                                  {"vector_field", request.vector_column},
                                  {"vector_query", wire::vector_to_json(request.vector_query)},
                                  {"k", request.k},
                                  {"projection", wire::projection_to_json(request.projection)}});
}

// The reader is left unread.
Result<uint64_t, KorvelError> RemoteTable::hydrate(std::shared_ptr<arrow::RecordBatchReader>, uint64_t) const {
  return unexpected(KorvelError::unsupported("hydrate is not supported over the remote transport"));
}

// This and the four operations below must fail with their own module's error type, so each builds
// its own no-storage error instead of sharing a KorvelError helper.
Result<supertable::optimize::OptimizeReport, supertable::error::OptimizeError> RemoteTable::optimize(
    const supertable::optimize::CompactOptions&) const {
  return unexpected(supertable::error::OptimizeError::make(supertable::error::OptimizeError::Kind::NoStorage));
}

Result<supertable::gc::GcReport, supertable::error::GcError> RemoteTable::gc(supertable::gc::Grace) const {
  return unexpected(supertable::error::GcError::no_storage());
}

Result<supertable::reindex::ReindexReport, supertable::error::ReindexError> RemoteTable::reindex(
    const supertable::reindex::ReindexOptions&) const {
  return unexpected(supertable::error::ReindexError::make(supertable::error::ReindexError::Kind::NoStorage));
}

Result<supertable::reindex::StalenessReport, supertable::error::ReindexError> RemoteTable::index_staleness(
    const supertable::reindex::ReindexOptions&) const {
  return unexpected(supertable::error::ReindexError::make(supertable::error::ReindexError::Kind::NoStorage));
}

// Returns an error and not an empty plan, which a caller could take to mean that nothing needs
// repair.
Result<std::vector<supertable::reindex::PlannedRepair>, supertable::error::ReindexError> RemoteTable::reindex_plan(
    const supertable::reindex::ReindexOptions&) const {
  return unexpected(supertable::error::ReindexError::make(supertable::error::ReindexError::Kind::NoStorage));
}

// Null new_rows means an operation without replacement data and gives an empty body; update_where
// rejects null before it gets here.
Result<MutationStats, KorvelError> RemoteTable::mutate(std::string_view op, std::string_view predicate,
                                                       const std::shared_ptr<arrow::RecordBatch>& new_rows) const {
  // Checked before the batch is serialized, so a predicate over the cap costs neither that work
  // nor a request.
  KORVEL_TRY(table::ensure_predicate_within_connective_cap(predicate));
  std::string body;
  if (new_rows) {
    KORVEL_TRY_ASSIGN(body, wire::batches_to_ipc({new_rows}));
  }
  // The body is either empty or an Arrow stream, so the predicate goes in the URL, where
  // form_encoded escapes it.
  KORVEL_TRY_ASSIGN(Reply reply,
                    catalog_->post_arrow(op, {{"table", name_}, {"predicate", std::string(predicate)}}, std::move(body)));
  return parse_mutation_stats(op, reply);
}

Result<MutationStats, KorvelError> RemoteTable::delete_where(std::string_view predicate) const {
  return mutate("delete", predicate, nullptr);
}

Result<MutationStats, KorvelError> RemoteTable::update_where(std::string_view predicate,
                                                             const std::shared_ptr<arrow::RecordBatch>& new_rows) const {
  // Without this test mutate would accept the null and send an update with an empty body, as it
  // does for a delete.
  if (!new_rows) return unexpected(KorvelError::invariant("update without replacement rows"));
  return mutate("update", predicate, new_rows);
}

Result<MutationStats, KorvelError> RemoteTable::update_rows_where(std::string_view predicate,
                                                                  const table::Rows& rows) const {
  // mutate repeats this check, but doing it here first means an oversized predicate is reported
  // before any rows are converted. Row errors carry the word update_rows, while the request itself
  // is sent as update.
  KORVEL_TRY(table::ensure_predicate_within_connective_cap(predicate));
  KORVEL_TRY_ASSIGN(auto batch, rows_to_batch("update_rows", rows));
  return mutate("update", predicate, batch);
}

}  // namespace korvel::catalog::remote
