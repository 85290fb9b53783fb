/*
 * Places rows into the cells of a centroid grid and checks the chosen cells against independent
 * answers: a brute-force scan over the centroids, and the primary cell that the ranked boundary
 * assignment gives for the same shortlist. Rows and centroids are seeded random values, scaled to
 * unit length for cosine, and reach the code either as one span or through a callback that returns
 * row i. Pools of one and three threads must give equal results. The last test covers exact ties,
 * a grid of one cell, and a grid of none, which accepts zero rows and refuses more.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "runtime_bridge.h"
#include "supertable/writer/cell_assignment.h"

namespace korvel::writertest {
namespace {

using superfile::vector::ClusterCentroids;
using superfile::vector::Metric;
namespace wr = supertable::writer;

// Both pools are created on the first call, whichever size is asked for, and are never deleted.
// Only 1 selects the single-thread pool; another number, 2 for example, gets the one with three
// threads.
runtime_bridge::CpuPool& placing_pool(size_t threads) {
  static auto* one = new runtime_bridge::CpuPool("placing-one-{}", 1);
  static auto* three = new runtime_bridge::CpuPool("placing-three-{}", 3);
  return threads == 1 ? *one : *three;
}

// The file's helpers step through flat arrays by this width. The shortlist test varies the
// dimension, so it brings its own row callback and normaliser.
constexpr uint32_t kPlaceDim = 6;

// The seed decides the values, so a failing case repeats; different seeds keep centroids and rows
// from being the same numbers.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

// Cosine tables hold unit vectors.
std::vector<float> as_metric_wants(Metric m, std::vector<float> v) {
  if (m != Metric::Cosine) return v;
  for (size_t r = 0; r < v.size(); r += kPlaceDim) {
    // Sums in double and divides by the root of the squared length. A row of zeros would divide by
    // zero, so callers must not pass one.
    double n = 0;
    for (size_t d = 0; d < kPlaceDim; ++d) n += double(v[r + d]) * v[r + d];
    for (size_t d = 0; d < kPlaceDim; ++d) v[r + d] = float(v[r + d] / std::sqrt(n));
  }
  return v;
}

// The nearest centroid by the metric's own formula, lower cell on ties.
uint32_t brute_nearest(Metric m, std::span<const float> c, std::span<const float> q) {
  uint32_t best = 0;
  double best_score = INFINITY;
  for (uint32_t cell = 0; cell * kPlaceDim < c.size(); ++cell) {
    double dot = 0, l2 = 0, qq = 0, cc = 0;
    for (uint32_t d = 0; d < kPlaceDim; ++d) {
      const double a = q[d], b = c[cell * kPlaceDim + d];
      dot += a * b, l2 += (a - b) * (a - b), qq += a * a, cc += b * b;
    }
    // Each metric is turned into a score where smaller means nearer. With NegDot, dots of 3 and 5
    // become -3 and -5, so the second cell wins.
    const double s = m == Metric::L2Sq ? l2 : m == Metric::NegDot ? -dot : 1 - dot / std::sqrt(qq * cc);
    // The strict comparison is what leaves an equal score with the earlier, lower cell.
    if (s < best_score) best = cell, best_score = s;
  }
  return best;
}

// Row i is a view of the flat array, so row 2 is values 12 to 17 and the scratch vector stays
// unused. The closure holds only a span: the array behind it must outlive the placement call.
auto flat_rows(std::span<const float> rows) {
  return [rows](size_t i, std::vector<float>&) -> Result<std::span<const float>, wr::BuildError> {
    return rows.subspan(i * kPlaceDim, kPlaceDim);
  };
}

TEST(WriterCellAssignment, NearestCellUnderEveryMetricWhateverThePool) {
  std::vector<uint32_t> counts(30, 3);
  counts[4] = counts[17] = 0;  // cells without rows still take rows
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(int(m));
    const auto centroids = as_metric_wants(m, random_values(30 * kPlaceDim, 1));
    const auto grid = *ClusterCentroids::make(centroids, counts, kPlaceDim);
    const auto rows = as_metric_wants(m, random_values(2500 * kPlaceDim, 2));
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < 2500; ++i)
      expected.push_back(brute_nearest(m, centroids, std::span(rows).subspan(i * kPlaceDim, kPlaceDim)));
    // This overload takes no pool, so it is started from inside one. The two dereferences unwrap
    // the result of the pool run and then that of the placement.
    auto on_three = runtime_bridge::run_on_pool(&placing_pool(3), "t", [&] { return wr::nearest_cells(grid, m, rows); });
    EXPECT_EQ(**on_three, expected);
    auto on_one = wr::nearest_cells(grid, m, 0, wr::kEveryCell, 2500, flat_rows(rows), placing_pool(1));
    EXPECT_EQ(*on_one, expected);
  }
}

// Placing through a shortlist gives the shortlist's nearest cell, not the grid's: a row
// whose shortlist misses its nearest cell keeps the cell the ranked list gives. Blocked
// dimensions and ones that are not (one over a code word), every metric, a shortlist that
// often misses.
TEST(WriterCellAssignment, ShortlistPlacementEqualsTheRankedShortlist) {
  constexpr uint32_t kCells = 200;
  constexpr size_t kRows = 3000;
  for (uint32_t dim : {6u, 16u, 64u, 100u})
    for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot})
      for (uint64_t shortlist : {3u, 48u}) {
        SCOPED_TRACE(::testing::Message() << dim << " " << int(m) << " " << shortlist);
        // Same scaling as as_metric_wants, but for the loop's own dimension. The metric test sits
        // in the loop condition, so other metrics return their values unchanged.
        auto unit = [&](std::vector<float> v) {
          for (size_t r = 0; m == Metric::Cosine && r < v.size(); r += dim) {
            double n = 0;
            for (size_t d = 0; d < dim; ++d) n += double(v[r + d]) * v[r + d];
            for (size_t d = 0; d < dim; ++d) v[r + d] = float(v[r + d] / std::sqrt(n));
          }
          return v;
        };
        std::vector<uint32_t> counts(kCells, 2);
        counts[7] = 0;
        const auto grid = *ClusterCentroids::make(unit(random_values(kCells * dim, 21 + dim)), counts, dim);
        const auto rows = unit(random_values(kRows * dim, 22 + dim));
        const auto row = [&](size_t i, std::vector<float>&) -> Result<std::span<const float>, wr::BuildError> {
          return std::span<const float>(rows).subspan(i * dim, dim);
        };
        // `placed` and `ranked` get identical arguments, so both choose among the same shortlist.
        // `exact` looks at every cell and serves only to count the rows whose shortlist missed.
        auto placed = wr::nearest_cells(grid, m, 11, shortlist, kRows, row, placing_pool(3));
        auto ranked = wr::boundary_assignments(grid, m, 11, shortlist, kRows, row, placing_pool(3));
        auto exact = wr::nearest_cells(grid, m, 0, wr::kEveryCell, kRows, row, placing_pool(1));
        ASSERT_TRUE(placed && ranked && exact);
        size_t missed = 0;
        for (size_t i = 0; i < kRows; ++i) {
          EXPECT_EQ((*placed)[i], (*ranked)[i].primary) << i;
          missed += (*placed)[i] != (*exact)[i];
        }
        // Three cells out of 200 must miss for some rows; otherwise the equality above would hold
        // even if the shortlist were ignored. The upper bound rules out a shortlist that never
        // finds the nearest cell.
        if (shortlist == 3) EXPECT_GT(missed, 0u);
        EXPECT_LT(missed, kRows);
      }
}

TEST(WriterCellAssignment, TiesEmptyAndOneCellGrids) {
  // Cells 0 and 2 share a centroid, as do cells 57 and 59 of a grid large enough to
  // rank through the admission shortlist: a row on such a centroid goes to the lower.
  for (uint32_t cells : {3u, 60u}) {
    SCOPED_TRACE(cells);
    auto c = as_metric_wants(Metric::Cosine, random_values(size_t(cells) * kPlaceDim, 3));
    const uint32_t lo = cells == 3 ? 0 : 57, hi = cells - 1;
    // Copied after the scaling, so the two centroids are bit for bit the same and the tie is exact
    // rather than close.
    std::copy_n(c.begin() + lo * kPlaceDim, kPlaceDim, c.begin() + hi * kPlaceDim);
    const auto grid = *ClusterCentroids::make(c, std::vector<uint32_t>(cells, 1), kPlaceDim);
    const std::vector<float> row(c.begin() + lo * kPlaceDim, c.begin() + (lo + 1) * kPlaceDim);
    const std::vector<float> rows = [&] {
      std::vector<float> r;
      for (int i = 0; i < 5; ++i) r.insert(r.end(), row.begin(), row.end());
      return r;
    }();
    for (Metric m : {Metric::L2Sq, Metric::Cosine}) {
      auto placed = wr::nearest_cells(grid, m, 9, wr::assignment_shortlist(cells), 5, flat_rows(rows), placing_pool(3));
      EXPECT_EQ(*placed, std::vector<uint32_t>(5, lo));
      auto bounded = wr::boundary_assignments(grid, m, 9, wr::assignment_shortlist(cells), 5, flat_rows(rows),
                                              placing_pool(3));
      for (const auto& a : *bounded) EXPECT_EQ(a.primary, lo);
    }
  }

  // The only cell has a row count of 0 and still has to take all 40 rows.
  const auto one = *ClusterCentroids::make(random_values(kPlaceDim, 4), {0}, kPlaceDim);
  const auto rows = random_values(40 * kPlaceDim, 5);
  EXPECT_EQ(*wr::nearest_cells(one, Metric::NegDot, rows), std::vector<uint32_t>(40, 0));

  const ClusterCentroids none;
  EXPECT_TRUE(wr::nearest_cells(none, Metric::L2Sq, {})->empty());
  EXPECT_TRUE(wr::nearest_cells(none, Metric::L2Sq, 0, 0, 0, flat_rows(rows), placing_pool(1))->empty());
  // The first two ask for 3 rows from a grid without cells. The third passes 7 values to a grid of
  // dimension 6, which is one row and a stray value.
  const std::vector<std::string> refused = {
      wr::nearest_cells(none, Metric::L2Sq, 0, wr::kEveryCell, 3, flat_rows(rows), placing_pool(1)).error().to_string(),
      wr::boundary_assignments(none, Metric::L2Sq, 0, 0, 3, flat_rows(rows), placing_pool(1)).error().to_string(),
      wr::nearest_cells(one, Metric::L2Sq, std::span(rows).first(kPlaceDim + 1)).error().to_string(),
  };
  EXPECT_NE(refused[0].find("the grid has no cells"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find("the grid has no cells"), std::string::npos) << refused[1];
  EXPECT_NE(refused[2].find("not a whole number of rows"), std::string::npos) << refused[2];
}

}  // namespace
}  // namespace korvel::writertest
