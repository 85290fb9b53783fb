// The table-level BM25 top-k search over one full-text column of one snapshot: parses
// the query with the column's analyzer, selects the superfiles that can hold its terms,
// takes table-wide inverse document frequencies, locates the postings in the term
// index, cuts the superfiles into work units, scores them through the fan-out (in
// score-ceiling order when the term index can bound them), and returns the best k hits
// ordered by score, then stable id. Deleted rows never take a place.
//
// A blocking call that pins the reader's snapshot; many may run at once.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fts/unit_kernel.h"  // first: see there
#include "supertable/query/fts/requests.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable_reader.h"

class Roaring;

namespace korvel::supertable::query::fts {

using table::SupertableReader;

// "bm25 k1 must be finite and > 0, b must be finite and in [0, 1]; got k1={}, b={}" for
// parameters outside those ranges.
Result<void, QueryError> check_bm25_params(const Bm25Params& p);

// The best k hits, best first, each with its stable id; the projection is not read.
Result<std::vector<SuperfileHit>, QueryError> bm25_search_scoped(const SupertableReader& reader,
                                                                 const Bm25Request& request);

}  // namespace korvel::supertable::query::fts
