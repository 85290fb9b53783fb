// Row-to-cell placement on a table-wide cell grid and the copy-on-write grid updates
// of drains and splits. A row goes to its nearest cell (the primary); up to three
// runner-up cells almost as near (within 20 % of the primary's distance) come with
// their boundary margin, which replication near cell borders draws on.
//
// Everything is pure: grids are read-only values and each update returns a new grid.
// A stripped grid (no fp32 centroids) can only take count updates; asking it for
// distances is an internal error, never an abort.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "superfile/vector/cluster_centroids.h"

namespace korvel::supertable::opann {

using superfile::vector::ClusterCentroids;
using superfile::vector::RabitqAdmitContext;
using superfile::vector::Metric;
using superfile::vector::VResult;

// Candidates ranked per row.
inline constexpr size_t kRankedCandidates = 4;

struct RunnerUp {
  uint32_t cell = 0;
  float margin = 0;
  bool operator==(const RunnerUp&) const = default;
};

struct BoundaryAssignment {
  uint32_t primary = 0;
  std::array<std::optional<RunnerUp>, 3> runner_ups;  // filled from the front
  bool operator==(const BoundaryAssignment&) const = default;
};

// (cell, distance) pairs, nearest first, at most kRankedCandidates.
using Ranked = std::vector<std::pair<uint32_t, float>>;

// Sorts by distance (IEEE total order), equal distances by cell id, keeping the first
// kRankedCandidates.
void sort_ranked(Ranked& ranked);

// The assignment of a ranking: an empty ranking is cell 0 without runner-ups.
VResult<BoundaryAssignment> boundary_from_ranked(const ClusterCentroids& grid, Metric metric, const Ranked& ranked);

// Ranks an fp32 row: through the grid's 1-bit admission shortlist of `shortlist` cells
// with exact rescoring when that is fewer than the grid's cells, else by an exact scan
// of every cell (empty ones included).
VResult<BoundaryAssignment> boundary_assignment_fp32(const ClusterCentroids& grid, Metric metric,
                                                     std::span<const float> row, const RabitqAdmitContext& admit,
                                                     uint64_t shortlist);

// The assignments of a block of fp32 rows, out[i] equal to boundary_assignment_fp32 of
// rows[i]. The shortlists' exact distances are taken centroid by centroid: each
// centroid is read once for all the rows of the block that shortlisted it, several rows
// per pass, instead of once per row.
VResult<void> boundary_assignments_fp32(const ClusterCentroids& grid, Metric metric,
                                        std::span<const std::span<const float>> rows,
                                        const RabitqAdmitContext& admit, uint64_t shortlist,
                                        std::span<BoundaryAssignment> out);

// How many boundary replicas n rows take under `factor`: min(3 n, ceil(n factor) - n),
// worked in doubles and saturated; 0 when the factor is not finite or not above 1. The
// factor stays a 32-bit float on purpose: 1.1 is slightly above 1.1, so 100 rows take 11.
uint64_t replica_budget(uint64_t n, float factor);

// A row's copy into a bordering cell.
struct ReplicaCandidate {
  uint64_t row = 0;  // index into the assigned rows
  uint32_t cell = 0;
  float margin = 0;
  bool operator==(const ReplicaCandidate&) const = default;
};

// Every runner-up of every row, nearest the border first (margins in IEEE total order;
// equal margins keep row order, then runner-up order). The first budget of them are
// the replicas.
std::vector<ReplicaCandidate> replica_candidates(std::span<const BoundaryAssignment> assigned);

// One cell split: the parent keeps its id and takes child 0's centroid; children 1..k-1
// get new ids.
struct SplitEntry {
  uint32_t parent = 0;
  uint32_t k = 1;
  std::vector<float> children;  // k x dim values, child 0 first
};

// The grid grown by a batch of splits and, per split in input order, [parent, new ids].
// New cells count 0 rows; non-finite centroid values become 0.
VResult<std::pair<ClusterCentroids, std::vector<std::vector<uint32_t>>>> insert_split_centroids_batch(
    const ClusterCentroids& grid, const std::vector<SplitEntry>& splits);

// A copy of the grid with the given row counts; ids beyond the grid are ignored.
VResult<ClusterCentroids> apply_cell_updates(const ClusterCentroids& grid, const std::map<uint32_t, uint32_t>& updates);
inline VResult<ClusterCentroids> apply_cell_count_updates(const ClusterCentroids& grid,
                                                          const std::map<uint32_t, uint32_t>& updates) {
  return apply_cell_updates(grid, updates);
}

}  // namespace korvel::supertable::opann
