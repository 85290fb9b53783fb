#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "superfile/vector/cell_build.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "supertable/drain/drain_laws.h"
#include "supertable/hidden_deleted.h"
#include "supertable/stamp/resident_commit.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/publish.h"
#include "supertable/writer/reclaim.h"
#include "utils/log.h"
#include "supertable/drain/log_target.h"

namespace korvel::supertable::drain::detail {

namespace {

CommitError guard_failure(std::string text) { return CommitError::build(BuildError::store(std::move(text))); }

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

// After a commit that added shards: the slow vector state over the new shards, without
// the checkpoint (pins of other processes stay).
Result<void, BuildError> settle(const DrainRun& run) { return clear_drain_checkpoint(run.hidden); }

double ms_between(Clock::time_point from) { return double(since(from).count()) / 1000.0; }

// The cell build's lines and the drain's done line, in this order, before the settle.
void report_drain(const DrainRun& run, const DrainReport& report, Clock::time_point build_start) {
  log::info(kTarget, fmt::format("[supertable drain] cell build: {} row(s), {} cell(s) -> {} packed shard superfile(s) "
                                 "for {} worker(s), {:.1f}ms",
                                 report.rows, report.cells, report.shards, run.w, ms_between(build_start)));
  if (run.timers) {
    const auto total = since(build_start);
    const auto assemble = std::max(total - run.freeze_time - run.upload_time, std::chrono::microseconds{0});
    log::debug(kTarget, "[optdrain] assemble + freeze + upload phases",
               {{"assemble_ms", std::to_string(assemble.count() / 1000)},
                {"freeze_ms", std::to_string(run.freeze_time.count() / 1000)},
                {"upload_ms", std::to_string(run.upload_time.count() / 1000)}});
  }
  namespace timers = superfile::vector::build_phase_timers;
  if (timers::enabled())
    log::info(kTarget, fmt::format("[supertable drain] cell build phases (summed CPU, {} cells): train {:.1f}ms + assign "
                                   "{:.1f}ms + calibrate {:.1f}ms",
                                   report.cells, double(timers::train_us().load()) / 1000.0,
                                   double(timers::assign_us().load()) / 1000.0, 0.0));
  log::info(kTarget, fmt::format("[supertable drain] done ({}, {} batch(es), budget {} sf): total {:.1f}ms; RSS {} -> "
                                 "{} MiB",
                                 run.splice ? "splice" : "kmeans", run.batches.size(), run.batch_setting,
                                 ms_between(run.started), run.rss_start, resident_mib()));
  if (const uint64_t d = superfile::vector::transcode_clamped_components().load() - run.clamped_start; d != 0)
    log::warn(kTarget, fmt::format("[supertable drain] BUG: {} component(s) saturated their destination quantizer during "
                                   "this drain's re-encodes. Cosine: an ingest path bypassed normalization; L2/NegDot: "
                                   "a destination grid failed to cover its inputs. Affected rows' recall degrades — "
                                   "find the source and rebuild the table.",
                                   d));
}

}  // namespace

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
  superfile::vector::build_phase_timers::train_us() = 0;
  superfile::vector::build_phase_timers::assign_us() = 0;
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
  // Also when the drain adds no shard: the commit names the index the search mode asks
  // for over what it publishes (none under ivf), never an older one by default.
  const bool adds_shards = !publish.entries.empty();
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
  report_drain(run, report, build_start);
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
}  // namespace korvel::supertable::drain::detail
