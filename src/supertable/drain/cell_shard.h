// Building packed cell shards of the hidden vector index: one superfile whose vector
// region holds the subsections of its cells (ascending cell id) and whose body holds
// only the stable ids of those cells' rows, body row k being the k-th row of the
// region's concatenated local order. The drain builds one per shard number (cell mod
// W) and a split one per child cell; both prepare it for upload against the hidden
// table's current snapshot, with the shard number as the entry's partition hint.
#pragma once
#include <cstdint>
#include <vector>

#include "supertable/drain/cell_rows.h"
#include "supertable/writer/prepared_superfile.h"

namespace korvel::supertable::drain {

struct CellRows {
  uint32_t cell = 0;
  std::vector<Row> rows;  // at least one; local row ids are renumbered by position
};

// The prepared shard of `cells` (distinct ids, any order), or NoDocuments without
// cells. Each cell is re-clustered into about 2 MiB clusters of encoded rows.
Result<writer::PreparedSuperfile, BuildError> build_packed_cell_shard(const table::SupertableInner& hidden,
                                                                     uint32_t hint, std::vector<CellRows> cells);

}  // namespace korvel::supertable::drain
