// BM25 over every indexed term of a full-text column that begins with a prefix: the
// terms are scored as one OR query. The prefix is lower-cased like indexed text (full
// Unicode, not segmented by the analyzer) before superfiles whose summaries or term
// index rule it out are skipped, and large superfiles are cut into ranges whose units
// share one expansion of the prefix.
// Best k hits ordered by score, then stable id; deleted rows never take a place.
//
// A blocking call pinned to the reader's snapshot.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "supertable/query/fts/unit_kernel.h"  // first: see there
#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::fts {

// InvalidQuery with no_fts_index_message when the column has no full-text index.
Result<std::vector<SuperfileHit>, error::QueryError> bm25_search_prefix(const table::SupertableReader& reader,
                                                                        std::string_view column,
                                                                        std::string_view prefix, uint64_t k);

}  // namespace korvel::supertable::query::fts
