// Drain cells on local disk. While a drain reads its batches, each touched cell's rows
// go to a row spill in the epoch's scratch directory (so one batch at a time is in
// memory); at the end each spill is built into a finished cell, a subsection file and a
// stable-id file written under ".tmp" names, synced and renamed in, and the cells of a
// shard are streamed from those files into one packed shard superfile.
//
// Files of one cell c: "cell-c.rows" and "cell-c.quants" (the row spill), "cell-c.ivf"
// and "cell-c.ids" (the finished cell). A cell's spill goes once its finished files are
// in place and the checkpoint records them, so a drain stopped while building cells
// takes the finished ones back and builds the others from their checkpointed spills;
// a cell's files appear under their final names only complete.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <variant>
#include <vector>

#include "superfile/format/scratch_file.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/spill.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/reader_cache/disk/mmap_file.h"
#include "supertable/schema/index_config.h"
#include "supertable/writer/prepared_superfile.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::drain {

// One finished cell on local disk.
struct SpilledPackedCell {
  std::filesystem::path subsection_path, ids_path;
  uint64_t subsection_len = 0;
  uint32_t cell = 0;
  uint32_t n_docs = 0;
  superfile::vector::RerankCodec codec = superfile::vector::RerankCodec::Sq8Residual;
};

// "cell-{c}.ivf" and "cell-{c}.ids" in `dir`.
std::filesystem::path cell_subsection_path(const std::filesystem::path& dir, uint32_t cell);
std::filesystem::path cell_ids_path(const std::filesystem::path& dir, uint32_t cell);

// The open row spills of one drain, by cell. Owned by one thread at a time.
class CellSpills {
 public:
  CellSpills(std::filesystem::path dir, uint64_t dim) : dir_(std::move(dir)), dim_(dim) {}
  // Appends `row` to the spill of `cell`, creating it on first use.
  Result<void, BuildError> append(uint32_t cell, const Row& row);
  // Appends row i of `rows` to the spill of `cell`, creating it on first use.
  Result<void, BuildError> append(uint32_t cell, const superfile::vector::FlatIvfRows& rows, size_t i);
  // Re-opens a spill an earlier run of the same epoch synced, cut back to `shape`. A file
  // shorter than the shape promises fails: that spill's rows are lost, never padded.
  Result<void, BuildError> resume(uint32_t cell, const superfile::vector::SpillShape& shape);
  // Starts writing what the spills hold so far to the device, without waiting.
  void start_writeback() const;
  // Flushes and syncs every spill; the shapes a checkpoint may record.
  Result<std::map<uint32_t, superfile::vector::SpillShape>, BuildError> sync_all();
  // Finishes every spill.
  Result<std::map<uint32_t, superfile::vector::SpilledCellRows>, BuildError> finish() &&;
  bool empty() const { return writers_.empty(); }

 private:
  // The spill of `cell`, created with 1-bit codes of `rabitq_len` bytes on first use.
  Result<superfile::vector::MaterializedRowSpillWriter*, BuildError> writer_for(uint32_t cell, uint64_t rabitq_len);

  std::filesystem::path dir_;
  uint64_t dim_;
  std::map<uint32_t, superfile::vector::MaterializedRowSpillWriter> writers_;
  // The writers by cell id, so an append finds its spill without a search (map nodes
  // stay where they are, whatever is added).
  std::vector<superfile::vector::MaterializedRowSpillWriter*> by_cell_;
};

// Syncs the files of finished spills; the shapes a checkpoint may record of them.
Result<std::map<uint32_t, superfile::vector::SpillShape>, BuildError> sync_finished_spills(
    const std::map<uint32_t, superfile::vector::SpilledCellRows>& spills);

// The checkpoint's record of a finished cell.
DrainLocalCell local_cell_of(const SpilledPackedCell& cell);
// The finished cell `cell` of a checkpoint taken back from its two files under `dir`;
// fails when a file is missing or its length is not the recorded one.
Result<SpilledPackedCell, BuildError> restore_spilled_packed_cell(const std::filesystem::path& dir, uint32_t cell,
                                                                  const DrainLocalCell& record);

// Builds cell `cell` from its finished row spill into its two files under `dir`, both
// synced unless `sync` is false.
Result<SpilledPackedCell, BuildError> build_spilled_packed_cell_from_rows(const std::filesystem::path& dir, uint32_t cell,
                                                                         superfile::vector::SpilledCellRows rows,
                                                                         const schema::VectorConfig& column,
                                                                         bool sync = true);

// The prepared packed shard of `cells` (any order; ids read from their id files),
// its entry carrying `hint` as partition hint. The shard's bytes are a mapping of its
// scratch file, handed to `map` when given; the scratch file itself (its writeback to
// the device started) is handed to `file` when given, and removed otherwise.
Result<writer::PreparedSuperfile, BuildError> build_prepared_from_spilled_cells(
    const table::SupertableInner& hidden, const std::filesystem::path& dir, uint32_t hint,
    std::vector<SpilledPackedCell> cells, reader_cache::disk::sources::MapHandle* map = nullptr,
    superfile::format::ScratchFile* file = nullptr);

// Called by the job that built a shard (shard number, the prepared shard, the local file
// that holds its bytes, there until the call returns), from several threads at once; a
// failure fails the build.
using ShardBuilt =
    std::function<Result<void, BuildError>(uint32_t, writer::PreparedSuperfile&, const std::filesystem::path&)>;
// Called with each cell's finished spill before the cell is built, from several threads
// at once; a failure fails the build.
using CellSpilled = std::function<Result<void, BuildError>(uint32_t, const superfile::vector::SpilledCellRows&)>;
// Called with cells built from their spills once both files of each are synced, from
// one thread at a time and before their spills are removed; a failure fails the build.
using CellFinished = std::function<Result<void, BuildError>(std::span<const SpilledPackedCell>)>;
// What one cell of a shard is built from: its finished spill, or the cell already built.
using CellSource = std::variant<superfile::vector::SpilledCellRows, SpilledPackedCell>;

// One packed shard per shard number (cell mod `w`), built from its cells' finished
// spills and handed to `built` when given; in shard order. The cells are built one task
// each, then the shards, on `pool` (the hidden table's writer pool when null).
// Called with each built shard's file mapping, from several threads at once.
using ShardMapped = std::function<void(reader_cache::disk::sources::MapHandle)>;
// Called once with every cell of the shards, all built, on the pool beside the shard
// builds; a failure fails the build.
using CellsBuilt = std::function<Result<void, BuildError>(std::span<const SpilledPackedCell>)>;
struct ShardHooks {
  ShardBuilt built;
  CellsBuilt beside;
  ShardMapped mapped;
  CellSpilled spilled;
  CellFinished finished;
  runtime_bridge::CpuPool* pool = nullptr;
};
Result<std::vector<writer::PreparedSuperfile>, BuildError> build_shards_from_spills(
    const table::SupertableInner& hidden, const std::filesystem::path& dir, std::map<uint32_t, CellSource> cells,
    size_t w, const ShardHooks& hooks = {});

}  // namespace korvel::supertable::drain
