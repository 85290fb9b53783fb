/*
 * Measures how widely and deeply queries must probe, and folds the result into the stamped routing
 * parameters. Freezing comes first and caps how many cells each query probes. Each built cell is
 * then read back from disk and reduced to a map from stable id to fine cluster, which the same
 * calibration object takes in. The fold works on its own copy of the parameters and, unlike the
 * two earlier stages, has no error to return.
 */
#include "supertable/drain/drain_laws.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "runtime_bridge.h"
#include "superfile/vector/ivf_subsection.h"
#include "supertable/drain/log_target.h"
#include "utils/buffered_file.h"
#include "utils/log.h"

namespace korvel::supertable::drain {

using error::BuildError;

Result<void, BuildError> freeze_drain_calibration(opann::WidthLawCalibration& calibration,
                                                  const superfile::vector::ClusterCentroids& grid,
                                                  const manifest::list::CellRoutingParams& stamped, uint64_t rot_seed) {
  const auto& widths = stamped.width_for_k;
  const uint64_t widest = *std::max_element(widths.begin(), widths.end());
  const uint64_t cells = std::max<uint64_t>(grid.n_cent(), 1);
  // A widest stamped width of 20 gives 64 cells and one of 50 gives 100, but a grid of 80 cells
  // holds the second to 80.
  const uint64_t cap = std::min<uint64_t>(cells, widest <= 32 ? 64 : 2 * widest);
  auto frozen = runtime_bridge::run_on_pool(nullptr, "width-law freeze", [&] { calibration.freeze(grid, rot_seed, cap); });
  if (!frozen) return unexpected(BuildError::store(fmt::format("width-law freeze: {}", frozen.error().to_string())));
  return {};
}

Result<void, BuildError> observe_built_cell(opann::WidthLawCalibration& calibration,
                                            const opann::WidthLawCalibration::NeighboursByCell& neighbours,
                                            const std::filesystem::path& subsection, uint32_t cell, uint64_t dim,
                                            superfile::vector::RerankCodec codec, superfile::vector::Metric metric) {
  // A cell with no entry has nothing to measure, so its file is not opened and the call succeeds.
  if (!neighbours.contains(cell)) return {};
  auto bytes = ::korvel::utils::read_file(subsection.string());
  if (!bytes) return unexpected(BuildError::store(fmt::format("depth-law cell read: {}", bytes.error().to_string())));
  auto parsed = superfile::vector::parse_ivf_subsection(*bytes, dim, codec, metric);
  if (!parsed) return unexpected(BuildError::store(fmt::format("depth-law cell {} parse: {}", cell, parsed.error().to_string())));
  superfile::vector::reader::CellFineCalibrationView view;
  view.cell_id = cell;
  view.dim = dim;
  view.n_clusters = parsed->layout.k;
  std::vector<uint8_t> centroids(4 * parsed->centroids.size());
  std::memcpy(centroids.data(), parsed->centroids.data(), centroids.size());
  view.centroids = utils::Bytes::copy_of(centroids);
  view.cluster_by_stable_id.reserve(parsed->layout.n);
  // The range test comes first, so stable_id is never asked for a row past the end. A row or
  // stable id listed twice, even in different clusters, fails the cell before the calibration has
  // seen any of it.
  for (uint64_t c = 0; c < parsed->layout.k; ++c)
    for (uint32_t r : parsed->cluster(c).doc_ids)
      if (r >= parsed->layout.n || !view.cluster_by_stable_id.emplace(parsed->stable_id(r), uint32_t(c)).second)
        return unexpected(BuildError::store(fmt::format("depth-law cell {}: row {} is not one stable id", cell, r)));
  calibration.observe_cell_view(neighbours, view);
  return {};
}

manifest::list::CellRoutingParams with_drain_laws(manifest::list::CellRoutingParams p,
                                                  const opann::CalibratedLaws& measured) {
  for (size_t i = 0; i < 4; ++i) {
    p.width_for_k[i] = std::max(p.width_for_k[i], measured.width[i]);
    p.fine_for_k[i] = std::max(p.fine_for_k[i], measured.fine_depth[i]);
  }
  opann::merge_rerank_with_pools(p.rerank_for_k, p.rerank_pool_cells, measured.rerank, measured.pool_cells);
  // Must follow the loop and the merge: it has to judge the raised widths against the merged
  // pools, not the values that came in.
  opann::clear_rerank_beyond_pool(p.width_for_k, p.rerank_for_k, p.rerank_pool_cells);
  // The values logged as stamped are those after the fold, not the ones passed in.
  log::info(kTarget, fmt::format("supertable drain: probe laws at k={}: width measured {} stamped {}; fine depth "
                                 "measured {} stamped {}; rerank measured {} stamped {}",
                                 std::array<int, 4>{1, 10, 100, 1000}, measured.width, p.width_for_k,
                                 measured.fine_depth, p.fine_for_k, measured.rerank, p.rerank_for_k));
  return p;
}

}  // namespace korvel::supertable::drain
