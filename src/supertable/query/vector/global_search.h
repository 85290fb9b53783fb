// Unfiltered nearest-neighbour search over both places a table keeps its vectors: the
// cells of the hidden vector index (the hidden arm) and the user superfiles not yet
// drained into it (the user arm). The arms merge into one top k; rows deleted since
// their drain are dropped through the index's deleted-id list, and while deletions
// leave fewer than k live hits both arms run again at twice the width, never beyond k
// plus the number of deleted ids. A table without a hidden index searches its user
// superfiles alone.
//
// The column is checked against the table's vector configuration before anything
// else, so a bad request fails the same way on an empty table. Blocking.
#pragma once
#include <span>
#include <string_view>

#include "supertable/query/vector/fanout_driver.h"

namespace korvel::supertable::query::vector {

// The user snapshot's superfiles whose birth version lies in no drained range (both
// bounds inclusive).
manifest::EntryList undrained_superfiles(const manifest::EntryList& all,
                                         const manifest::list::DrainedVersionRanges& drained);

// One arm: no fan-out for an empty list.
Result<Hits, QueryError> fanout_vector_clusters(const table::SupertableReader& reader,
                                                const manifest::EntryList& superfiles, std::string_view column,
                                                std::span<const float> query, size_t k,
                                                const VectorSearchTuning& tuning);

Result<Hits, QueryError> vector_search_global_index(const table::SupertableReader& reader, std::string_view column,
                                                    std::span<const float> query, size_t k,
                                                    const VectorSearchTuning& tuning);

}  // namespace korvel::supertable::query::vector
