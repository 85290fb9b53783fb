// Call scoping of search table functions: every call of a table function inside an SQL
// statement is planned as a scan of its own uniquely named table, so two calls in one
// statement (even of the same function with the same arguments) never share a scan.
// Names are unique within the process, not across processes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace korvel::supertable::query::exec::common
