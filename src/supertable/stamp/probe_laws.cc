/*
 * Merges measured probe laws into the routing parameters of the table's vector-cell partition
 * strategy. stamp_probe_laws derives everything from the base snapshot that commit_stamp_step
 * hands it: it compares grid and shards with those measured, then lets merge_probe_laws combine
 * the values. It yields no new snapshot when the grid differs or the merge changes nothing.
 */
#include "supertable/stamp/probe_laws.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "supertable/stamp/stamp_step.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"

namespace korvel::supertable::stamp {

namespace {

using error::BuildError;
using manifest::ManifestSnapshot;
using manifest::list::CellRoutingParams;
using manifest::list::VectorCell;

// Shard ids in the listing are taken as distinct; equal sizes plus containment then mean equal
// sets.
bool same_shard_set(const manifest::EntryList& listed, const std::set<manifest::SuperfileId>& measured) {
  if (listed.size() != measured.size()) return false;
  return std::all_of(listed.begin(), listed.end(), [&](const auto& e) { return measured.contains(e->superfile_id); });
}

}  // namespace

CellRoutingParams merge_probe_laws(const CellRoutingParams& stamped, const opann::CalibratedLaws& measured,
                                   bool same_shards, bool router_calibrated) {
  CellRoutingParams p = stamped;
  for (size_t i = 0; i < 4; ++i) {
    if (same_shards) {
      // On the same shards a measurement may also lower the width: stamped 12 and measured 8 give
      // 8 here, but 12 on changed shards. A measured 0 keeps the stamped width.
      if (measured.width[i] != 0) p.width_for_k[i] = measured.width[i];
    } else {
      p.width_for_k[i] = std::max(p.width_for_k[i], measured.width[i]);
    }
    p.fine_for_k[i] = std::max(p.fine_for_k[i], measured.fine_depth[i]);
  }
  if (router_calibrated && same_shards) p.fanout_for_k = measured.fanout;
  opann::merge_rerank_with_pools(p.rerank_for_k, p.rerank_pool_cells, measured.rerank, measured.pool_cells);
  // Has to run last, since it reads the widths and pool cells merged above.
  opann::clear_rerank_beyond_pool(p.width_for_k, p.rerank_for_k, p.rerank_pool_cells);
  return p;
}

Result<bool, BuildError> stamp_probe_laws(const std::shared_ptr<table::SupertableInner>& hidden,
                                          const ProbeLawMeasurement& measured) {
  return commit_stamp_step(hidden, [&](const ManifestSnapshot& base) -> Result<std::optional<ManifestSnapshot>, BuildError> {
    const auto strategy = base.get_partition_strategy();
    const auto* cell = std::get_if<VectorCell>(&strategy);
    // Laws measured over other centroids do not apply to this grid, so they are dropped.
    if (!cell || cell->clusters.centroids() != measured.grid) return std::nullopt;
    KORVEL_TRY_ASSIGN(auto listed, listed_entries(base));
    const auto merged = merge_probe_laws(cell->routing, measured.laws, same_shard_set(listed, measured.shards),
                                         measured.router_calibrated);
    if (merged == cell->routing) return std::nullopt;
    log::info("korvel::supertable::stamp",
              fmt::format("supertable optimize: probe laws recalibrated over {} cells at k={}: width {}, fine depth "
                          "{}, rerank {}",
                          cell->clusters.n_cent(), std::array<int, 4>{1, 10, 100, 1000}, merged.width_for_k,
                          merged.fine_for_k, merged.rerank_for_k));
    return base.with_partition_strategy_stamp(VectorCell{cell->column, cell->clusters, merged});
  });
}

}  // namespace korvel::supertable::stamp
