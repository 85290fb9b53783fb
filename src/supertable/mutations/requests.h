// Deletes and updates by predicate on a table handle. Each call takes the handle's
// single writer for its whole length, finishes any mutation an earlier call or process
// left half-done, resolves the predicate to row ids by an id scan of the latest
// committed state, writes the write-ahead document and drives it to completion. The
// call returns once the mutation is durable and visible; a failure names its operation
// ("delete: ...", "update: ...") and says when the mutation stays pending.
//
// The predicate is an SQL boolean expression over the table's columns.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "supertable/mutations/mutation_error.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::mutations {

Result<MutationStats, KorvelError> delete_where(const table::Supertable& table, std::string_view predicate);
// Replaces the matched rows by `new_rows` (as many rows as the predicate matches). The
// rows never grow the schema: columns the table lacks are dropped.
Result<MutationStats, KorvelError> update_where(const table::Supertable& table, std::string_view predicate,
                                                const std::shared_ptr<arrow::RecordBatch>& new_rows);
// The same with JSON rows, converted against the current schema.
Result<MutationStats, KorvelError> update_rows_where(const table::Supertable& table, std::string_view predicate,
                                                     const std::vector<nlohmann::json>& rows);

// The stats of the one mutation a commit completed; an error when it completed none.
Result<MutationStats, KorvelError> single_outcome(const std::vector<MutationStats>& outcome);

}  // namespace korvel::supertable::mutations
