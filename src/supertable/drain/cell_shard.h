// Building packed cell shards of the hidden vector index: one superfile whose vector
// region holds the subsections of its cells (ascending cell id) and whose body holds
// only the stable ids of those cells' rows, body row k being the k-th row of the
// region's concatenated local order. The drain builds one per shard number (cell mod
// W) and a split one per child cell; both prepare it for upload against the hidden
// table's current snapshot, with the shard number as the entry's partition hint.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <span>
#include <vector>

#include "supertable/drain/cell_rows.h"
#include "supertable/writer/prepared_superfile.h"
#include "utils/int128.h"

namespace korvel::supertable::drain {

struct CellRows {
  uint32_t cell = 0;
  std::vector<Row> rows;  // at least one; local row ids are renumbered by position
};

// The prepared shard of `cells` (distinct ids, any order), or NoDocuments without
// cells. Each cell is re-clustered into about 2 MiB clusters of encoded rows.
Result<writer::PreparedSuperfile, BuildError> build_packed_cell_shard(const table::SupertableInner& hidden,
                                                                     uint32_t hint, std::vector<CellRows> cells);

// The ids-only body batch of `ids` in the hidden table's scalar schema (which holds the
// id column alone).
Result<std::shared_ptr<arrow::RecordBatch>, BuildError> ids_only_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                                       std::span<const StableId> ids);

// Prepares finished shard bytes whose body is `batches` against `snapshot`, with `hint`
// as the entry's partition hint.
Result<writer::PreparedSuperfile, BuildError> prepare_cell_shard(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot, uint32_t hint, writer::Bytes bytes,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, uint64_t rows, StableId lo, StableId hi);

}  // namespace korvel::supertable::drain
