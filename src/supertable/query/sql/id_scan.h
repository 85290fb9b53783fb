// The id scan of deletes and updates: the stable ids of the live rows of one reader's
// snapshot that satisfy a caller's SQL predicate, found by an ordinary read-only
// statement in the reader's private session (so pruning, candidate narrowing and
// tombstones apply as for any query).
//
// The predicate goes into "... WHERE (<predicate>)". Its text is checked first, for a
// clear refusal: balanced parentheses, no statement separator, no comment, every
// literal (dollar-quoted and escape strings too) and quoted name closed. Then the engine's
// parser must read it alone as exactly one expression, and as that same expression inside
// the WHERE's parentheses (see predicate_expression.h). The statement is then held to the
// same read-only rules as any other.
//
// Blocking; callable from any thread. Nothing outlives a call.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "supertable/manifest/superfile_entry.h"
#include "supertable/query/sql/sql_engine.h"
#include "supertable/table/supertable_reader.h"
#include "utils/int128.h"

namespace korvel::supertable::query::sql {

// InvalidQuery "predicate refused: {why}" when `predicate` could escape its WHERE.
Result<void, QueryError> check_spliced_predicate(std::string_view predicate);

// The ids of the matching live rows, in the order the engine delivered them; with
// `limit`, the scan stops once it has that many. Without `options` the statement runs as
// one of the table's connection: charged to its memory budget and watched against its
// process memory limit.
Result<std::vector<StableId>, QueryError> scan_ids_matching(const table::SupertableReader& reader,
                                                          std::string_view predicate,
                                                          std::optional<SqlSessionOptions> options = std::nullopt,
                                                          std::optional<uint64_t> limit = std::nullopt);

// The non-null ids of batches that each hold exactly one Decimal128 column, in order.
Result<std::vector<StableId>, QueryError> extract_id_column(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

}  // namespace korvel::supertable::query::sql
