#include "supertable/stamp/stamp_table.h"

#include <algorithm>

#include "supertable/stamp/recalibrate.h"
#include "supertable/stamp/resident_build.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/stamp/term_index_stamp.h"
#include "supertable/stamp/term_stats_stamp.h"
#include "supertable/table/supertable.h"

namespace korvel::supertable::stamp {

using error::BuildError;
using manifest::ManifestSnapshot;

bool recalibration_due(RecalibratePolicy policy, const ManifestSnapshot& now,
                       const std::optional<std::set<manifest::SuperfileId>>& shards_before,
                       bool router_fanout_missing) {
  if (policy != RecalibratePolicy::Auto) return policy == RecalibratePolicy::Force;
  const auto strategy = now.get_partition_strategy();
  const auto* cell = std::get_if<manifest::list::VectorCell>(&strategy);
  if (!cell) return false;
  const auto& width = cell->routing.width_for_k;
  if (std::all_of(width.begin(), width.end(), [](uint32_t w) { return w == 0; })) return true;
  if (router_fanout_missing) return true;
  if (shards_before) {
    auto listed = listed_entries(now);
    if (!listed) return true;
    std::set<manifest::SuperfileId> ids;
    for (const auto& e : *listed) ids.insert(e->superfile_id);
    if (ids != *shards_before) return true;
  }
  return laws_below_requirement(cell->clusters.n_cent(), cell->routing);
}

// The closing stamp keeps the pending documents their owners may still need: spent pins
// go, and so does what no owner has saved for a day (a process that died between its
// pin and its commit). A document stored alone by an earlier version has no save time:
// its day starts now, since an older process may still be working under it.
namespace {
void keep_live_pending(std::vector<slow_vector_state::PendingDocument>& docs, const manifest::EntryList& listed) {
  slow_vector_state::drop_spent_pins(docs, listed);
  const uint64_t lease = static_cast<uint64_t>(slow_vector_state::kPendingDocumentLease.count());
  const uint64_t now = slow_vector_state::pending_now_ms();
  for (auto& d : docs)
    if (d.since_ms == 0) d.since_ms = now;
  std::erase_if(docs, [&](const auto& d) { return d.since_ms + lease < now; });
}
}  // namespace

Result<void, BuildError> stamp_vector_state(const std::shared_ptr<table::SupertableInner>& cells, bool router,
                                            StampReport& report) {
  const auto& listed = cells->current()->manifest();
  std::optional<manifest::list::RoutingRef> prior;
  if (listed) prior = listed->slow_vector_state_graphs;
  KORVEL_TRY_ASSIGN(report.resident_committed, stamp_resident_index(cells, prior, &report.resident_published));
  KORVEL_TRY_ASSIGN(auto slow, stamp_pending_documents(cells, keep_live_pending, router));
  report.slow_state_committed = slow.committed;
  report.router_published = slow.router_published;
  return {};
}

Result<StampReport, BuildError> stamp_table(const table::Supertable& table, const StampOptions& options) {
  StampReport report;
  const auto& hidden = table.inner()->hidden_index();
  if (options.vector_state && hidden) {
    const auto& inner = hidden->inner();
    if (auto refreshed = inner->refresh(); !refreshed)
      return unexpected(BuildError::make(BuildError::Kind::Store, refreshed.error().to_string()));
    // A router fan-out law left unmeasured is optimize's to settle, not the stamp's.
    if (recalibration_due(options.recalibrate, *inner->current(), options.hidden_shards_before, false)) {
      KORVEL_TRY_ASSIGN(report.laws_recalibrated, recalibrate_probe_laws(inner));
    }
    KORVEL_TRY(stamp_vector_state(inner, options.recalibrate != RecalibratePolicy::Skip, report));
  }
  if (options.term_stats) {
    KORVEL_TRY_ASSIGN(auto refreshed, refresh_term_stats(table, options.term_shares));
    report.term_index_committed = refreshed.index_committed;
    report.term_stats_committed = refreshed.stats_committed;
  }
  return report;
}

}  // namespace korvel::supertable::stamp
