#include "supertable/opann/boundary_assignment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "superfile/vector/distance.h"

namespace korvel::supertable::opann {

namespace {

using superfile::vector::VectorError;

// The runner-up window factor: the f32 value of 1.2 - 1.
constexpr float kWindow = 0.20000005f;
constexpr float kTinyDistance = 1.1920929e-07f;  // 2^-23

float margin(const ClusterCentroids& grid, Metric metric, float d0, float dj, std::span<const float> c0,
             std::span<const float> cj) {
  const float gap = std::max(dj - d0, 0.0f);
  if (metric == Metric::L2Sq) {
    const float l = superfile::vector::distance(Metric::L2Sq, c0, cj);
    // The row's distance to the perpendicular bisector of the two centroids.
    if (!(l > 0.0f)) return std::numeric_limits<float>::infinity();
    return gap / (2.0f * std::sqrt(l));
  }
  const float d = superfile::vector::distance(metric, c0, cj);
  if (d == 0.0f || std::isnan(d)) return std::numeric_limits<float>::infinity();
  return gap / std::fabs(d);
}

}  // namespace

void sort_ranked(Ranked& r) {
  auto key = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i ^ int32_t(uint32_t(i >> 31) >> 1);
  };
  std::sort(r.begin(), r.end(), [&](const auto& a, const auto& b) {
    const auto ka = key(a.second), kb = key(b.second);
    return ka != kb ? ka < kb : a.first < b.first;
  });
  if (r.size() > kRankedCandidates) r.resize(kRankedCandidates);
}

VResult<BoundaryAssignment> boundary_from_ranked(const ClusterCentroids& grid, Metric metric, const Ranked& ranked) {
  BoundaryAssignment out;
  if (ranked.empty()) return out;
  out.primary = ranked[0].first;
  const float d0 = ranked[0].second;
  const float limit = d0 + std::max(std::fabs(d0), kTinyDistance) * kWindow;
  size_t slot = 0;
  for (size_t j = 1; j < ranked.size() && j < kRankedCandidates; ++j) {
    const auto [cell, dj] = ranked[j];
    if (dj > limit) break;  // NaN never exceeds the limit
    KORVEL_TRY_ASSIGN(auto c0, grid.centroid(out.primary));
    KORVEL_TRY_ASSIGN(auto cj, grid.centroid(cell));
    out.runner_ups[slot++] = RunnerUp{cell, margin(grid, metric, d0, dj, c0, cj)};
  }
  return out;
}

VResult<BoundaryAssignment> boundary_assignment_fp32(const ClusterCentroids& grid, Metric metric,
                                                     std::span<const float> row, const RabitqAdmitContext& admit,
                                                     uint64_t shortlist) {
  if (row.size() != grid.dim()) return unexpected(VectorError::invariant("row dimension differs from the grid's"));
  Ranked ranked;
  if (shortlist < grid.n_cent()) {
    KORVEL_TRY_ASSIGN(auto q, admit.encode(row));
    // Every cell is a destination, rows or not: the first drain places rows into a
    // grid whose cells are all empty.
    KORVEL_TRY_ASSIGN(auto cells, grid.admit_shortlist(metric, q, shortlist, true));
    ranked.reserve(cells.size());
    for (const auto& [cell, estimate] : cells) {
      KORVEL_TRY_ASSIGN(auto c, grid.centroid(cell));
      ranked.emplace_back(cell, superfile::vector::distance(metric, row, c));
    }
    sort_ranked(ranked);
  } else {
    KORVEL_TRY_ASSIGN(ranked, grid.rank_cells(metric, row));
    if (ranked.size() > kRankedCandidates) ranked.resize(kRankedCandidates);
  }
  return boundary_from_ranked(grid, metric, ranked);
}

VResult<std::pair<ClusterCentroids, std::vector<std::vector<uint32_t>>>> insert_split_centroids_batch(
    const ClusterCentroids& grid, const std::vector<SplitEntry>& splits) {
  if (grid.stripped()) return unexpected(VectorError::invariant("cannot split cells of a stripped grid"));
  const uint64_t dim = grid.dim();
  uint64_t added = 0;
  for (const auto& s : splits) {
    if (s.k == 0 || s.parent >= grid.n_cent() || s.children.size() < uint64_t(s.k) * dim)
      return unexpected(VectorError::invariant("split entry has too few child values or an out-of-range parent"));
    added += s.k - 1;
  }
  const uint64_t total = grid.n_cent() + added;
  if (total > std::numeric_limits<uint32_t>::max())
    return unexpected(VectorError::invariant("split batch grows the grid beyond 2^32 cells"));
  std::vector<float> centroids(total * dim, 0.0f);
  std::copy(grid.centroids().begin(), grid.centroids().end(), centroids.begin());
  std::vector<uint32_t> counts = grid.counts();
  counts.resize(total, 0);
  std::vector<std::vector<uint32_t>> children;
  uint32_t next = grid.n_cent();
  for (const auto& s : splits) {
    std::vector<uint32_t> ids{s.parent};
    auto put = [&](uint32_t cell, uint32_t child) {
      std::copy_n(s.children.begin() + uint64_t(child) * dim, dim, centroids.begin() + uint64_t(cell) * dim);
    };
    put(s.parent, 0);
    for (uint32_t c = 1; c < s.k; ++c) {
      put(next, c);
      ids.push_back(next++);
    }
    children.push_back(std::move(ids));
  }
  for (auto& v : centroids)
    if (!std::isfinite(v)) v = 0.0f;
  KORVEL_TRY_ASSIGN(auto grown, ClusterCentroids::make(std::move(centroids), std::move(counts), uint32_t(dim)));
  return std::make_pair(std::move(grown), std::move(children));
}

VResult<ClusterCentroids> apply_cell_updates(const ClusterCentroids& grid, const std::map<uint32_t, uint32_t>& updates) {
  std::vector<uint32_t> counts = grid.counts();
  for (const auto& [cell, n] : updates)
    if (cell < counts.size()) counts[cell] = n;
  if (grid.stripped()) {
    std::optional<superfile::vector::RabitqAdmitCodes> codes;
    if (auto c = grid.admit_codes()) codes = *c;
    return ClusterCentroids::from_decoded_routing(grid.n_cent(), grid.dim(), std::move(counts), std::move(codes));
  }
  return ClusterCentroids::make(grid.to_fp32(), std::move(counts), grid.dim());
}

}  // namespace korvel::supertable::opann
