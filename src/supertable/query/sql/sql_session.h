// SQL sessions over tables. register_into makes one table visible under a caller's name
// in a caller's session (the catalog registers each table a statement names);
// build_session_context gives one reader a private session in which its table is
// "supertable" (deletes and updates evaluate their predicates there).
//
// The caller keeps the returned reader (and the session) for the life of the statement:
// the registered table reads that reader's snapshot however long the statement runs.
#pragma once
#include <memory>
#include <string>

#include "supertable/query/sql/sql_engine.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::sql {

// The name a reader's own session knows its table by.
inline constexpr const char* kReaderTableName = "supertable";

// Takes a reader of the table's current snapshot (refreshing first when the table's
// policy says so) and registers it in `session` under `name`. The manifest load error
// when no reader can be made; Internal "failed to run the query: {}" when the engine
// refuses the name.
Result<std::shared_ptr<table::SupertableReader>, QueryError> register_into(SqlEngine& session,
                                                                           const table::Supertable& table,
                                                                           const std::string& name);

// Refuses a stored schema whose column names SQL cannot tell apart (names equal ignoring
// case, the id column's included), and with `search_output` also a column spelled like the
// score column that search results add: either would bind a reference to the wrong column.
// `table` names the table in the message (empty: "the table").
Result<void, QueryError> check_column_names(const arrow::Schema& stored, std::string_view table, bool search_output);

// A new session in which `reader`'s table is registered as "supertable", with the six
// search table functions over the same reader.
Result<std::unique_ptr<SqlEngine>, QueryError> build_session_context(std::shared_ptr<table::SupertableReader> reader,
                                                                     const SqlSessionOptions& options = {});

}  // namespace korvel::supertable::query::sql
