// Stable-id allow sets: the rows of a filter's candidates that a drain moved into the
// hidden vector index sit there under other superfiles and rows; the only key both
// sides share is the stable id. Given a list of stable ids, this builds, for every
// superfile of the hidden index, the body rows whose stable id is listed (deleted rows
// removed), or, when the table has no usable hidden index, the same over the user
// table's superfiles, and says which of the two it is.
//
// Blocking; the per-superfile work runs through the search fan-out.
#pragma once
#include <optional>
#include <vector>

#include "supertable/query/vector/candidate_bitmaps.h"
#include "utils/int128.h"

namespace korvel::supertable::query::vector {

struct StableAllowSet {
  CandidateMap rows;       // one entry per superfile of the chosen table
  bool on_hidden = false;  // keys are superfiles of the hidden index
};

// `hidden`: the caller's reader of the hidden index, pinned once for its whole search so
// the allow set and the search see the same cells; none when the table has no hidden
// index. An empty list gives an empty map (flag false) without touching storage.
// Internal "hidden vector manifest has drained ranges but no hidden superfiles" and
// "stable ids for drained filtered-vector rows did not map to any hidden superfile".
Result<StableAllowSet, QueryError> prepare_vector_stable_allow(const table::SupertableReader& reader,
                                                               const std::optional<table::SupertableReader>& hidden,
                                                               std::vector<StableId> ids);

// The same, pinning the table's hidden index (when it has one) for this call alone.
Result<StableAllowSet, QueryError> prepare_vector_stable_allow(const table::SupertableReader& reader,
                                                               std::vector<StableId> ids);

}  // namespace korvel::supertable::query::vector
