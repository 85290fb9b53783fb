#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "runtime_metrics/io.h"
#include "storage/io_counters.h"
#include "storage/storage_provider.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "supertable/drain/splice_cells.h"
#include "utils/int128.h"
#include "utils/log.h"
#include "supertable/drain/log_target.h"

namespace korvel::supertable::drain::detail {

namespace {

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
  run.batch_rows_read += out.loaded.rows.size();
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
// into their finished cells, one superfile in memory at a time. Returns the cells routed
// (one per superfile and cell).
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
  uint64_t rows = 0;  // cells routed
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
      ++rows;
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
    epoch.checkpoint.count_held_rows();
    return save_drain_local_checkpoint(dir, epoch.checkpoint);
  });
  return {};
}

// Batch `b` is done once its spills are synced: the checkpoint counts only spill bytes
// that are on disk.
Result<void, BuildError> checkpoint_batch(DrainRun& run, OpenEpoch& epoch, size_t b) {
  KORVEL_TRY_ASSIGN(epoch.checkpoint.spills, epoch.spills.sync_all());
  epoch.checkpoint.batches_done = b + 1;
  epoch.checkpoint.count_held_rows();
  return save_drain_local_checkpoint(run.dir, epoch.checkpoint);
}

// The object-store reads of one batch while the I/O timeline is on: the timeline is
// reset when the batch starts and taken once its rows are read, beside the GETs the user
// table's storage meter counted meanwhile.
class BatchIo {
 public:
  explicit BatchIo(const table::SupertableInner& user) {
    if (!storage::io_counters::timeline_on()) return;
    on_ = true;
    if (const auto& storage = user.options()->storage) meter_ = storage->usage_meter();
    if (meter_) before_ = meter_->snapshot();
    storage::io_counters::timeline_reset();
  }
  void report(size_t b, size_t batches) {
    if (!on_) return;
    on_ = false;
    const auto spans = storage::io_counters::timeline_take();
    uint64_t bytes = 0, summed = 0, first = UINT64_MAX, last = 0;
    for (const auto& s : spans) {
      bytes += s.len;
      summed += s.end_us > s.start_us ? s.end_us - s.start_us : 0;
      first = std::min(first, s.start_us);
      last = std::max(last, s.end_us);
    }
    const uint64_t wall = spans.empty() || last < first ? 0 : last - first;
    const uint64_t range_gets = meter_ ? meter_->snapshot().since(before_).get_count : 0;
    log::info(kTarget, fmt::format("[supertable drain] batch {}/{} materialize I/O: {} object reads, {:.1f} MiB, wall "
                                   "{:.1f}ms, Σdur {:.1f}ms, implied concurrency {:.1f}x ({} range-gets)",
                                   b + 1, batches, spans.size(), double(bytes) / 1048576.0, double(wall) / 1000.0,
                                   double(summed) / 1000.0, wall ? double(summed) / double(wall) : 0.0, range_gets));
  }

 private:
  bool on_ = false;
  std::shared_ptr<runtime_metrics::io::UsageMeter> meter_;
  runtime_metrics::io::UsageSnapshot before_;
};

double ms_of(std::chrono::microseconds t) { return double(t.count()) / 1000.0; }

}  // namespace

// Every batch not done yet: loaded (in pieces that each fit the connection's memory
// budget, reserved while they are in memory), assigned, spilled, synced, checkpointed.
Result<void, BuildError> spill_batches(DrainRun& run, OpenEpoch& epoch) {
  const auto start = Clock::now();
  const auto& budget = run.user->options()->memory_budget;
  for (size_t b = epoch.checkpoint.batches_done; b < run.batches.size(); ++b) {
    const DrainBatch& batch = run.batches[b];
    const auto batch_start = Clock::now();
    BatchIo io(*run.user);
    if (run.splice) {
      uint64_t cells = 0;
      KORVEL_TRY_ASSIGN(cells, splice_batch(run, epoch, batch));
      io.report(b, run.batches.size());
      const double took = ms_of(since(batch_start));
      epoch.checkpoint.batches_done = b + 1;
      epoch.checkpoint.count_held_rows();
      KORVEL_TRY(save_drain_local_checkpoint(run.dir, epoch.checkpoint));
      log::info(kTarget, fmt::format("[supertable drain] batch {}/{} ({} sf, splice: route+accumulate {:.1f}ms, {} cell(s))",
                                     b + 1, run.batches.size(), batch.superfiles.size(), took, cells));
      continue;
    }
    const auto load_before = run.load_time;
    run.batch_rows_read = 0;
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
    io.report(b, run.batches.size());
    const auto materialize = run.load_time - load_before;
    const auto assign_spill = since(batch_start) - materialize;
    run.assign_spill_time += assign_spill;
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
    log::info(kTarget, fmt::format("[supertable drain] batch {}/{} ({} sf, kmeans: materialize {:.1f}ms + {} {:.1f}ms, "
                                   "{} batch row(s) -> {} cell spill(s))",
                                   b + 1, run.batches.size(), batch.superfiles.size(), ms_of(materialize),
                                   run.assign_skip ? "group(assign-skip)+spill" : "assign+spill", ms_of(assign_spill),
                                   run.batch_rows_read, spills));
  }
  run.spill_time = since(start);
  if (run.timers) {
    log::debug(kTarget, "[optdrain] total cell-assign phase",
               {{"graph", run.graph_assign ? "true" : "false"}, {"total_ms", std::to_string(run.assign_time.count() / 1000)}});
    log::debug(kTarget, "[optdrain] materialize + assign_spill phases",
               {{"materialize_ms", std::to_string(run.load_time.count() / 1000)},
                {"assign_spill_ms", std::to_string(run.assign_spill_time.count() / 1000)}});
  }
  return {};
}
}  // namespace korvel::supertable::drain::detail
