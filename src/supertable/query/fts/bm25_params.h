// BM25 parameters a search may use in place of a column's declared ones. Kept apart
// from the search itself so callers that only carry the pair need not see the kernels.
#pragma once

namespace korvel::supertable::query::fts {

// k1 and b replacing the column's declared BM25 parameters for one search.
struct Bm25Params {
  float k1 = 1.2f;
  float b = 0.75f;
};

}  // namespace korvel::supertable::query::fts
