// The coarse router: an HNSW graph over the centroids of a grid's non-empty cells,
// built once per drain, that finds a row's nearest cells much faster than an exact
// scan once the grid is large. It describes the grid it was built from only; a grown
// grid needs a new router. Read-only after the build and shared between threads.
#pragma once
#include <cstdint>
#include <vector>

#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/opann/split_plan.h"

namespace korvel::supertable::opann {

inline constexpr uint64_t kCoarseRouterSeed = 0x51ED270B2E676DA5ULL;

struct CoarseRouter {
  superfile::vector::Fp32Scorer scorer;  // node i is the centroid of cells[i]
  superfile::vector::Hnsw graph;
  std::vector<uint32_t> cells;  // ascending, non-empty cells only
};

// Nodes inserted one after another, so one grid always gives one graph. For cosine the
// centroids are scaled to unit length.
VResult<CoarseRouter> build_coarse_router(const ClusterCentroids& grid, Metric metric);

// Ranks an encoded row through the router (search breadth `breadth`), rescoring the
// four found cells exactly against the unscaled dequantized row.
VResult<BoundaryAssignment> boundary_assignment_graph_encoded(const CoarseRouter& router,
                                                              const ClusterCentroids& grid, Metric metric,
                                                              const EncodedCellRow& row, uint64_t breadth);

}  // namespace korvel::supertable::opann
