/*
 * Drives the split, the merges, the conversion clean-up and the recalibration over one table
 * handle, and adds their results up in a PassReport. Steps are tied together by the handle's
 * current snapshot, which is read again after the split and after the merges, so moving a step
 * changes what the later ones see. The merge groups share one candidate list, one tombstone map
 * and one seal timeout. Superfiles under live seals are gathered twice, from the candidates before
 * the merges and from the dropped jobs after them, into one HeldSeals that fills the report. An
 * error returned by a step ends the pass, and the caller then gets the error without the partial
 * report.
 */
#include "supertable/optimize/compact/compact_pass.h"

#include <fmt/format.h>
#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>

#include "runtime_bridge.h"
#include "runtime_metrics/rss.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/optimize/compact/compaction_slot.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/scheduler.h"
#include "supertable/schema/change.h"
#include "supertable/split/split_pass.h"
#include "supertable/stamp/recalibrate.h"
#include "supertable/table/supertable.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/commit_loop.h"
#include "utils/log.h"
#include "supertable/optimize/compact/log_target.h"

namespace korvel::supertable::optimize::compact {

namespace {

using Clock = std::chrono::steady_clock;

CompactionError build_failure(const error::BuildError& e) {
  return CompactionError::make(CompactionError::Kind::Build, e.to_string());
}

// Logs the seconds from `since` to the moment of the call, so the caller must restart its timer
// before each phase it wants measured alone.
void phase(bool on, std::string_view label, Clock::time_point since) {
  if (!on || !log::enabled(log::Level::Info, kTarget)) return;
  const double secs = std::chrono::duration<double>(Clock::now() - since).count();
  log::info(kTarget, label, {{"secs", fmt::format("{}", secs)}});
}

// Both ends of an interval belong to it: with the interval 3 to 7, versions 3 and 7 are drained
// and 8 is not.
bool version_drained(const manifest::list::DrainedVersionRanges& ranges, uint64_t v) {
  for (const auto& [lo, hi] : ranges.intervals())
    if (lo <= v && v <= hi) return true;
  return false;
}

// The deleted rows and seal of every listed superfile, from the handle's sidecar cache;
// a superfile whose sidecar cannot be read is left out.
plan::TombstoneMap tombstone_map(const table::SupertableInner& table, const std::vector<SuperfileId>& ids) {
  plan::TombstoneMap map;
  const auto& cache = table.tombstone_cache();
  // Without a cache the map stays empty, and the planner is then given no deletions and no seals
  // for these superfiles.
  if (!cache) return map;
  // One time serves the prefetch and every fetch, so all sidecars of the pass are looked up as of
  // the same moment.
  const auto now = Clock::now();
  cache->prefetch(now, ids);
  for (const auto& id : ids)
    if (auto r = cache->fetch_sidecar(id, now, true)) map[id] = plan::TombstoneState{r->deleted, r->seal};
  return map;
}

// Clears from the schema the conversions that no listed superfile still waits for.
Result<bool, CompactionError> clear_completed_conversions(const std::shared_ptr<table::SupertableInner>& table) {
  // True means a schema with fewer pending conversions was committed; false means nothing was,
  // which is not a failure.
  const auto snapshot = table->current();
  const auto schema = snapshot->table_schema();
  std::vector<uint32_t> converting;
  for (const auto& f : schema->fields)
    if (f.converting_from) converting.push_back(f.id.value);
  // With no conversion pending, the common return comes before the superfiles are listed.
  if (converting.empty()) return false;
  KORVEL_TRY_ASSIGN(auto listed, listed_superfiles(*snapshot));
  // The union over all listed superfiles, so a single one still waiting keeps the conversion. With
  // fields 4 and 9 converting and one superfile that still needs 9, the set holds 9 and just 4 is
  // completed.
  std::set<uint32_t> unconverted;
  for (const auto& e : listed)
    for (uint32_t id : plan::unconverted_columns(*e, *schema, table->options()->id_column)) unconverted.insert(id);
  std::vector<uint32_t> completed;
  for (uint32_t id : converting)
    if (!unconverted.count(id)) completed.push_back(id);
  auto cleared = schema::change::with_conversions_cleared(*schema, completed);
  if (!cleared) return false;
  writer::CommitListMetadata metadata;
  metadata.schema = std::make_shared<const schema::TableSchema>(std::move(*cleared));
  // Ties the commit to the schema the listing was judged against. If another change replaced that
  // schema meanwhile, the commit is refused with SchemaMoved instead of overwriting it.
  metadata.expected_schema_id = schema->schema_id;
  auto r = writer::persist_list_metadata(table, std::move(metadata));
  if (!r) {
    if (r.error().kind() == error::BuildError::Kind::SchemaMoved) return false;  // a later pass clears them
    return unexpected(build_failure(r.error()));
  }
  return true;
}

// The maintenance slot of a cell table's storage location, waited for up to `wait`;
// none, with `report.skipped` saying what is busy, when it stays held.
std::optional<drain::MaintenanceSlot> take_maintenance_slot(const table::SupertableInner& table,
                                                            std::chrono::milliseconds wait, PassReport& report) {
  const auto& storage = table.options()->storage;
  // A table without storage has no location to share, so the address of its handle state stands in
  // as the key, and handles with different state do not wait for each other.
  const auto location = storage ? drain::maintenance_location(*storage) : fmt::format("{}", fmt::ptr(&table));
  auto taken = drain::MaintenanceSlot::take_within(location, wait);
  if (taken) return taken;
  report.skipped = fmt::format(
      "the {} at {} is being drained or compacted through another handle in this process; its split and merges "
      "are left to that run",
      table.is_vector_index() ? "hidden vector index" : "vector-cell table", location);
  log::warn(kTarget, "[supertable compaction] " + *report.skipped, {{"waited_ms", std::to_string(wait.count())}});
  return std::nullopt;
}

// "2026-01-31T12:00:00.250Z".
std::string utc_text(wal::SealClock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  // Division truncates toward zero, so times before 1970 are shifted to round down and the
  // milliseconds stay within 0 to 999. For -1 ms this gives second -1 and 999 ms; for -1000 ms,
  // second -1 and 0 ms.
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(secs), ms - int64_t{secs} * 1000);
}

// The superfiles of one pass that other runs' live seals hold, and when the last of
// those seals goes stale.
struct HeldSeals {
  std::set<SuperfileId> ids;
  std::optional<wal::SealClock::time_point> until;
  void add(const SuperfileId& id, wal::SealClock::time_point stale_at) {
    // The first report of a superfile wins: a repeated id changes neither the count nor the
    // deadline.
    if (!ids.insert(id).second) return;
    // Keeps the latest deadline, since the whole set is free only when its last seal is stale.
    // `value_or` lets the first entry compare with itself.
    until = std::max(until.value_or(stale_at), stale_at);
  }
};

void held_candidates(const std::vector<plan::SuperfileStats>& candidates, HeldSeals& held) {
  for (const auto& c : candidates)
    if (c.live_seal) held.add(c.superfile_id, c.seal_stale_at);
}

// A superfile whose sidecar the handle's view does not track shows no seal to the
// planner, so its job is planned and dropped when sealing meets the live seal. The
// inputs of those jobs are read again here (only on that path) for their seals.
void held_inputs_of_dropped_jobs(const table::SupertableInner& table, const std::vector<DroppedJob>& dropped,
                                 std::chrono::milliseconds timeout, HeldSeals& held) {
  if (!table.options()->storage) return;
  const wal::WalStore store(table.options()->storage);
  for (const auto& d : dropped) {
    if (!d.sealed_by_another_run) continue;
    for (const auto& id : d.inputs) {
      auto got = store.get_tombstones(id);
      // A sidecar that cannot be read, does not exist or has no seal any more adds nothing; the
      // report is then just less complete, and the pass goes on.
      if (!got || !*got || !(*got)->sidecar.seal) continue;
      const auto sealed_at = (*got)->sidecar.seal->sealed_at;
      // A seal is live while its age is strictly below the timeout. With a 60 s timeout, one taken
      // 20 s ago is held for 40 s more, and one exactly 60 s old counts as stale.
      if (wal::SealClock::now() - sealed_at < timeout) held.add(id, sealed_at + timeout);
    }
  }
}

// Reports the held superfiles, and warns of them: a pass they leave with nothing to
// merge must not look like one that found nothing to do.
void report_held(const HeldSeals& held, const std::string& role, PassReport& report) {
  report.held_by_another_run = held.ids.size();
  report.held_until = held.until;
  // `until` is set together with the first id, so an empty value means nothing is held and there
  // is nothing to warn of.
  if (!held.until) return;
  // Rounded up so that a remaining fraction of a millisecond does not show as 0. The deadline may
  // already have passed while the merges ran, hence the floor of 0 in the log line.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*held.until - wal::SealClock::now());
  log::warn(kTarget, "compact: leaving out superfiles that another run's live seals hold",
            {{"role", role},
             {"held", std::to_string(report.held_by_another_run)},
             {"stale_at", utc_text(*held.until)},
             {"stale_in_ms", std::to_string(std::max<int64_t>(wait.count(), 0))}});
}

// A listing that fails gives an empty set rather than an error, so the caller cannot tell it from
// a table with no superfiles.
std::set<SuperfileId> shard_set(const manifest::ManifestSnapshot& snapshot) {
  std::set<SuperfileId> ids;
  if (auto listed = listed_superfiles(snapshot))
    for (const auto& e : *listed) ids.insert(e->superfile_id);
  return ids;
}

}  // namespace

// The larger value wins, because a shorter one would let this pass treat as stale a seal that
// deletes still honour. A request of 5000 against a configured 30000 gives 30000; a request of 0
// simply takes the configured value.
std::chrono::milliseconds pass_seal_timeout(uint64_t requested_ms, uint64_t configured_ms) {
  return std::chrono::milliseconds(std::max(requested_ms, configured_ms));
}

// The order of the tests matters: an explicit override applies even when the memory budget is
// unknown, while a maintenance thread count does not. With no budget, an override of 4 gives 4,
// but 8 maintenance threads give 1. The result is at least 1 on every path.
size_t pass_concurrency(const CompactionSettings& settings, std::optional<uint64_t> maintenance_threads) {
  if (settings.max_concurrent_jobs) return std::max<size_t>(1, *settings.max_concurrent_jobs);
  if (!runtime_metrics::rss::memory_budget()) return 1;
  if (maintenance_threads) return std::max<size_t>(1, *maintenance_threads);
  return std::max<size_t>(1, runtime_bridge::available_parallelism().value_or(1));
}

Result<PassReport, CompactionError> compact_one_table(const table::Supertable& handle,
                                                      const CompactionSettings& settings,
                                                      stamp::RecalibratePolicy recalibrate,
                                                      std::chrono::milliseconds maintenance_wait,
                                                      stamp::FreshTermShares* term_shares) {
  const auto& table = handle.inner();
  // Held in a local until the function returns, so every early return below gives the handle's
  // slot back.
  auto slot = CompactionSlot::try_take(*table);
  if (!slot) return unexpected(CompactionError::make(CompactionError::Kind::AlreadyRunning));
  PassReport report;
  const auto& options = *table->options();
  // The counter is cumulative, so its value is kept here and only the growth is judged at the end.
  const uint64_t clamped_before = superfile::vector::transcode_clamped_components().load();
  const bool timers = options.optimize_phase_timers;
  const std::string role = table->is_vector_index() ? "vector_index" : "user";
  // The pass works from the snapshot the handle holds; it does not read the commit
  // pointer (commits re-read it and drop what a lost race made stale).
  report.vector_cell =
      std::holds_alternative<manifest::list::VectorCell>(table->current()->get_partition_strategy());
  // The recalibration judges what this pass changed, not what a drain did before it.
  const auto shards_before = report.vector_cell ? shard_set(*table->current()) : std::set<SuperfileId>{};
  const size_t concurrency = pass_concurrency(settings, options.vector_settings.maintenance_threads.count);
  auto timer = Clock::now();

  // A cell table is split and merged under its storage location's maintenance slot,
  // which keeps this process's drains and other handles' passes off it meanwhile.
  std::optional<drain::MaintenanceSlot> maintenance =
      report.vector_cell ? take_maintenance_slot(*table, maintenance_wait, report) : std::nullopt;
  if (report.vector_cell) {
    // A busy maintenance slot is a normal result: the caller gets a report with `skipped` set, not
    // an error. When taken, the slot stays held through the merges and the recalibration.
    if (!maintenance) return report;
    auto split = split::split_overflow_cells_held(table, split::SplitSettings::from_options(options));
    if (!split) return unexpected(build_failure(split.error()));
    report.splits = split->splits;
  }
  phase(timers, "[optphase]   split", timer);

  // Read after the split, so that the plan is made over the superfiles the split left and not over
  // those it replaced.
  const auto snapshot = table->current();
  KORVEL_TRY_ASSIGN(auto listed, listed_superfiles(*snapshot));
  std::vector<SuperfileId> ids;
  for (const auto& e : listed) ids.push_back(e->superfile_id);
  const auto tombstones = tombstone_map(*table, ids);
  // The planner, the scheduler and the check of dropped jobs all get this one value, so they agree
  // on when a seal is stale.
  const auto timeout = pass_seal_timeout(settings.stale_seal_timeout_ms, options.stale_seal_timeout_ms);
  const auto schema = snapshot->table_schema();
  // Holds the addresses of the listing, the tombstone map and the schema, which must outlive the
  // call that builds the candidates.
  plan::CandidateInputs in{&listed, &tombstones, wal::SealClock::now(), timeout, schema.get(), options.id_column};
  auto candidates = plan::build_candidates(in);
  report.candidates = candidates.size();
  HeldSeals held;
  // Must come before the grouping, which moves the candidates out of this vector.
  held_candidates(candidates, held);
  // Each superfile yields one candidate, so the shortfall is the number of repeats: 10 listed and
  // 9 candidates mean 1.
  if (candidates.size() < listed.size())
    log::warn(kTarget, "manifest lists some superfiles more than once; compacting each once",
              {{"role", role}, {"repeats", std::to_string(listed.size() - candidates.size())}});

  // Drained superfiles apart from undrained ones: a merged output is either in the
  // hidden index already or not at all.
  std::vector<std::vector<plan::SuperfileStats>> groups;
  if (const auto& hidden = table->hidden_index()) {
    const auto ranges = hidden->current()->get_drained_ranges();
    groups.resize(2);
    // Group 0 takes the drained superfiles and group 1 the others, decided by the version each was
    // born in.
    for (auto& c : candidates) groups[version_drained(ranges, c.birth_version) ? 0 : 1].push_back(std::move(c));
  } else {
    groups.push_back(std::move(candidates));
  }

  // Groups run one after another, each with the full concurrency, so the limit on simultaneous
  // merges holds for the pass as a whole. An error in one group keeps the later ones from
  // starting.
  for (auto& group : groups) {
    auto jobs = plan::select(group, settings);
    log::info(kTarget, "compaction jobs planned",
              {{"role", role}, {"jobs", std::to_string(jobs.size())}, {"concurrency", std::to_string(concurrency)}});
    report.jobs += jobs.size();
    // Restarted for each group, so a merge phase line covers that group alone.
    timer = Clock::now();
    auto ran = run_compaction_jobs(table, SchedulerRequest{std::move(jobs), concurrency, timeout, term_shares});
    if (!ran) return unexpected(std::move(ran).error());
    report.committed += ran->committed;
    report.dropped += ran->dropped;
    // Kept across the groups because the search for held inputs below needs the dropped jobs of
    // all of them.
    for (auto& d : ran->dropped_jobs) report.dropped_jobs.push_back(std::move(d));
    report.seal_secs += ran->seal_secs;
    report.merge_secs += ran->merge_secs;
    report.upload_secs += ran->upload_secs;
    report.commit_secs += ran->commit_secs;
    report.input_bytes += ran->input_bytes;
    report.output_bytes += ran->output_bytes;
    phase(timers, "[optphase]   merge", timer);
  }
  held_inputs_of_dropped_jobs(*table, report.dropped_jobs, timeout, held);
  report_held(held, role, report);

  if (timers && log::enabled(log::Level::Info, kTarget))
    log::info(kTarget, "compaction merge phases",
              {{"role", role},
               {"seal_secs", fmt::format("{}", report.seal_secs)},
               {"merge_secs", fmt::format("{}", report.merge_secs)},
               {"upload_secs", fmt::format("{}", report.upload_secs)},
               {"commit_secs", fmt::format("{}", report.commit_secs)},
               {"input_bytes", std::to_string(report.input_bytes)},
               {"output_bytes", std::to_string(report.output_bytes)}});
  // Runs after the merges and reads the current snapshot itself. Run earlier, it would still find
  // the inputs the merges have since replaced, and keep their conversions pending.
  KORVEL_TRY_ASSIGN(report.conversions_cleared, clear_completed_conversions(table));

  // Compared with the set taken before the split, so superfiles put in by the split and by the
  // merges both count as changes of this pass.
  const auto now = table->current();
  if (report.vector_cell &&
      stamp::recalibration_due(recalibrate, *now, shards_before, stamp::router_fanout_missing(*table, *now))) {
    timer = Clock::now();
    if (auto r = stamp::recalibrate_probe_laws(table); !r) return unexpected(build_failure(r.error()));
    report.recalibrated = true;
    phase(timers, "[optphase]   recalibrate", timer);
  }

  const uint64_t clamped = superfile::vector::transcode_clamped_components().load() - clamped_before;
  // Saturation is reported only in the log; the pass still returns its report, as its commits are
  // already in place.
  if (clamped != 0)
    log::warn(kTarget, fmt::format("[supertable compaction] BUG: {} component(s) saturated their destination quantizer "
                                   "during this pass's merges/splits — a destination grid failed to cover its inputs; "
                                   "affected rows' recall degrades.",
                                   clamped));
  return report;
}

}  // namespace korvel::supertable::optimize::compact
