// The working state of one drain run, shared by the files of its steps: the epoch's
// plan and settings (DrainRun), the scratch directory it holds open (OpenEpoch), and
// the step entry points the driver (drain.cc) calls in order: plan or resume
// (drain_resume.cc), open the epoch (drain_epoch.cc), read, place and spill the
// batches (batch_pieces.cc, batch_placement.cc, drain_batches.cc), build and upload the
// shards (drain_shards.cc), commit (drain_commit.cc).
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "memory/connection_memory_budget.h"
#include "runtime_bridge.h"
#include "supertable/drain/cell_assign.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/drain/drain.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/drain/remote_checkpoint.h"
#include "supertable/drain/spilled_cell.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/opann/width_law_calibration.h"
#include "supertable/table/supertable.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/writer/commit_attempt.h"

namespace korvel::supertable::drain::detail {

using error::CommitError;
using manifest::list::CellRoutingParams;
using manifest::list::DrainedVersionRanges;
using manifest::list::VectorCell;
using superfile::vector::ClusterCentroids;

using Clock = std::chrono::steady_clock;

inline std::chrono::microseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t);
}

Result<void, BuildError> refresh(table::SupertableInner& t);
// The process's resident memory in MiB, "?" when it cannot be read.
std::string resident_mib();
bool in_ranges(const DrainedVersionRanges& d, uint64_t v);

// The grid a drain places rows into, and where it came from.
struct GridChoice {
  ClusterCentroids grid;
  CellRoutingParams routing;
  std::string column;
  bool from_hidden = false;  // the hidden table's own grid (something was drained)
};

// A row's own cell unknown: its superfile is not packed by cells.
constexpr uint32_t kNoCell = UINT32_MAX;

// The live rows of one piece of a batch, each stable id once (the first copy in batch
// order wins), ascending by stable id; beside each, its cell in the grid its packed
// superfile was cut by (kNoCell for other superfiles).
struct PieceRows {
  superfile::vector::FlatIvfRows rows;
  std::vector<uint32_t> own;
};

// Everything one drain epoch works from, fixed when it is planned.
struct DrainRun {
  std::shared_ptr<table::SupertableInner> user, hidden;
  GridChoice choice;
  manifest::EntryList sources;
  std::vector<DrainBatch> batches;
  std::filesystem::path dir;  // the epoch's scratch directory
  size_t w = 1;
  schema::VectorConfig column;  // the hidden table's vector column
  DrainedVersionRanges drained;  // the hidden table's, at planning
  std::shared_ptr<const tombstones::TombstoneSeqView> seen_tombstones;  // the user table's, at planning
  size_t in_flight = 8;
  std::string epoch_id;
  DrainRemoteState remote;             // the plan and the shards uploaded so far
  std::set<uint32_t> completed;        // shard numbers the remote checkpoint records
  std::map<uint32_t, uint32_t> added;  // rows the recorded shards add, by cell
  bool resumed_remote = false;         // some shards come from an earlier run
  bool timers = false;                 // log the phase times
  bool phase_timers = false;           // the settle's time on standard error
  // Measures probe laws over every row this drain places; only a drain that starts from
  // nothing sees them all, so a resumed one stamps none.
  std::unique_ptr<opann::WidthLawCalibration> calibration;
  // The calibration's laws, once fitted beside the shard writes.
  bool laws_fitted = false;
  std::optional<opann::CalibratedLaws> laws;
  bool graph_assign = false;  // `vector.drain_graph_assign`
  // `vector.drain_replica_target_factor`: above 1, rows near a cell border are also
  // stored in the bordering cells, within a budget per piece of a batch.
  float replica_factor = 1.0f;
  uint64_t replicas = 0;  // copies spilled into bordering cells
  // `vector.user_centroids: global` on the table's first drain: the user superfiles were
  // packed by the grid the drain fills, so a row's cell there is its cell here and it is
  // not assigned again (unless replicas need its borders).
  bool assign_skip = false;
  uint64_t assigned_rows = 0;  // rows placed by assignment rather than their own cell
  bool splice = false;        // `vector.drain_consolidate: splice`
  // The grid clusters are routed by: every cell counted, since nearest-cell routing
  // passes over empty cells and a first drain's cells are all empty.
  std::optional<ClusterCentroids> splice_grid;
  // Built at the first batch that goes through it and kept for the rest of the drain;
  // none while no cell holds rows (the router only knows non-empty cells).
  std::optional<opann::CoarseRouter> router;
  bool router_tried = false;
  runtime_bridge::CpuPool* pool = nullptr;  // drain_pool's
  uint64_t piece_rows = 0, pieces = 0;
  uint64_t routed_rows = 0;
  std::chrono::microseconds assign_time{0}, spill_time{0}, build_time{0}, commit_time{0};
  // Of the batches: the time after each batch's reads (placement and spills).
  std::chrono::microseconds assign_spill_time{0}, upload_time{0};
  uint64_t batch_rows_read = 0;  // rows the batch in hand read (replicas not counted)
  // The report: the drain's start, its resident memory then, the configured batch
  // setting, and the quantizer-saturation count at the start.
  Clock::time_point started{};
  std::string rss_start;
  int64_t batch_setting = 0;
  uint64_t clamped_start = 0;
  // Of spill_time: reading pieces, and waiting for the spill writer.
  std::chrono::microseconds load_time{0}, writer_wait_time{0};
  std::chrono::microseconds freeze_time{0}, seed_time{0}, laws_time{0};  // parts of the build (laws: or commit)
  // The built shards' file mappings, whose pages are handed back once committed.
  std::vector<reader_cache::disk::sources::MapHandle> shard_maps;
};

// The last batch's checkpoint, written on the I/O runtime while its cells are built:
// whoever next records anything in the checkpoint waits for it first.
class BatchCheckpoint {
 public:
  BatchCheckpoint() = default;
  BatchCheckpoint(const BatchCheckpoint&) = delete;
  BatchCheckpoint& operator=(const BatchCheckpoint&) = delete;
  ~BatchCheckpoint() { (void)await(); }
  void start(std::function<Result<void, BuildError>()> job) {
    std::lock_guard lock(mu_);
    job_.emplace(runtime_bridge::spawn(std::move(job)));
  }
  // Waits for the checkpoint (at once when none was started); its failure, each time.
  Result<void, BuildError> await() {
    std::lock_guard lock(mu_);
    if (job_) {
      auto joined = job_->join();
      job_.reset();
      if (!joined) result_ = unexpected(BuildError::store(fmt::format("drain checkpoint: {}", joined.error().message)));
      else result_ = std::move(*joined);
    }
    return result_;
  }

 private:
  std::mutex mu_;
  std::optional<runtime_bridge::JoinHandle<Result<void, BuildError>>> job_;
  Result<void, BuildError> result_;
};

struct OpenEpoch {
  EpochLock lock;
  CellSpills spills;
  DrainLocalCheckpoint checkpoint;
  std::map<uint32_t, SpilledPackedCell> built;  // finished cells an earlier run left
  // The last batch's spills, finished (not yet synced when `pending` is running).
  std::optional<std::map<uint32_t, superfile::vector::SpilledCellRows>> finished;
  // Finished cells a recorded shard holds, whose files are no longer needed.
  std::vector<uint32_t> spent_cells;
  // Last, so that it is joined before the rest goes.
  std::unique_ptr<BatchCheckpoint> pending = std::make_unique<BatchCheckpoint>();
};

// Where one piece's rows go: each row's cell and, when replicas are due, the first
// budget of the border candidates (a candidate whose shard is uploaded already still
// uses its unit of the budget, so a resumed drain keeps the replicas it had).
struct Placement {
  std::vector<uint32_t> primary;
  std::vector<opann::ReplicaCandidate> replicas;
  bool routed = false;
  bool kept_own = false;  // assign-skip: the rows kept their packed cells
};

// Where a batch read in pieces stands: the next superfile and, inside it, the next
// row; how many superfiles and rows the last pieces took.
struct PieceCursor {
  size_t superfile = 0;
  uint64_t row = 0;
  size_t span = 1;
  uint64_t rows = 0;
};

// batch_pieces.cc: one piece of a batch read; the next piece the budget holds.
Result<PieceRows, BuildError> load_piece(const table::SupertableInner& user, const DrainBatch& batch,
                                         const LoadPiece& piece, std::string_view column, size_t in_flight);
Result<std::pair<LoadPiece, memory::Reservation>, BuildError> reserve_piece(memory::ConnectionMemoryBudget& budget,
                                                                           const DrainBatch& batch, uint64_t dim,
                                                                           PieceCursor& at, size_t b);
std::optional<std::pair<LoadPiece, memory::Reservation>> reserve_first_piece(memory::ConnectionMemoryBudget& budget,
                                                                             const DrainBatch& batch, uint64_t dim,
                                                                             PieceCursor& at);
bool advance(PieceCursor& at, const LoadPiece& piece, const DrainBatch& batch);

// batch_placement.cc: a piece's rows placed into cells.
void drop_seen(PieceRows& piece, const std::vector<StableId>& seen);
Result<Placement, BuildError> place_rows(DrainRun& run, const superfile::vector::FlatIvfRows& rows,
                                         const std::vector<uint32_t>& own);

// drain_epoch.cc: the epoch's scratch directory, locked and resumed or fresh; none when
// another process drains the same plan.
Result<std::optional<OpenEpoch>, BuildError> open_epoch(const DrainRun& run, DrainReport& report);

// drain_batches.cc: every batch not done yet, spilled and checkpointed.
Result<void, BuildError> spill_batches(DrainRun& run, OpenEpoch& epoch);

// drain_shards.cc: the shards not uploaded yet, built, uploaded and recorded.
opann::WidthLawCalibration::ParallelFor on_drain_pool(runtime_bridge::CpuPool& pool);
Result<std::vector<writer::PreparedSuperfile>, BuildError> build_missing_shards(DrainRun& run, OpenEpoch& epoch);
Result<void, BuildError> check_shard_counts(const DrainRun& run, size_t produced);

// drain_commit.cc: every shard of the epoch published in one guarded commit.
Result<void, BuildError> build_and_commit(DrainRun& run, OpenEpoch& epoch, DrainReport& report);

// drain_resume.cc: the stored plan resumed, cleared or replaced; a new plan saved.
Result<bool, BuildError> clear_plan_if_stale(const std::shared_ptr<table::SupertableInner>& hidden,
                                             const DrainedVersionRanges& drained,
                                             const std::filesystem::path& scratch_root);
Result<bool, BuildError> resume_remote_plan(DrainRun& run, const manifest::EntryList& all,
                                            const std::string& options_hash, uint64_t limit,
                                            const std::filesystem::path& scratch_root);
Result<void, BuildError> start_remote_plan(DrainRun& run, manifest::EntryList sources, const std::string& options_hash,
                                           uint64_t limit);
Result<std::string, BuildError> user_options_hash(const table::SupertableInner& user,
                                                  const manifest::ManifestSnapshot& snapshot);
std::string placement_tag(const DrainRun& run);

}  // namespace korvel::supertable::drain::detail
