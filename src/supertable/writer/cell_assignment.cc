/*
 * Places vectors into grid cells by splitting the rows into chunks, running the chunks on a CPU
 * pool and letting each task write its own slots of a presized result, so the output is in row
 * order however the tasks interleave. nearest_cells picks one of three routes: a grouped full scan
 * checked against the shortlist, the ranked boundary assignment, or a plain exact scan. The first
 * two share a RabitqAdmitContext built from the grid's dimension and the rotation seed. The matrix
 * overload wraps its rows in a callback and takes the exact route.
 */
#include "supertable/writer/cell_assignment.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "runtime_bridge.h"
#include "superfile/vector/distance.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/writer/build_fanout.h"

namespace korvel::supertable::writer {

namespace {

// Rows per pool task; the count of tasks rounds up, so 2500 rows make 3 chunks, the last holding
// 452. It is a multiple of kAssignRowBlock and kNearestGroup, so a short block or group can occur
// only at the end of the rows.
constexpr size_t kAssignChunk = 1024;
// Rows whose shortlists are scored together: each shortlisted centroid is read once per
// block, not once per row.
constexpr size_t kAssignRowBlock = 64;

BuildError assign_failed(const std::string& what) { return BuildError::store("cell assignment: " + what); }

// The lowest-scoring cell of a full scan; not-a-number scores lose to every number.
uint32_t lowest_score(std::span<const float> scores) {
  uint32_t best = 0;
  for (uint32_t c = 1; c < scores.size(); ++c) {
    // The strict comparison keeps the lower index on a tie. For scores {NaN, 3, 3, 1} best moves
    // from 0 to 1, stays there on the equal 3, and ends at 3. If all scores are NaN, or there are
    // none, the result is cell 0.
    const float s = scores[c], b = scores[best];
    if (std::isnan(s)) continue;
    if (std::isnan(b) || s < b) best = c;
  }
  return best;
}

Result<uint32_t, BuildError> exact_nearest_cell(const superfile::vector::ClusterCentroids& grid,
                                        superfile::vector::Metric metric, std::span<const float> v) {
  // Checked before scoring, so a row of the wrong length becomes an error and no scores are
  // computed for it.
  if (v.size() != grid.dim()) return unexpected(assign_failed("row dimension differs from the grid's"));
  auto scores = grid.cell_scores(metric, v);
  if (!scores) return unexpected(assign_failed(scores.error().to_string()));
  return lowest_score(*scores);
}

// Rows whose nearest cells are found together: the grid's centroids are read once per
// group of rows, not once per row.
constexpr size_t kNearestGroup = 16;

// The shortlist's nearest cell of row i when the shortlist holds the grid's nearest cell
// `best` (the admission codes tell by a count), else (a shortlist miss, NaN estimates)
// through the ranked list.
Result<uint32_t, BuildError> shortlisted_cell(const superfile::vector::ClusterCentroids& grid,
                                              superfile::vector::Metric metric,
                                              const superfile::vector::RabitqAdmitContext& admit, uint64_t shortlist,
                                              std::span<const float> v, std::optional<uint32_t> best) {
  // The row is encoded here just to ask whether `best` would have been admitted. When it is, the
  // shortlist's exact winner must be that cell, and no ranked list has to be built.
  if (best) {
    auto q = admit.encode(v);
    if (!q) return unexpected(assign_failed(q.error().to_string()));
    auto held = grid.admit_shortlist_holds(metric, *q, shortlist, *best);
    if (!held) return unexpected(assign_failed(held.error().to_string()));
    // The answer is itself optional; no answer counts as "not held" and falls through to the
    // ranked list.
    if (held->value_or(false)) return *best;
  }
  auto a = opann::boundary_assignment_fp32(grid, metric, v, admit, shortlist);
  if (!a) return unexpected(assign_failed(a.error().to_string()));
  return a->primary;
}

// The shortlist's nearest cell, found the cheap way round: the grid's nearest cell (every
// cell scored, in groups of rows) is the shortlist's nearest whenever the shortlist holds
// it. Rows of another dimension go through the ranked list, which refuses them.
Result<void, BuildError> shortlist_nearest(const superfile::vector::ClusterCentroids& grid,
                                           superfile::vector::Metric metric, uint64_t rot_seed, uint64_t shortlist,
                                           const RowVector& row, runtime_bridge::CpuPool& pool,
                                           std::span<uint32_t> out) {
  const superfile::vector::RabitqAdmitContext admit(grid.dim(), rot_seed);
  const superfile::vector::NearestRows nearest(grid.centroids(), grid.dim());
  const size_t n = out.size(), dim = grid.dim();
  const size_t chunks = (n + kAssignChunk - 1) / kAssignChunk;
  return build::fanout_indices_metered(pool, nullptr, chunks, [&](size_t c) -> Result<void, BuildError> {
    // These buffers belong to one chunk task, so tasks running at the same time do not share them;
    // the groups within a chunk reuse them.
    std::vector<float> scratch, flat(kNearestGroup * dim);
    std::vector<uint32_t> best(kNearestGroup);
    std::vector<size_t> whole;  // group members of the grid's dimension, in order
    const size_t end = std::min(n, (c + 1) * kAssignChunk);
    for (size_t i = c * kAssignChunk; i < end; i += kNearestGroup) {
      const size_t m = std::min(kNearestGroup, end - i);
      whole.clear();
      for (size_t j = 0; j < m; ++j) {
        KORVEL_TRY_ASSIGN(auto v, row(i + j, scratch));
        if (v.size() == dim) {
          // The copy is needed because `v` may point into `scratch`, which the next row() call may
          // overwrite. Rows are packed by whole.size(), not by j, so a row of another dimension
          // leaves no gap in `flat`.
          std::copy(v.begin(), v.end(), flat.begin() + whole.size() * dim);
          whole.push_back(j);
        } else {
          KORVEL_TRY_ASSIGN(out[i + j], shortlisted_cell(grid, metric, admit, shortlist, v, std::nullopt));
        }
      }
      nearest.nearest(metric, std::span<const float>(flat).first(whole.size() * dim),
                      std::span(best).first(whole.size()));
      // w counts packed rows and whole[w] gives the place in the group. If member 1 has another
      // dimension, whole starts {0, 2, 3}, so packed row 1 writes out[i + 2].
      for (size_t w = 0; w < whole.size(); ++w) {
        const auto v = std::span<const float>(flat).subspan(w * dim, dim);
        KORVEL_TRY_ASSIGN(out[i + whole[w]], shortlisted_cell(grid, metric, admit, shortlist, v, best[w]));
      }
    }
    return {};
  });
}

}  // namespace

uint64_t assignment_shortlist(uint64_t cells) {
  // Worked values: 30 cells give 30, 100 cells give 48 (a fifth is just 20), and 1001 cells give
  // 201. Zero cells give 1, so the result is never zero.
  const uint64_t fifth = static_cast<uint64_t>(std::ceil(0.2 * static_cast<double>(cells)));
  return std::min<uint64_t>(std::max<uint64_t>(cells, 1), std::max<uint64_t>(48, fifth));
}

Result<std::vector<opann::BoundaryAssignment>, BuildError> boundary_assignments(
    const superfile::vector::ClusterCentroids& grid, superfile::vector::Metric metric, uint64_t rot_seed,
    uint64_t shortlist, size_t n, const RowVector& row, runtime_bridge::CpuPool& pool) {
  std::vector<opann::BoundaryAssignment> out(n);
  // Tested before the cell count, so zero rows succeed even on a grid without cells.
  if (n == 0) return out;
  if (grid.n_cent() == 0) return unexpected(assign_failed("the grid has no cells"));
  const superfile::vector::RabitqAdmitContext admit(grid.dim(), rot_seed);
  const size_t chunks = (n + kAssignChunk - 1) / kAssignChunk;
  KORVEL_TRY(build::fanout_indices_metered(pool, nullptr, chunks, [&](size_t c) -> Result<void, BuildError> {
    // One scratch vector per row of the block, not one per task: the spans in `block` must all
    // stay valid until the whole block has been scored below.
    std::vector<std::vector<float>> scratch(kAssignRowBlock);
    std::vector<std::span<const float>> block;
    const size_t end = std::min(n, (c + 1) * kAssignChunk);
    for (size_t i = c * kAssignChunk; i < end; i += kAssignRowBlock) {
      const size_t m = std::min(kAssignRowBlock, end - i);
      block.clear();
      for (size_t j = 0; j < m; ++j) {
        KORVEL_TRY_ASSIGN(auto v, row(i + j, scratch[j]));
        block.push_back(v);
      }
      // Each block fills its own slice of `out`, rows i to i + m - 1, so tasks need no lock.
      auto a = opann::boundary_assignments_fp32(grid, metric, block, admit, shortlist, std::span(out).subspan(i, m));
      if (!a) return unexpected(assign_failed(a.error().to_string()));
    }
    return {};
  }));
  return out;
}

Result<std::vector<uint32_t>, BuildError> nearest_cells(const superfile::vector::ClusterCentroids& grid,
                                                        superfile::vector::Metric metric, uint64_t rot_seed,
                                                        uint64_t shortlist, size_t n, const RowVector& row,
                                                        runtime_bridge::CpuPool& pool) {
  std::vector<uint32_t> out(n, 0);
  if (n == 0) return out;
  if (grid.n_cent() == 0) return unexpected(assign_failed("the grid has no cells"));
  // The grouped full scan reads the grid's centroids directly, so it is kept for grids that are
  // not stripped; a stripped grid with a short shortlist takes the ranked route below. A shortlist
  // as large as the grid skips both.
  if (shortlist < grid.n_cent() && !grid.stripped()) {
    KORVEL_TRY(shortlist_nearest(grid, metric, rot_seed, shortlist, row, pool, out));
    return out;
  }
  if (shortlist < grid.n_cent()) {
    KORVEL_TRY_ASSIGN(auto assigned, boundary_assignments(grid, metric, rot_seed, shortlist, n, row, pool));
    for (size_t i = 0; i < n; ++i) out[i] = assigned[i].primary;
    return out;
  }
  // Every cell scored: the nearest one alone, without ranking the rest.
  const size_t chunks = (n + kAssignChunk - 1) / kAssignChunk;
  KORVEL_TRY(build::fanout_indices_metered(pool, nullptr, chunks, [&](size_t c) -> Result<void, BuildError> {
    std::vector<float> scratch;
    for (size_t i = c * kAssignChunk; i < std::min(n, (c + 1) * kAssignChunk); ++i) {
      KORVEL_TRY_ASSIGN(auto v, row(i, scratch));
      KORVEL_TRY_ASSIGN(out[i], exact_nearest_cell(grid, metric, v));
    }
    return {};
  }));
  return out;
}

Result<std::vector<uint32_t>, BuildError> nearest_cells(const superfile::vector::ClusterCentroids& grid,
                                                        superfile::vector::Metric metric, std::span<const float> rows) {
  const uint64_t dim = grid.dim();
  // The dimension is tested first because a modulo by zero is undefined. A grid of dimension 0
  // accepts only an empty matrix; with dimension 4, 10 values are refused since 2 are left over.
  if (dim == 0 ? !rows.empty() : rows.size() % dim != 0)
    return unexpected(assign_failed("row values are not a whole number of rows of the grid's dimension"));
  const size_t n = dim == 0 ? 0 : rows.size() / dim;
  // kEveryCell is never below the cell count, so the exact scan is chosen and the seed 0 passed
  // here is not used.
  return nearest_cells(grid, metric, 0, kEveryCell, n,
                       [&](size_t i, std::vector<float>&) -> Result<std::span<const float>, BuildError> {
                         return rows.subspan(i * dim, dim);
                       },
                       runtime_bridge::current_pool() ? *runtime_bridge::current_pool() : runtime_bridge::default_pool());
}

}  // namespace korvel::supertable::writer
