// Exact fine scores for cells whose fp32 centroids the snapshot stripped: the centroids
// come from the table's centroid section, else from the fully loaded manifest parts
// (tables not partitioned by vector cell only). A deferred cell neither source covers
// fails the query: a cell asked for is never silently dropped.
//
// The centroid section of a snapshot is fetched once per table and object and kept in
// the table options' section slot; a failed fetch is logged and answers none.
// Blocking (section download, positioned reads, part loads).
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "supertable/query/vector/fine_scores.h"
#include "supertable/slow_vector_state/centroid_section.h"

namespace korvel::supertable::query::vector {

// The centroid section the reader's snapshot names; none when it names none, the
// table has no storage, or the fetch failed (logged).
std::shared_ptr<const slow_vector_state::CentroidSection> centroid_section(const table::SupertableReader& reader);

// Appends the fine candidates of every deferred cell to `out`. Internal "centroid
// section spill read: {}" when a section read fails; Internal "deferred admit rescore:
// ..." when some cell is covered by neither source.
Result<void, QueryError> rescore_deferred_cells(const table::SupertableReader& reader,
                                                const manifest::EntryList& superfiles, std::string_view column,
                                                std::span<const float> query,
                                                std::vector<DeferredCellRescore> deferred,
                                                std::vector<FineCandidate>& out, Metric metric);

}  // namespace korvel::supertable::query::vector
