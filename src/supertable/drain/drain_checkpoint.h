// The local checkpoint of a drain epoch. An epoch is one fixed plan (its sources, their
// batches, the writer width, the options and the consolidation mode), named by a
// BLAKE3 digest over them; its scratch directory (under the scratch root, see
// drain_scratch_dir) holds the cells' row spills and "checkpoint.json": the batches
// done, the synced shape of every spill and the shards the remote checkpoint already
// records. A drain that stops and runs again with the same plan on the same machine
// re-opens the spills and skips the batches done; any other plan is another epoch.
//
// The checkpoint is written under a ".tmp" name, synced, renamed in and its directory
// synced; it only ever counts spill bytes that were synced before it. A checkpoint that
// does not parse, names another epoch, disagrees with the remote checkpoint or promises
// more spill bytes than the files hold is lost: the epoch redoes its batches, it never
// reads padded rows.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "superfile/vector/spill.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/table_error.h"

namespace korvel::supertable::drain {

// A finished cell on disk ("cell-c.ivf" and "cell-c.ids"): what restoring it checks.
struct DrainLocalCell {
  uint64_t subsection_len = 0;
  uint32_t n_docs = 0;
  uint8_t rerank_codec_id = 0;  // as the spills record it
  bool operator==(const DrainLocalCell&) const = default;
};

struct DrainLocalCheckpoint {
  uint32_t schema = 1;  // a reader takes only 1
  std::string epoch_id;
  uint64_t batches_done = 0;
  std::map<uint32_t, superfile::vector::SpillShape> spills;  // by cell
  // Cells built from their spills (whose spill files are then gone), by cell.
  std::map<uint32_t, DrainLocalCell> built_cells;
  // Rows the epoch placed in each cell so far, the cells of uploaded shards among them
  // (those have left `spills` and `built_cells`: the spills alone no longer hold every
  // row, so they are good only beside the remote checkpoint that records those shards).
  std::map<uint32_t, uint32_t> added_per_cell;
  // The shards a checkpoint of the earlier form ("recorded_shards", no
  // "added_per_cell") names as recorded in the remote checkpoint; none for the current
  // form, where they are the shards of the counted cells no map holds.
  std::optional<std::set<uint32_t>> recorded_shards;

  static DrainLocalCheckpoint fresh(std::string epoch_id);
  // Counts the rows of every spill and built cell (each holds only this epoch's rows).
  void count_held_rows();
  // The shards of width `w` whose cells are counted but held by neither map.
  std::set<uint32_t> shards_left(size_t w) const;
};

struct DrainCheckpointSource;

// 64 lower-case hex digits over the constant 1 (u32), the writer width, the user
// table's options hash, the consolidation mode, the sources in plan order and the
// batch layout.
std::string drain_epoch_id(std::string_view options_hash, const std::vector<DrainCheckpointSource>& sources,
                           const std::vector<std::vector<uint64_t>>& layout, uint64_t writer_width, bool splice);

// root / "korvel-drain" / table key / epoch id, the table key naming the hidden table's
// location (so epochs of one table sit together); `root` empty: the system temporary
// directory.
std::filesystem::path drain_scratch_dir(const std::filesystem::path& root, std::string_view location,
                                        std::string_view epoch_id);

// Removes the scratch directories of the table's other epochs that no process holds:
// a plan that changed never comes back (the undrained set only grows until drained),
// so its spills can only take disk.
void remove_abandoned_epochs(const std::filesystem::path& epoch_dir);

// The checkpoint of `epoch_id` in `dir`; none when "checkpoint.json" does not exist.
// Reads the current document and the earlier form (spill codecs under "codec",
// "recorded_shards" in place of "added_per_cell").
Result<std::optional<DrainLocalCheckpoint>, error::BuildError> load_drain_local_checkpoint(
    const std::filesystem::path& dir, std::string_view epoch_id);
// Writes "checkpoint.json" durably, creating `dir` when it is missing.
Result<void, error::BuildError> save_drain_local_checkpoint(const std::filesystem::path& dir,
                                                            const DrainLocalCheckpoint& checkpoint);
// The document as saved: compact JSON, keys in a fixed order.
std::string encode_drain_local_checkpoint(const DrainLocalCheckpoint& checkpoint);
// The decoder's message on failure ("missing field `built_cells` at line 1 column 90").
Result<DrainLocalCheckpoint, std::string> decode_drain_local_checkpoint(std::string_view text);

// Removes a scratch directory; a failure other than not-found only warns.
void remove_drain_scratch(const std::filesystem::path& dir);
// Empties a scratch directory but for its lock file (so the lock held on it stays the
// one other processes see).
void clear_drain_scratch(const std::filesystem::path& dir);

// An exclusive advisory lock on an epoch's scratch directory ("lock" inside it): two
// processes draining the same plan at once would write the same spill files. The
// system drops the lock when its holder exits, killed or not.
class EpochLock {
 public:
  // The lock, or none when another process holds it (or the file cannot be opened).
  static std::optional<EpochLock> try_take(const std::filesystem::path& dir);
  EpochLock(EpochLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  EpochLock& operator=(EpochLock&&) = delete;
  EpochLock(const EpochLock&) = delete;
  ~EpochLock();

 private:
  explicit EpochLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvel::supertable::drain
