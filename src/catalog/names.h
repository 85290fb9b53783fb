// Table names and table locations. A table name is what callers use and what the
// catalog document keys; a location is the directory (or key prefix) below the catalog
// root that holds one table's storage, "<name>-<hex ns>-<hex counter>", new for every
// create. Both are read back from a catalog document another process wrote, so both
// are checked again before they name a path, a prefix or a delete.
#pragma once
#include <string>
#include <string_view>

#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog {

// Non-empty, not starting with '_', only [A-Za-z0-9_-].
bool valid_table_name(std::string_view name);
// The create-time refusal of an invalid name (Backend, the name quoted).
KorvelError invalid_table_name(std::string_view name);
// A new location for `name`: the name, the wall-clock nanoseconds and a process-wide
// counter, both in lower-case hexadecimal, joined by '-'.
std::string unique_location(std::string_view name);
// The location a catalog entry of `name` may hold: exactly `name`, '-', lower-case hex
// digits, '-', lower-case hex digits. Anything else (empty, '/', "..", absolute, control
// characters, another table's prefix) is refused with a Backend error naming both.
Result<void, KorvelError> check_location(std::string_view name, std::string_view location);

// The search functions return a table's columns followed by "score": a user column of
// that name would be shadowed by it (and make deletes and updates through a search
// ambiguous), so no new column may take it. A Schema error naming the column.
Result<void, KorvelError> check_column_name_free(std::string_view column);

}  // namespace korvel::catalog
