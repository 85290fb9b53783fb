// The drain: moves the vectors of user superfiles not yet drained into the cells of the
// table's hidden vector index. It plans batches of undrained superfiles, loads their
// live rows (tombstoned rows left out, each stable id once), places every row into the
// nearest cell of the hidden grid (the rows nearest a border also into the bordering
// cell, when replicas are configured), re-clusters every touched cell and packs the cells
// into at most W shards (cell c in shard c mod W). Each shard is uploaded and recorded
// as it is built; then all of them are published in one manifest commit of the hidden
// table together with the new cell counts and the drained version range. After that
// commit it publishes the resident index the search mode asks for (the graph named
// before the drain extended with the new rows where it can) and restamps the slow
// vector state, each in a commit of its own.
//
// Memory: rows of finished batches wait in per-cell spill files of the epoch's scratch
// directory, so one batch is in memory at a time. A batch is read in pieces whose
// estimate the connection's memory budget holds, reserved while each is in memory:
// the whole batch, fewer superfiles, down to row ranges of one superfile; only a
// budget that cannot hold a single row with the object it is read from fails the drain.
// Checkpoints (remote_checkpoint.h, drain_checkpoint.h): before any work the plan is
// saved in the hidden table's storage, and every uploaded shard is added to it with its
// superfile entry, which keeps the shard from any process's storage sweep until the
// commit lists it. A drain that stops anywhere leaves the table's rows as they were;
// the next drain, in any process on any machine, resumes the stored plan while it
// still fits the tables and the configuration: it heads the recorded shards, skips
// their cells' rows and uploads only the missing shards. On the same machine the local
// checkpoint also skips the batches already spilled. A plan that no longer fits is set
// aside with a warning (its uploads were never committed) and a new one is made; one
// whose sources were all drained is cleared.
// Concurrency: one drain or split per storage location runs in a process (the
// maintenance slot); across processes the commit's guard refuses to publish when a
// concurrent commit drained one of the sources or changed the grid, so no row is
// published twice and no concurrent split loses its cells.
#pragma once
#include <cstdint>
#include <filesystem>

#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::table {
class Supertable;
}
namespace korvel::supertable::options {
struct SupertableOptions;
}

namespace korvel::supertable::drain {

struct DrainOptions {
  // Superfiles per batch: 0 skips the drain, a negative value makes one batch.
  int64_t batch_superfiles = 64;
  // Superfile loads in flight; 0: the hardware threads clamped to 8..64.
  uint64_t read_concurrency = 0;
  // Where epochs keep their scratch directories; empty: the system temporary directory.
  std::filesystem::path scratch_root;
  // Log the drain's phase times ("[optdrain]": assignment per piece at debug, the
  // phase totals at info).
  bool build_timers = false;
  // Write the settle's time to standard error ("[optphase]   drain_settle").
  bool phase_timers = false;
  // Rows of a batch read, placed and spilled at once when the table sets no memory
  // budget (whole superfiles, cut where the row order allows).
  uint64_t piece_rows = 131072;
  // The values of the configuration snapshot `table` (the user table's options) was
  // made from.
  static DrainOptions from_options(const options::SupertableOptions& table);
};

struct DrainReport {
  bool ran = false;          // false: slot busy, no hidden index, nothing to drain
  uint64_t superfiles = 0;   // drained
  uint64_t batches = 0;
  uint64_t resumed_batches = 0;  // taken from an earlier run's local checkpoint
  uint64_t resumed_shards = 0;   // uploaded by an earlier run, taken from the remote checkpoint
  uint64_t rows = 0;         // placed into cells, replicas included
  uint64_t replicas = 0;     // copies of rows near a border in a second cell (this run's)
  uint64_t assigned_rows = 0;  // placed by assignment (the others kept their packed cell)
  uint64_t cells = 0;        // touched
  uint64_t shards = 0;       // committed
  uint64_t deleted_ids = 0;  // added to the hidden deleted-id list
  uint64_t routed_rows = 0;  // placed through the coarse router
  uint64_t restored_cells = 0;  // finished cells an earlier run of the epoch built
  uint64_t pieces = 0;          // loads of batch rows, each spilled while the next is read
};

// Drains `user` into its hidden index. Success without work when the table has no
// hidden index or grid, when another drain or split of the hidden table runs in this
// process, or when nothing is undrained. The handles' snapshots are refreshed first;
// on success the hidden handle holds the committed snapshot.
Result<DrainReport, error::BuildError> drain_user_superfiles_to_hidden_cells(const table::Supertable& user,
                                                                             const DrainOptions& options);

}  // namespace korvel::supertable::drain
