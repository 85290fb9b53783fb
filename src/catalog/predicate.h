// The check a delete or update predicate passes before any table is called: within the
// connective cap, and an SQL expression that parses over the table's columns. Nothing
// is scanned.
#pragma once
#include <string_view>

#include "catalog/table.h"

namespace korvel::catalog::table {

// Query "invalid predicate {quoted text}: {engine error}" when the text does not parse
// or names a column the table lacks.
Result<void, KorvelError> check_predicate(const SharedTable& table, std::string_view predicate);

}  // namespace korvel::catalog::table
