#include "supertable/drain/drain.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/drain/cell_assign.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/drain/cell_shard.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/drain/spilled_cell.h"
#include "memory/connection_memory_budget.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/hidden_deleted.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/pools.h"
#include "supertable/stamp/resident_build.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/cell_pack.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/publish.h"
#include "supertable/writer/reclaim.h"
#include "supertable/writer/upload.h"
#include "supertable/table/supertable.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/log.h"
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

runtime_bridge::CpuPool& cpu_pool(const options::SupertableOptions& o) {
  return o.writer_pool ? *o.writer_pool : options::shared_writer_pool();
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

// The live rows of one piece of a batch, each stable id once (the first copy in batch
// order wins), ascending by stable id.
Result<std::vector<Row>, BuildError> load_piece(const table::SupertableInner& user, const DrainBatch& batch,
                                                const LoadPiece& piece, std::string_view column, size_t in_flight) {
  const Instant now = std::chrono::steady_clock::now();
  const superfile::vector::LocalRowRange range = piece.rows.value_or(superfile::vector::LocalRowRange{});
  std::vector<std::vector<Row>> slots(piece.last - piece.first);
  KORVEL_TRY(runtime_bridge::bounded_fan_out<BuildError>(
      slots.size(), in_flight,
      [&](size_t i) -> Result<void, BuildError> {
        auto got = load_source_rows(user, *batch.superfiles[piece.first + i], column, now, range);
        if (!got) return unexpected(std::move(got).error());
        slots[i] = std::move(got->rows);
        return {};
      },
      [](std::string_view text) { return BuildError::store(std::string(text)); }));
  std::vector<Row> rows;
  for (auto& s : slots)
    for (auto& r : s) rows.push_back(std::move(r));
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return static_cast<StableId>(a.stable_id) < static_cast<StableId>(b.stable_id);
  });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.stable_id == b.stable_id; }),
             rows.end());
  return rows;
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
                                        const DrainLocalCheckpoint& checkpoint) {
  CellSpills spills(dir, dim);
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
  std::optional<manifest::list::RoutingRef> prior_graph;  // the resident graph named at planning
};

// The epoch's directory, locked, with its spills and checkpoint: resumed from an
// earlier run of the same plan, or fresh.
struct OpenEpoch {
  EpochLock lock;
  CellSpills spills;
  DrainLocalCheckpoint checkpoint;
};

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
  const std::string epoch = run.dir.filename().string();
  if (auto found = load_drain_local_checkpoint(run.dir, epoch); found && found->batches_done <= run.batches.size()) {
    if (auto spills = resume_spills(run.dir, run.column.dim, *found)) {
      report.resumed_batches = found->batches_done;
      return std::optional<OpenEpoch>(OpenEpoch{std::move(*lock), std::move(*spills), std::move(*found)});
    }
  }
  clear_drain_scratch(run.dir);
  return std::optional<OpenEpoch>(
      OpenEpoch{std::move(*lock), CellSpills(run.dir, run.column.dim), DrainLocalCheckpoint{epoch, 0, {}}});
}

// Where a batch read in pieces stands: the next superfile and, inside it, the next
// row; how many superfiles and rows the last pieces took.
struct PieceCursor {
  size_t superfile = 0;
  uint64_t row = 0;
  size_t span = 1;
  uint64_t rows = 0;
};

// The next piece of `batch` that the budget holds, and its reservation: from the
// cursor, as many superfiles as the last piece took (twice as many once one fit),
// halved until they fit; then row ranges of one superfile, halved the same way. Only a
// single row that does not fit (with the object it is read from) fails.
Result<std::pair<LoadPiece, memory::Reservation>, BuildError> reserve_piece(memory::ConnectionMemoryBudget& budget,
                                                                           const DrainBatch& batch, uint64_t dim,
                                                                           PieceCursor& at, size_t b) {
  const size_t n = batch.superfiles.size();
  if (at.row == 0) {
    for (size_t span = std::clamp<size_t>(at.span, 1, n - at.superfile);; span /= 2) {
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
  const uint64_t left = entry.n_docs > at.row ? entry.n_docs - at.row : 0;
  for (uint64_t rows = std::clamp<uint64_t>(at.rows, 1, std::max<uint64_t>(left, 1));; rows = (rows + 1) / 2) {
    // The last range stays open, so a damaged row id past the documents is still seen.
    const LoadPiece piece{at.superfile, at.superfile + 1,
                          superfile::vector::LocalRowRange{at.row, rows >= left ? UINT64_MAX : at.row + rows}};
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

// One piece's rows placed into cells and appended to their spills, leaving out the
// stable ids earlier pieces of the batch took (`seen`, ascending; grown when `more`
// pieces follow). Returns the rows spilled.
Result<size_t, BuildError> spill_piece(const DrainRun& run, OpenEpoch& epoch, const DrainBatch& batch,
                                       const LoadPiece& piece, std::vector<StableId>& seen, bool more) {
  std::vector<Row> rows;
  KORVEL_TRY_ASSIGN(rows, load_piece(*run.user, batch, piece, run.choice.column, run.in_flight));
  if (!seen.empty())
    std::erase_if(rows, [&](const Row& r) {
      return std::binary_search(seen.begin(), seen.end(), static_cast<StableId>(r.stable_id));
    });
  std::vector<uint32_t> assigned;
  KORVEL_TRY_ASSIGN(assigned, assign_rows_to_cells(rows, run.choice.grid, run.column.metric, run.column.rot_seed,
                                                   cpu_pool(*run.hidden->options())));
  for (size_t i = 0; i < rows.size(); ++i) KORVEL_TRY(epoch.spills.append(assigned[i], rows[i]));
  if (more) {
    const size_t old = seen.size();
    for (const auto& r : rows) seen.push_back(static_cast<StableId>(r.stable_id));
    std::inplace_merge(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(old), seen.end());
  }
  return rows.size();
}

// Every batch not done yet: loaded (in pieces that each fit the connection's memory
// budget, reserved while they are in memory), assigned, spilled, synced, checkpointed.
Result<void, BuildError> spill_batches(const DrainRun& run, OpenEpoch& epoch) {
  const auto& budget = run.user->options()->memory_budget;
  for (size_t b = epoch.checkpoint.batches_done; b < run.batches.size(); ++b) {
    const DrainBatch& batch = run.batches[b];
    std::vector<StableId> seen;
    size_t rows = 0, pieces = 0;
    if (!budget) {
      KORVEL_TRY_ASSIGN(rows, spill_piece(run, epoch, batch, {0, batch.superfiles.size(), std::nullopt}, seen, false));
      pieces = 1;
    }
    for (PieceCursor at{0, 0, batch.superfiles.size(), 0}; budget && at.superfile < batch.superfiles.size();) {
      std::pair<LoadPiece, memory::Reservation> next;
      KORVEL_TRY_ASSIGN(next, reserve_piece(*budget, batch, run.column.dim, at, b));
      const bool more = advance(at, next.first, batch);
      size_t spilled = 0;
      KORVEL_TRY_ASSIGN(spilled, spill_piece(run, epoch, batch, next.first, seen, more));
      rows += spilled;
      ++pieces;
    }
    if (pieces > 1)
      log::info(kTarget, fmt::format("[supertable drain] batch {}/{} read in {} pieces to fit the connection's memory "
                                     "budget",
                                     b + 1, run.batches.size(), pieces));
    // The checkpoint counts only spill bytes that are on disk.
    KORVEL_TRY_ASSIGN(epoch.checkpoint.spills, epoch.spills.sync_all());
    epoch.checkpoint.batches_done = b + 1;
    KORVEL_TRY(save_drain_local_checkpoint(run.dir, epoch.checkpoint));
    log::info(kTarget, fmt::format("[supertable drain] batch {}/{} ({} sf, {} row(s) -> {} cell spill(s))", b + 1,
                                   run.batches.size(), batch.superfiles.size(), rows, epoch.checkpoint.spills.size()));
  }
  return {};
}

// After a commit that added shards: the resident index the search mode asks for,
// extended from the graph named before the drain where only rows were appended (an
// acceleration: a failure only warns), then the slow vector state over the new shards.
Result<void, BuildError> settle(const DrainRun& run) {
  if (run.hidden->options()->vector_settings.search_mode != config::VectorSearchMode::Ivf)
    if (auto r = stamp::stamp_resident_index(run.hidden, run.prior_graph); !r)
      log::warn(kTarget, fmt::format("drain: resident index not published: {}", r.error().to_string()));
  auto stamped = stamp::stamp_slow_vector_state(run.hidden, std::nullopt, false);
  if (!stamped) return unexpected(std::move(stamped).error());
  return {};
}

// Builds the cells and shards from the spills and publishes them with the new counts,
// the drained range and the ids of rows deleted meanwhile, in one guarded commit.
Result<void, BuildError> build_and_commit(const DrainRun& run, OpenEpoch& epoch, DrainReport& report) {
  std::vector<uint64_t> births;
  uint64_t hi = 0;
  for (const auto& b : run.batches)
    for (uint64_t v : b.birth_versions) {
      births.push_back(v);
      hi = std::max(hi, v);
    }
  std::map<uint32_t, superfile::vector::SpilledCellRows> finished;
  KORVEL_TRY_ASSIGN(finished, std::move(epoch.spills).finish());
  const auto& grid = run.choice.grid;
  std::map<uint32_t, uint32_t> counts;
  for (const auto& [c, rows] : finished) {
    report.rows += rows.n_rows;
    const uint64_t now = uint64_t(c < grid.n_cent() ? grid.counts()[c] : 0) + rows.n_rows;
    counts[c] = static_cast<uint32_t>(std::min<uint64_t>(now, UINT32_MAX));
  }
  auto grown = opann::apply_cell_updates(grid, counts);
  if (!grown) return unexpected(BuildError::store("drain cell counts: " + grown.error().to_string()));
  report.cells = finished.size();

  std::vector<writer::PreparedSuperfile> prepared;
  KORVEL_TRY_ASSIGN(prepared, build_shards_from_spills(*run.hidden, run.dir, std::move(finished), run.w));
  report.shards = prepared.size();
  auto publish = writer::collect_prepared_superfiles(std::move(prepared));
  if (!publish.removed.empty())
    return unexpected(BuildError::store("drain prepared removals while publishing new worker shards"));

  writer::CommitListMetadata metadata;
  auto routing = run.choice.routing;
  // A router fan-out was measured over the fine clusters of the shards listed then;
  // new shards add fine clusters to the same cells, so a query needs a wider fan-out
  // than the one stamped. Searches take the configured fan-out until the next
  // recalibration measures one over these shards.
  if (!publish.entries.empty()) routing.fanout_for_k = {0, 0, 0, 0};
  metadata.partition_strategy = VectorCell{run.choice.column, std::move(*grown), std::move(routing)};
  DrainedVersionRanges range;
  const auto [lo, top] = drained_interval(run.drained, hi);
  range.insert_range(lo, top);
  metadata.drained_ranges = std::move(range);
  // A resident index built before this drain does not hold the rows it adds: serving
  // from it would never find them, so the list stops naming it until maintenance
  // builds the next one.
  const bool adds_shards = !publish.entries.empty();
  if (adds_shards) metadata.slow_vector_state_graphs = writer::ClearGraphs{};
  // Rows deleted after they were read must not come back from the hidden index.
  std::vector<StableId> late;
  if (run.seen_tombstones) {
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
  remove_drain_scratch(run.dir);
  if (adds_shards) KORVEL_TRY(settle(run));
  writer::schedule_background_storage_reclaim(run.hidden);
  return {};
}

}  // namespace

DrainOptions DrainOptions::from_options(const options::SupertableOptions& table) {
  const auto& v = table.vector_settings;
  DrainOptions o;
  o.batch_superfiles = v.drain_batch_superfiles;
  o.read_concurrency = v.drain_read_concurrency.count.value_or(0);
  o.scratch_root = table.scratch_root;
  return o;
}

Result<DrainReport, BuildError> drain_user_superfiles_to_hidden_cells(const table::Supertable& user_table,
                                                                      const DrainOptions& options) {
  DrainReport report;
  const auto& user = user_table.inner();
  const auto& companion = user->hidden_index();
  if (!companion) return report;
  const auto hidden = companion->inner();
  const auto& hidden_opts = *hidden->options();
  if (!hidden_opts.storage) return unexpected(BuildError::store("hidden drain requires storage"));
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
  if (options.batch_superfiles == 0) {
    log::info(kTarget, "[supertable drain] skipped (drain_batch_superfiles = 0)");
    return report;
  }
  const auto drained = hidden_snap->get_drained_ranges();
  auto sources = undrained_in_drain_order(*all, drained);
  if (sources.empty()) {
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

  auto batches = make_drain_batches(sources, limit);
  DrainRun run{user,  hidden,  std::move(*choice), std::move(sources), std::move(batches), {}, w,
               column, drained, user_snap->tombstone_seq_view(), in_flight, {}};
  if (const auto& m = hidden_snap->manifest()) run.prior_graph = m->slow_vector_state_graphs;
  run.dir = drain_scratch_dir(options.scratch_root, maintenance_location(*hidden_opts.storage),
                              drain_epoch_id(w, run.batches));
  auto opened = open_epoch(run, report);
  if (!opened) return unexpected(std::move(opened).error());
  auto& epoch = *opened;
  if (!epoch) return report;
  KORVEL_TRY(spill_batches(run, *epoch));
  KORVEL_TRY(build_and_commit(run, *epoch, report));
  report.ran = true;
  report.superfiles = run.sources.size();
  report.batches = run.batches.size();
  log::info(kTarget, fmt::format("[supertable drain] done (kmeans, {} batch(es), budget {} sf): {} row(s), {} cell(s) "
                                 "-> {} packed shard superfile(s) for {} worker(s)",
                                 run.batches.size(), options.batch_superfiles, report.rows, report.cells, report.shards,
                                 w));
  return report;
}

}  // namespace korvel::supertable::drain
