// The superfile read errors as the table layer sees them. The conversions live here,
// above the superfile reader, so the reader never includes the table errors.
#pragma once
#include "superfile/error/read_error.h"
#include "supertable/table_error.h"

namespace korvel::supertable::error {
// Captures of the superfile read errors for the table-level conversions: the display
// text, the cause chain (storage kinds kept) and the facts the rules test (over-budget
// message, invalid query at the top, unsupported format, internal fault).
LowerError to_lower(const superfile::error::ReadError& e);
LowerError to_lower(const superfile::error::FtsError& e);
LowerError to_lower(const superfile::error::VectorError& e);
}  // namespace korvel::supertable::error

namespace korvel::error {
// A read error as a query reports it (through QueryError::from_read): over budget,
// invalid query, unsupported format, permission denied, internal fault or I/O.
KorvelError to_korvel(const superfile::error::ReadError& e);
}  // namespace korvel::error
