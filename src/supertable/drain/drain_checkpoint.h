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
// does not parse, names another epoch, or promises more spill bytes than the files hold
// is lost: the epoch redoes its batches, it never reads padded rows.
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
  uint64_t rerank_codec_id = 0;  // as the spills record it
  bool operator==(const DrainLocalCell&) const = default;
};

struct DrainLocalCheckpoint {
  std::string epoch_id;
  uint64_t batches_done = 0;
  std::map<uint32_t, superfile::vector::SpillShape> spills;  // by cell
  // Shards recorded in the remote checkpoint, whose cells left `spills`: the spills
  // alone no longer hold every row, so they are good only beside that record.
  std::set<uint32_t> recorded_shards;
  // Cells built from their spills (whose spill files are then gone), by cell.
  std::map<uint32_t, DrainLocalCell> built_cells;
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

// The checkpoint of `epoch_id` in `dir`; none when there is none or it is lost (a
// warning names why).
std::optional<DrainLocalCheckpoint> load_drain_local_checkpoint(const std::filesystem::path& dir,
                                                                std::string_view epoch_id);
Result<void, error::BuildError> save_drain_local_checkpoint(const std::filesystem::path& dir,
                                                            const DrainLocalCheckpoint& checkpoint);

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
