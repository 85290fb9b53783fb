// Opening regions built by the vector writer and searching them: recall against exact
// brute force for every metric and codec, eager and lazy opens agreeing.
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

struct RecallCase {
  Metric metric;
  RerankCodec codec;
  double floor;  // mean recall@10 over the queries, all clusters probed
};

class VectorReaderRecall : public ::testing::TestWithParam<RecallCase> {};

TEST_P(VectorReaderRecall, EagerAndLazyOpensAgreeAndFindTheExactNeighbours) {
  const RecallCase c = GetParam();
  const uint64_t n = 3000, d = 48;
  BuiltRegion r = build_region(c.metric, c.codec, n, d);
  Bytes bytes = Bytes::from_vector(std::vector<uint8_t>(r.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(bytes), r.columns_json, true);
  ASSERT_TRUE(eager) << eager.error().to_string();
  auto counting = std::make_shared<CountingSource>(bytes);
  auto lazy = VectorReader::open_lazy(counting, r.columns_json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  // header, directory, one sub-header: nothing else before a query
  EXPECT_EQ(counting->reads(), 3u);

  const auto clusters = all_clusters(**eager);
  std::mt19937_64 g(99);
  double sum = 0;
  const int queries = 20;
  for (int qi = 0; qi < queries; ++qi) {
    std::vector<float> q(r.rows.begin() + (qi * 131 % n) * d, r.rows.begin() + (qi * 131 % n) * d + d);
    for (auto& x : q) x += 0.05f * float(int(g() % 21) - 10);
    if (c.metric == Metric::Cosine) normalise(q);
    auto a = (*eager)->search_clusters({"emb", q, clusters, 10, 16});
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = (*lazy)->search_clusters({"emb", q, clusters, 10, 16});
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

// A shortlist limit of at least every probed row skips the 1-bit estimates and scores
// every admitted row in place: its hits equal those of a shortlist one row short of all
// of them (which drops only the worst estimate), denied rows never answer, and every
// admitted row is reranked or cut by its code. Eager and lazy opens take the path alike.
TEST(VectorReaderEveryRow, ScoringEveryRowMatchesTheShortlistPath) {
  const uint64_t n = 3000, d = 48, k = 10;
  BuiltRegion r = build_region(Metric::Cosine, RerankCodec::Sq16, n, d);
  Bytes bytes = Bytes::from_vector(std::vector<uint8_t>(r.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(bytes), r.columns_json, true);
  ASSERT_TRUE(eager) << eager.error().to_string();
  auto lazy = VectorReader::open_lazy(std::make_shared<CountingSource>(bytes), r.columns_json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  const auto clusters = all_clusters(**eager);
  auto deny = std::make_shared<Roaring>();
  for (uint32_t id = 0; id < n; id += 5) deny->add(id);
  for (int qi = 0; qi < 8; ++qi) {
    std::vector<float> q(r.rows.begin() + (qi * 377 % n) * d, r.rows.begin() + (qi * 377 % n) * d + d);
    normalise(q);
    for (bool with_deny : {false, true}) {
      const uint64_t admitted = with_deny ? n - deny->cardinality() : n;
      ClusterSearch all{"emb", q, clusters, k, n / k};
      ClusterSearch short_one{"emb", q, clusters, k, 1};
      short_one.k = k;
      short_one.rerank_mult = (admitted - 1) / k;  // limit below the probed rows: the scan runs
      if (with_deny) all.deny = short_one.deny = deny;
      auto a = (*eager)->search_clusters(all);
      ASSERT_TRUE(a) << a.error().to_string();
      auto b = (*eager)->search_clusters(short_one);
      ASSERT_TRUE(b) << b.error().to_string();
      auto c = (*lazy)->search_clusters(all);
      ASSERT_TRUE(c) << c.error().to_string();
      EXPECT_EQ(a->first, b->first) << qi << " deny " << with_deny;
      EXPECT_EQ(a->first, c->first) << qi << " deny " << with_deny;
      EXPECT_EQ(a->second.rows_reranked + a->second.rows_cut, admitted);
      for (const auto& [id, dist] : a->first) EXPECT_FALSE(with_deny && deny->contains(id)) << id;
    }
  }
}

// Scoring every row keeps only the best as it goes, cutting its buffer many times over
// (k 10) or a few times (k 700): the same hits, in the same order, as every row sorted.
TEST(VectorReaderEveryRow, KeepingTheBestAsRowsAreScoredEqualsSortingEveryRow) {
  const uint64_t n = 3000, d = 48;
  BuiltRegion r = build_region(Metric::Cosine, RerankCodec::Sq16, n, d);
  Bytes bytes = Bytes::from_vector(std::vector<uint8_t>(r.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(bytes), r.columns_json, true);
  ASSERT_TRUE(eager) << eager.error().to_string();
  const auto clusters = all_clusters(**eager);
  for (int qi = 0; qi < 4; ++qi) {
    std::vector<float> q(r.rows.begin() + (qi * 377 % n) * d, r.rows.begin() + (qi * 377 % n) * d + d);
    normalise(q);
    auto every = (*eager)->search_clusters({"emb", q, clusters, n, 1});
    ASSERT_TRUE(every) << every.error().to_string();
    ASSERT_EQ(every->first.size(), n);
    for (uint64_t k : {uint64_t(1), uint64_t(10), uint64_t(700)}) {
      auto best = (*eager)->search_clusters({"emb", q, clusters, k, (n + k - 1) / k});
      ASSERT_TRUE(best) << best.error().to_string();
      EXPECT_EQ(best->second.rows_reranked + best->second.rows_cut, n);
      EXPECT_EQ(best->first, Hits(every->first.begin(), every->first.begin() + k)) << qi << " k " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VectorReaderRecall,
    // Floors a little under the measured figures (1.0 for l2sq/negdot, 0.89 for cosine,
    // whose shortlist loses within-blob neighbours; 0.23 for the 1-bit codes alone).
    ::testing::Values(RecallCase{Metric::L2Sq, RerankCodec::Fp32, 0.95}, RecallCase{Metric::Cosine, RerankCodec::Fp32, 0.84},
                      RecallCase{Metric::NegDot, RerankCodec::Fp32, 0.95},
                      RecallCase{Metric::L2Sq, RerankCodec::Sq8Residual, 0.95},
                      RecallCase{Metric::Cosine, RerankCodec::Sq8Residual, 0.84},
                      RecallCase{Metric::NegDot, RerankCodec::Sq8Residual, 0.95},
                      RecallCase{Metric::Cosine, RerankCodec::Sq8FixedResidual, 0.84},
                      RecallCase{Metric::Cosine, RerankCodec::Sq16, 0.84},
                      RecallCase{Metric::L2Sq, RerankCodec::Sq16Adaptive, 0.95},
                      RecallCase{Metric::NegDot, RerankCodec::Sq16Adaptive, 0.95},
                      RecallCase{Metric::Cosine, RerankCodec::RabitqOnly, 0.18}));

}  // namespace
}  // namespace korvel::testing::vr

namespace korvel::testing::vr {
namespace {

// A cold fetch is charged to the connection budget before anything is read: a budget
// too small for the probed blocks refuses the probe without fetching them, and the
// charge of a granted fetch is released when the probe returns (the transposed-code
// cache the reader keeps stays charged).
TEST(VectorReaderBudget, SmallBudgetRefusesColdFetchBeforeReading) {
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 3000, 32);
  auto src = std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(reg.bytes)));
  auto r = VectorReader::open_lazy(src, reg.columns_json, false);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<float> q(reg.rows.begin(), reg.rows.begin() + 32);
  auto clusters = (*r)->rank_clusters("emb", q, 4);
  ASSERT_TRUE(clusters) << clusters.error().to_string();
  const uint64_t reads_before = src->reads(), bytes_before = src->bytes();
  auto small = memory::ConnectionMemoryBudget::from_budget_bytes(4096);
  auto refused = (*r)->search_clusters(
      {.column = "emb", .query = q, .chosen = *clusters, .k = 10, .rerank_mult = 4, .budget = small});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, VecError::Kind::OverBudget);
  EXPECT_NE(refused.error().to_string().find("vector search, "), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(small->used(), 0u);
  EXPECT_GE(small->denials(), 1u);
  // Only the cluster index may have been read; no block bytes.
  EXPECT_LE(src->bytes() - bytes_before, 8ull * (*r)->columns()[0]->n_clusters);
  EXPECT_LE(src->reads() - reads_before, 1u);

  auto ample = memory::ConnectionMemoryBudget::from_budget_bytes(uint64_t(64) << 20);
  auto ok = (*r)->search_clusters(
      {.column = "emb", .query = q, .chosen = *clusters, .k = 10, .rerank_mult = 4, .budget = ample});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->first.size(), 10u);
  // The fetch's charge is gone; what stays is the transposed-code cache the reader keeps.
  EXPECT_GT(ample->peak_used(), ample->used());
  EXPECT_EQ(ample->used() % 64, 0u);
}

// The transposed-code cache charges each cluster to the budget; the first refusal is
// final for that reader: cached clusters stay, every other one falls back to the exact
// estimator, and the budget is not asked again even when it could now grant the charge.
TEST(VectorTransposedCache, BudgetRefusalIsFinalAndCachedClustersStay) {
  const std::vector<uint8_t> codes(2 * 100, 0x5A);  // 100 rows of 2 code bytes
  auto budget = memory::ConnectionMemoryBudget::from_budget_bytes(1000);  // enforces 900
  {
    superfile::vector::reader::TransposedCodeCache cache;
    // 100 rows: two blocks of 64 rows of 2 bytes, 256 bytes charged per cluster.
    for (uint32_t key : {0u, 100u, 200u}) EXPECT_TRUE(cache.get_or_build(key, codes, 100, 2, budget)) << key;
    EXPECT_EQ(budget->used(), 768u);
    EXPECT_EQ(cache.get_or_build(300, codes, 100, 2, budget), nullptr);
    EXPECT_TRUE(cache.refused());
    EXPECT_EQ(budget->denials(), 1u);
    auto again = cache.get_or_build(0, codes, 100, 2, budget);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 256u);
    // 128 bytes would fit (896 of 900), yet the reader no longer asks.
    EXPECT_EQ(cache.get_or_build(400, std::span<const uint8_t>(codes).first(2), 1, 2, budget), nullptr);
    EXPECT_EQ(budget->denials(), 1u);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(budget->used(), 768u);
  }
  // The cache's reservations end with it.
  EXPECT_EQ(budget->used(), 0u);
  // A measuring budget and no budget never refuse.
  superfile::vector::reader::TransposedCodeCache open;
  auto measured = memory::ConnectionMemoryBudget::measured();
  EXPECT_TRUE(open.get_or_build(0, codes, 100, 2, measured));
  EXPECT_TRUE(open.get_or_build(100, codes, 100, 2, nullptr));
  EXPECT_EQ(measured->used(), 256u);
  EXPECT_FALSE(open.refused());
}

}  // namespace
}  // namespace korvel::testing::vr
