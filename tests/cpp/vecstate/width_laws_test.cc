#include <gtest/gtest.h>

#include "supertable/opann/width_laws.h"

namespace korvel::supertable::opann {
namespace {

// One query per depth whose true neighbours all sit in the cell at `position`.
LawObservations widths_at(std::array<std::optional<uint32_t>, 4> positions, uint32_t cells = 100) {
  LawObservations o;
  o.cells = cells;
  for (size_t d = 0; d < 4; ++d) {
    if (!positions[d]) continue;
    std::vector<uint32_t> cells_of(kStampedDepths[d], *positions[d]);
    std::vector<std::optional<uint32_t>> fine(kStampedDepths[d], 0u);
    observe_query(o, d, cells_of, fine);
  }
  return o;
}

TEST(VectorStateLaws, WidthsAreSmallestReachingAndMonotone) {
  // Measured (3, -, 2, 5): returned (3, 0, 3, 5).
  auto laws = fit_laws(widths_at({2u, std::nullopt, 1u, 4u}));
  ASSERT_TRUE(laws);
  EXPECT_EQ(laws->width, (Law{3, 0, 3, 5}));
  EXPECT_EQ(laws->fine_depth, (Law{1, 0, 1, 1}));
  EXPECT_EQ(laws->pool_cells, 64u);

  // Coverage split across queries: two of three queries need 4 cells at 0.6 recall.
  LawObservations o;
  o.cells = 10;
  o.target_recall = 0.6;
  std::vector<std::optional<uint32_t>> none(1);
  for (uint32_t p : {0u, 3u, 3u}) observe_query(o, 0, std::vector<uint32_t>{p}, none);
  EXPECT_EQ(fit_laws(o)->width[0], 4u);
  EXPECT_EQ(fit_laws(o)->fine_depth[0], 0u);  // no fine ranks recorded

  // No query anywhere, or no cell: no laws.
  EXPECT_FALSE(fit_laws(widths_at({std::nullopt, std::nullopt, std::nullopt, std::nullopt})));
  EXPECT_FALSE(fit_laws(widths_at({0u, 0u, 0u, 0u}, 0)));
}

TEST(VectorStateLaws, RerankBudgetsRespectThePoolOfTheReturnedWidths) {
  // 200 required depths 1..200 at 0.99: the 198th smallest.
  auto o = widths_at({0u, 0u, std::nullopt, std::nullopt});
  for (uint64_t v = 200; v >= 1; --v) o.depths[0].rerank_depths.push_back(v);
  o.depths[1].rerank_depths = {5};
  auto laws = fit_laws(o);
  ASSERT_TRUE(laws);
  EXPECT_EQ(laws->rerank, (Law{198, 198, 0, 0}));  // monotone
  // The three largest unreachable: the value at index 197 is now unreachable.
  for (size_t i = 0; i < 3; ++i) o.depths[0].rerank_depths[i] = kUnreachable;
  EXPECT_EQ(fit_laws(o)->rerank[0], 0u);

  // Width 70 at depth 1 lifts the measured 50 at depth 10 to 70, beyond the 64-cell pool:
  // both rerank budgets stay 0 although depth 10 alone would have fitted.
  auto wide = widths_at({69u, 49u, std::nullopt, std::nullopt});
  wide.depths[0].rerank_depths = {3};
  wide.depths[1].rerank_depths = {7};
  auto w = fit_laws(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->width, (Law{70, 70, 0, 0}));
  for (size_t d = 0; d < 4; ++d) EXPECT_TRUE(w->rerank[d] == 0 || (w->width[d] != 0 && w->width[d] <= w->pool_cells));
  EXPECT_EQ(w->rerank, (Law{0, 0, 0, 0}));
}

TEST(VectorStateLaws, MergesIntoStampedValues) {
  Law rerank{100, 0, 50, 7}, pools{64, 0, 64, 64};
  merge_rerank_with_pools(rerank, pools, Law{80, 30, 50, 9}, 128);
  EXPECT_EQ(rerank, (Law{100, 30, 50, 9}));
  EXPECT_EQ(pools, (Law{64, 128, 128, 128}));

  Law r{1, 2, 3, 4};
  clear_rerank_beyond_pool(Law{10, 70, 0, 5}, r, Law{64, 64, 0, 4});
  EXPECT_EQ(r, (Law{1, 0, 3, 0}));
}

}  // namespace
}  // namespace korvel::supertable::opann
