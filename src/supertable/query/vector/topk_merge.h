// The global top k of a vector query: the hit lists of superfiles, cells or arms merged
// into at most k hits, closest first, one hit per stable id. Every table-level vector
// path ends here. Pure function; no I/O.
//
// Hit order: distance ascending (NaN after every number), then superfile id bytes,
// then local row, then stable id (absent first). Hits without a stable id are never
// merged with each other.
#pragma once
#include <cstddef>
#include <vector>

#include "supertable/query/superfile_hit.h"

namespace korvel::supertable::query::vector {

using Hits = std::vector<SuperfileHit>;

// True when `a` comes strictly before `b` in the hit order.
bool hit_before(const SuperfileHit& a, const SuperfileHit& b);

// At most k hits in hit order; of several hits with one stable id the first in hit
// order stays (the one seen first when they are equal).
Hits top_k_ascending(std::vector<Hits> lists, size_t k);

}  // namespace korvel::supertable::query::vector
