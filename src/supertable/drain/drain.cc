#include "supertable/drain/drain.h"
#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "storage/storage_provider.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "supertable/drain/drain_checkpoint.h"
#include "supertable/drain/drain_plan.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/opann/width_law_calibration.h"
#include "supertable/pools.h"
#include "supertable/writer/cell_pack.h"
#include "supertable/writer/commit_attempt.h"
#include "supertable/table/supertable.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/free_memory.h"
#include "utils/log.h"
#include "utils/trace.h"
#include "supertable/drain/log_target.h"


namespace korvel::supertable::drain {

namespace detail {

Result<void, BuildError> refresh(table::SupertableInner& t) {
  if (auto r = writer::refresh_inner_state(t); !r) return unexpected(r.error().into_build_error());
  return {};
}

bool in_ranges(const DrainedVersionRanges& d, uint64_t v) {
  return std::any_of(d.intervals().begin(), d.intervals().end(),
                     [&](const auto& iv) { return iv.first <= v && v <= iv.second; });
}

std::string resident_mib() {
  constexpr std::string_view key = "VmRSS:";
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

}  // namespace detail

namespace {

using namespace detail;

// The drain's CPU work (assignment, cell builds, calibration scoring) goes to the
// maintenance pool: the writer pool holds half the CPUs (one of two), while optimize
// runs the drain alone, before anything else, and may use them all.
Result<runtime_bridge::CpuPool*, BuildError> drain_pool(const options::SupertableOptions& o) {
  auto pool = writer::maint_pool(o.vector_settings.maintenance_threads.count);
  if (!pool) return unexpected(BuildError::store(pool.error()));
  return *pool;
}

// The grid a drain places rows into: the hidden table's own once it drained something,
// else the user table's coarse grid with empty cells; none without cells.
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
  run.started = started;
  run.rss_start = rss_start;
  run.batch_setting = options.batch_superfiles;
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
  run.clamped_start = superfile::vector::transcode_clamped_components().load();
  KORVEL_TRY(spill_batches(run, *epoch));
  KORVEL_TRY(build_and_commit(run, *epoch, report));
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
  return report;
}

}  // namespace korvel::supertable::drain
