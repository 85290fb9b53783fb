// Documents per cell of one packed shard of a hidden vector index: read from the
// shard's manifest summary when it can answer (no I/O), else from the cell directory
// of the shard's vector region. Cells the manifest marks superseded for the shard are
// left out; pairs come in summary (or directory) order, unmerged, zero counts kept.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/superfile_entry.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

using CellCounts = std::vector<std::pair<uint32_t, uint32_t>>;

// The counts the summary gives; none when it cannot be trusted (no column, no summary
// for it, no cells, or a cell whose cluster counts overflow 32 bits).
std::optional<CellCounts> cell_doc_counts_from_summary(const table::SupertableInner& table,
                                                       const manifest::SuperfileEntry& entry,
                                                       const std::set<uint32_t>* superseded);

// The summary's counts, else (after a warning) the opened region's cell directory.
Result<CellCounts, error::BuildError> cell_doc_counts_for_entry(const table::SupertableInner& table,
                                                                const manifest::SuperfileEntry& entry,
                                                                const std::set<uint32_t>* superseded);

// The superseded cells the table's current list records for `entry`; null when none.
const std::set<uint32_t>* superseded_cells_of(const manifest::ManifestSnapshot& snapshot,
                                              const manifest::SuperfileEntry& entry);

}  // namespace korvel::supertable::stamp
