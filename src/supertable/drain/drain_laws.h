// The probe laws a drain measures: a drain that starts from nothing offers every row
// it places to a width-law calibration, freezes it before the cells are built, scores
// each cell's spilled rows, observes each built cell's fine clusters and folds the
// fitted laws into the stamped ones at its commit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "superfile/vector/cluster_centroids.h"
#include "supertable/manifest/list/routing.h"
#include "supertable/opann/width_law_calibration.h"
#include "supertable/table_error.h"
#include "supertable/writer/prepared_superfile.h"

namespace korvel::supertable::drain {

// Fixes the calibration's queries and the cells each probes (twice the widest stamped
// width, at least 64, within the grid), on the process's CPU pool.
Result<void, error::BuildError> freeze_drain_calibration(opann::WidthLawCalibration& calibration,
                                                         const superfile::vector::ClusterCentroids& grid,
                                                         const manifest::list::CellRoutingParams& stamped,
                                                         uint64_t rot_seed);

// Records where the calibration's true neighbours (`neighbours`) lie among the fine
// clusters of finished cell `cell`, read from its subsection file.
Result<void, error::BuildError> observe_built_cell(opann::WidthLawCalibration& calibration,
                                                   const opann::WidthLawCalibration::NeighboursByCell& neighbours,
                                                   const std::filesystem::path& subsection, uint32_t cell, uint64_t dim,
                                                   superfile::vector::RerankCodec codec,
                                                   superfile::vector::Metric metric);

// The stamped laws with a drain's measurement folded in (logged): widths and fine
// depths only grow, since the stamped ones were measured over rows still in the index;
// rerank budgets rise with their pools or are cleared where a width probes more cells
// than they were measured over. Router fan-outs stay.
manifest::list::CellRoutingParams with_drain_laws(manifest::list::CellRoutingParams stamped,
                                                  const opann::CalibratedLaws& measured);

}  // namespace korvel::supertable::drain
