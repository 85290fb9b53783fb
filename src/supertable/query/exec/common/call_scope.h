// Call scoping of search table functions: every call of a table function inside an SQL
// statement is planned as a scan of its own uniquely named table, so two calls in one
// statement (even of the same function with the same arguments) never share a scan.
// Names are unique within the process, not across processes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "supertable/query/filter/filter_expr.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::exec::common {

// The fully qualified name of one call's table.
struct CallScopedName {
  static constexpr std::string_view kCatalog = "__korvel_internal";
  static constexpr std::string_view kSchema = "search_tvf_call";
  std::string table;  // "{label}#{sequence}"
  uint64_t sequence = 0;

  // "__korvel_internal"."search_tvf_call"."{table}", each part quoted for SQL.
  std::string qualified() const;
};

// The name of a new call of the function `label`; the process-wide sequence starts at 0
// and is taken atomically, so concurrent statements get distinct names.
CallScopedName scope_call(std::string_view label);

using error::QueryError;

// The table reader a table function holds weakly, while its table is still open;
// Internal "{label}: supertable consumer dropped before execution" once it is gone.
Result<table::SupertableReader, QueryError> live_reader(const table::WeakReader& weak, std::string_view label);

// A non-negative integer literal argument (32- or 64-bit, signed or unsigned).
// InvalidQuery "{label} must be >= 0, got {value}" for a negative one, and
// "{label} must be an integer literal, got {expression}" for anything else (other
// types, NULL, a non-literal).
Result<uint64_t, QueryError> arg_to_usize(const filter::FilterExpr& arg, std::string_view label);

}  // namespace korvel::supertable::query::exec::common
