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

namespace {

using error::BuildError;
using manifest::ManifestSnapshot;

bool recalibration_due(const table::SupertableInner& hidden, const StampOptions& options) {
  if (options.recalibrate != RecalibratePolicy::Auto) return options.recalibrate == RecalibratePolicy::Force;
  const auto snapshot = hidden.current();
  const auto strategy = snapshot->get_partition_strategy();
  const auto* cell = std::get_if<manifest::list::VectorCell>(&strategy);
  if (!cell) return false;
  const auto& width = cell->routing.width_for_k;
  if (std::all_of(width.begin(), width.end(), [](uint32_t w) { return w == 0; })) return true;
  if (laws_below_requirement(cell->clusters.n_cent(), cell->routing)) return true;
  if (!options.hidden_shards_before) return false;
  auto listed = listed_entries(*snapshot);
  if (!listed) return true;
  std::set<manifest::SuperfileId> now;
  for (const auto& e : *listed) now.insert(e->superfile_id);
  return now != *options.hidden_shards_before;
}

}  // namespace

Result<void, BuildError> stamp_vector_state(const std::shared_ptr<table::SupertableInner>& cells, bool router,
                                            StampReport& report) {
  const auto& listed = cells->current()->manifest();
  std::optional<manifest::list::RoutingRef> prior;
  if (listed) prior = listed->slow_vector_state_graphs;
  KORVEL_TRY_ASSIGN(report.resident_committed, stamp_resident_index(cells, prior, &report.resident_published));
  KORVEL_TRY_ASSIGN(auto slow, stamp_slow_vector_state(cells, std::nullopt, router));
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
    if (recalibration_due(*inner, options)) {
      KORVEL_TRY_ASSIGN(report.laws_recalibrated, recalibrate_probe_laws(inner));
    }
    KORVEL_TRY(stamp_vector_state(inner, options.recalibrate != RecalibratePolicy::Skip, report));
  }
  if (options.term_stats) {
    KORVEL_TRY_ASSIGN(auto refreshed, refresh_term_stats(table));
    report.term_index_committed = refreshed.index_committed;
    report.term_stats_committed = refreshed.stats_committed;
  }
  return report;
}

}  // namespace korvel::supertable::stamp
