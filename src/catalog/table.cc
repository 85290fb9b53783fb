// The local table handle's side of the table interface: writes go to the handle's
// writer entry points, full-text calls to the table-level full-text operations.
#include "catalog/table.h"

#include <nlohmann/json.hpp>

#include "supertable/hydrate/hydrate.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/writer/append.h"

namespace korvel::catalog::table {

namespace fts = supertable::query::fts;
namespace writer = supertable::writer;

Result<void, KorvelError> LocalTable::append(const std::shared_ptr<arrow::RecordBatch>& batch) const {
  return writer::append(handle_, batch);
}

Result<void, KorvelError> LocalTable::append_named(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                   std::string_view source_name) const {
  return writer::append_named(handle_, batch, std::string(source_name));
}

Result<void, KorvelError> LocalTable::append_rows(const Rows& rows) const { return writer::append_rows(handle_, rows); }

Result<void, KorvelError> LocalTable::append_rows_named(const Rows& rows, std::string_view source_name) const {
  return writer::append_rows_named(handle_, rows, std::string(source_name));
}

Result<Batches, KorvelError> LocalTable::bm25_search(std::string_view column, std::string_view query, uint64_t k,
                                                     const Bm25SearchParams& params,
                                                     const Projection& projection) const {
  fts::Bm25Request request;
  request.column = std::string(column);
  request.query = std::string(query);
  request.k = k;
  request.mode = params.mode;
  request.bm25 = params.bm25;
  return fts::bm25_search(handle_, request, projection);
}

Result<Batches, KorvelError> LocalTable::token_match(std::string_view column, std::string_view query, MatchMode mode,
                                                     const Projection& projection) const {
  return fts::token_match(handle_, column, query, mode, projection);
}

Result<Batches, KorvelError> LocalTable::exact_match(std::string_view column, std::string_view value,
                                                     const Projection& projection) const {
  return fts::exact_match(handle_, column, value, projection);
}

Result<uint64_t, KorvelError> LocalTable::count(std::string_view column, std::string_view query,
                                                MatchMode mode) const {
  return fts::count(handle_, column, query, mode);
}

Result<std::vector<std::string>, KorvelError> LocalTable::tokenize(std::string_view column,
                                                                   std::string_view text) const {
  return fts::tokenize(handle_, column, text);
}

Result<uint64_t, KorvelError> LocalTable::hydrate(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                  uint64_t target_rows) const {
  auto loaded = supertable::hydrate::hydrate_from_reader(handle_, *reader, target_rows);
  if (loaded) return *loaded;
  KorvelError e = supertable::error::to_korvel(loaded.error().error);
  // Earlier passes stay committed: say how many rows they hold.
  if (loaded.error().rows_committed == 0) return unexpected(std::move(e));
  const std::string context =
      "hydrate failed after " + std::to_string(loaded.error().rows_committed) + " rows were committed";
  return unexpected(std::move(e).with_context(context));
}

}  // namespace korvel::catalog::table
