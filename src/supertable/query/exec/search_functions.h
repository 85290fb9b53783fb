// The six search table functions of one table: `bm25_search`, `bm25_search_prefix`,
// `exact_match`, `token_match`, `vector_search` and `hybrid_search`, each over one
// reader's snapshot and returning the table's stored columns and "score".
//
// A function holds its table weakly (a call fails once the table is gone) and each call
// checks its literal arguments before it is planned. Build them here by name; register
// them in a session with register_search_functions.
#pragma once
#include <array>
#include <memory>
#include <string_view>

#include "supertable/query/exec/common/search_tvf.h"
#include "supertable/query/sql/sql_engine.h"

namespace korvel::supertable::query::exec {

// The functions in the order a reader's session registers them.
inline constexpr std::array<std::string_view, 6> kSearchFunctionNames = {
    "vector_search", "bm25_search", "bm25_search_prefix", "token_match", "exact_match", "hybrid_search"};

// The function `name` over `reader`'s table with `scalar_schema` as its columns; null for
// a name that is not one of the six.
std::shared_ptr<const sql::SqlTableFunction> make_search_function(std::string_view name,
                                                                   const table::SupertableReader& reader,
                                                                   common::SchemaPtr scalar_schema);

// Registers the six functions over `reader` (its snapshot's stored schema) in `session`.
Result<void, error::QueryError> register_search_functions(sql::SqlEngine& session,
                                                          const table::SupertableReader& reader);

}  // namespace korvel::supertable::query::exec
