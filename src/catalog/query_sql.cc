// Connection::query_sql: one read-only statement on a fresh SQL session. The session
// asks for each table the statement names while it prepares it; the catalog opens that
// table then, so tables the statement does not name are never touched.
//
// The engine reads an integer literal beyond 64 bits as an exact 128-bit integer (up to
// 38 digits; a float past them), so such literals compare exactly with the ids.
#include <arrow/api.h>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <optional>

#include "catalog/connection.h"
#include "catalog/remote/remote_catalog.h"
#include "catalog/search_tvf.h"
#include "catalog/sql_text.h"
#include "memory/resident.h"
#include "supertable/query/sql/engine_errors.h"
#include "supertable/query/sql/sql_engine.h"
#include "supertable/query/sql/sql_session.h"
#include "supertable/query/sql/supertable_provider.h"
#include "supertable/schema/table_schema.h"
#include "supertable/table_error.h"
#include "utils/log.h"
#include "catalog/log_target.h"
#include "utils/trace.h"

namespace korvel::catalog {

namespace {

namespace sql = supertable::query::sql;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

constexpr std::string_view kContext = "query_sql";
constexpr const char* kOneStatement = "query_sql runs exactly one SQL statement";
constexpr const char* kReadOnly = "query_sql is read-only; writes go through the table's append / update / delete API";
constexpr const char* kFileRefusal = "query_sql reads only the catalog's tables; files and URLs are out of its reach";
constexpr const char* kExtensionRefusal =
    "query_sql loads no extensions; it offers the engine's built-in functions and the catalog's search functions";
constexpr const char* kSettingRefusal = "query_sql cannot change the engine's settings";

// Leading words of statements that change data, schema or session state.
constexpr std::array<std::string_view, 30> kWriteWords = {
    "INSERT", "UPDATE",  "DELETE", "REPLACE", "UPSERT",    "MERGE",   "CREATE", "DROP",   "ALTER",   "SET",
    "RESET",  "COPY",    "ATTACH", "DETACH",  "PRAGMA",    "BEGIN",   "COMMIT", "ROLLBACK", "END",   "SAVEPOINT",
    "RELEASE", "VACUUM", "ANALYZE", "REINDEX", "TRUNCATE", "GRANT",  "REVOKE", "LOAD",   "INSTALL", "USE"};

bool write_word(const std::string& w) {
  for (auto k : kWriteWords)
    if (w == k) return true;
  return false;
}

KorvelError fail(KorvelError e) { return std::move(e).with_context(kContext); }

// Exactly one statement, and not one that writes; EXPLAIN [ANALYZE] [VERBOSE] and
// EXPLAIN QUERY PLAN are looked through.
Result<void, KorvelError> check_statement(std::string_view text) {
  auto heads = sql_text::statement_heads(text);
  if (heads.size() != 1) return unexpected(fail(KorvelError::query(kOneStatement)));
  const auto& head = heads.front();
  size_t i = 0;
  if (i < head.size() && head[i] == "EXPLAIN") {
    ++i;
    if (i + 1 < head.size() && head[i] == "QUERY" && head[i + 1] == "PLAN") i += 2;
    if (i < head.size() && head[i] == "ANALYZE") ++i;
    if (i < head.size() && head[i] == "VERBOSE") ++i;
  }
  if (i < head.size() && write_word(head[i])) return unexpected(fail(KorvelError::query(kReadOnly)));
  return {};
}

// Whether the one statement lists the tables (SHOW TABLES, SHOW ALL TABLES): the catalog
// answers it, since its tables live outside the engine's own catalog.
bool lists_tables(std::string_view text) {
  auto heads = sql_text::statement_heads(text);
  if (heads.size() != 1) return false;
  const auto& h = heads.front();
  return (h.size() == 2 && h[0] == "SHOW" && h[1] == "TABLES") ||
         (h.size() == 3 && h[0] == "SHOW" && h[1] == "ALL" && h[2] == "TABLES");
}

// The catalog's table names, ascending, as one column "name".
Result<Batches, KorvelError> table_listing(const Connection& conn) {
  auto names = conn.list_tables();
  if (!names) return unexpected(fail(names.error()));
  arrow::StringBuilder b;
  if (auto st = b.AppendValues(*names); !st.ok()) return unexpected(fail(KorvelError::backend(st.ToString())));
  std::shared_ptr<arrow::Array> column;
  if (auto st = b.Finish(&column); !st.ok()) return unexpected(fail(KorvelError::backend(st.ToString())));
  auto schema = arrow::schema({arrow::field("name", arrow::utf8(), false)});
  return Batches{arrow::RecordBatch::Make(schema, column->length(), {column})};
}

// An engine error as the caller sees it: each of the engine's refusals carries its own
// message first (a write hidden behind WITH the read-only one; a file or URL read, an
// extension or a setting theirs), then the engine's words.
KorvelError from_engine(const supertable::error::QueryError& e) {
  using Kind = supertable::error::QueryError::Kind;
  if (e.kind() == Kind::InvalidQuery) {
    const std::string_view text = e.text();
    for (auto [lead, message] : {std::pair{sql::kRefusedStatement, kReadOnly}, std::pair{sql::kRefusedFile, kFileRefusal},
                                 std::pair{sql::kRefusedExtension, kExtensionRefusal},
                                 std::pair{sql::kRefusedSetting, kSettingRefusal}})
      if (text.starts_with(lead))
        return fail(KorvelError::query(fmt::format("{} ({})", message, text.substr(lead.size()))));
  }
  return fail(supertable::error::to_korvel(e));
}

// Tables opened for one statement, held until it ends so each reads one snapshot.
struct OpenedTables {
  std::mutex mu;
  std::vector<Handle> handles;
  std::optional<KorvelError> failure;  // the first open error that is not NotFound
};

sql::TableResolver make_resolver(const Connection& conn, std::shared_ptr<OpenedTables> opened) {
  using supertable::error::QueryError;
  return [conn, opened](const std::string& name) -> Result<std::shared_ptr<const sql::SqlTableSource>, QueryError> {
    auto handle = conn.open_table_handle(name);
    if (!handle) {
      // No catalog table by that name: the engine reports the name as it sees fit.
      if (handle.error().kind() == KorvelError::Kind::NotFound) return nullptr;
      std::lock_guard l(opened->mu);
      if (!opened->failure) opened->failure = handle.error();
      return unexpected(QueryError::make(QueryError::Kind::Internal, handle.error().to_string()));
    }
    auto reader = handle->reader();
    if (!reader) {
      auto e = supertable::manifest::to_korvel(reader.error());
      if (e.kind() == KorvelError::Kind::NotFound) return nullptr;
      std::lock_guard l(opened->mu);
      if (!opened->failure) opened->failure = e;
      return unexpected(QueryError::make(QueryError::Kind::Internal, e.to_string()));
    }
    if (auto names = sql::check_column_names(*reader->snapshot()->stored_schema(), name, false); !names) {
      std::lock_guard l(opened->mu);
      if (!opened->failure) opened->failure = supertable::error::to_korvel(names.error());
      return unexpected(names.error());
    }
    auto source = std::make_shared<const sql::SupertableProvider>(std::move(*reader));
    std::lock_guard l(opened->mu);
    opened->handles.push_back(std::move(*handle));
    return source;
  };
}

Batches to_batches(const std::shared_ptr<arrow::Table>& table) {
  Batches out;
  arrow::TableBatchReader reader(*table);
  std::shared_ptr<arrow::RecordBatch> b;
  while (reader.ReadNext(&b).ok() && b) {
    if (b->num_rows() > 0) out.push_back(supertable::schema::strip_field_ids(b));
  }
  if (out.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(table->schema());
    if (empty.ok()) out.push_back(supertable::schema::strip_field_ids(*empty));
  }
  return out;
}

}  // namespace

Result<Batches, KorvelError> Connection::query_sql(std::string_view text) const {
  log::debug(kTarget, "running sql query", {{"sql", std::string(text)}});
  // The service parses and checks the statement itself.
  if (inner_->remote) return inner_->remote->query_sql(text);
  if (sql_text::too_many_connectives(text))
    return unexpected(fail(KorvelError::query(fmt::format(
        "{} has more than {} AND/OR connectives; rewrite long value lists as IN (...)", "query",
        sql_text::kMaxConnectives))));
  KORVEL_TRY(check_statement(text));
  if (lists_tables(text)) return table_listing(*this);

  ::korvel::utils::trace::CloseOut close_out;  // released once the batches are produced, or with a failure
  auto opened = std::make_shared<OpenedTables>();
  sql::SqlSessionOptions options;
  options.budget = inner_->memory_budget;
  options.process_memory_limit = memory::resident::process_limit(
      (inner_->config ? *inner_->config : config::global()).memory.process_limit_bytes);
  options.resolver = make_resolver(*this, opened);
  options.op_stats = runtime_metrics::op_stats::current();
  auto session = sql::make_sql_engine(options);
  if (!session) return unexpected(fail(KorvelError::backend(session.error().to_string())));
  if (auto r = search_tvf::register_search_tvfs(**session, *this); !r)
    return unexpected(fail(KorvelError::backend(r.error().to_string())));

  auto result = (*session)->query(text);
  if (!result) {
    std::lock_guard l(opened->mu);
    if (opened->failure) return unexpected(fail(*opened->failure));
    return unexpected(from_engine(result.error()));
  }
  auto batches = to_batches(*result);
  std::move(close_out).finish_batches();
  return batches;
}

}  // namespace korvel::catalog
