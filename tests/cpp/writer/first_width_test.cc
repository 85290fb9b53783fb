// The first width a vector table's first commit measures over its grid: deterministic,
// narrow where rows form clear clusters, wide where they do not, and wide enough that
// queries the measurement never saw find their true neighbours within it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <numeric>

#include "superfile/vector/distance.h"
#include "superfile/vector/kmeans.h"
#include "support/random_vectors.h"
#include "supertable/writer/first_width.h"

namespace korvel::writertest {
namespace {

using superfile::vector::ClusterCentroids;
using superfile::vector::Metric;
namespace wr = supertable::writer;

// With these sizes a cell holds 8192 / 64 = 128 rows on average. The pinned widths further down
// depend on all three constants.
constexpr uint64_t kFwDim = 16;
constexpr uint64_t kFwRows = 8192;
constexpr uint64_t kFwCells = 64;

// Rows of 32 far-apart centres (clustered) or of one normal cloud (unclustered).
std::vector<float> fixture_rows(bool clustered, uint32_t seed, uint64_t rows = kFwRows) {
  auto v = testing::normal_floats(rows * kFwDim, seed);
  if (!clustered) return v;
  // The centres use their own seed, whatever `seed` is. Rows and later queries made with different
  // seeds therefore gather around the same 32 centres.
  const auto centres = testing::normal_floats(32 * kFwDim, 7);
  // Row r goes to centre r % 32, so row 33 joins centre 1 and a set of 64 queries visits each
  // centre twice. The factor 8 spreads the centres far beyond the noise of a single row.
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t d = 0; d < kFwDim; ++d) v[r * kFwDim + d] += 8 * centres[(r % 32) * kFwDim + d];
  return v;
}

ClusterCentroids grid_over(const std::vector<float>& rows) {
  // The arguments are constant, so the same rows lead to the same grid; the pinned widths rely on
  // that.
  auto km = superfile::vector::kmeans_with_assignments(rows, kFwDim, kFwCells, 8, 1374497297);
  EXPECT_TRUE(km);
  // Counts are tallied from the assignments, so they add up to the number of rows and an unused
  // cell keeps 0.
  std::vector<uint32_t> counts(kFwCells, 0);
  for (uint32_t a : km->assignments) ++counts[a];
  return *ClusterCentroids::make(std::move(km->centroids), std::move(counts), kFwDim);
}

// The input must not be all zeros, as its length is the divisor.
std::vector<float> unit(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  std::vector<float> out(v.begin(), v.end());
  for (float& x : out) x = static_cast<float>(x / std::sqrt(s));
  return out;
}

// Mean share of each fresh query's true top 10 (over every row) that the first `width`
// cells of its grid ranking hold.
double coverage(const std::vector<float>& rows, const ClusterCentroids& grid, Metric metric,
                const std::vector<float>& queries, uint64_t width) {
  const uint64_t n = rows.size() / kFwDim;
  std::vector<uint32_t> cell(n);
  // Records the home cell of each row, against which the true neighbours are looked up below.
  EXPECT_TRUE(grid.assign_rows(metric, rows, cell));
  double share = 0;
  const uint64_t nq = queries.size() / kFwDim;
  for (uint64_t q = 0; q < nq; ++q) {
    std::span<const float> query(queries.data() + q * kFwDim, kFwDim);
    const auto uq = metric == Metric::Cosine ? unit(query) : std::vector<float>(query.begin(), query.end());
    std::vector<float> dist(n);
    for (uint64_t r = 0; r < n; ++r) {
      std::span<const float> row(rows.data() + r * kFwDim, kFwDim);
      dist[r] = metric == Metric::Cosine ? superfile::vector::distance(metric, uq, unit(row))
                                         : superfile::vector::distance(metric, uq, row);
    }
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Needs at least 10 rows. Only the first ten places are ordered; rows at equal distance may
    // come in either order.
    std::partial_sort(order.begin(), order.begin() + 10, order.end(),
                      [&](uint64_t a, uint64_t b) { return dist[a] < dist[b]; });
    auto ranked = *grid.rank_cells(metric, uq);
    std::set<uint32_t> served;
    // A width beyond the number of ranked cells just serves them all.
    for (uint64_t i = 0; i < std::min<uint64_t>(width, ranked.size()); ++i) served.insert(ranked[i].first);
    int held = 0;
    // Counts the true neighbours whose home cell is served: 9 of 10 adds a share of 0.9 for this
    // query.
    for (int i = 0; i < 10; ++i) held += served.contains(cell[order[i]]);
    share += held / 10.0;
  }
  return share / double(nq);
}

TEST(FirstWidth, MeasuresWhatTheRowsNeedAndRepeatsItself) {
  struct Case {
    bool clustered;
    Metric metric;
    // Three widths that never decrease, then a 0. The second one is the width that the top 10
    // coverage check uses.
    supertable::manifest::list::Law want;
  };
  // Filled by the cosine cases only, keyed by whether the rows were clustered, for the comparison
  // after the loop.
  std::map<bool, uint32_t> width_at_10;
  for (const Case& c : {Case{true, Metric::Cosine, {2, 2, 2, 0}}, Case{false, Metric::Cosine, {22, 26, 37, 0}},
                        Case{true, Metric::L2Sq, {2, 4, 5, 0}}, Case{false, Metric::L2Sq, {22, 31, 42, 0}}}) {
    SCOPED_TRACE(::testing::Message() << "clustered " << c.clustered << " metric " << int(c.metric));
    const auto rows = fixture_rows(c.clustered, 3);
    const auto grid = grid_over(rows);
    const auto law = wr::measure_first_widths(rows, kFwDim, grid, c.metric, 0.99);
    ASSERT_TRUE(law);
    EXPECT_EQ(wr::measure_first_widths(rows, kFwDim, grid, c.metric, 0.99), law);
    // The law is stored with the grid: the figures of this fixture are pinned.
    EXPECT_EQ(*law, c.want);
    EXPECT_EQ((*law)[3], 0u);
    EXPECT_TRUE(std::is_sorted(law->begin(), law->begin() + 3));
    EXPECT_GE((*law)[0], 1u);
    EXPECT_LE((*law)[2], kFwCells);
    // Queries the measurement never saw, from the same distribution.
    const auto fresh = fixture_rows(c.clustered, 11, 64);
    // The bar lies below the 0.99 given to the measurement, because these queries had no part in
    // choosing the width.
    EXPECT_GE(coverage(rows, grid, c.metric, fresh, (*law)[1]), 0.95);
    if (c.metric == Metric::Cosine) width_at_10[c.clustered] = (*law)[1];
  }
  // With the pinned cosine figures this is 2 * 3 = 6 against 26.
  EXPECT_LT(width_at_10[true] * 3, width_at_10[false]);
}

TEST(FirstWidth, MeasuresNothingWithoutEnoughRowsOrAMatchingGrid) {
  const auto rows = fixture_rows(true, 3);
  const auto grid = grid_over(rows);
  // One row short of the minimum; the span after it holds exactly the minimum, so the two calls
  // pin the boundary from both sides.
  std::span<const float> few(rows.data(), (wr::kFirstWidthMinRows - 1) * kFwDim);
  EXPECT_FALSE(wr::measure_first_widths(few, kFwDim, grid, Metric::Cosine, 0.99));
  std::span<const float> enough(rows.data(), wr::kFirstWidthMinRows * kFwDim);
  EXPECT_TRUE(wr::measure_first_widths(enough, kFwDim, grid, Metric::Cosine, 0.99));
  // At half the dimension the same floats count as 16384 rows, so the refusal comes from the
  // mismatch with the grid and not from a lack of rows.
  EXPECT_FALSE(wr::measure_first_widths(rows, kFwDim / 2, grid, Metric::Cosine, 0.99));
  EXPECT_FALSE(wr::measure_first_widths(rows, kFwDim, ClusterCentroids{}, Metric::Cosine, 0.99));
}

}  // namespace
}  // namespace korvel::writertest
