// The every-row rerank drops rows whose 1-bit codes show they cannot beat the k-th best
// kept: the hits stay those of every row scored and sorted, rows the writer stores as
// given (zero, non-finite, overflowing) included.
#include <limits>

#include "mc_support.h"

namespace korvel::testing::vr {
namespace {

// A multi-cell cosine sq16 region of the given rows, one cell per entry; stable id of
// file-local row l is 3l + 1.
MultiCell region_of_rows(const std::vector<std::vector<float>>& cells, uint64_t d) {
  VectorConfig cfg = column_config("emb", d, 91, Metric::Cosine, RerankCodec::Sq16);
  return pack_cells(cfg, cells, 6, 4, 3);
}

std::vector<float> unit(uint64_t d, uint64_t at, float v = 1.0f) {
  std::vector<float> e(d, 0.0f);
  e[at] = v;
  return e;
}

}  // namespace

TEST(VectorCodeCut, HitsEqualEveryRowSortedWhileRowsAreCut) {
  const uint64_t d = 64;
  // Three cells of clusters far apart, and a fourth holding rows the writer cannot make
  // unit rows: their codes do not describe what is stored, so none may be cut wrongly.
  std::vector<std::vector<float>> cells;
  for (uint64_t c = 0; c < 3; ++c) cells.push_back(clustered_rows(400, d, 20 + c, 6, 4.0f));
  // Rows close to what the odd rows below decode to, met first: they set a k-th best
  // that an odd row's code, taken at its word, would fail to beat.
  std::mt19937_64 g(5);
  std::normal_distribution<float> noise(0.0f, 0.03f);
  for (int copy = 0; copy < 20; ++copy)
    for (auto [at, sign] : {std::pair(0, 1.0f), std::pair(1, -1.0f), std::pair(2, -1.0f), std::pair(3, 1.0f)}) {
      for (uint64_t i = 0; i < d; ++i) cells[0].push_back((i == uint64_t(at) ? sign : 0.0f) + noise(g));
    }
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<float>> odd = {
      std::vector<float>(d, 0.0f),  // zero
      unit(d, 0, inf),              // decodes to e0
      unit(d, 1, -inf),             // decodes to −e1
      unit(d, 2, nan),
      unit(d, 3, 3e30f),            // its squared norm overflows: decodes to e3 …
  };
  for (uint64_t i = 0; i < d; ++i)
    if (i != 3) odd.back()[i] = 1.5e-3f;  // … plus a little of everything else
  // Overflowing too, with much else: decodes to e5 plus 0.5 everywhere, far from what
  // its code (the signs of e5 alone) tells.
  std::vector<float> spread(d, 0.5f);
  spread[5] = 3e30f;
  odd.push_back(spread);
  spread[5] = 1.0f;
  for (int copy = 0; copy < 20; ++copy)
    for (uint64_t i = 0; i < d; ++i) cells[0].push_back(spread[i] + noise(g));
  cells.push_back(clustered_rows(60, d, 30, 2, 4.0f));
  for (const auto& r : odd) cells.back().insert(cells.back().end(), r.begin(), r.end());
  MultiCell mc = region_of_rows(cells, d);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  const uint64_t n = mc.all.n;
  const auto clusters = all_clusters(*r);
  std::vector<std::vector<float>> queries = {unit(d, 0), unit(d, 1, -1.0f), unit(d, 3), unit(d, 2, -1.0f), spread};
  normalise(queries.back());
  for (uint64_t at : {5u, 450u, 1100u}) {
    std::vector<float> q(mc.all.rows.begin() + at * d, mc.all.rows.begin() + (at + 1) * d);
    normalise(q);
    queries.push_back(q);
  }
  uint64_t cut = 0;
  for (size_t qi = 0; qi < queries.size(); ++qi) {
    auto every = r->search_clusters({"emb", queries[qi], clusters, n, 1});
    ASSERT_TRUE(every) << every.error().to_string();
    ASSERT_EQ(every->first.size(), n);
    EXPECT_EQ(every->second.rows_cut, 0u);  // nothing to beat before k hits are kept
    for (uint64_t k : {uint64_t(1), uint64_t(10), uint64_t(100)}) {
      auto best = r->search_clusters({"emb", queries[qi], clusters, k, n});
      ASSERT_TRUE(best) << best.error().to_string();
      EXPECT_EQ(best->first, Hits(every->first.begin(), every->first.begin() + k)) << qi << " k " << k;
      EXPECT_EQ(best->second.rows_reranked + best->second.rows_cut, n) << qi << " k " << k;
      cut += best->second.rows_cut;
    }
  }
  EXPECT_GT(cut, n);  // the clusters away from each query are dropped unscored
}

}  // namespace korvel::testing::vr
