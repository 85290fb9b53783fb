// The global fine fan-out of a hidden-index query: the centroid router finds the
// fan-out nearest fine clusters table-wide, only those clusters are scanned in their
// cell superfiles, one table-wide shortlist of the scans' 1-bit candidates is reranked
// exactly, and everything merges into the top k. Deleted ids are left to the caller.
//
// The router is kept per table (one column at a time) in the options' router cache,
// keyed by the manifest id of the snapshot whose list it indexes; a missing one is
// decoded from the persisted section or built, one task at a time per table. Blocking.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "supertable/query/vector/centroid_router.h"
#include "supertable/query/vector/fanout_driver.h"
#include "supertable/query/vector/topk_merge.h"

namespace korvel::supertable::query::vector {

// The readers of `entries`, opened one after another in list order; the first failure
// is returned and nothing partial.
Result<ReaderList, QueryError> open_readers_from_options(const options::SupertableOptions& options,
                                                         const manifest::EntryList& entries);

// The encoded router section of `column` over `entries` (the listed superfiles of
// `snapshot`), built from the centroid section a stamp has just stored. None, silently,
// when there are no entries or the snapshot gives the column no metric or field id;
// none with a warning when a reader cannot be opened or the router cannot be built.
std::optional<std::vector<uint8_t>> compose_centroid_router_section(const options::SupertableOptions& options,
                                                                    const manifest::ManifestSnapshot& snapshot,
                                                                    const manifest::EntryList& entries,
                                                                    std::string_view column, uint64_t dim,
                                                                    const slow_vector_state::CentroidSection& section);

// The column's router for the list of snapshot `stamp`: the cached record when it is
// current, else the persisted section decoded, else a fresh build. A record is never
// replaced by one for an older stamp of the same column.
Result<std::shared_ptr<const StampedCentroidRouter>, QueryError> resident_centroid_router(
    const table::SupertableReader& reader, std::string_view column, const manifest::EntryList& entries,
    const ReaderList& readers, uint64_t stamp, uint64_t dim, const slow_vector_state::CentroidSection& section,
    superfile::vector::Metric metric);

// Fills the router cache from a reader of the hidden table (the eager refresh after
// maintenance). Nothing to do for a table without superfiles.
Result<void, QueryError> build_and_cache_centroid_router(const table::SupertableReader& reader,
                                                         std::string_view column);

// The eager refresh after maintenance (on the user table's handle): builds the router
// of the table's first vector column over its hidden index when the configuration
// would route through it, so the first query finds it ready. Never fails: a failure is
// logged and the query path builds the router when it first needs it.
void refresh_centroid_router_cache(const table::Supertable& table);

// At most k hits over the hidden cells `superfiles` of the reader's snapshot.
Result<Hits, QueryError> global_fine_fanout(const table::SupertableReader& reader,
                                            const manifest::EntryList& superfiles, std::string_view column,
                                            std::span<const float> query, size_t k, const VectorSearchTuning& tuning,
                                            uint64_t fanout, superfile::vector::Metric metric);

}  // namespace korvel::supertable::query::vector
