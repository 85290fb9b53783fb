// What table BM25 keeps between calls, and the switch that keeps nothing: each handle
// keeps its own plans (tables queried in turn do not evict each other's), and a handle
// made with diagnostics.disable_fast_paths keeps no plan, postings layout or idf while
// its answers stay those of the fast paths.
#include <gtest/gtest.h>

#include "config/config.h"
#include "fts_table.h"
#include "plan_keys.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/plan_cache.h"
#include "supertable/query/fts/prefix_search.h"
#include "runtime_metrics/op_stats.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/int128.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

TEST(TableFtsFastPaths, WithoutThemAHandleKeepsNothingAndAnswersAlike) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true);
  for (int s : {3, 5, 7}) t.append(make_docs(StableId{10000} * s, 4000, static_cast<uint64_t>(s)));
  t.index_terms();
  const std::pair<const char*, fts::MatchMode> queries[] = {
      {"alpha", fts::MatchMode::Or},          {"zeta", fts::MatchMode::Or},
      {"alpha beta", fts::MatchMode::And},    {"alpha gamma", fts::MatchMode::Or},
      {"\"alpha beta\"", fts::MatchMode::Or}, {"kappa -alpha", fts::MatchMode::Or}};
  for (int round = 0; round < 2; ++round)
    for (const auto& [q, mode] : queries)
      for (uint64_t k : {1u, 10u}) {
        auto got = search_both_ways(t, request(q, mode, k));
        ASSERT_TRUE(got.has_value()) << q << ": " << got.error().to_string();
        const std::string what = std::string(q) + " k " + std::to_string(k) + " round " + std::to_string(round);
        EXPECT_TRUE(same_hits(*got, reference_search(t, q, mode == fts::MatchMode::Or, k))) << what;
        // The same with the column's parameters overridden, which rescores every superfile.
        auto custom = request(q, mode, k);
        custom.bm25 = fts::Bm25Params{0.9f, 0.4f};
        ASSERT_TRUE(search_both_ways(t, custom).has_value()) << what;
      }
  for (const char* prefix : {"al", "ze", "k"}) {
    auto fast_hits = fts::bm25_search_prefix(t.reader(), "body", prefix, 10);
    auto plain_hits = fts::bm25_search_prefix(t.plain_reader(), "body", prefix, 10);
    ASSERT_TRUE(fast_hits.has_value() && plain_hits.has_value()) << prefix;
    EXPECT_FALSE(fast_hits->empty()) << prefix;
    EXPECT_TRUE(same_hits(*fast_hits, *plain_hits)) << prefix << "\n fast  " << describe(*fast_hits) << "\n plain "
                                                     << describe(*plain_hits);
  }
  auto& fast = *t.table().inner();
  EXPECT_GT(fast.plan_cache().size(), 0u);
  EXPECT_GT(fast.plan_cache().layouts()->held(), 0u);
  EXPECT_GT(fast.global_idf_cache().size(), 0u);
  auto& plain = *t.plain_table().inner();
  EXPECT_EQ(plain.plan_cache().size(), 0u);
  EXPECT_EQ(plain.plan_cache().layouts()->held(), 0u);
  EXPECT_EQ(plain.global_idf_cache().size(), 0u);
}

// On one reader thread the units of a held table run on the calling thread alone, with
// no helper asked for ahead; the answers stay those of the plain path and the reference.
TEST(TableFtsFastPaths, OneReaderThreadAnswersAsThePlainPath) {
  runtime_bridge::CpuPool one_thread{"fts-one-{}", 1};
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true, &one_thread);
  for (int s : {2, 4, 6, 8}) t.append(make_docs(StableId{10000} * s, 1500, static_cast<uint64_t>(s)));
  t.index_terms();
  const std::pair<const char*, fts::MatchMode> queries[] = {
      {"alpha beta", fts::MatchMode::And}, {"gamma omega", fts::MatchMode::Or},
      {"\"alpha beta\"", fts::MatchMode::Or}, {"delta -alpha", fts::MatchMode::Or}, {"beta", fts::MatchMode::Or}};
  for (const auto& [q, mode] : queries)
    for (uint64_t k : {1u, 10u, 100u}) {
      auto got = search_both_ways(t, request(q, mode, k));
      ASSERT_TRUE(got.has_value()) << q << ": " << got.error().to_string();
      EXPECT_FALSE(got->empty()) << q;
      EXPECT_TRUE(same_hits(*got, reference_search(t, q, mode == fts::MatchMode::Or, k))) << q << " k " << k;
    }
}

// A query met once keeps its plan but no postings layout: a plan's memos are filled from
// its second call on, which the third call then reads, each call answering as the plain
// path does.
TEST(TableFtsFastPaths, APlanKeepsLayoutsFromItsSecondCall) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true);
  for (int s : {3, 5, 7}) t.append(make_docs(StableId{10000} * s, 2000, static_cast<uint64_t>(s)));
  t.index_terms();
  const auto& cache = t.table().inner()->plan_cache();
  for (const auto& [q, mode] : {std::pair{"alpha", fts::MatchMode::Or}, std::pair{"alpha beta", fts::MatchMode::And}}) {
    const size_t before = cache.layouts()->held();
    for (int call = 0; call < 3; ++call) {
      ASSERT_TRUE(search_both_ways(t, request(q, mode, 10)).has_value()) << q;
      if (call == 0) EXPECT_EQ(cache.layouts()->held(), before) << q << " kept layouts on its first call";
    }
    EXPECT_GT(cache.layouts()->held(), before) << q;
  }
}

// The key is read from the connection's configuration snapshot into the table options,
// and a companion's options follow the table's.
TEST(TableFtsFastPaths, TheConfigurationKeyReachesTheTableOptions) {
  auto schema = arrow::schema({arrow::field("body", arrow::large_utf8())});
  st::schema::FtsConfig fts;
  fts.name = "body";
  for (bool off : {false, true}) {
    std::vector<config::Layer> layers{{"built-in defaults", config::builtin_document()}};
    if (off) layers.push_back({"test", "diagnostics:\n  disable_fast_paths: true\n"});
    auto cfg = config::Config::from_layers(layers);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().to_string();
    EXPECT_EQ(cfg->diagnostics.disable_fast_paths, off);
    auto o = st::options::SupertableOptions::make(schema, {fts}, {}, *cfg);
    ASSERT_TRUE(o.has_value()) << o.error().to_string();
    EXPECT_EQ(o->disable_fast_paths, off);
    auto companion = st::options::SupertableOptions::make(schema, {}, {}, config::Config::defaults());
    ASSERT_TRUE(companion.has_value());
    companion->inherit_configuration(*o);
    EXPECT_EQ(companion->disable_fast_paths, off);
  }
}

// Three tables queried in turn, the same query each: every handle still holds the plan
// it made on the first call, since one table's plans never push out another's.
TEST(TableFtsCache, TablesQueriedInTurnKeepTheirOwnPlans) {
  std::vector<std::unique_ptr<FtsTable>> tables;
  for (uint64_t s : {3u, 5u, 7u}) {
    tables.push_back(std::make_unique<FtsTable>());
    for (int i = 0; i < 3; ++i) tables.back()->append(make_docs(StableId{1000} * (i + 1), 300, s + i));
    tables.back()->index_terms();
  }
  const std::string q = "alpha zeta";
  std::vector<fts::PlanPtr> first;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < tables.size(); ++i) {
      const FtsTable& t = *tables[i];
      auto got = search_both_ways(t, request(q, fts::MatchMode::Or, 10));
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      auto kept = fts::find_plan(t.reader(), plan_key(t, request(q, fts::MatchMode::Or, 10)));
      ASSERT_NE(kept, nullptr) << "table " << i << " round " << round;
      if (round == 0) first.push_back(kept);
      EXPECT_EQ(kept, first[i]) << "table " << i << " planned again in round " << round;
      EXPECT_EQ(t.table().inner()->plan_cache().size(), 1u);
    }
}


// The same superfiles under a schema whose "emb" is measured by L2Sq, which their sq16
// (cosine only) regions cannot serve, as superfiles written under another configuration.
supertable::table::SupertableReader under_l2(const supertable::table::SupertableReader& r) {
  auto changed = std::make_shared<supertable::schema::TableSchema>(*r.snapshot()->table_schema());
  for (auto& f : changed->fields)
    if (f.name == "emb")
      std::get<supertable::schema::FieldIndex::Vector>(f.index->value).metric = supertable::schema::Metric::L2Sq;
  auto snap = std::make_shared<const mf::ManifestSnapshot>(r.snapshot()->with_schema(changed));
  return supertable::table::SupertableReader(snap, r.handle(), r.tombstones()->cache(), r.tombstones()->view());
}

// Every search over such superfiles fails as the fan-out's open check fails it, fast
// paths on or off, and however its superfiles are walked: a single term over held
// superfiles with score ceilings included.
TEST(TableFtsFastPaths, AStoredVectorCodecTheTableCannotServeFailsEveryPath) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true, nullptr, /*vectors=*/true);
  for (int s : {3, 5, 7}) t.append(make_docs(StableId{10000} * s, 300, static_cast<uint64_t>(s)));
  t.index_terms(/*complete=*/true, /*bounded=*/true);
  const std::pair<const char*, fts::MatchMode> queries[] = {
      {"alpha", fts::MatchMode::Or}, {"zeta", fts::MatchMode::Or}, {"alpha beta", fts::MatchMode::And}};
  // Served as configured; these calls leave every superfile held.
  for (int round = 0; round < 2; ++round)
    for (const auto& [q, mode] : queries) {
      auto got = search_both_ways(t, request(q, mode, 5));
      ASSERT_TRUE(got.has_value()) << q << ": " << got.error().to_string();
      EXPECT_TRUE(same_hits(*got, reference_search(t, q, mode == fts::MatchMode::Or, 5))) << q;
    }
  // A walked single term counts the superfiles it opens, as the fan-out does.
  auto stats = std::make_shared<runtime_metrics::op_stats::OpStatsCollector>();
  {
    runtime_metrics::op_stats::CollectionScope scope(stats);
    ASSERT_TRUE(fts::bm25_search_scoped(t.reader(), request("alpha", fts::MatchMode::Or, 5)).has_value());
  }
  EXPECT_GT(stats->superfiles_opened.load(), 0u);
  for (const auto& [q, mode] : queries) {
    auto refused = search_both_ways(under_l2(t.reader()), under_l2(t.plain_reader()), request(q, mode, 5));
    ASSERT_FALSE(refused.has_value()) << q << " answered " << refused->size() << " hits";
    EXPECT_NE(refused.error().to_string().find(
                  "vector codec sq16 stored for \"emb\" cannot serve this table (metric L2Sq)"),
              std::string::npos)
        << q << ": " << refused.error().to_string();
  }
}


// One superfile whose stored codec serves an L2Sq table (sq8_residual) and one whose
// codec does not (sq16), the latter's score ceiling below the former's best score: a
// search answers as units run one at a time would, with fast paths on and off and
// however the units race on a pool of two threads. At k = 1 the second superfile is
// skipped unopened, so the search answers; at k = 500 it is needed, so the search fails.
TEST(TableFtsFastPaths, AMismatchedSuperfileBelowTheBarAnswersOrFailsAlike) {
  using Codec = decltype(supertable::schema::VectorConfig{}.rerank_codec);
  runtime_bridge::CpuPool pool{"fts-codec-{}", 2};
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true, &pool, /*vectors=*/true);
  std::vector<Doc> best, rest;
  for (int i = 0; i < 200; ++i) best.push_back({StableId{1000 + i}, "alpha"});
  // Long "alpha" documents among many short others: a low bound for "alpha" there.
  for (int i = 0; i < 200; ++i) rest.push_back({StableId{5000 + i}, "alpha beta gamma delta omega kappa sigma theta"});
  for (int i = 0; i < 2000; ++i) rest.push_back({StableId{5200 + i}, "rho"});
  t.next_codec = Codec::Sq8Residual;
  t.append(best);
  t.next_codec = Codec::Sq16;
  t.append(rest);
  t.index_terms(/*complete=*/true, /*bounded=*/true);
  for (int round = 0; round < 2; ++round)  // leaves both superfiles held
    ASSERT_TRUE(search_both_ways(t, request("alpha", fts::MatchMode::Or, 1)).has_value());
  const auto fast = under_l2(t.reader());
  const auto plain = under_l2(t.plain_reader());
  const std::tuple<const char*, fts::MatchMode, uint64_t, bool> cases[] = {
      {"alpha", fts::MatchMode::Or, 1, true},
      {"alpha", fts::MatchMode::And, 1, true},
      {"alpha alpha", fts::MatchMode::Or, 1, true},
      {"alpha", fts::MatchMode::Or, 500, false}};
  for (const auto& [q, mode, k, answers] : cases) {
    for (int i = 0; i < 20; ++i) {
      for (const auto* r : {&fast, &plain}) {
        auto got = fts::bm25_search_scoped(*r, request(q, mode, k));
        EXPECT_EQ(got.has_value(), answers) << q << " k " << k << (r == &fast ? " fast: " : " plain: ")
                                            << (got ? "answered" : got.error().to_string());
      }
    }
  }
}

}  // namespace
}  // namespace korvel::tablefts
