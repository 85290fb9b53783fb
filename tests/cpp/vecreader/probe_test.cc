// Opening regions built by the vector writer and searching them: recall against exact
// brute force for every metric and codec, eager and lazy opens agreeing.
#include <gtest/gtest.h>

#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

struct Case {
  Metric metric;
  RerankCodec codec;
  double floor;  // mean recall@10 over the queries, all clusters probed
};

class VectorReaderRecall : public ::testing::TestWithParam<Case> {};

TEST_P(VectorReaderRecall, EagerAndLazyOpensAgreeAndFindTheExactNeighbours) {
  const Case c = GetParam();
  const uint64_t n = 3000, d = 48;
  BuiltRegion r = build_region(c.metric, c.codec, n, d);
  Bytes bytes = Bytes::from_vector(std::vector<uint8_t>(r.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(bytes), r.columns_json, true);
  ASSERT_TRUE(eager) << eager.error().to_string();
  auto counting = std::make_shared<CountingSource>(bytes);
  auto lazy = VectorReader::open_lazy(counting, r.columns_json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  // header, directory, one sub-header: nothing else before a query
  EXPECT_EQ(counting->reads.load(), 3u);

  const auto clusters = all_clusters(**eager);
  std::mt19937_64 g(99);
  double sum = 0;
  const int queries = 20;
  for (int qi = 0; qi < queries; ++qi) {
    std::vector<float> q(r.rows.begin() + (qi * 131 % n) * d, r.rows.begin() + (qi * 131 % n) * d + d);
    for (auto& x : q) x += 0.05f * float(int(g() % 21) - 10);
    if (c.metric == Metric::Cosine) normalise(q);
    auto a = (*eager)->search_clusters_async("emb", q, clusters, 10, 16, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = (*lazy)->search_clusters_async("emb", q, clusters, 10, 16, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(b) << b.error().to_string();
    ASSERT_EQ(a->first.size(), 10u);
    EXPECT_EQ(a->first, b->first);
    for (size_t i = 1; i < a->first.size(); ++i) EXPECT_FALSE(hit_less(a->first[i], a->first[i - 1]));
    EXPECT_EQ(a->second.cells_scanned, 1u);
    EXPECT_EQ(a->second.candidates_scanned, n);
    EXPECT_EQ(a->second.rows_reranked, c.codec == RerankCodec::RabitqOnly ? 0u : 160u);
    sum += overlap(exact_topk(r, q, 10), a->first);
  }
  EXPECT_GE(sum / queries, c.floor);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VectorReaderRecall,
    // Floors a little under the measured figures (1.0 for l2sq/negdot, 0.89 for cosine,
    // whose shortlist loses within-blob neighbours; 0.23 for the 1-bit codes alone).
    ::testing::Values(Case{Metric::L2Sq, RerankCodec::Fp32, 0.95}, Case{Metric::Cosine, RerankCodec::Fp32, 0.84},
                      Case{Metric::NegDot, RerankCodec::Fp32, 0.95},
                      Case{Metric::L2Sq, RerankCodec::Sq8Residual, 0.95},
                      Case{Metric::Cosine, RerankCodec::Sq8Residual, 0.84},
                      Case{Metric::NegDot, RerankCodec::Sq8Residual, 0.95},
                      Case{Metric::Cosine, RerankCodec::Sq8FixedResidual, 0.84},
                      Case{Metric::Cosine, RerankCodec::Sq16, 0.84},
                      Case{Metric::L2Sq, RerankCodec::Sq16Adaptive, 0.95},
                      Case{Metric::NegDot, RerankCodec::Sq16Adaptive, 0.95},
                      Case{Metric::Cosine, RerankCodec::RabitqOnly, 0.18}));

}  // namespace
}  // namespace korvel::testing::vr
