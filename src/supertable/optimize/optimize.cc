#include "supertable/optimize/optimize.h"

#include <fmt/format.h>

#include "config/config.h"
#include "supertable/drain/drain.h"
#include "supertable/gc/sweep.h"
#include "supertable/mutations/drivers.h"
#include "supertable/mutations/recovery.h"
#include "supertable/stamp/fresh_term_shares.h"
#include "supertable/query/vector/global_fine.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/lease.h"
#include "utils/free_memory.h"
#include "utils/log.h"
#include "utils/ascii.h"
#include "supertable/optimize/compact/log_target.h"

namespace korvel::supertable::optimize {

namespace {

constexpr std::string_view kTarget = "korvel::supertable::optimize";
using Clock = std::chrono::steady_clock;
using error::CompactionError;
using error::OptimizeError;

void phase(bool on, std::string_view label, Clock::time_point& since) {
  if (!on) return;
  if (log::enabled(log::Level::Info, kTarget)) {
    const double secs = std::chrono::duration<double>(Clock::now() - since).count();
    log::info(kTarget, label, {{"secs", fmt::format("{}", secs)}});
  }
  since = Clock::now();
}

// Finishes interrupted mutations before their rows are merged; a failure to list the
// documents only warns, as it does at open.
void recover_mutations(const table::Supertable& table) {
  const auto& inner = table.inner();
  if (!inner->options()->storage) return;
  auto recovered = mutations::scan_and_recover(inner, wal::lease::kLeaseDuration, mutations::owner_of(*inner));
  if (!recovered) log::warn(kTarget, "optimize: mutation recovery failed", {{"error", recovered.error().to_string()}});
}

// The stamp that follows a cell table's compaction: its resident index and slow vector
// state. It follows commits that have landed, so its failure is a failed refresh, not
// a failed build.
Result<void, CompactionError> settle(const std::shared_ptr<table::SupertableInner>& cells, RecalibratePolicy policy,
                                     bool timers) {
  auto since = Clock::now();
  stamp::StampReport ignored;
  if (auto r = stamp::stamp_vector_state(cells, policy != RecalibratePolicy::Skip, ignored); !r)
    return unexpected(CompactionError::refresh(r.error()));
  if (timers && log::enabled(log::Level::Info, compact::kTarget))
    log::info(compact::kTarget, "[optphase]   settle",
              {{"secs", fmt::format("{}", std::chrono::duration<double>(Clock::now() - since).count())}});
  return {};
}

}  // namespace

std::optional<RecalibratePolicy> parse_recalibrate_policy(std::string_view text) {
  const std::string lower = ::korvel::utils::ascii_lower(text);
  if (lower == "auto") return RecalibratePolicy::Auto;
  if (lower == "force") return RecalibratePolicy::Force;
  if (lower == "skip") return RecalibratePolicy::Skip;
  return std::nullopt;
}

CompactOptions default_options(const table::Supertable& table) {
  CompactOptions options;
  options.settings = table.inner()->options()->compaction;
  return options;
}

CompactionSettings hidden_vector_index_compaction_settings(const options::SupertableOptions& hidden,
                                                           std::optional<uint64_t> max_concurrent_jobs) {
  const config::VectorSettings& vector = hidden.vector_settings;
  CompactionSettings s;
  s.target_superfile_size_mb = vector.compaction_target_mb;
  s.min_fill_percent = hidden.compaction.min_fill_percent;
  s.min_superfiles_for_merge = vector.compaction_min_superfiles_for_merge;
  s.max_memory_mb = vector.compaction_max_memory_mb;
  s.max_concurrent_jobs = max_concurrent_jobs;
  s.stale_seal_timeout_ms = 120000;
  return s;
}

Result<OptimizeReport, CompactionError> compact_all(const table::Supertable& table, const CompactOptions& options,
                                                    stamp::FreshTermShares* term_shares) {
  OptimizeReport report;
  const bool timers = table.inner()->options()->optimize_phase_timers;
  KORVEL_TRY_ASSIGN(report.table, compact::compact_one_table(table, options.settings, options.recalibrate,
                                                             options.maintenance_wait, term_shares));
  // A cell table left to another handle's run is stamped by that run.
  if (report.table.vector_cell) {
    if (!report.table.skipped) KORVEL_TRY(settle(table.inner(), options.recalibrate, timers));
    return report;
  }
  const auto& hidden = table.inner()->hidden_index();
  if (!hidden) return report;
  const auto settings =
      hidden_vector_index_compaction_settings(*hidden->inner()->options(),
                                              options.settings.max_concurrent_jobs);
  KORVEL_TRY_ASSIGN(report.hidden, compact::compact_one_table(*hidden, settings, options.recalibrate,
                                                              options.maintenance_wait, term_shares));
  if (!report.hidden->skipped) KORVEL_TRY(settle(hidden->inner(), options.recalibrate, timers));
  return report;
}

// Mutation recovery comes first, before the steps below: compaction should merge rows
// whose interrupted mutations are settled.
Result<OptimizeReport, OptimizeError> optimize(const table::Supertable& table, const CompactOptions& options) {
  const bool timers = table.inner()->options()->optimize_phase_timers;
  auto timer = Clock::now();
  // The drain and the merge each hold hundreds of MB for a while, in large blocks.
  utils::map_large_allocations();
  recover_mutations(table);

  const auto drain_options = drain::DrainOptions::from_options(*table.inner()->options());
  if (auto drained = drain::drain_user_superfiles_to_hidden_cells(table, drain_options); !drained)
    return unexpected(OptimizeError::from_compaction(CompactionError::from_build(drained.error())));
  table.inner()->reconcile_disk_budget_floor();  // the drain grew the footprint the disk cache must hold
  phase(timers, "[optphase] drain", timer);

  // The merges' term-index shares, for this run's stamp only; off with the fast paths.
  stamp::FreshTermShares term_shares;
  stamp::FreshTermShares* shares = table.inner()->options()->disable_fast_paths ? nullptr : &term_shares;
  auto compacted = compact_all(table, options, shares);
  if (!compacted) return unexpected(OptimizeError::from_compaction(compacted.error()));
  phase(timers, "[optphase] compact_total", timer);

  if (!options.skip_router_cache_refresh) query::vector::refresh_centroid_router_cache(table);
  phase(timers, "[optphase] router_cache", timer);

  // After the router cache: the term statistics are a build step of their own.
  stamp::StampOptions term_stats;
  term_stats.vector_state = false;
  term_stats.term_shares = shares;
  if (auto stats = stamp::stamp_table(table, term_stats); !stats)
    return unexpected(OptimizeError::from_compaction(CompactionError::from_build(stats.error())));
  phase(timers, "[optphase] term_stats", timer);

  if (auto swept = gc::gc(table, options.gc_grace); !swept && swept.error().kind() != error::GcError::Kind::NoStorage)
    return unexpected(OptimizeError::gc(swept.error()));
  phase(timers, "[optphase] gc", timer);

  if (table.inner()->options()->storage)
    if (auto r = mutations::run_gc_sweep_once(*table.inner()); !r)
      return unexpected(OptimizeError::wal_sweep(error::LowerError::other(error::LowerError::Origin::Other, r.error().to_string())));
  return std::move(*compacted);
}

}  // namespace korvel::supertable::optimize
