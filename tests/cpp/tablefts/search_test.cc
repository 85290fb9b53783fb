// BM25 search over a whole table against an exhaustive reference with the same
// table-wide statistics: superfiles of varied sizes, deletions through tombstone
// sidecars, a superfile without a full-text region, whole and split units. Every search
// runs both with the fast paths and without them, to the same hits.
#include <gtest/gtest.h>

#include <bit>

#include "fts_table.h"
#include "supertable/query/fts/bm25_search.h"
#include <thread>

#include "support/child_process.h"
#include "supertable/pools.h"
#include "supertable/reader_cache/disk/foreground.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/query/fts/work_units.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/query/superfile_hit.h"
#include "utils/int128.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

void expect_same(const std::vector<SuperfileHit>& got, const std::vector<SuperfileHit>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what << "\n got " << describe(got) << "\nwant " << describe(want);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].stable_id.has_value()) << what;
    EXPECT_EQ(*got[i].stable_id, *want[i].stable_id) << what << " at " << i << "\n got " << describe(got)
                                                     << "\nwant " << describe(want);
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << what << " at " << i;
  }
}

Result<std::vector<SuperfileHit>, fts::QueryError> search(const FtsTable& t, const std::string& q, fts::MatchMode mode,
                                                          uint64_t k) {
  fts::Bm25Request req;
  req.column = "body";
  req.query = q;
  req.mode = mode;
  req.k = k;
  return search_both_ways(t, req);
}

// Several appends of varied size, one superfile without a full-text region, deletions
// in two superfiles (one of them split into ranges).
class TableFtsSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    t_ = new FtsTable();
    // Split into two ranges on 2+ threads. The best "zeta rho" matches of both ranges
    // are deleted below: each range must still offer its best live rows.
    auto docs = make_docs(1000, 100000, 7);
    for (size_t r : {2, 50000, 50001}) docs[r].body = "rho zeta rho zeta rho";
    auto big = t_->append(docs);
    t_->append(make_docs(200000, 5000, 11));
    auto mid = t_->append(make_docs(300000, 20000, 13));
    t_->append(make_docs(400000, 3000, 17), /*indexed=*/false);
    t_->append(make_docs(500000, 1, 19));
    t_->remove(big, {0, 1, 2, 50000, 50001, 99999});
    t_->remove(mid, {5, 6, 7, 8});
  }
  static void TearDownTestSuite() {
    delete t_;
    t_ = nullptr;
  }
  static FtsTable* t_;
};
FtsTable* TableFtsSearch::t_ = nullptr;

TEST_F(TableFtsSearch, EqualsTheExhaustiveReference) {
  struct Case {
    std::string query;
    fts::MatchMode mode;
  };
  const Case cases[] = {
      {"zeta rho", fts::MatchMode::Or},          // pure disjunction: split units
      {"alpha beta gamma", fts::MatchMode::Or},  // common terms, many ties
      {"zeta rho", fts::MatchMode::And},
      {"+theta sigma", fts::MatchMode::Or},
      {"kappa -alpha", fts::MatchMode::Or},
      {"\"alpha beta\" rho", fts::MatchMode::Or},
      {"rho", fts::MatchMode::Or},
  };
  for (const auto& c : cases) {
    for (uint64_t k : {1, 10, 100}) {
      const std::string what = c.query + " mode " + fts::mode_name(c.mode) + " k " + std::to_string(k);
      auto got = search(*t_, c.query, c.mode, k);
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
      expect_same(*got, reference_search(*t_, c.query, c.mode == fts::MatchMode::Or, k), what);
    }
  }
}

TEST_F(TableFtsSearch, ScopeLimitsSuperfilesAndRows) {
  // Only superfiles of the scope are searched; the candidate map allows the even rows
  // of the large superfile and every row of another; a third scope superfile has no
  // entry in the map, so none of its rows may come back.
  auto all = t_->current()->superfile_list().superfiles;
  std::vector<mf::EntryPtr> by_size = all;
  std::sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a->n_docs > b->n_docs; });
  auto big = by_size[0], mid = by_size[1], small = by_size[2];
  auto even = std::make_shared<Roaring>();
  for (uint32_t r = 0; r < big->n_docs; r += 2) even->add(r);
  auto every = std::make_shared<Roaring>();
  every->addRange(0, mid->n_docs);
  fts::SearchScope scope;
  scope.superfiles = {big, mid, small};
  std::map<mf::SuperfileId, std::shared_ptr<const Roaring>> map;
  map[big->superfile_id] = even;
  map[mid->superfile_id] = every;
  scope.rows.candidates = map;
  auto allowed = [&](const mf::SuperfileId& id, uint32_t row) {
    return (id == big->superfile_id && row % 2 == 0) || id == mid->superfile_id;
  };
  for (const char* q : {"zeta rho", "+kappa sigma"}) {
    fts::Bm25Request req;
    req.column = "body";
    req.query = q;
    req.k = 20;
    req.scope = scope;
    auto got = search_both_ways(*t_, req);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    expect_same(*got, reference_search(*t_, q, true, 20, allowed), std::string("scoped ") + q);
  }
  // A scope whose candidate map is empty keeps nothing.
  fts::Bm25Request none;
  none.column = "body";
  none.query = "zeta";
  none.scope = fts::SearchScope{all, {std::map<mf::SuperfileId, std::shared_ptr<const Roaring>>{}}};
  auto empty = search_both_ways(*t_, none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(TableFtsSearch, LargeSuperfileIsScoredInRanges) {
  const size_t threads = supertable::options::shared_reader_pool().threads();
  if (threads < 2) GTEST_SKIP() << "one reader thread: no superfile is split";
  auto units = fts::build_work_units(t_->current()->superfile_list().superfiles, true, threads);
  EXPECT_TRUE(std::any_of(units.begin(), units.end(), [](const fts::WorkUnit& u) { return u.range.has_value(); }));
}

TEST_F(TableFtsSearch, RepeatedSearchesServeTheIdfFromTheHandleCache) {
  auto first = search(*t_, "sigma zeta", fts::MatchMode::Or, 5);
  ASSERT_TRUE(first.has_value());
  const auto& cache = t_->table().inner()->global_idf_cache();
  EXPECT_TRUE(cache.holds(t_->current()));
  EXPECT_EQ(cache.get(t_->current(), "body", {"sigma", "zeta"}).size(), 2u);
  EXPECT_TRUE(cache.get(t_->current(), "body", {"sigma", "zeta"})[1].has_value());
  auto second = search(*t_, "sigma zeta", fts::MatchMode::Or, 5);
  ASSERT_TRUE(second.has_value());
  expect_same(*second, *first, "cached idf");
}

// A query whose terms the cache holds only in part gathers the others, each df landing
// on its own term: every order of warming gives the scores of a cold search.
TEST(TableFtsCache, PartlyCachedTermsScoreAsColdOnes) {
  for (const char* warm : {"alpha", "theta", "zeta", "alpha zeta"}) {
    SCOPED_TRACE(warm);
    FtsTable t;
    t.append(make_docs(1000, 400, 3));
    t.append(make_docs(2000, 300, 5));
    ASSERT_TRUE(search(t, warm, fts::MatchMode::Or, 1).has_value());
    for (auto mode : {fts::MatchMode::Or, fts::MatchMode::And}) {
      auto got = search(t, "alpha theta zeta", mode, 20);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      expect_same(*got, reference_search(t, "alpha theta zeta", mode == fts::MatchMode::Or, 20), warm);
    }
  }
}

// Plans are kept per snapshot: queries of the same words in other shapes never share
// one, and an append (new superfile, new idf, new ceilings) is seen at once. That holds
// for queries no superfile can match as well (a word in no document yet, an AND with
// one): their empty plan is kept too, and must not outlive the snapshot.
TEST(TableFtsCache, KeptPlansFollowTheQueryShapeAndTheSnapshot) {
  FtsTable t;
  t.append(make_docs(1000, 400, 3));
  t.append(make_docs(2000, 300, 5));
  t.index_terms();  // plans are kept only when the term index gives locations
  const std::pair<const char*, fts::MatchMode> shapes[] = {
      {"alpha beta", fts::MatchMode::Or},
      {"alpha beta", fts::MatchMode::And},
      {"\"alpha beta\"", fts::MatchMode::Or},
      {"alpha -beta", fts::MatchMode::Or},
      {"zuluword", fts::MatchMode::Or},
      {"alpha zuluword", fts::MatchMode::And},
  };
  auto check_all = [&](const std::string& when) {
    for (int round = 0; round < 2; ++round)
      for (const auto& [q, mode] : shapes) {
        const std::string what = when + " " + q + " " + fts::mode_name(mode) + " round " + std::to_string(round);
        auto got = search(t, q, mode, 10);
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
        expect_same(*got, reference_search(t, q, mode == fts::MatchMode::Or, 10), what);
      }
  };
  check_all("before");
  // Short documents of both words: they outscore the rest and change every idf.
  std::vector<Doc> best;
  for (int i = 0; i < 30; ++i) best.push_back({StableId{5000 + i}, i % 2 ? "alpha beta" : "beta alpha alpha"});
  best.push_back({StableId{6000}, "alpha zuluword"});
  ASSERT_TRUE(search(t, "zuluword", fts::MatchMode::Or, 10)->empty());
  t.append(best);
  ASSERT_EQ(search(t, "zuluword", fts::MatchMode::Or, 10)->size(), 1u);
  check_all("after append");
  t.index_terms();
  check_all("after the index covers the append");
}

// A kept plan keeps each superfile's short-form bounds of the must terms for the next
// call, which then prunes with bounds it did not work out itself; every call must still
// give the reference hits. Rare words keep the lists short in every superfile.
TEST(TableFtsCache, KeptShortFormBoundsGiveTheReferenceHits) {
  FtsTable t;
  for (int s : {3, 5, 7, 11}) t.append(make_docs(StableId{1000} * s, 300, static_cast<uint64_t>(s)));
  t.index_terms();
  for (int round = 0; round < 3; ++round)
    for (const char* q : {"zeta rho", "theta rho zeta", "alpha rho", "rho rho zeta"})
      for (uint64_t k : {1u, 3u, 10u}) {
        const std::string what = std::string(q) + " k=" + std::to_string(k) + " round " + std::to_string(round);
        auto got = search(t, q, fts::MatchMode::And, k);
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
        expect_same(*got, reference_search(t, q, false, k), what);
      }
}

// A kept plan keeps how each superfile lays out the terms' postings (block tables of
// the block-form lists over a few thousand rows, decoded short lists over a few
// hundred), which the next calls take instead of walking the skip tables or decoding.
// Shapes that give one term other weights (a repeated term, a phrase member) keep their
// own; every call gives the reference hits.
TEST(TableFtsCache, KeptLayoutsGiveTheReferenceHits) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true);
  for (int s : {3, 5}) t.append(make_docs(StableId{10000} * s, 4000, static_cast<uint64_t>(s)));
  t.append(make_docs(StableId{70000}, 300, 7));
  t.index_terms();
  const std::pair<const char*, fts::MatchMode> queries[] = {
      {"alpha beta", fts::MatchMode::And}, {"alpha alpha beta", fts::MatchMode::And},
      {"\"alpha beta\"", fts::MatchMode::Or}, {"alpha \"alpha beta\"", fts::MatchMode::And},
      {"alpha gamma", fts::MatchMode::Or}};
  for (int round = 0; round < 3; ++round)
    for (const auto& [q, mode] : queries)
      for (uint64_t k : {1u, 10u, 100u}) {
        const std::string what = std::string(q) + " k=" + std::to_string(k) + " round " + std::to_string(round);
        auto got = search(t, q, mode, k);
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().to_string();
        expect_same(*got, reference_search(t, q, mode == fts::MatchMode::Or, k), what);
      }
}

// Superfiles read lazily whose stable ids are no dense range: the winners' ids come from
// each superfile's packed id region, which a lazy open locates without reading it.
TEST(TableFtsLazy, SuperfilesWithSparseIdsGiveTheReferenceHits) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/true);
  std::vector<mf::EntryPtr> entries;
  for (uint64_t s : {3u, 5u}) {
    auto docs = make_docs(1000 * static_cast<int>(s), 300, s);
    for (size_t i = 0; i < docs.size(); ++i) docs[i].id = StableId{7} * static_cast<int>(i) + 1000 * static_cast<int>(s);
    entries.push_back(t.append(docs));
  }
  for (const auto& e : entries) {
    namespace fo = supertable::query::fanout;
    ASSERT_FALSE(supertable::query::dense_id_min(*e).has_value());
    auto opened = fo::open_reader(fo::OpenTiers{nullptr, t.disk_cache(), t.storage()}, *e,
                                  fo::OpenMode::fill());
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE((*opened)->is_lazy());
    ASSERT_TRUE((*opened)->id_sidecar_range().has_value());
  }
  for (const char* q : {"alpha", "alpha zeta", "\"alpha beta\""})
    for (auto mode : {fts::MatchMode::Or, fts::MatchMode::And}) {
      SCOPED_TRACE(std::string(q) + " " + fts::mode_name(mode));
      auto got = search(t, q, mode, 10);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      expect_same(*got, reference_search(t, q, mode == fts::MatchMode::Or, 10), q);
    }
}

TEST(TableFtsDeletes, BestMatchDeletedGivesTheNextLiveOne) {
  FtsTable t;
  // Row 0 of the first superfile is the best match of "unique" and row 1 beside it the
  // runner-up; the second superfile's match, in a long text, scores lowest.
  auto a = t.append({{1, "unique unique unique"}, {2, "unique other words"}});
  t.append({{3, "filler text"}, {4, "unique and a much much longer text around it with many more words"}});
  auto before = search(t, "unique", fts::MatchMode::Or, 1);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(*before->front().stable_id, 1);
  t.remove(a, {0});
  auto after = search(t, "unique", fts::MatchMode::Or, 1);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(*after->front().stable_id, 2);
  expect_same(*after, reference_search(t, "unique", true, 1), "after delete");
}

TEST(TableFtsRequests, EmptyAndRefusedQueries) {
  FtsTable t(/*stopwords=*/true);
  t.append(make_docs(1, 50, 3));
  // k = 0 wins over every other check.
  fts::Bm25Request zero;
  zero.column = "nope";
  zero.k = 0;
  zero.bm25 = fts::Bm25Params{-1.0f, 2.0f};
  auto z = fts::bm25_search_scoped(t.reader(), zero);
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->empty());

  struct Bad {
    float k1, b;
    bool ok;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const Bad params[] = {{0.0f, 0.5f, false}, {-1.0f, 0.5f, false}, {inf, 0.5f, false}, {nan, 0.5f, false},
                        {1.0f, -0.1f, false}, {1.0f, 1.5f, false},  {1.0f, inf, false},  {1.0f, nan, false},
                        {1.0f, 0.0f, true},   {1.0f, 1.0f, true},   {1.0f, -0.0f, true}, {-0.0f, 0.5f, false}};
  for (const auto& p : params) {
    auto r = fts::check_bm25_params(fts::Bm25Params{p.k1, p.b});
    EXPECT_EQ(r.has_value(), p.ok) << p.k1 << " " << p.b;
  }
  auto msg = fts::check_bm25_params(fts::Bm25Params{0.1f, 1.5f});
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().text(), "bm25 k1 must be finite and > 0, b must be finite and in [0, 1]; got k1=0.1, b=1.5");

  // Stop words only: nothing; negated terms only: refused; an override searches too.
  auto stop = search(t, "the and of", fts::MatchMode::Or, 10);
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->empty());
  auto neg = search(t, "-alpha", fts::MatchMode::Or, 10);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().text(), "only negated terms; at least one positive term is required");
  fts::Bm25Request over;
  over.column = "body";
  over.query = "alpha beta";
  over.bm25 = fts::Bm25Params{2.0f, 0.0f};
  auto o = search_both_ways(t, over);
  ASSERT_TRUE(o.has_value()) << o.error().to_string();
  EXPECT_FALSE(o->empty());
}

TEST(TableFtsOperations, HandleCallsNameTheOperationInTheirErrors) {
  FtsTable t;
  t.append(make_docs(1, 20, 3));
  fts::Bm25Request req;
  req.column = "n";
  req.query = "alpha";
  auto r = fts::bm25_search(t.table(), req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), KorvelError::Kind::Query);
  EXPECT_EQ(r.error().message(),
            "bm25_search: invalid query: no full-text index for column \"n\"; full-text-indexed columns: body");
  auto tok = fts::tokenize(t.table(), "n", "x");
  ASSERT_FALSE(tok.has_value());
  EXPECT_TRUE(tok.error().message().starts_with("tokenize: ")) << tok.error().message();
  auto words = fts::tokenize(t.table(), "body", "Alpha, beta!");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<std::string>{"alpha", "beta"}));

  // A bad projection fails before any search, k = 0 included.
  req.column = "body";
  req.k = 0;
  req.projection = std::vector<std::string>{"missing"};
  auto proj = fts::bm25_search(t.table(), req);
  ASSERT_FALSE(proj.has_value());
  EXPECT_TRUE(proj.error().message().starts_with("bm25_search: ")) << proj.error().message();
  req.k = 3;
  req.projection = std::vector<std::string>{"body", "score"};
  auto ok = fts::bm25_search(t.table(), req);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0]->num_rows(), 3);
}

TEST(TableFtsOperations, ConcurrentSearchesLeaveTheForegroundCountAsItWas) {
  FtsTable t;
  t.append(make_docs(1, 500, 3));
  const uint64_t before = supertable::reader_cache::disk::foreground_queries();
  auto run = [&](const char* column, bool ok) {
    fts::Bm25Request req;
    req.column = column;
    req.query = "alpha zeta";
    for (int i = 0; i < 20; ++i) EXPECT_EQ(fts::bm25_search(t.table(), req).has_value(), ok);
  };
  std::thread a(run, "body", true), b(run, "n", false);
  a.join();
  b.join();
  EXPECT_EQ(supertable::reader_cache::disk::foreground_queries(), before);
}

TEST(TableFtsDeletes, AnUnreadableSidecarFailsTheSearchInsteadOfReturningDeletedRows) {
  FtsTable t;
  auto a = t.append({{1, "unique unique unique"}, {2, "unique other words"}});
  t.remove(a, {0});
  // The manifest records a sidecar for the superfile, but its object is gone.
  ASSERT_TRUE(t.storage()->delete_object(supertable::wal::sidecar_key(a->superfile_id)).has_value());
  auto got = search(t, "unique", fts::MatchMode::Or, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("tombstone"), std::string::npos) << got.error().to_string();
  // The count and the token match refuse as well.
  EXPECT_FALSE(fts::count(t.reader(), {"body", "unique", fts::MatchMode::Or}).has_value());
  EXPECT_FALSE(fts::token_match(t.reader(), {"body", "unique", fts::MatchMode::Or}).has_value());
}

// One unit failing among many, on one and on several threads, whole and in ranges:
// every query shape that reaches it returns the unit's error (the units still running when it fails
// borrow the query's state until they end), again and again and from two callers at
// once, and the other superfiles still answer afterwards.
TEST(TableFtsDeletes, AUnitFailingAmongManyFailsEveryShapeOnAnyThreads) {
  for (const size_t threads : {1u, 4u}) {
    runtime_bridge::CpuPool pool{"fts-fail-{}", threads};
    FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true, &pool);
    std::vector<mf::EntryPtr> parts;
    for (int i = 0; i < 12; ++i) parts.push_back(t.append(make_docs(1 + 1000 * i, i == 3 ? 2 * fts::kDocsPerRange : 150, 7 + i)));
    t.index_terms();
    const char* queries[] = {"alpha", "zeta", "alpha beta", "gamma delta omega", "\"alpha beta\"", "alpha zeta"};
    for (const char* q : queries)
      for (const auto mode : {fts::MatchMode::And, fts::MatchMode::Or}) ASSERT_TRUE(search(t, q, mode, 10).has_value());
    // The large superfile's units are ranges on several threads.
    for (const size_t failing : {3u, 8u}) {
      t.remove(parts[failing], {0, 1, 2});
      ASSERT_TRUE(t.storage()->delete_object(supertable::wal::sidecar_key(parts[failing]->superfile_id)).has_value());
    }
    auto run = [&] {
      for (int rep = 0; rep < 10; ++rep)
        for (const char* q : queries)
          for (const auto mode : {fts::MatchMode::And, fts::MatchMode::Or}) {
            fts::Bm25Request req;
            req.column = "body";
            req.query = q;
            req.mode = mode;
            req.k = rep % 2 ? 1000 : 10;
            for (const auto& r : {t.reader(), t.plain_reader()}) {
              // At a small k the failing superfile may be passed over on its ceiling.
              auto got = fts::bm25_search_scoped(r, req);
              if (req.k == 10 && got) continue;
              ASSERT_FALSE(got.has_value()) << q << " " << threads << " threads";
              EXPECT_NE(got.error().to_string().find("tombstone"), std::string::npos) << got.error().to_string();
            }
          }
    };
    std::thread other(run);
    run();
    other.join();
  }
}


std::vector<std::string> g_span_lines;
void keep_span_line(log::Level, std::string_view target, std::string_view line) {
  if (target == "korvel::supertable::query::fts") g_span_lines.emplace_back(line);
}

TEST(TableFtsTrace, Child) {
  if (!std::getenv("KORVEL_CHILD_ARGS")) GTEST_SKIP() << "run by TableFtsTrace.SelectionAndLocationSpansCarryTheirCounts";
  FtsTable t;
  t.append({{1, "alpha beta"}, {2, "beta"}});
  t.append({{10, "gamma"}});
  t.append({{20, "alpha gamma"}, {21, "beta gamma"}});
  t.index_terms();
  log::set_capture(keep_span_line);
  auto got = search(t, "beta alpha", fts::MatchMode::Or, 5);
  log::set_capture(nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->size(), 4u);
  // Each span is written when entered and when closed; the closing entry of the
  // selection carries its survivors (the superfile of "gamma" alone is pruned).
  auto has = [&](const std::string& line) {
    return std::find(g_span_lines.begin(), g_span_lines.end(), line) != g_span_lines.end();
  };
  std::string all;
  for (const auto& l : g_span_lines) all += l + "\n";
  EXPECT_TRUE(has("korvel::supertable::query::fts: superfile selection survivors=2 span=superfile selection"))
      << all;
  EXPECT_TRUE(has("korvel::supertable::query::fts: term location terms=2 span=term location"))
      << all;
}

// The selection and location phases of a table search run in trace spans whose fields
// count the superfiles that survive selection and the sorted terms located.
TEST(TableFtsTrace, SelectionAndLocationSpansCarryTheirCounts) {
  const char* old = std::getenv("SPDLOG_LEVEL");
  const std::string kept = old ? old : "";
  ::setenv("SPDLOG_LEVEL", "warn,korvel::supertable::query::fts=trace", 1);
  const pid_t pid = testing::spawn_child("TableFtsTrace.Child", "1");
  if (old) ::setenv("SPDLOG_LEVEL", kept.c_str(), 1);
  else ::unsetenv("SPDLOG_LEVEL");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::wait_child(pid));
}

}  // namespace
}  // namespace korvel::tablefts
