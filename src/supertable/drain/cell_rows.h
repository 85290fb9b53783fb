// Loading vector rows back out of committed superfiles for index maintenance: the live
// rows of one user superfile (what a drain moves into the hidden index) and the live
// rows of one hidden cell across the packed shards that hold it (what a split or a
// cell rebuild reads). Rows that tombstones delete never come back; a superseded
// (shard, cell) pair is the caller's to leave out of the shard list.
//
// Blocking calls, safe from any thread; nothing is kept between calls.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "superfile/vector/local_row_range.h"
#include "superfile/vector/spill.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}
namespace korvel::superfile::reader {
class SuperfileReader;
}

namespace korvel::supertable::drain {

using error::BuildError;
using Row = superfile::vector::MaterializedIvfRow;
using Instant = std::chrono::steady_clock::time_point;

// The live rows of one user superfile: each stable id once (a packed superfile holds
// boundary replicas of some rows), in ascending stable-id order, local row ids
// renumbered 0..n-1. `deleted_rows` is how many local rows the tombstones covered.
// `range` reads only the rows whose local id (file-local in a packed superfile) it
// holds: loads of consecutive ranges together hold every live row, though a replica's
// copies in two ranges come back once from each.
struct SourceRows {
  std::vector<Row> rows;
  uint64_t deleted_rows = 0;
  // Of a packed superfile, each row's cell in the grid it was packed by (of a replica,
  // its lowest cell); empty for a single-subsection superfile.
  std::vector<uint32_t> cells;
};
Result<SourceRows, BuildError> load_source_rows(const table::SupertableInner& table,
                                                const manifest::SuperfileEntry& entry, std::string_view column,
                                                Instant now, superfile::vector::LocalRowRange range = {});

// The same rows as load_source_rows, in the same order and with the same local ids,
// held flat (no squared norms): what a drain places and spills.
struct FlatSourceRows {
  superfile::vector::FlatIvfRows rows;
  uint64_t deleted_rows = 0;
  std::vector<uint32_t> cells;
};
Result<FlatSourceRows, BuildError> load_source_flat(const table::SupertableInner& table,
                                                    const manifest::SuperfileEntry& entry, std::string_view column,
                                                    Instant now, superfile::vector::LocalRowRange range = {});

// The rows of a single-subsection region in local row order, deleted rows left out;
// `rows` holds those of the local ids in `range` only. A local id at or past `n_docs`,
// or one that two rows name, is a store error: the region is damaged, and dropping or
// overwriting a row would lose it silently.
Result<std::vector<Row>, BuildError> rows_in_local_order(std::vector<Row> rows, uint64_t n_docs,
                                                         const std::function<bool(uint32_t)>& deleted,
                                                         superfile::vector::LocalRowRange range = {});

// The stable ids of the rows the tombstones of `entry` delete now (a fresh sidecar
// read, no cached answer), ascending.
Result<std::vector<StableId>, BuildError> deleted_stable_ids(const table::SupertableInner& table,
                                                             const manifest::SuperfileEntry& entry);

// The rows of one cell read out of its shards.
struct ExtractedCellRows {
  std::vector<manifest::SuperfileId> source_shards;  // every shard given, in order
  std::vector<Row> rows;                             // shard after shard, cell-local ids kept
  uint32_t cell = 0;
};

// The live rows of `cell` in `shards` (in the given order; the first failing shard ends
// the load). The same stable id in two shards comes back twice.
Result<ExtractedCellRows, BuildError> load_cell_rows(const table::SupertableInner& table, std::string_view column,
                                                     uint32_t cell, const manifest::EntryList& shards, Instant now);

// The same rows as load_cell_rows, in the same order, kept flat: ids and rerank bytes
// only, for a pass that decodes them to values and reads nothing else.
struct ExtractedCellCodes {
  superfile::vector::CellCodeRows rows;
  uint32_t cell = 0;
  bool whole = true;  // false when the shards hold rows of two codecs: `rows` lacks some
};
Result<ExtractedCellCodes, BuildError> load_cell_codes(const table::SupertableInner& table, std::string_view column,
                                                       uint32_t cell, const manifest::EntryList& shards, Instant now);

// One user superfile opened whole for splicing its clusters: the reader and the stable
// id of each local row (body row i is local row i; empty for a packed superfile, whose
// cells carry their own ids).
struct SpliceSource {
  std::shared_ptr<const superfile::reader::SuperfileReader> reader;
  std::vector<UInt128> ids;
};
Result<SpliceSource, BuildError> open_splice_source(const table::SupertableInner& table,
                                                    const manifest::SuperfileEntry& entry);

// Read fan-out of maintenance loads: the configured count when positive, else the
// hardware threads clamped to 8..64.
size_t maintenance_read_concurrency(uint64_t configured);

}  // namespace korvel::supertable::drain
