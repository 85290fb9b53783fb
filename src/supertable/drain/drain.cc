#include "supertable/drain/drain.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "supertable/drain/cell_assign.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/drain/cell_shard.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/drain/drain_laws.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/drain/remote_checkpoint.h"
#include "supertable/manifest/options_hash.h"
#include "supertable/drain/spilled_cell.h"
#include "supertable/drain/splice_cells.h"
#include "memory/connection_memory_budget.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/hidden_deleted.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/opann/width_law_calibration.h"
#include "supertable/pools.h"
#include "supertable/stamp/resident_commit.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/cell_pack.h"
#include "supertable/writer/commit_attempt.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/publish.h"
#include "supertable/writer/reclaim.h"
#include "supertable/writer/upload.h"
#include "supertable/table/supertable.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/free_memory.h"
#include "utils/log.h"
#include "utils/trace.h"
#include "supertable/drain/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::drain {

namespace {

using error::CommitError;
using manifest::list::CellRoutingParams;
using manifest::list::DrainedVersionRanges;
using manifest::list::VectorCell;
using superfile::vector::ClusterCentroids;

CommitError guard_failure(std::string text) { return CommitError::build(BuildError::store(std::move(text))); }

Result<void, BuildError> refresh(table::SupertableInner& t) {
  if (auto r = writer::refresh_inner_state(t); !r) return unexpected(r.error().into_build_error());
  return {};
}

bool in_ranges(const DrainedVersionRanges& d, uint64_t v) {
  return std::any_of(d.intervals().begin(), d.intervals().end(),
                     [&](const auto& iv) { return iv.first <= v && v <= iv.second; });
}

// The drain's CPU work (assignment, cell builds, calibration scoring) goes to the
// maintenance pool: the writer pool holds half the CPUs (one of two), while optimize
// runs the drain alone, before anything else, and may use them all.
Result<runtime_bridge::CpuPool*, BuildError> drain_pool(const options::SupertableOptions& o) {
  auto pool = writer::maint_pool(o.vector_settings.maintenance_threads.count);
  if (!pool) return unexpected(BuildError::store(pool.error()));
  return *pool;
}

// The grid a drain places rows into, and where it came from.
struct GridChoice {
  ClusterCentroids grid;
  CellRoutingParams routing;
  std::string column;
  bool from_hidden = false;  // the hidden table's own grid (something was drained)
};

Result<std::optional<GridChoice>, BuildError> choose_grid(const manifest::ManifestSnapshot& user,
                                                          const manifest::ManifestSnapshot& hidden,
                                                          const options::SupertableOptions& hidden_options) {
  auto gvi = user.get_global_vector_index();
  if (!gvi) return std::optional<GridChoice>{};
  const auto strategy = hidden.get_partition_strategy();
  const auto* cells = std::get_if<VectorCell>(&strategy);
  GridChoice c;
  if (cells && !hidden.get_drained_ranges().intervals().empty() && cells->clusters.n_cent() > 0) {
    c = {cells->clusters, cells->routing, cells->column, true};
  } else {
    // The first drain starts from the user table's coarse grid with empty cells: the
    // counts the user grid carries are the user table's, not the hidden index's.
    c.grid = gvi->grid;
    c.column = cells ? cells->column : gvi->column;
    if (cells) {
      c.routing = cells->routing;
    } else {
      c.routing.fine_nprobe = hidden_options.vector_settings.fine_nprobe_floor;
    }
    if (c.grid.n_cent() > 0 && !c.grid.stripped()) {
      auto zeroed = ClusterCentroids::make(c.grid.centroids(), std::vector<uint32_t>(c.grid.n_cent(), 0), c.grid.dim());
      if (!zeroed) return unexpected(BuildError::store("drain grid: " + zeroed.error().to_string()));
      c.grid = std::move(*zeroed);
    }
  }
  if (c.grid.n_cent() == 0 || c.grid.dim() == 0) return std::optional<GridChoice>{};
  if (c.grid.stripped()) return unexpected(BuildError::store("drain grid holds no resident centroids"));
  return std::optional<GridChoice>(std::move(c));
}

// A row's own cell unknown: its superfile is not packed by cells.
constexpr uint32_t kNoCell = UINT32_MAX;

// The live rows of one piece of a batch, each stable id once (the first copy in batch
// order wins), ascending by stable id; beside each, its cell in the grid its packed
// superfile was cut by (kNoCell for other superfiles).
struct PieceRows {
  superfile::vector::FlatIvfRows rows;
  std::vector<uint32_t> own;
};

Result<PieceRows, BuildError> load_piece(const table::SupertableInner& user, const DrainBatch& batch,
                                         const LoadPiece& piece, std::string_view column, size_t in_flight) {
  const Instant now = std::chrono::steady_clock::now();
  const superfile::vector::LocalRowRange range = piece.rows.value_or(superfile::vector::LocalRowRange{});
  std::vector<FlatSourceRows> slots(piece.last - piece.first);
  KORVEL_TRY(runtime_bridge::bounded_fan_out<BuildError>(
      slots.size(), in_flight,
      [&](size_t i) -> Result<void, BuildError> {
        auto got = load_source_flat(user, *batch.superfiles[piece.first + i], column, now, range);
        if (!got) return unexpected(std::move(got).error());
        slots[i] = std::move(*got);
        return {};
      },
      [](std::string_view text) { return BuildError::store(std::string(text)); }));
  // The rows are put in order by their (stable id, batch position) keys and copied once,
  // the first copy of each id kept: what a stable sort of the rows would give.
  struct Key {
    StableId id;
    uint32_t slot, row;
  };
  std::vector<Key> keys;
  PieceRows out;
  auto& flat = out.rows;
  std::vector<uint32_t> shifts(slots.size(), 0);
  for (uint32_t s = 0; s < slots.size(); ++s) {
    const auto& rows = slots[s].rows;
    if (rows.size() == 0) continue;
    if (flat.dim == 0) {
      flat.dim = rows.dim;
      flat.rabitq_len = rows.rabitq_len;
    } else if (rows.dim != flat.dim || rows.rabitq_len != flat.rabitq_len) {
      return unexpected(BuildError::store(fmt::format(
          "drain: superfile {} holds vectors of dim {} (1-bit codes of {} bytes), the batch's others {} ({})",
          batch.superfiles[piece.first + s]->superfile_id.to_string(), rows.dim, rows.rabitq_len, flat.dim,
          flat.rabitq_len)));
    }
    shifts[s] = uint32_t(flat.rulers.size());
    flat.rulers.insert(flat.rulers.end(), rows.rulers.begin(), rows.rulers.end());
    for (uint32_t i = 0; i < rows.size(); ++i) keys.push_back({static_cast<StableId>(rows.ids[i]), s, i});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.id != b.id ? a.id < b.id : (a.slot != b.slot ? a.slot < b.slot : a.row < b.row);
  });
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.id == b.id; }),
             keys.end());
  flat.reserve(keys.size());
  out.own.reserve(keys.size());
  for (const Key& k : keys) {
    const auto& s = slots[k.slot];
    flat.push_row(s.rows, k.row, shifts[k.slot]);
    out.own.push_back(k.row < s.cells.size() ? s.cells[k.row] : kNoCell);
  }
  return out;
}

// The ids of rows deleted from the sources after their rows were read: the sources
// whose tombstone sequence moved since `seen`, read afresh.
Result<std::vector<StableId>, BuildError> deleted_since(table::SupertableInner& user, const manifest::EntryList& sources,
                                                        const tombstones::TombstoneSeqView& seen) {
  KORVEL_TRY(refresh(user));
  auto now = user.current()->tombstone_seq_view();
  std::vector<StableId> out;
  if (!now) return out;
  for (const auto& e : sources) {
    auto a = now->seqs.find(e->superfile_id);
    auto b = seen.seqs.find(e->superfile_id);
    const uint64_t after = a == now->seqs.end() ? 0 : a->second, before = b == seen.seqs.end() ? 0 : b->second;
    if (after == before) continue;
    std::vector<StableId> ids;
    KORVEL_TRY_ASSIGN(ids, deleted_stable_ids(user, *e));
    out.insert(out.end(), ids.begin(), ids.end());
  }
  return out;
}

// Whether the drain takes each row's cell from its packed user superfile: the table's
// first drain under `vector.user_centroids: global`, with the user superfiles packed by
// the grid this drain fills (a table that kept a user grid of its own packed by that
// one, whatever the setting says now).
bool assign_skip_applies(const config::VectorSettings& settings, const manifest::ManifestSnapshot& user,
                         const GridChoice& choice, const DrainedVersionRanges& drained) {
  if (settings.user_centroids != config::CentroidAlignment::Global || choice.from_hidden ||
      !drained.intervals().empty())
    return false;
  const auto gvi = user.get_global_vector_index();
  return gvi && !gvi->user_grid;
}

// Refuses to publish over a concurrent commit that drained one of the sources or
// changed the grid the rows were placed into.
writer::CommitGuard drain_guard(std::vector<uint64_t> births, GridChoice planned) {
  return [births = std::move(births), planned = std::move(planned)](
             const manifest::ManifestSnapshot& base) -> Result<void, CommitError> {
    const auto drained = base.get_drained_ranges();
    for (uint64_t v : births)
      if (in_ranges(drained, v))
        return unexpected(guard_failure(fmt::format("a concurrent drain already drained birth version {}", v)));
    const auto strategy = base.get_partition_strategy();
    const auto* cells = std::get_if<VectorCell>(&strategy);
    if (planned.from_hidden || !drained.intervals().empty()) {
      // The planned grid's counts are the ones this drain started from.
      if (!cells || !planned.from_hidden || !same_cell_grid(cells->clusters, planned.grid))
        return unexpected(guard_failure("the hidden cell grid changed under this drain"));
    }
    if (auto d = hidden_deleted::deleted_user_ids(base); !d)
      return unexpected(guard_failure("hidden deleted-id list: " + d.error().to_string()));
    return {};
  };
}

// The spills of a resumed epoch re-opened, or none when the checkpoint's promise no
// longer holds (the epoch then redoes its batches from a clean directory).
std::optional<CellSpills> resume_spills(const std::filesystem::path& dir, uint64_t dim,
                                        DrainLocalCheckpoint& checkpoint, const std::set<uint32_t>& completed,
                                        size_t w) {
  CellSpills spills(dir, dim);
  // Cells of shards already uploaded are done, whatever the local files hold.
  std::erase_if(checkpoint.spills, [&](const auto& kv) { return completed.contains(kv.first % w); });
  for (const auto& [cell, shape] : checkpoint.spills) {
    if (auto r = spills.resume(cell, shape); !r) {
      log::warn(kTarget, "drain local checkpoint is lost; its batches are redone", {{"reason", r.error().to_string()}});
      return std::nullopt;
    }
  }
  return spills;
}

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
  // Of spill_time: reading pieces, and waiting for the spill writer.
  std::chrono::microseconds load_time{0}, writer_wait_time{0};
  std::chrono::microseconds freeze_time{0}, seed_time{0}, laws_time{0};  // parts of the build (laws: or commit)
  // The built shards' file mappings, whose pages are handed back once committed.
  std::vector<reader_cache::disk::sources::MapHandle> shard_maps;
};

using Clock = std::chrono::steady_clock;

// The process's resident memory in MiB (its peak so far with "VmHWM:"), "?" when it
// cannot be read.
std::string resident_mib(std::string_view key = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) {
      try {
        return std::to_string(std::stoull(line.substr(key.size())) / 1024);  // kB
      } catch (const std::exception&) {
        break;
      }
    }
  return "?";
}
std::chrono::microseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t);
}

// The epoch's directory, locked, with its spills and checkpoint: resumed from an
// earlier run of the same plan, or fresh.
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

// The finished cells the checkpoint records, taken back from their files; none when one
// of them is damaged (its spill is gone, so the epoch must redo its batches). Cells of
// shards already uploaded are dropped.
std::optional<std::map<uint32_t, SpilledPackedCell>> restore_built_cells(const std::filesystem::path& dir,
                                                                         DrainLocalCheckpoint& checkpoint,
                                                                         const std::set<uint32_t>& completed,
                                                                         size_t w) {
  std::erase_if(checkpoint.built_cells, [&](const auto& kv) { return completed.contains(kv.first % w); });
  std::map<uint32_t, SpilledPackedCell> out;
  for (const auto& [cell, record] : checkpoint.built_cells) {
    auto restored = restore_spilled_packed_cell(dir, cell, record);
    if (!restored) {
      log::warn(kTarget, "drain local checkpoint is lost; its batches are redone",
                {{"reason", restored.error().to_string()}});
      return std::nullopt;
    }
    out.emplace(cell, std::move(*restored));
  }
  return out;
}

// None when another process drains the same plan (its commit covers this one).
Result<std::optional<OpenEpoch>, BuildError> open_epoch(const DrainRun& run, DrainReport& report) {
  std::error_code ec;
  std::filesystem::create_directories(run.dir, ec);
  if (ec) return unexpected(BuildError::store(fmt::format("drain scratch create: {}", ec.message())));
  auto lock = EpochLock::try_take(run.dir);
  if (!lock) {
    log::info(kTarget, "[supertable drain] another process drains the same superfiles; skipped");
    return std::optional<OpenEpoch>{};
  }
  remove_abandoned_epochs(run.dir);
  const std::string& epoch = run.epoch_id;
  auto found = load_drain_local_checkpoint(run.dir, epoch);
  // Spills without the cells of a shard the remote checkpoint does not record (it was
  // replaced meanwhile) miss rows: the batches are redone.
  if (found && found->batches_done <= run.batches.size() &&
      std::includes(run.completed.begin(), run.completed.end(), found->recorded_shards.begin(),
                    found->recorded_shards.end())) {
    if (auto spills = resume_spills(run.dir, run.column.dim, *found, run.completed, run.w))
      if (auto built = restore_built_cells(run.dir, *found, run.completed, run.w)) {
        report.resumed_batches = found->batches_done;
        report.restored_cells = built->size();
        return std::optional<OpenEpoch>(
            OpenEpoch{std::move(*lock), std::move(*spills), std::move(*found), std::move(*built), std::nullopt, {}});
      }
  }
  clear_drain_scratch(run.dir);
  return std::optional<OpenEpoch>(
      OpenEpoch{std::move(*lock), CellSpills(run.dir, run.column.dim), DrainLocalCheckpoint{epoch, 0, {}, {}, {}}, {}, std::nullopt, {}});
}

// Where a batch read in pieces stands: the next superfile and, inside it, the next
// row; how many superfiles and rows the last pieces took.
struct PieceCursor {
  size_t superfile = 0;
  uint64_t row = 0;
  size_t span = 1;
  uint64_t rows = 0;
};

// The superfiles the next piece tries first, from the cursor (not inside a superfile).
size_t first_span(const DrainBatch& batch, const PieceCursor& at) {
  return std::clamp<size_t>(at.span, 1, batch.superfiles.size() - at.superfile);
}
// The rows of one superfile the next piece tries first, from the cursor.
uint64_t first_rows(const DrainBatch& batch, const PieceCursor& at) {
  const auto& entry = *batch.superfiles[at.superfile];
  const uint64_t left = entry.n_docs > at.row ? entry.n_docs - at.row : 0;
  return std::clamp<uint64_t>(at.rows, 1, std::max<uint64_t>(left, 1));
}
// `rows` rows of the cursor's superfile from the cursor's row.
LoadPiece row_range(const DrainBatch& batch, const PieceCursor& at, uint64_t rows) {
  const auto& entry = *batch.superfiles[at.superfile];
  const uint64_t left = entry.n_docs > at.row ? entry.n_docs - at.row : 0;
  // The last range stays open, so a damaged row id past the documents is still seen.
  return LoadPiece{at.superfile, at.superfile + 1,
                   superfile::vector::LocalRowRange{at.row, rows >= left ? UINT64_MAX : at.row + rows}};
}

// The next piece of `batch` that the budget holds, and its reservation: from the
// cursor, as many superfiles as the last piece took (twice as many once one fit),
// halved until they fit; then row ranges of one superfile, halved the same way. Only a
// single row that does not fit (with the object it is read from) fails.
Result<std::pair<LoadPiece, memory::Reservation>, BuildError> reserve_piece(memory::ConnectionMemoryBudget& budget,
                                                                           const DrainBatch& batch, uint64_t dim,
                                                                           PieceCursor& at, size_t b) {
  if (at.row == 0) {
    for (size_t span = first_span(batch, at);; span /= 2) {
      const LoadPiece piece{at.superfile, at.superfile + span, std::nullopt};
      if (auto r = budget.try_reserve(piece_estimate(batch, piece, dim))) {
        at.span = span;
        return std::pair(piece, std::move(*r));
      }
      if (span == 1) break;
    }
    at.span = 1;
    at.rows = (batch.superfiles[at.superfile]->n_docs + 1) / 2;
  }
  const auto& entry = *batch.superfiles[at.superfile];
  for (uint64_t rows = first_rows(batch, at);; rows = (rows + 1) / 2) {
    const LoadPiece piece = row_range(batch, at, rows);
    auto r = budget.try_reserve(piece_estimate(batch, piece, dim));
    if (r) {
      at.rows = rows;
      return std::pair(piece, std::move(*r));
    }
    if (rows == 1)
      return unexpected(BuildError::make(
          BuildError::Kind::OverBudget,
          fmt::format("drain batch {}: a single row of superfile {} cannot be read within the connection's memory "
                      "budget (its object is read whole): {}",
                      b + 1, entry.superfile_id.to_string(), r.error().to_string())));
  }
}

// The piece reserve_piece would try first, reserved beside what the budget holds
// already; none when the budget has no room for it.
std::optional<std::pair<LoadPiece, memory::Reservation>> reserve_first_piece(memory::ConnectionMemoryBudget& budget,
                                                                             const DrainBatch& batch, uint64_t dim,
                                                                             PieceCursor& at) {
  if (at.row == 0) {
    const size_t span = first_span(batch, at);
    const LoadPiece piece{at.superfile, at.superfile + span, std::nullopt};
    auto r = budget.try_reserve(piece_estimate(batch, piece, dim));
    if (!r) return std::nullopt;
    at.span = span;
    return std::pair(piece, std::move(*r));
  }
  const uint64_t rows = first_rows(batch, at);
  const LoadPiece piece = row_range(batch, at, rows);
  auto r = budget.try_reserve(piece_estimate(batch, piece, dim));
  if (!r) return std::nullopt;
  at.rows = rows;
  return std::pair(piece, std::move(*r));
}

// Moves the cursor past `piece`; true when the batch has more to read.
bool advance(PieceCursor& at, const LoadPiece& piece, const DrainBatch& batch) {
  if (piece.rows && piece.rows->last < batch.superfiles[piece.first]->n_docs) {
    at.row = piece.rows->last;
  } else {
    at.superfile = piece.last;
    at.row = 0;
    at.span = std::min(at.span * 2, batch.superfiles.size());
  }
  return at.superfile < batch.superfiles.size();
}

// The coarse router the drain's rows go through, built on first use; none when the
// drain places rows by the 1-bit shortlist.
Result<const opann::CoarseRouter*, BuildError> coarse_router(DrainRun& run) {
  const auto& grid = run.choice.grid;
  if (!graph_assignment(run.graph_assign, run.column.metric, grid.n_cent())) return nullptr;
  if (!run.router_tried) {
    run.router_tried = true;
    auto built = runtime_bridge::run_on_pool(run.pool, "coarse router build",
                                             [&] { return opann::build_coarse_router(grid, run.column.metric); });
    if (!built) return unexpected(BuildError::store(fmt::format("coarse router build: {}", built.error().to_string())));
    if (!*built) return unexpected(BuildError::store("coarse router build: " + built->error().to_string()));
    if (!(*built)->cells.empty()) run.router = std::move(**built);
  }
  return run.router ? &*run.router : nullptr;
}

// Where one piece's rows go: each row's cell and, when replicas are due, the first
// budget of the border candidates (a candidate whose shard is uploaded already still
// uses its unit of the budget, so a resumed drain keeps the replicas it had).
struct Placement {
  std::vector<uint32_t> primary;
  std::vector<opann::ReplicaCandidate> replicas;
  bool routed = false;
  bool kept_own = false;  // assign-skip: the rows kept their packed cells
};

// Rows whose stable id an earlier piece of the batch took, left out.
void drop_seen(PieceRows& piece, const std::vector<StableId>& seen) {
  std::vector<bool> keep(piece.rows.size());
  size_t kept = 0;
  for (size_t i = 0; i < piece.rows.size(); ++i) {
    keep[i] = !std::binary_search(seen.begin(), seen.end(), static_cast<StableId>(piece.rows.ids[i]));
    if (keep[i]) piece.own[kept++] = piece.own[i];
  }
  piece.rows.keep(keep);
  piece.own.resize(kept);
}

// Under assign-skip each row keeps the cell of its packed superfile, which was cut by
// this very grid; only rows without one (or with one beyond the grid) are assigned.
Result<std::vector<uint32_t>, BuildError> own_cells(DrainRun& run, const superfile::vector::FlatIvfRows& rows,
                                                    const std::vector<uint32_t>& own) {
  const auto& grid = run.choice.grid;
  std::vector<uint32_t> out(rows.size(), kNoCell);
  std::vector<size_t> rest;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i < own.size() && own[i] < grid.n_cent()) {
      out[i] = own[i];
    } else {
      rest.push_back(i);
    }
  }
  if (rest.empty()) return out;
  const superfile::vector::FlatIvfRows unplaced = rows.select(rest);
  std::vector<uint32_t> assigned;
  KORVEL_TRY_ASSIGN(assigned, assign_rows_to_cells(unplaced, grid, run.column.metric, run.column.rot_seed,
                                                   *run.pool));
  for (size_t j = 0; j < rest.size(); ++j) out[rest[j]] = assigned[j];
  run.assigned_rows += rest.size();
  return out;
}

Result<Placement, BuildError> place_rows(DrainRun& run, const superfile::vector::FlatIvfRows& rows,
                                         const std::vector<uint32_t>& own) {
  Placement out;
  const uint64_t budget = opann::replica_budget(rows.size(), run.replica_factor);
  if (run.assign_skip && budget == 0) {
    KORVEL_TRY_ASSIGN(out.primary, own_cells(run, rows, own));
    out.kept_own = true;
    return out;
  }
  run.assigned_rows += rows.size();
  const opann::CoarseRouter* router = nullptr;
  KORVEL_TRY_ASSIGN(router, coarse_router(run));
  out.routed = router != nullptr;
  if (router) run.routed_rows += rows.size();
  auto& pool = *run.pool;
  const auto& grid = run.choice.grid;
  if (budget == 0) {
    if (router) {
      KORVEL_TRY_ASSIGN(out.primary, assign_rows_through_router(rows, grid, run.column.metric, *router, pool));
    } else {
      KORVEL_TRY_ASSIGN(out.primary, assign_rows_to_cells(rows, grid, run.column.metric, run.column.rot_seed, pool));
    }
    return out;
  }
  std::vector<opann::BoundaryAssignment> assigned;
  KORVEL_TRY_ASSIGN(assigned, assign_drain_rows(rows, grid, run.column.metric, run.column.rot_seed, router, pool));
  out.primary.reserve(assigned.size());
  for (const auto& a : assigned) out.primary.push_back(a.primary);
  out.replicas = opann::replica_candidates(assigned);
  if (out.replicas.size() > budget) out.replicas.resize(budget);
  return out;
}

// One piece's rows, placed into cells, with the reservation that holds them.
struct PlacedPiece {
  PieceRows loaded;
  Placement placed;
  std::optional<memory::Reservation> hold;
};

// The calibration's offers of a piece's rows, in row order, on their own thread: they
// read the rows and touch only the calibration, so they go beside the spill appends, and
// the last piece's write, which nothing else overlaps, takes half as long. Joined when
// the owner goes, so no offer outlives the rows.
class PieceOffers {
 public:
  PieceOffers(opann::WidthLawCalibration* calibration, const superfile::vector::FlatIvfRows& rows) {
    if (calibration)
      job_.emplace(runtime_bridge::spawn([calibration, &rows]() -> Result<void, BuildError> {
        Row row;
        for (size_t i = 0; i < rows.size(); ++i) {
          rows.view_into(i, row);
          KORVEL_TRY(calibration->offer(row));
        }
        return {};
      }));
  }
  PieceOffers(const PieceOffers&) = delete;
  PieceOffers& operator=(const PieceOffers&) = delete;
  ~PieceOffers() { (void)join(); }
  Result<void, BuildError> join() {
    if (!job_) return {};
    auto joined = job_->join();
    job_.reset();
    if (!joined) return unexpected(BuildError::store(fmt::format("drain calibration offers: {}", joined.error().message)));
    return *joined;
  }

 private:
  std::optional<runtime_bridge::JoinHandle<Result<void, BuildError>>> job_;
};

// Appends a placed piece to its spills (replicas before primaries) and offers its rows
// to the calibration, in row order. Returns the rows spilled.
Result<size_t, BuildError> write_piece(DrainRun& run, OpenEpoch& epoch, const PlacedPiece& piece) {
  const auto& rows = piece.loaded.rows;
  const auto& placed = piece.placed;
  PieceOffers offers(run.calibration.get(), rows);
  size_t spilled = 0;
  // A replica whose shard is uploaded already is in it.
  for (const auto& c : placed.replicas) {
    if (run.completed.contains(c.cell % run.w)) continue;
    KORVEL_TRY(epoch.spills.append(c.cell, rows, c.row));
    ++run.replicas;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // The rows of a shard already uploaded are in it.
    if (run.completed.contains(placed.primary[i] % run.w)) continue;
    KORVEL_TRY(epoch.spills.append(placed.primary[i], rows, i));
    ++spilled;
  }
  // The spills are synced at the batch's end: their pages head for the device now.
  epoch.spills.start_writeback();
  KORVEL_TRY(offers.join());
  return spilled;
}

// Writes placed pieces to their spills off the calling thread, one at a time and in
// order, while the caller reads and places the next piece; only the writer touches the
// spills, the replica count and the calibration's offers meanwhile.
class SpillWriter {
 public:
  SpillWriter(DrainRun& run, OpenEpoch& epoch) : run_(run), epoch_(epoch) {}
  SpillWriter(const SpillWriter&) = delete;
  SpillWriter& operator=(const SpillWriter&) = delete;
  ~SpillWriter() { (void)wait(); }
  // Waits for the piece before, then hands `piece` over.
  Result<void, BuildError> submit(PlacedPiece piece) {
    KORVEL_TRY(wait());
    auto held = std::make_shared<PlacedPiece>(std::move(piece));
    job_.emplace(runtime_bridge::spawn([this, held] {
      auto written = write_piece(run_, epoch_, *held);
      // The rows and their reservation go before the caller learns the piece is written.
      *held = PlacedPiece{};
      return written;
    }));
    return {};
  }
  // Waits for the piece in hand; its failure, once.
  Result<void, BuildError> wait() {
    if (!job_) return {};
    const auto start = Clock::now();
    auto joined = job_->join();
    run_.writer_wait_time += since(start);
    job_.reset();
    if (!joined) return unexpected(BuildError::store(fmt::format("drain spill: {}", joined.error().message)));
    if (!*joined) return unexpected(std::move(*joined).error());
    rows_ += **joined;
    return {};
  }
  size_t rows() const { return rows_; }
  bool busy() const { return job_.has_value(); }

 private:
  DrainRun& run_;
  OpenEpoch& epoch_;
  std::optional<runtime_bridge::JoinHandle<Result<size_t, BuildError>>> job_;
  size_t rows_ = 0;
};

// One piece read and placed into cells, leaving out the stable ids earlier pieces of
// the batch took (`seen`, ascending; grown when `more` pieces follow), then handed to
// the spill writer.
Result<void, BuildError> spill_piece(DrainRun& run, SpillWriter& writer, const DrainBatch& batch, size_t b,
                                     const LoadPiece& piece, std::vector<StableId>& seen, bool more,
                                     std::optional<memory::Reservation> hold) {
  PlacedPiece out;
  out.hold = std::move(hold);
  const auto load_start = Clock::now();
  KORVEL_TRY_ASSIGN(out.loaded, load_piece(*run.user, batch, piece, run.choice.column, run.in_flight));
  run.load_time += since(load_start);
  if (!seen.empty()) drop_seen(out.loaded, seen);
  const auto& rows = out.loaded.rows;
  const auto assign_start = Clock::now();
  KORVEL_TRY_ASSIGN(out.placed, place_rows(run, rows, out.loaded.own));
  const auto assign_took = since(assign_start);
  if (!out.placed.kept_own) run.assign_time += assign_took;
  if (run.timers && !out.placed.kept_own)
    log::debug(kTarget, "[optdrain] batch cell-assign phase",
               {{"batch", std::to_string(b + 1)},
                {"rows", std::to_string(rows.size())},
                {"n_cent", std::to_string(run.choice.grid.n_cent())},
                {"graph", out.placed.routed ? "true" : "false"},
                {"assign_ms", std::to_string(assign_took.count() / 1000)}});
  if (more) {
    const size_t old = seen.size();
    for (UInt128 id : rows.ids) seen.push_back(static_cast<StableId>(id));
    std::inplace_merge(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(old), seen.end());
  }
  return writer.submit(std::move(out));
}

// One batch spliced: each superfile's clusters routed into the grid's cells and folded
// into their finished cells, one superfile in memory at a time. Returns the rows moved.
Result<uint64_t, BuildError> splice_batch(DrainRun& run, OpenEpoch& epoch, const DrainBatch& batch) {
  const SpliceCells cells{run.dir, run.column.dim, run.column.metric, run.w, &run.completed, &epoch.built,
                          &epoch.checkpoint};
  if (!run.splice_grid) {
    const auto& g = run.choice.grid;
    std::vector<uint32_t> counted(g.counts().begin(), g.counts().end());
    for (auto& c : counted) c = std::max<uint32_t>(c, 1);
    auto made = ClusterCentroids::make(g.centroids(), std::move(counted), g.dim());
    if (!made) return unexpected(BuildError::store("splice grid: " + made.error().to_string()));
    run.splice_grid = std::move(*made);
  }
  uint64_t rows = 0;
  for (const auto& e : batch.superfiles) {
    SpliceSource source;
    KORVEL_TRY_ASSIGN(source, open_splice_source(*run.user, *e));
    const std::string column =
        source.reader->column_alias(run.user->current()->field_id(run.choice.column), run.choice.column);
    std::vector<superfile::vector::ivf_merge::RouteInput> inputs{{source.reader->vector_reader().get(), column}};
    auto routed = superfile::vector::ivf_merge::route_clusters_into_cells(inputs, {std::move(source.ids)},
                                                                          *run.splice_grid, run.column.metric);
    if (!routed) return unexpected(BuildError::superfile(error::to_lower(routed.error())));
    for (auto& [cell, fragment] : *routed) {
      rows += fragment.first.n_docs;
      KORVEL_TRY(accumulate_splice_cell(cells, cell, std::move(fragment)));
    }
  }
  return rows;
}

// The last batch's spills are finished at once and synced and checkpointed on the I/O
// runtime while their cells are built: nothing is recorded after the batch (a cell, a
// shard) before that checkpoint is written, and no spill is removed before its cell is
// recorded, so what a checkpoint names is on disk as before.
Result<void, BuildError> checkpoint_last_batch(DrainRun& run, OpenEpoch& epoch, size_t b) {
  KORVEL_TRY_ASSIGN(epoch.finished, std::move(epoch.spills).finish());
  epoch.pending->start([&epoch, dir = run.dir, b, spills = *epoch.finished]() -> Result<void, BuildError> {
    KORVEL_TRY_ASSIGN(epoch.checkpoint.spills, sync_finished_spills(spills));
    epoch.checkpoint.batches_done = b + 1;
    return save_drain_local_checkpoint(dir, epoch.checkpoint);
  });
  return {};
}

// Batch `b` is done once its spills are synced: the checkpoint counts only spill bytes
// that are on disk.
Result<void, BuildError> checkpoint_batch(DrainRun& run, OpenEpoch& epoch, size_t b) {
  KORVEL_TRY_ASSIGN(epoch.checkpoint.spills, epoch.spills.sync_all());
  epoch.checkpoint.batches_done = b + 1;
  return save_drain_local_checkpoint(run.dir, epoch.checkpoint);
}

// Every batch not done yet: loaded (in pieces that each fit the connection's memory
// budget, reserved while they are in memory), assigned, spilled, synced, checkpointed.
Result<void, BuildError> spill_batches(DrainRun& run, OpenEpoch& epoch) {
  const auto start = Clock::now();
  const auto& budget = run.user->options()->memory_budget;
  for (size_t b = epoch.checkpoint.batches_done; b < run.batches.size(); ++b) {
    const DrainBatch& batch = run.batches[b];
    if (run.splice) {
      uint64_t moved = 0;
      KORVEL_TRY_ASSIGN(moved, splice_batch(run, epoch, batch));
      epoch.checkpoint.batches_done = b + 1;
      KORVEL_TRY(save_drain_local_checkpoint(run.dir, epoch.checkpoint));
      log::info(kTarget, fmt::format("[supertable drain] batch {}/{} ({} sf, splice: {} row(s) -> {} cell(s))", b + 1,
                                     run.batches.size(), batch.superfiles.size(), moved, epoch.built.size()));
      continue;
    }
    // The batch is read a part at a time, so that only one part's rows are in memory;
    // the cuts between parts keep the batch's row order and no id spans two parts. A
    // part the budget does not hold is read in smaller pieces.
    size_t parts = 0, pieces = 0;
    SpillWriter writer(run, epoch);
    for (const auto& cut : ordered_pieces(batch, run.piece_rows)) {
      DrainBatch part{batch.birth_versions, {}};
      part.superfiles.assign(batch.superfiles.begin() + ptrdiff_t(cut.first), batch.superfiles.begin() + ptrdiff_t(cut.last));
      std::vector<StableId> seen;
      ++parts;
      if (!budget) {
        KORVEL_TRY(spill_piece(run, writer, part, b, {0, part.superfiles.size(), std::nullopt}, seen, false,
                               std::nullopt));
        ++pieces;
      }
      for (PieceCursor at{0, 0, part.superfiles.size(), 0}; budget && at.superfile < part.superfiles.size();) {
        // The next piece is read while the last one is written when the budget holds
        // both; otherwise once that one is written, as large as it would be alone.
        std::pair<LoadPiece, memory::Reservation> next;
        auto beside = writer.busy() ? reserve_first_piece(*budget, part, run.column.dim, at) : std::nullopt;
        if (beside) {
          next = std::move(*beside);
        } else {
          KORVEL_TRY(writer.wait());
          KORVEL_TRY_ASSIGN(next, reserve_piece(*budget, part, run.column.dim, at, b));
        }
        const bool more = advance(at, next.first, part);
        KORVEL_TRY(spill_piece(run, writer, part, b, next.first, seen, more, std::move(next.second)));
        ++pieces;
      }
    }
    KORVEL_TRY(writer.wait());
    const size_t rows = writer.rows();
    run.pieces += pieces;
    if (pieces > parts)
      log::info(kTarget, fmt::format("[supertable drain] batch {}/{} read in {} pieces to fit the connection's memory "
                                     "budget",
                                     b + 1, run.batches.size(), pieces));
    size_t spills = 0;
    if (b + 1 < run.batches.size()) {
      KORVEL_TRY(checkpoint_batch(run, epoch, b));
      spills = epoch.checkpoint.spills.size();
    } else {
      KORVEL_TRY(checkpoint_last_batch(run, epoch, b));
      spills = epoch.finished->size();
    }
    log::info(kTarget, fmt::format("[supertable drain] batch {}/{} ({} sf, kmeans: {}, {} row(s) -> {} cell spill(s))",
                                   b + 1, run.batches.size(), batch.superfiles.size(),
                                   run.assign_skip ? "group(assign-skip)+spill" : "assign+spill", rows, spills));
  }
  run.spill_time = since(start);
  return {};
}

// After a commit that added shards: the slow vector state over the new shards, without
// the checkpoint (pins of other processes stay).
Result<void, BuildError> settle(const DrainRun& run) { return clear_drain_checkpoint(run.hidden); }

// Writes a built shard's data object: the store takes the shard's local file itself
// where it can, and is sent the bytes otherwise.
Result<void, BuildError> upload_shard(const DrainRun& run, writer::PreparedSuperfile& p,
                                      const std::filesystem::path& file) {
  if (!p.upload) return {};
  const auto& opts = *run.hidden->options();
  if (!file.empty() && opts.storage) {
    const superseded::UploadLease writing(opts.storage, p.upload->first);
    auto adopted = opts.storage->adopt_local_file(p.upload->first, file);
    if (!adopted) return unexpected(BuildError::store(fmt::format("drain shard store: {}", adopted.error().to_string())));
    if (*adopted) {
      p.upload.reset();
      return {};
    }
  }
  writer::UploadList list{std::move(*p.upload)};
  p.upload.reset();
  if (auto r = writer::upload_pending(opts.storage, list, false, opts.multipart_threshold_bytes, 0); !r)
    return unexpected(writer::commit_to_build_error(r.error()));
  return {};
}

// Records an uploaded shard: in the remote checkpoint first (its pending entries keep
// the object from any sweep, and any process resumes past it), then in the local one,
// whose spills of the shard's cells are no longer needed.
Result<void, BuildError> record_shard(DrainRun& run, OpenEpoch& epoch, uint32_t shard, const manifest::EntryPtr& entry,
                                      const std::map<uint32_t, uint32_t>& rows_by_cell) {
  DrainRemoteShard recorded{shard, entry->superfile_id.to_string(), {}};
  for (const auto& [c, n] : rows_by_cell)
    if (c % run.w == shard) recorded.cell_counts.emplace_back(c, n);
  DrainRemoteState next = run.remote;
  next.entries.push_back(entry);
  next.checkpoint.completed_shards.push_back(std::move(recorded));
  std::sort(next.checkpoint.completed_shards.begin(), next.checkpoint.completed_shards.end(),
            [](const auto& a, const auto& b) { return a.shard_id < b.shard_id; });
  KORVEL_TRY(save_drain_remote_checkpoint(run.hidden, next));
  run.remote = std::move(next);
  run.completed.insert(shard);
  for (const auto& [c, n] : rows_by_cell)
    if (c % run.w == shard) run.added[c] = n;
  std::erase_if(epoch.checkpoint.spills, [&](const auto& kv) { return kv.first % run.w == shard; });
  // The shard holds its finished cells now.
  for (auto it = epoch.checkpoint.built_cells.begin(); it != epoch.checkpoint.built_cells.end();) {
    if (it->first % run.w != shard) {
      ++it;
      continue;
    }
    // Their files go once every shard is built: the calibration may still read them.
    epoch.spent_cells.push_back(it->first);
    it = epoch.checkpoint.built_cells.erase(it);
  }
  epoch.checkpoint.recorded_shards.insert(shard);
  return save_drain_local_checkpoint(run.dir, epoch.checkpoint);
}

// The calibration's queries scored first against their nearest cells, on the pool: the
// bounds this gives let every other cell skip the rows no query can keep.
Result<void, BuildError> seed_calibration(DrainRun& run, const std::map<uint32_t, CellSource>& sources) {
  std::vector<std::pair<uint32_t, const superfile::vector::SpilledCellRows*>> cells;
  for (uint32_t c : run.calibration->seed_cells()) {
    auto it = sources.find(c);
    if (it == sources.end()) continue;
    if (const auto* rows = std::get_if<superfile::vector::SpilledCellRows>(&it->second)) cells.emplace_back(c, rows);
  }
  if (cells.empty()) return {};
  return build::fanout_indices_metered(*run.pool, nullptr, cells.size(), [&](size_t i) -> Result<void, BuildError> {
    return run.calibration->seed_cell(cells[i].first, *cells[i].second);
  });
}

// The calibration's per-query loops on the drain pool. A body runs again on the calling
// thread when the fan-out stops early (a body threw), as the laws need every query.
opann::WidthLawCalibration::ParallelFor on_drain_pool(runtime_bridge::CpuPool& pool) {
  return [&pool](size_t n, const std::function<void(size_t)>& body) {
    auto done = build::fanout_indices_metered(pool, nullptr, n, [&](size_t i) -> Result<void, BuildError> {
      body(i);
      return {};
    });
    if (!done)
      for (size_t i = 0; i < n; ++i) body(i);
  };
}

// Ranks every built cell's fine clusters from its file, then fits the laws: nothing the
// shards' writes and uploads do changes them, so they are ready before the commit. The
// grid's counts are not read, only its centroids, which the commit's grid shares.
Result<void, BuildError> observe_and_fit_laws(DrainRun& run, std::span<const SpilledPackedCell> cells) {
  auto& calibration = *run.calibration;
  const auto neighbours = calibration.neighbours_by_cell();
  KORVEL_TRY(build::fanout_indices_metered(*run.pool, nullptr, cells.size(), [&](size_t i) {
    return observe_built_cell(calibration, neighbours, cells[i].subsection_path, cells[i].cell, run.column.dim,
                              cells[i].codec, run.column.metric);
  }));
  const auto start = Clock::now();
  run.laws = calibration.finish(run.choice.grid, std::nullopt, on_drain_pool(*run.pool));
  run.laws_fitted = true;
  run.laws_time = since(start);
  return {};
}

// Builds the shards not uploaded yet from the spills, uploading and recording each as
// it is built; the prepared shards of this run, their uploads done.
Result<std::vector<writer::PreparedSuperfile>, BuildError> build_missing_shards(DrainRun& run, OpenEpoch& epoch) {
  std::map<uint32_t, superfile::vector::SpilledCellRows> finished;
  if (epoch.finished) {
    finished = std::move(*epoch.finished);
    epoch.finished.reset();
  } else {
    KORVEL_TRY_ASSIGN(finished, std::move(epoch.spills).finish());
  }
  std::map<uint32_t, CellSource> sources;
  std::map<uint32_t, uint32_t> rows_by_cell;
  for (auto& [c, rows] : finished) {
    rows_by_cell[c] = rows.n_rows;
    sources.emplace(c, std::move(rows));
  }
  for (auto& [c, cell] : epoch.built) {
    rows_by_cell[c] = cell.n_docs;
    sources.emplace(c, std::move(cell));
  }
  epoch.built.clear();
  std::erase_if(sources, [&](const auto& kv) { return run.completed.contains(kv.first % run.w); });
  if (run.calibration) {
    const auto seed_start = Clock::now();
    KORVEL_TRY(seed_calibration(run, sources));
    run.seed_time = since(seed_start);
  }
  std::mutex record;
  ShardHooks hooks;
  hooks.pool = run.pool;
  hooks.built = [&](uint32_t shard, writer::PreparedSuperfile& p,
                    const std::filesystem::path& file) -> Result<void, BuildError> {
    KORVEL_TRY(epoch.pending->await());
    // Storing and recording the shard wait on the device and the commit.
    auto stored = runtime_bridge::spawn([&]() -> Result<void, BuildError> {
      KORVEL_TRY(upload_shard(run, p, file));
      std::lock_guard lock(record);
      return record_shard(run, epoch, shard, p.entry, rows_by_cell);
    });
    auto joined = stored.join();
    if (!joined) return unexpected(BuildError::store(fmt::format("drain shard store: {}", joined.error().message)));
    return std::move(*joined);
  };
  // The calibration observes the built cells and fits its laws while the shards are
  // written: every cell is scored by then.
  if (run.calibration)
    hooks.beside = [&](std::span<const SpilledPackedCell> cells) { return observe_and_fit_laws(run, cells); };
  hooks.mapped = [&](reader_cache::disk::sources::MapHandle map) {
    std::lock_guard lock(record);
    run.shard_maps.push_back(std::move(map));
  };
  // Finished cells are recorded before their spills go: a resumed run takes them back.
  hooks.finished = [&](std::span<const SpilledPackedCell> cells) -> Result<void, BuildError> {
    KORVEL_TRY(epoch.pending->await());
    std::lock_guard lock(record);
    for (const auto& cell : cells) {
      epoch.checkpoint.spills.erase(cell.cell);
      epoch.checkpoint.built_cells[cell.cell] = local_cell_of(cell);
    }
    return save_drain_local_checkpoint(run.dir, epoch.checkpoint);
  };
  if (run.calibration)
    hooks.spilled = [&](uint32_t cell, const superfile::vector::SpilledCellRows& rows) {
      return run.calibration->score_cell(cell, rows);
    };
  auto built = build_shards_from_spills(*run.hidden, run.dir, std::move(sources), run.w, hooks);
  for (uint32_t c : epoch.spent_cells) {
    std::error_code ec;
    std::filesystem::remove(cell_subsection_path(run.dir, c), ec);
    std::filesystem::remove(cell_ids_path(run.dir, c), ec);
  }
  epoch.spent_cells.clear();
  KORVEL_TRY(epoch.pending->await());
  return built;
}

// Every shard number that holds a cell of the epoch is uploaded and recorded once, and
// no more shards exist than workers: a commit short of one would lose its rows.
Result<void, BuildError> check_shard_counts(const DrainRun& run, size_t produced) {
  if (produced > run.w)
    return unexpected(BuildError::store(fmt::format("drain produced {} packed shards for {} workers", produced, run.w)));
  std::set<uint32_t> expected;
  for (const auto& [c, _] : run.added) expected.insert(static_cast<uint32_t>(c % run.w));
  if (run.remote.entries.size() != expected.size())
    return unexpected(BuildError::store(fmt::format("drain has {} completed shards but expected {}",
                                                    run.remote.entries.size(), expected.size())));
  return {};
}

// Builds the missing shards and publishes every shard of the epoch with the new counts,
// the drained range and the ids of rows deleted meanwhile, in one guarded commit.
Result<void, BuildError> build_and_commit(DrainRun& run, OpenEpoch& epoch, DrainReport& report) {
  std::vector<uint64_t> births;
  uint64_t hi = 0;
  for (const auto& b : run.batches)
    for (uint64_t v : b.birth_versions) {
      births.push_back(v);
      hi = std::max(hi, v);
    }
  std::vector<writer::PreparedSuperfile> prepared;
  const auto build_start = Clock::now();
  if (run.calibration)
    KORVEL_TRY(freeze_drain_calibration(*run.calibration, run.choice.grid, run.choice.routing, run.column.rot_seed));
  run.freeze_time = since(build_start);
  const size_t completed_before = run.completed.size();
  KORVEL_TRY_ASSIGN(prepared, build_missing_shards(run, epoch));
  run.build_time = since(build_start);
  KORVEL_TRY(check_shard_counts(run, completed_before + prepared.size()));
  const auto commit_start = Clock::now();
  const auto& grid = run.choice.grid;
  std::map<uint32_t, uint32_t> counts;
  for (const auto& [c, n] : run.added) {
    report.rows += n;
    const uint64_t now = uint64_t(c < grid.n_cent() ? grid.counts()[c] : 0) + n;
    counts[c] = static_cast<uint32_t>(std::min<uint64_t>(now, UINT32_MAX));
  }
  auto grown = opann::apply_cell_updates(grid, counts);
  if (!grown) return unexpected(BuildError::store("drain cell counts: " + grown.error().to_string()));
  report.cells = run.added.size();

  auto publish = writer::collect_prepared_superfiles(std::move(prepared));
  if (!publish.removed.empty())
    return unexpected(BuildError::store("drain prepared removals while publishing new worker shards"));
  // Every shard of the epoch, the ones an earlier run uploaded among them.
  publish.entries = run.remote.entries;
  std::sort(publish.entries.begin(), publish.entries.end(),
            [](const auto& a, const auto& b) { return a->partition_hint < b->partition_hint; });
  report.shards = publish.entries.size();

  writer::CommitListMetadata metadata;
  auto routing = run.choice.routing;
  if (run.calibration) {
    if (!run.laws_fitted) {
      const auto start = Clock::now();
      run.laws = run.calibration->finish(*grown, std::nullopt, on_drain_pool(*run.pool));
      run.laws_time = since(start);
    }
    if (run.laws) routing = with_drain_laws(routing, *run.laws);
  }
  metadata.partition_strategy = VectorCell{run.choice.column, std::move(*grown), std::move(routing)};
  DrainedVersionRanges range;
  const auto [lo, top] = drained_interval(run.drained, hi);
  range.insert_range(lo, top);
  metadata.drained_ranges = std::move(range);
  // A resident index built before this drain does not hold the rows it adds: the commit
  // names the one built over them, or none.
  const bool adds_shards = !publish.entries.empty();
  if (adds_shards)
    metadata.slow_vector_state_graphs = stamp::resident_index_for_drain_commit(*run.hidden, metadata, publish);
  // Rows deleted after they were read must not come back from the hidden index.
  std::vector<StableId> late;
  if (run.resumed_remote || run.splice) {
    // Shards an earlier run uploaded hold rows as that run read them, and spliced
    // clusters carry their deleted rows: every row deleted from the sources may be in
    // them.
    KORVEL_TRY_ASSIGN(late, deleted_since(*run.user, run.sources, tombstones::TombstoneSeqView{}));
  } else if (run.seen_tombstones) {
    KORVEL_TRY_ASSIGN(late, deleted_since(*run.user, run.sources, *run.seen_tombstones));
  }
  report.deleted_ids = late.size();
  if (!late.empty()) metadata.deleted_user_ids_added = std::move(late);

  Result<void, BuildError> committed =
      publish.entries.empty()
          // Every row was deleted: the sources still count as drained.
          ? writer::persist_list_metadata(run.hidden, std::move(metadata), drain_guard(births, run.choice))
          : writer::persist_superfile_publish_batch(run.hidden, std::move(metadata), std::move(publish),
                                                    drain_guard(births, run.choice));
  if (!committed) {
    // An epoch some of whose sources another drain has committed can never land: its
    // scratch directory goes instead of waiting for a plan that will not come back.
    if (refresh(*run.hidden)) {
      const auto now = run.hidden->current()->get_drained_ranges();
      if (std::any_of(births.begin(), births.end(), [&](uint64_t v) { return in_ranges(now, v); }))
        remove_drain_scratch(run.dir);
    }
    return unexpected(std::move(committed).error());
  }
  run.commit_time = since(commit_start);
  remove_drain_scratch(run.dir);
  // The settle's stamp drops the checkpoint; without shards it is dropped here.
  if (adds_shards) {
    const auto settle_start = Clock::now();
    KORVEL_TRY(settle(run));
    if (run.phase_timers)
      fmt::print(stderr, "[optphase]   drain_settle {:.1f}s\n",
                 std::chrono::duration<double>(Clock::now() - settle_start).count());
  } else if (auto r = clear_drain_checkpoint(run.hidden); !r) {
    log::warn(kTarget, fmt::format("drain: remote checkpoint left after the commit: {}", r.error().to_string()));
  }
  writer::schedule_background_storage_reclaim(run.hidden);
  return {};
}

// Why a stored plan cannot be resumed, or its batches rebuilt from the user table.
// The plan's own width cuts its cells into shards, whatever this process's width is.
Result<std::vector<DrainBatch>, std::string> validate_remote_plan(const DrainRemoteCheckpoint& c,
                                                                  const manifest::EntryList& all,
                                                                  const std::string& options_hash, uint64_t limit,
                                                                  size_t drained_sources, bool splice) {
  const uint64_t w = c.shard_count;
  if (w == 0 || w > std::numeric_limits<uint32_t>::max())
    return unexpected(fmt::format("drain checkpoint shard count {} is out of range", w));
  if (c.options_hash != options_hash)
    return unexpected(fmt::format("drain checkpoint options hash {} != current {}", c.options_hash, options_hash));
  if (drained_sources != 0) return unexpected(std::string("drain checkpoint source versions are only partially committed"));
  std::map<std::string, manifest::EntryPtr> by_id;
  for (const auto& e : all) by_id.emplace(e->superfile_id.to_string(), e);
  manifest::EntryList mapped;
  for (const auto& s : c.sources) {
    auto it = by_id.find(s.superfile_id);
    if (it == by_id.end())
      return unexpected(fmt::format("drain checkpoint source {} is missing from the user manifest", s.superfile_id));
    if (it->second->uri.to_string() != s.uri || it->second->birth_version != s.birth_version)
      return unexpected(fmt::format("drain checkpoint source {} no longer matches the user manifest", s.superfile_id));
    mapped.push_back(it->second);
  }
  auto batches = make_drain_batches(std::move(mapped), limit);
  if (batch_layout(batches) != c.batch_layout)
    return unexpected(std::string("drain checkpoint batch layout differs from current configuration"));
  if (drain_epoch_id(options_hash, c.sources, c.batch_layout, w, splice) != c.epoch_id)
    return unexpected(std::string("drain checkpoint epoch hash is invalid"));
  return batches;
}

// Takes the shards the stored plan uploaded: each once, under its own number, its
// object still in storage, its cell counts agreeing with the others'.
Result<void, std::string> take_completed_shards(DrainRun& run, const DrainRemoteState& state) {
  const auto& storage = run.hidden->options()->storage;
  for (const auto& s : state.checkpoint.completed_shards) {
    if (!run.completed.insert(s.shard_id).second) return unexpected(fmt::format("drain checkpoint repeats shard {}", s.shard_id));
    auto it = std::find_if(state.entries.begin(), state.entries.end(),
                           [&](const auto& e) { return e->superfile_id.to_string() == s.superfile_id; });
    if (it == state.entries.end())
      return unexpected(fmt::format("drain checkpoint shard {} entry {} is missing", s.shard_id, s.superfile_id));
    const auto& hint = (*it)->partition_hint;
    if (hint != static_cast<int64_t>(s.shard_id))
      return unexpected(fmt::format("drain checkpoint shard {} entry has partition hint {}", s.shard_id,
                                    hint ? fmt::format("Some({})", *hint) : std::string("None")));
    if (auto h = storage->head((*it)->storage_path()); !h)
      return unexpected(fmt::format("drain checkpoint shard {} object is unavailable: {}", s.shard_id, h.error().to_string()));
    for (const auto& [cell, n] : s.cell_counts) {
      // A cell belongs to shard cell mod W: anywhere else its rows would be skipped.
      if (cell % run.w != s.shard_id)
        return unexpected(fmt::format("drain checkpoint shard {} lists cell {} of another shard", s.shard_id, cell));
      auto [at, fresh] = run.added.emplace(cell, n);
      if (!fresh && at->second != n)
        return unexpected(fmt::format("drain checkpoint cell {} count {} != local count {}", cell, n, at->second));
    }
  }
  return {};
}

size_t drained_sources(const DrainRemoteCheckpoint& c, const DrainedVersionRanges& drained) {
  return static_cast<size_t>(std::count_if(c.sources.begin(), c.sources.end(),
                                           [&](const auto& s) { return in_ranges(drained, s.birth_version); }));
}

// A plan every source of which is drained: its epoch was committed and only the clearing
// after the commit did not happen. Its scratch directory and checkpoint go.
Result<void, BuildError> clear_stale_plan(const std::shared_ptr<table::SupertableInner>& hidden,
                                          const DrainRemoteCheckpoint& c, const std::filesystem::path& scratch_root) {
  remove_drain_scratch(drain_scratch_dir(scratch_root, maintenance_location(*hidden->options()->storage), c.epoch_id));
  KORVEL_TRY(clear_drain_checkpoint(hidden));
  writer::schedule_background_storage_reclaim(hidden);
  return {};
}

// With nothing left to drain: clears a stored plan whose sources are all drained, so its
// shards are not pinned and carried by every commit after it. True when it did.
Result<bool, BuildError> clear_plan_if_stale(const std::shared_ptr<table::SupertableInner>& hidden,
                                             const DrainedVersionRanges& drained,
                                             const std::filesystem::path& scratch_root) {
  std::optional<DrainRemoteState> found;
  KORVEL_TRY_ASSIGN(found, load_drain_remote_checkpoint(*hidden));
  if (!found || drained_sources(found->checkpoint, drained) != found->checkpoint.sources.size()) return false;
  KORVEL_TRY(clear_stale_plan(hidden, found->checkpoint, scratch_root));
  return true;
}

// Resumes the plan of the remote checkpoint when it still holds, with the writer width
// it was made with; false when there is none to resume. One whose sources are all drained is cleared; one that cannot be
// resumed (the tables or the configuration changed, a shard is gone) is set aside with
// a warning so it never blocks draining: its shards were never committed.
Result<bool, BuildError> resume_remote_plan(DrainRun& run, const manifest::EntryList& all,
                                            const std::string& options_hash, uint64_t limit,
                                            const std::filesystem::path& scratch_root) {
  std::optional<DrainRemoteState> found;
  KORVEL_TRY_ASSIGN(found, load_drain_remote_checkpoint(*run.hidden));
  if (!found) return false;
  const auto& c = found->checkpoint;
  const size_t drained = drained_sources(c, run.drained);
  if (drained == c.sources.size()) {
    KORVEL_TRY(clear_stale_plan(run.hidden, c, scratch_root));
    return false;
  }
  auto batches = validate_remote_plan(c, all, options_hash, limit, drained, run.splice);
  const size_t configured_w = run.w;
  if (batches) run.w = c.shard_count;
  Result<void, std::string> taken = batches ? take_completed_shards(run, *found) : Result<void, std::string>{};
  if (!batches || !taken) {
    log::warn(kTarget, "drain checkpoint cannot be resumed; a new plan replaces it",
              {{"reason", batches ? taken.error() : batches.error()}});
    run.w = configured_w;
    run.completed.clear();
    run.added.clear();
    return false;
  }
  run.batches = std::move(*batches);
  run.sources.clear();
  for (const auto& b : run.batches) run.sources.insert(run.sources.end(), b.superfiles.begin(), b.superfiles.end());
  run.epoch_id = c.epoch_id;
  run.remote = std::move(*found);
  return true;
}

// Plans a new epoch over `sources` (drain order) and saves its remote checkpoint before
// any work.
Result<void, BuildError> start_remote_plan(DrainRun& run, manifest::EntryList sources, const std::string& options_hash,
                                           uint64_t limit) {
  std::vector<DrainCheckpointSource> recs;
  for (const auto& e : sources) recs.push_back(drain_checkpoint_source(*e));
  run.sources = sources;
  run.batches = make_drain_batches(std::move(sources), limit);
  auto layout = batch_layout(run.batches);
  run.epoch_id = drain_epoch_id(options_hash, recs, layout, run.w, run.splice);
  run.remote = DrainRemoteState{
      DrainRemoteCheckpoint{kDrainCheckpointSchema, run.epoch_id, options_hash, std::move(recs), std::move(layout), run.w, {}},
      {}};
  return save_drain_remote_checkpoint(run.hidden, run.remote);
}

Result<std::string, BuildError> user_options_hash(const table::SupertableInner& user,
                                                  const manifest::ManifestSnapshot& snapshot) {
  auto h = manifest::options_hash::compute_options_hash(*user.options(), snapshot.get_partition_strategy());
  if (!h) return unexpected(BuildError::store("drain options hash: " + h.error()));
  return h->to_hex();
}

// The settings that decide which cell a row goes to, beside the table's options hash in
// the plan: a plan resumed under other ones would skip rows its uploaded shards do not
// hold (or store again rows they do). Empty at the defaults, so their plans keep the
// plain options hash.
std::string placement_tag(const DrainRun& run) {
  std::string tag;
  if (std::isfinite(run.replica_factor) && run.replica_factor > 1.0f) {
    uint32_t bits;
    std::memcpy(&bits, &run.replica_factor, sizeof bits);
    tag += fmt::format("+replicas:{:08x}", bits);
  }
  if (run.graph_assign) tag += "+graph";
  if (run.assign_skip) tag += "+assign-skip";
  return tag;
}

}  // namespace

DrainOptions DrainOptions::from_options(const options::SupertableOptions& table) {
  const auto& v = table.vector_settings;
  DrainOptions o;
  o.batch_superfiles = v.drain_batch_superfiles;
  o.read_concurrency = v.drain_read_concurrency.count.value_or(0);
  o.scratch_root = table.scratch_root;
  o.build_timers = table.drain_build_timers;
  o.phase_timers = table.optimize_phase_timers;
  return o;
}

Result<DrainReport, BuildError> drain_user_superfiles_to_hidden_cells(const table::Supertable& user_table,
                                                                      const DrainOptions& options) {
  const ::korvel::utils::trace::PhaseSpan span(kTarget, "hidden-index drain");
  DrainReport report;
  const auto& user = user_table.inner();
  const auto& companion = user->hidden_index();
  if (!companion) return report;
  // A zero budget turns the drain off, whatever else the table lacks.
  if (options.batch_superfiles == 0) {
    log::info(kTarget, "[supertable drain] skipped (drain_batch_superfiles = 0)");
    return report;
  }
  const auto hidden = companion->inner();
  const auto& hidden_opts = *hidden->options();
  if (!hidden_opts.storage) return unexpected(BuildError::store("hidden drain requires storage"));
  const auto started = Clock::now();
  const auto rss_start = resident_mib();
  auto slot = MaintenanceSlot::try_take(maintenance_location(*hidden_opts.storage));
  if (!slot) return report;

  KORVEL_TRY(refresh(*user));
  KORVEL_TRY(refresh(*hidden));
  const auto user_snap = user->current();
  const auto hidden_snap = hidden->current();
  std::optional<GridChoice> choice;
  KORVEL_TRY_ASSIGN(choice, choose_grid(*user_snap, *hidden_snap, hidden_opts));
  if (!choice) return report;
  auto all = user_snap->get_all_superfiles_loaded();
  if (!all) return unexpected(BuildError::store(all.error().to_string()));
  if (all->empty()) return report;
  const auto drained = hidden_snap->get_drained_ranges();
  auto sources = undrained_in_drain_order(*all, drained);
  if (sources.empty()) {
    bool cleared = false;
    KORVEL_TRY_ASSIGN(cleared, clear_plan_if_stale(hidden, drained, options.scratch_root));
    if (!cleared)
      log::info(kTarget, fmt::format("[supertable drain] nothing to drain: all {} user superfile(s) already drained",
                                     all->size()));
    return report;
  }
  if (hidden_opts.vector_columns.empty()) return unexpected(BuildError::store("drain pack requires a vector column"));
  const auto& column = hidden_opts.vector_columns.front();
  if (column.dim != choice->grid.dim())
    return unexpected(BuildError::store(
        fmt::format("drain vector dim {} does not match the grid's {}", column.dim, choice->grid.dim())));
  const uint64_t limit = options.batch_superfiles < 0 ? UINT64_MAX : static_cast<uint64_t>(options.batch_superfiles);
  const size_t w = writer::writer_width(hidden_opts);
  const size_t in_flight = maintenance_read_concurrency(options.read_concurrency);

  std::string options_hash;
  KORVEL_TRY_ASSIGN(options_hash, user_options_hash(*user, *user_snap));
  DrainRun run;
  run.user = user;
  run.hidden = hidden;
  run.choice = std::move(*choice);
  run.w = w;
  run.column = column;
  run.drained = drained;
  run.seen_tombstones = user_snap->tombstone_seq_view();
  run.in_flight = in_flight;
  run.timers = options.build_timers;
  run.phase_timers = options.phase_timers;
  run.graph_assign = hidden_opts.vector_settings.drain_graph_assign;
  run.replica_factor = hidden_opts.vector_settings.drain_replica_target_factor;
  run.assign_skip = assign_skip_applies(hidden_opts.vector_settings, *user_snap, run.choice, drained);
  run.splice = hidden_opts.vector_settings.drain_consolidate == config::DrainConsolidate::Splice;
  options_hash += placement_tag(run);
  KORVEL_TRY_ASSIGN(run.pool, drain_pool(hidden_opts));
  run.piece_rows = options.piece_rows;
  bool resumed = false;
  KORVEL_TRY_ASSIGN(resumed, resume_remote_plan(run, *all, options_hash, limit, options.scratch_root));
  if (!resumed) KORVEL_TRY(start_remote_plan(run, std::move(sources), options_hash, limit));
  report.resumed_shards = run.completed.size();
  run.resumed_remote = !run.completed.empty();
  run.dir = drain_scratch_dir(options.scratch_root, maintenance_location(*hidden_opts.storage), run.epoch_id);
  auto opened = open_epoch(run, report);
  if (!opened) return unexpected(std::move(opened).error());
  auto& epoch = *opened;
  if (!epoch) return report;
  // A splice moves clusters, not rows: nothing is offered to measure laws over.
  if (!run.splice && epoch->checkpoint.batches_done == 0 && epoch->checkpoint.spills.empty() && run.completed.empty())
    run.calibration = std::make_unique<opann::WidthLawCalibration>(
        column.dim, column.metric, hidden_opts.vector_settings.target_recall);
  const uint64_t clamped_start = superfile::vector::transcode_clamped_components().load();
  KORVEL_TRY(spill_batches(run, *epoch));
  KORVEL_TRY(build_and_commit(run, *epoch, report));
  if (run.timers)
    log::info(kTarget, fmt::format("[optdrain] phases: read+assign+spill {}ms (read {}ms, assign {}ms, spill wait "
                                   "{}ms), build+upload {}ms (freeze {}ms, seed {}ms), commit {}ms; law fit {}ms",
                                   run.spill_time.count() / 1000, run.load_time.count() / 1000,
                                   run.assign_time.count() / 1000, run.writer_wait_time.count() / 1000,
                                   run.build_time.count() / 1000, run.freeze_time.count() / 1000,
                                   run.seed_time.count() / 1000, run.commit_time.count() / 1000,
                                   run.laws_time.count() / 1000));
  // The rows and read buffers are freed; hand their pages back before the merge. The
  // shards' files were read whole by their upload and cache warm-up: their pages stay
  // in the page cache, and a later read faults them in again.
  utils::return_free_memory();
  for (const auto& map : run.shard_maps) map->release_memory();
  run.shard_maps.clear();
  report.ran = true;
  report.routed_rows = run.routed_rows;
  report.replicas = run.replicas;
  report.assigned_rows = run.assigned_rows;
  report.pieces = run.pieces;
  report.superfiles = run.sources.size();
  report.batches = run.batches.size();
  log::info(kTarget, fmt::format("[supertable drain] done ({}, {} batch(es), budget {} sf): total {}ms; RSS {} -> "
                                 "{} MiB (process peak {} MiB)",
                                 run.splice ? "splice" : "kmeans", run.batches.size(), options.batch_superfiles, since(started).count() / 1000,
                                 rss_start, resident_mib(), resident_mib("VmHWM:")));
  if (const uint64_t d = superfile::vector::transcode_clamped_components().load() - clamped_start; d != 0)
    log::warn(kTarget, fmt::format("[supertable drain] BUG: {} component(s) saturated their destination quantizer during "
                                   "this drain's re-encodes. Cosine: an ingest path bypassed normalization; L2/NegDot: "
                                   "a destination grid failed to cover its inputs. Affected rows' recall degrades — "
                                   "find the source and rebuild the table.",
                                   d));
  log::info(kTarget, fmt::format("[supertable drain] {} row(s), {} cell(s) -> {} packed shard superfile(s) for {} "
                                 "worker(s), {} taken from an earlier run",
                                 report.rows, report.cells, report.shards, run.w, report.resumed_shards));
  return report;
}

}  // namespace korvel::supertable::drain
