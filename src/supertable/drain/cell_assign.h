// Placing materialized vector rows into cells of a cell grid: each row goes to its
// nearest cell, ranked through the grid's 1-bit admission shortlist with exact
// rescoring (an exact scan for grids of up to 48 cells), or, on large cosine grids when
// asked, through a graph over the non-empty cells' centroids (the coarse router) with
// the four cells it finds rescored exactly. The shortlist path is the writer's own
// nearest-cell placement (writer/cell_assignment.h), so a row the writer and the drain
// both place lands in one cell. Rows enter in their encoded form and are dequantized one
// at a time, so no full-precision copy of a batch exists.
#pragma once
#include <cstdint>
#include <vector>

#include "superfile/vector/cluster_centroids.h"
#include "superfile/vector/metric.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/opann/coarse_router.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::drain {

// Whether two grids are the same grid with the same counts (what a maintenance commit
// planned against must still be in force when it lands).
bool same_cell_grid(const superfile::vector::ClusterCentroids& a, const superfile::vector::ClusterCentroids& b);

// Whether rows go through the coarse router: asked for, cosine, and 64 cells or more.
bool graph_assignment(bool asked, superfile::vector::Metric metric, uint64_t cells);
// The router's search breadth: max(16, round(sqrt(cells) / 4)).
uint64_t graph_breadth(uint64_t cells);

// The primary cell of every row through `router` (built over `grid`), in row order,
// computed on `pool`.
Result<std::vector<uint32_t>, BuildError> assign_rows_through_router(const std::vector<Row>& rows,
                                                                     const superfile::vector::ClusterCentroids& grid,
                                                                     superfile::vector::Metric metric,
                                                                     const opann::CoarseRouter& router,
                                                                     runtime_bridge::CpuPool& pool);

// The primary cell of every row, in row order, computed on `pool`.
Result<std::vector<uint32_t>, BuildError> assign_rows_to_cells(const std::vector<Row>& rows,
                                                               const superfile::vector::ClusterCentroids& grid,
                                                               superfile::vector::Metric metric, uint64_t rot_seed,
                                                               runtime_bridge::CpuPool& pool);

// The boundary assignment of every row (its nearest cell and the bordering cells that
// may take a replica), in row order, computed on `pool`: through `router` when there is
// one, else by the same 1-bit shortlist placement as assign_rows_to_cells.
Result<std::vector<opann::BoundaryAssignment>, BuildError> assign_drain_rows(
    const std::vector<Row>& rows, const superfile::vector::ClusterCentroids& grid, superfile::vector::Metric metric,
    uint64_t rot_seed, const opann::CoarseRouter* router, runtime_bridge::CpuPool& pool);

// The same three placements of rows held flat (a drain's piece).
Result<std::vector<uint32_t>, BuildError> assign_rows_through_router(const superfile::vector::FlatIvfRows& rows,
                                                                     const superfile::vector::ClusterCentroids& grid,
                                                                     superfile::vector::Metric metric,
                                                                     const opann::CoarseRouter& router,
                                                                     runtime_bridge::CpuPool& pool);
Result<std::vector<uint32_t>, BuildError> assign_rows_to_cells(const superfile::vector::FlatIvfRows& rows,
                                                               const superfile::vector::ClusterCentroids& grid,
                                                               superfile::vector::Metric metric, uint64_t rot_seed,
                                                               runtime_bridge::CpuPool& pool);
Result<std::vector<opann::BoundaryAssignment>, BuildError> assign_drain_rows(
    const superfile::vector::FlatIvfRows& rows, const superfile::vector::ClusterCentroids& grid,
    superfile::vector::Metric metric, uint64_t rot_seed, const opann::CoarseRouter* router,
    runtime_bridge::CpuPool& pool);

}  // namespace korvel::supertable::drain
