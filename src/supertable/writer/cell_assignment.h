// The one placement of vector rows into the cells of a cell grid, shared by
// cell-partitioned writes and the drain so that a row lands in the same cell whichever
// of them places it. Every cell is a destination, rows or not (a first drain places rows
// into a grid whose cells are all empty). Rows are ranked on the CPU pool, 1024 at a
// time, each by an exact scan of the grid or, when the caller asks for a shortlist
// smaller than the grid, through its 1-bit admission codes with exact rescoring. Ties
// go to the lower cell; in an exact scan a cell whose score is not a number is never
// nearer than one whose score is.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "superfile/vector/cluster_centroids.h"
#include "superfile/vector/metric.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::writer {

using error::BuildError;

// A shortlist that covers any grid: every cell scored exactly.
inline constexpr uint64_t kEveryCell = std::numeric_limits<uint64_t>::max();

// Cells ranked exactly per row through the admission shortlist: all of them up to 48,
// else max(48, ceil(cells / 5)).
uint64_t assignment_shortlist(uint64_t cells);

// Row i's fp32 vector; `scratch` (one per worker) may hold it.
using RowVector = std::function<Result<std::span<const float>, BuildError>(size_t i, std::vector<float>& scratch)>;

// The boundary assignment of each of `n` rows (its nearest cell and the bordering cells
// that may take a replica), in row order, ranked as nearest_cells ranks them.
Result<std::vector<opann::BoundaryAssignment>, BuildError> boundary_assignments(
    const superfile::vector::ClusterCentroids& grid, superfile::vector::Metric metric, uint64_t rot_seed,
    uint64_t shortlist, size_t n, const RowVector& row, runtime_bridge::CpuPool& pool);

// The nearest cell of each of `n` rows, in row order. `rot_seed` seeds the admission
// encoder of a shortlist smaller than the grid. A grid without cells is refused unless
// there are no rows.
Result<std::vector<uint32_t>, BuildError> nearest_cells(const superfile::vector::ClusterCentroids& grid,
                                                        superfile::vector::Metric metric, uint64_t rot_seed,
                                                        uint64_t shortlist, size_t n, const RowVector& row,
                                                        runtime_bridge::CpuPool& pool);

// The nearest cell of each row of the row-major matrix `rows` (the grid's dimension per
// row), every cell scored exactly, on the pool the caller runs on (else the default one).
Result<std::vector<uint32_t>, BuildError> nearest_cells(const superfile::vector::ClusterCentroids& grid,
                                                        superfile::vector::Metric metric, std::span<const float> rows);

}  // namespace korvel::supertable::writer
