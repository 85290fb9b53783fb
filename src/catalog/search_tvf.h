// The search table functions of a connection's SQL: `bm25_search`, `bm25_search_prefix`,
// `vector_search`, `token_match`, `exact_match` and `hybrid_search`, each taking the
// table's name as an extra first argument. A call resolves that name to a catalog table,
// takes a reader of its current snapshot, and hands the other arguments to the table's
// own function of the same name, which checks them and plans the search.
//
// One TableResolver serves one statement: its cache makes every call naming the same
// table (the exact text) share one reader, so one statement sees one snapshot of it.
// The lock is held only for a lookup or an insert, never while a table opens.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "catalog/connection.h"
#include "supertable/query/sql/sql_engine.h"

namespace korvel::catalog::search_tvf {

using supertable::error::QueryError;

struct ResolvedTable {
  std::shared_ptr<supertable::table::SupertableReader> reader;
  std::shared_ptr<arrow::Schema> stored_schema;  // the id, then the stored non-vector columns
};

class TableResolver {
 public:
  explicit TableResolver(Connection connection) : connection_(std::move(connection)) {}

  // The table named by the call's first argument, and the arguments after it. Planning
  // errors for a missing or non-literal first argument; the open errors of
  // open_table_error. A failed open is not cached.
  Result<std::pair<ResolvedTable, std::vector<supertable::query::filter::ExprPtr>>, QueryError> split_leading(
      const std::vector<supertable::query::filter::ExprPtr>& args, std::string_view function) const;
  // The table `name`, opened on first use.
  Result<ResolvedTable, QueryError> resolve(const std::string& name) const;

 private:
  Connection connection_;
  mutable std::mutex mu_;
  mutable std::map<std::string, ResolvedTable> cache_;  // guarded by mu_
};

// A failure to open `name` for a search, as the statement reports it: NotFound as the
// planning error "search over unknown table {name}: {message}", the others as
// "opening table {name} for a search: {}" of the Store, PermissionDenied or Internal kind.
QueryError open_table_error(const std::string& name, const KorvelError& error);

// Registers the six functions in `session` for one statement. Each call yields the
// columns of the table it names (its stored columns, then `score`).
Result<void, QueryError> register_search_tvfs(supertable::query::sql::SqlEngine& session,
                                              const Connection& connection);

}  // namespace korvel::catalog::search_tvf
