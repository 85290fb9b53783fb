#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "superfile/vector/quant.h"
#include "superfile/vector/kmeans.h"
#include "supertable/opann/split_plan.h"
#include "supertable/opann/two_means.h"

namespace korvel::supertable::opann {
namespace {

using superfile::vector::Metric;
using superfile::vector::RerankCodec;

constexpr uint32_t kDim = 8;

// An sq16 row holding `v` (values within [-1, 1]).
EncodedCellRow sq16_row(const std::vector<float>& v) {
  EncodedCellRow r;
  r.codec = RerankCodec::Sq16;
  for (float x : v) {
    const auto code = uint16_t(std::lround((std::clamp(x, -1.0f, 1.0f) + 1.0f) / superfile::vector::kSq16Step));
    r.codes.push_back(uint8_t(code));
    r.codes.push_back(uint8_t(code >> 8));
  }
  return r;
}

// `n` rows around `modes` well-separated centres (0.05 spread), interleaved.
std::vector<EncodedCellRow> blobs(uint32_t modes, uint64_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> noise(0, 0.05f);
  std::vector<EncodedCellRow> rows;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t m = uint32_t(i % modes);
    std::vector<float> v(kDim, -0.8f);
    v[m % kDim] = 0.8f;  // one axis per centre...
    if (m >= kDim) v[(m + 1) % kDim] = 0.8f;  // ...and pairs beyond
    for (auto& x : v) x += noise(g);
    rows.push_back(sq16_row(v));
  }
  return rows;
}

TEST(VectorStateSplit, DecisionsByCapAndModes) {
  struct Case {
    const char* name;
    uint32_t modes;
    uint64_t n;
    double d;
    uint64_t cap;
    std::optional<uint64_t> children;
  };
  const std::vector<Case> cases = {
      {"modality off splits by cap", 1, 300, 0.0, 500000, 2},
      {"over the cap, whatever the modes", 1, 1200, 8.0, 500, 3},
      {"too small to count modes", 8, 127, 8.0, 500000, std::nullopt},
      {"one blob stays whole", 1, 2000, 8.0, 500000, std::nullopt},
      {"two blobs stay whole", 2, 2000, 8.0, 500000, std::nullopt},
      {"eight blobs split in two", 8, 4000, 8.0, 500000, 2},
  };
  for (const auto& c : cases) {
    auto rows = blobs(c.modes, c.n, 11);
    auto got = cell_split_plan(rows, kDim, 3, c.d, c.cap);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->has_value(), c.children.has_value()) << c.name;
    if (c.children) {
      EXPECT_EQ((*got)->children, *c.children) << c.name;
    }
  }
  // Identical rows: a degenerate axis, one mode.
  std::vector<EncodedCellRow> same(500, sq16_row(std::vector<float>(kDim, 0.25f)));
  EXPECT_FALSE(*cell_split_plan(same, kDim, 3, 8.0, 500000));
}

TEST(VectorStateSplit, ModeCountOfSeparatedBlobs) {
  for (uint32_t modes : {1u, 2u, 5u}) {
    auto rows = blobs(modes, 2000, 5);
    std::vector<float> values;
    for (const auto& r : rows) {
      auto v = dequantize_row(r, kDim);
      values.insert(values.end(), v->begin(), v->end());
    }
    std::vector<uint64_t> all(rows.size());
    for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
    auto k = recursive_binary_k(values, kDim, all, kSplitSeedBase ^ 3, 8.0, 6);
    ASSERT_TRUE(k);
    EXPECT_EQ(*k, modes);
  }
}

TEST(VectorStateSplit, KwayPlansAreBalancedDeterministicAndTotal) {
  auto rows = blobs(4, 2000, 9);
  auto a = plan_sq8_split_kway(rows, kDim, 7, Metric::L2Sq, 4, true);
  auto b = plan_sq8_split_kway(rows, kDim, 7, Metric::L2Sq, 4, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->centroids, b->centroids);
  EXPECT_EQ(a->assignment, b->assignment);
  ASSERT_EQ(a->assignment.size(), rows.size());
  ASSERT_EQ(a->centroids.size() % kDim, 0u);
  const uint64_t k = a->centroids.size() / kDim;
  std::vector<uint64_t> sizes(k, 0);
  for (uint32_t c : a->assignment) {
    ASSERT_LT(c, k);
    ++sizes[c];
  }
  // Four blobs of 500 rows: four children, each with one blob, every row at home.
  EXPECT_EQ(k, 4u);
  EXPECT_GE(a->route_fidelity, 0.97);
  for (uint64_t s : sizes) EXPECT_EQ(s, 500u);

  // Two rows into two children always land apart; one row gives two copies.
  auto two = plan_sq8_split_kway(std::span(rows).first(2), kDim, 7, Metric::L2Sq, 2, true);
  ASSERT_TRUE(two);
  EXPECT_NE(two->assignment[0], two->assignment[1]);
  auto one = plan_sq8_split_kway(std::span(rows).first(1), kDim, 7, Metric::L2Sq, 2, true);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->centroids.size(), 2u * kDim);
  EXPECT_EQ(one->assignment, std::vector<uint32_t>{0});
}

// However small the cap, a split starts from a bounded number of children and grows to
// at most four times that: an n x k distance pass stays linear in the cell's rows.
// Children still over the cap are split again by later batches.
TEST(VectorStateSplit, ATinyCapKeepsTheChildCountBounded) {
  auto rows = blobs(4, 3000, 13);
  for (double d : {0.0, 8.0}) {
    auto decided = cell_split_plan(rows, kDim, 3, d, 1);
    ASSERT_TRUE(decided && *decided) << d;
    EXPECT_EQ((*decided)->children, kMaxSplitChildren) << d;
  }
  auto plan = plan_sq8_split_kway(rows, kDim, 3, Metric::L2Sq, rows.size(), true);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->assignment.size(), rows.size());
  const uint64_t k = plan->centroids.size() / kDim;
  EXPECT_GE(k, 2u);
  EXPECT_LE(k, 4 * kMaxSplitChildren);
  for (uint32_t c : plan->assignment) ASSERT_LT(c, k);
}

TEST(VectorStateSplit, UndecodableRowsAreInternalErrors) {
  std::vector<EncodedCellRow> rows(200);
  for (auto& r : rows) r.codec = RerankCodec::Fp32;
  auto r = cell_split_plan(rows, kDim, 1, 8.0, 500000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("encoded row uses a quantized-rerank codec"), std::string::npos);
  EXPECT_FALSE(plan_sq8_split_kway(rows, kDim, 1, Metric::L2Sq, 2, false));
}

// The planner's k-means gives the general k-means' centroids and assignments bit for bit
// as that runs on two threads, whatever the threads here: blobs, rows a few ulps
// apart and repeated (ties), a NaN row, an overflowing row, odd row counts (the halves
// the sums are taken over), dimensions below and past a vector width.
TEST(VectorStateSplit, SplitKmeansEqualsTheGeneralKmeansOnTwoThreads) {
  struct Case {
    uint64_t n, dim;
    // 0 Gaussian blobs, 1 near-duplicates, 2 with NaN and overflow, 3 two far groups whose
    // first term cancels between the halves (+1e12 first in one half, -1e12 in the other)
    // beside terms too small to survive next to 1e12: a sum that depends on its order.
    int kind;
  };
  const Case cases[] = {{2, 1, 0},   {3, 7, 1},    {9, 8, 0},    {17, 64, 1},  {130, 100, 2},
                        {1001, 64, 0}, {4096, 64, 0}, {4095, 13, 1}, {600, 64, 2}, {257, 3, 0},
                        {1000, 2, 3},  {1000, 9, 3}};
  tbb::task_arena two(2), one(1), four(4);
  for (const auto& c : cases) {
    std::mt19937 g(uint32_t(c.n * 31 + c.dim));
    std::normal_distribution<float> noise(0, 1);
    std::vector<float> rows(c.n * c.dim);
    for (uint64_t i = 0; i < c.n; ++i)
      for (uint64_t d = 0; d < c.dim; ++d) {
        float& x = rows[i * c.dim + d];
        if (c.kind == 1) x = std::nextafter(1.5f, i % 3 ? 2.0f : 1.0f) + float(i % 4) * 0x1p-20f;
        else if (c.kind == 3) x = d == 1 ? (i % 2 ? 1e15f : -1e15f) : d == 0 ? 1e-5f * float(1 + i % 7) : 0.0f;
        else x = (i % 3 == 0 ? 4.0f : -4.0f) + noise(g);
      }
    if (c.kind == 3) rows[0] = 1e12f, rows[(c.n + 1) / 2 * c.dim] = -1e12f;
    if (c.kind == 2) {
      rows[5 * c.dim] = std::numeric_limits<float>::quiet_NaN();
      for (uint64_t d = 0; d < c.dim; ++d) rows[9 * c.dim + d] = 3e38f;
    }
    for (uint64_t iterations : {0, 1, 10}) {
      const uint64_t seed = kSplitSeedBase ^ (c.n + iterations);
      std::optional<superfile::vector::VResult<superfile::vector::KmeansResult>> want, got1, got4;
      two.execute([&] { want = superfile::vector::kmeans_with_assignments(rows, c.dim, 2, iterations, seed); });
      one.execute([&] { got1 = two_means(rows, c.dim, iterations, seed); });
      four.execute([&] { got4 = two_means(rows, c.dim, iterations, seed); });
      ASSERT_TRUE(*want && *got1 && *got4);
      auto bits = [](const std::vector<float>& v) {
        std::vector<uint32_t> b;
        for (float x : v) b.push_back(std::bit_cast<uint32_t>(x));
        return b;
      };
      const std::string at = "n " + std::to_string(c.n) + " dim " + std::to_string(c.dim) + " it " +
                             std::to_string(iterations);
      EXPECT_EQ(bits((*got1)->centroids), bits((*want)->centroids)) << at;
      EXPECT_EQ((*got1)->assignments, (*want)->assignments) << at;
      EXPECT_EQ(bits((*got4)->centroids), bits((*got1)->centroids)) << at;
      // More children: k-means++ seeding, the same halves.
      for (uint64_t k : {3, 5, 16}) {
        if (k > c.n) continue;
        two.execute([&] { want = superfile::vector::kmeans_pp_with_assignments(rows, c.dim, k, iterations, seed); });
        one.execute([&] { got1 = kmeans_pp_halves(rows, c.dim, k, iterations, seed); });
        four.execute([&] { got4 = kmeans_pp_halves(rows, c.dim, k, iterations, seed); });
        ASSERT_TRUE(*want && *got1 && *got4);
        EXPECT_EQ(bits((*got1)->centroids), bits((*want)->centroids)) << at << " k " << k;
        EXPECT_EQ((*got1)->assignments, (*want)->assignments) << at << " k " << k;
        EXPECT_EQ(bits((*got4)->centroids), bits((*got1)->centroids)) << at << " k " << k;
      }
    }
  }
  // Fewer than two rows, or a row count off the dimension: the general routine's errors.
  EXPECT_FALSE(two_means(std::vector<float>(3, 1.0f), 3, 10, 1));
  EXPECT_FALSE(two_means(std::vector<float>(7, 1.0f), 3, 10, 1));
}

}  // namespace
}  // namespace korvel::supertable::opann
