// Table-level vector search over user superfiles built by the real builder: recall@10
// against a brute force over the live rows for every metric, deleted rows never
// returned, the checks of the request, and the shapes of the result batch.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "supertable/query/vector/global_search.h"
#include "supertable/query/vector/table_search.h"
#include "supertable/reader_cache/disk/foreground.h"
#include "tablevec_support.h"

namespace {

namespace qv = korvel::supertable::query::vector;
using korvel::KorvelError;
using korvel::supertable::error::QueryError;
using tvtest::sch::Metric;

using tvtest::ids_of;
using tvtest::recall;

// Three superfiles of 400 rows (the third with gaps in its ids, so its stable ids are
// read rather than computed), a quarter of the second one's rows deleted and the
// nearest neighbours of the first query deleted too.
struct Fixture {
  explicit Fixture(Metric m) : table(m) {
    a = table.add(tvtest::mixture_rows(1000, 400, 11));
    b = table.add(tvtest::mixture_rows(5000, 400, 12));
    c = table.add(tvtest::mixture_rows(9000, 400, 13, 3));
    std::vector<uint32_t> quarter;
    for (uint32_t i = 0; i < 400; i += 4) quarter.push_back(i);
    table.remove(b, quarter);
    // The exact top 5 of query 0, wherever it lives, deleted as well.
    auto nearest = table.brute_force(query(0), 5);
    for (const auto& e : {a, c}) {
      std::vector<uint32_t> rows;
      const korvel::StableId stride = e == c ? 3 : 1;
      for (auto id : nearest)
        if (id >= e->id_min && id <= e->id_max) rows.push_back(static_cast<uint32_t>((id - e->id_min) / stride));
      if (!rows.empty()) table.remove(e, rows);
    }
  }
  static std::vector<float> query(uint32_t i) { return tvtest::mixture_rows(0, 1, 100 + i)[0].emb; }

  tvtest::Table table;
  tvtest::mf::EntryPtr a, b, c;
};

TEST(TableVectorSearch, RecallAgainstBruteForceWithDeletions) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(m));
    Fixture f(m);
    const auto deleted = f.table.deleted_ids();
    auto reader = f.table.reader();
    double total = 0;
    const int queries = 20;
    for (int q = 0; q < queries; ++q) {
      auto prepared = qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = m}, Fixture::query(q));
      auto hits = qv::vector_search_global_index(reader, "emb", prepared, 10, {});
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      ASSERT_EQ(hits->size(), 10u);
      EXPECT_TRUE(std::is_sorted(hits->begin(), hits->end(), qv::hit_before));
      auto got = ids_of(*hits);
      for (auto id : got) EXPECT_FALSE(deleted.count(id)) << "deleted row returned";
      total += recall(got, f.table.brute_force(Fixture::query(q), 10));
    }
    EXPECT_GE(total / queries, 0.95);
  }
}

TEST(TableVectorSearch, WarmAndColdReadersAgree) {
  Fixture f(Metric::L2Sq);
  auto q = Fixture::query(3);
  auto cold = qv::vector_search_global_index(f.table.reader(), "emb", q, 10, {});
  auto warm = qv::vector_search_global_index(f.table.reader(), "emb", q, 10, {});
  ASSERT_TRUE(cold && warm);
  EXPECT_EQ(ids_of(*cold), ids_of(*warm));
}

TEST(TableVectorSearch, RequestChecksComeFirstEvenOnAnEmptyTable) {
  tvtest::Table empty(Metric::L2Sq);
  std::vector<float> q(tvtest::kDim, 1.0f);
  std::vector<float> short_q(3, 1.0f);
  struct Case {
    const char* name;
    std::string column;
    const std::vector<float>* query;
    size_t k;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown column", "nope", &q, 10, "unknown vector column `nope`"},
      {"scalar column", "title", &q, 10, "unknown vector column `title`"},
      {"wrong dimension", "emb", &short_q, 10, "query vector has 3 dimensions; column `emb` has 16"},
      {"wrong dimension with k zero", "emb", &short_q, 0, "query vector has 3 dimensions; column `emb` has 16"},
  };
  for (const auto& c : cases) {
    auto r = qv::vector_search_global_index(empty.reader(), c.column, *c.query, c.k, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), QueryError::Kind::InvalidQuery) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;

    auto top = qv::vector_search(empty.handle(), c.column, *c.query, c.k, {}, std::nullopt);
    ASSERT_FALSE(top.has_value()) << c.name;
    EXPECT_EQ(top.error().kind(), KorvelError::Kind::Query) << c.name;
    EXPECT_TRUE(top.error().message().starts_with("vector_search: ")) << top.error().message();
  }
  auto none = qv::vector_search_global_index(empty.reader(), "emb", q, 10, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(TableVectorSearch, ResultBatchShapes) {
  tvtest::Table t(Metric::L2Sq);
  auto rows = tvtest::mixture_rows(500, 300, 21);
  t.add(rows);
  const auto q = rows[17].emb;
  auto run = [&](size_t k, const qv::Projection& p) {
    auto r = qv::vector_search(t.handle(), "emb", q, k, {}, p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    EXPECT_EQ(r->size(), 1u);
    return r->at(0);
  };
  auto names = [](const std::shared_ptr<arrow::RecordBatch>& b) {
    std::vector<std::string> out;
    for (const auto& f : b->schema()->fields()) out.push_back(f->name());
    return out;
  };
  using V = std::vector<std::string>;
  auto lean = run(5, std::nullopt);
  EXPECT_EQ(names(lean), (V{"_id", "score"}));
  EXPECT_EQ(lean->num_rows(), 5);
  auto first = std::static_pointer_cast<arrow::Decimal128Array>(lean->column(0))->Value(0);
  EXPECT_EQ(arrow::Decimal128(first), tvtest::dec(517)) << "the query row is its own nearest neighbour";
  EXPECT_EQ(names(run(5, V{"score"})), (V{"score"}));
  EXPECT_EQ(names(run(5, V{"score", "_id"})), (V{"score", "_id"}));
  auto zero = run(0, std::nullopt);
  EXPECT_EQ(names(zero), (V{"_id", "score"}));
  EXPECT_EQ(zero->num_rows(), 0);

  auto resolved = run(3, V{"title"});
  ASSERT_EQ(resolved->num_rows(), 3);
  auto title = resolved->GetColumnByName("title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(std::static_pointer_cast<arrow::LargeStringArray>(title)->GetString(0), "row 517");

  const uint64_t running = korvel::supertable::reader_cache::disk::foreground_queries();
  auto bad = qv::vector_search(t.handle(), "emb", q, 5, {}, V{"missing"});
  EXPECT_EQ(korvel::supertable::reader_cache::disk::foreground_queries(), running);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("vector_search: ")) << bad.error().message();
}

TEST(TableVectorSearch, ProjectionIndicesAndQueryPreparation) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qv::id_score_projection_indices(std::nullopt, "_id"), (std::vector<int>{0, 1}));
  EXPECT_EQ(qv::id_score_projection_indices(V{"score", "_id", "score"}, "_id"), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(qv::id_score_projection_indices(V{}, "_id"), std::nullopt);
  EXPECT_EQ(qv::id_score_projection_indices(V{"_id", "title"}, "_id"), std::nullopt);
  EXPECT_EQ(qv::id_score_projection_indices(V{"score"}, "score"), std::nullopt);

  tvtest::sch::VectorConfig cos{.column = "emb", .dim = 2, .metric = Metric::Cosine};
  tvtest::sch::VectorConfig l2{.column = "emb", .dim = 2, .metric = Metric::L2Sq};
  EXPECT_EQ(qv::calibrated_query(cos, std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(qv::calibrated_query(l2, std::vector<float>{3, 4}), (std::vector<float>{3, 4}));
  // A zero or non-finite vector has no direction: it is left as given.
  EXPECT_EQ(qv::calibrated_query(cos, std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  auto inf = qv::calibrated_query(cos, std::vector<float>{INFINITY, 1});
  EXPECT_TRUE(std::isinf(inf[0]));
}

TEST(TableVectorSearch, DrainedRangesAndRerankLaw) {
  auto e = [](uint64_t birth) {
    auto x = std::make_shared<tvtest::mf::SuperfileEntry>();
    x->birth_version = birth;
    return tvtest::mf::EntryPtr(x);
  };
  auto ranges = tvtest::mf::list::DrainedVersionRanges::from_intervals({{3, 5}, {9, 9}});
  ASSERT_TRUE(ranges.has_value());
  auto kept = qv::undrained_superfiles({e(2), e(3), e(5), e(6), e(9), e(10)}, *ranges);
  std::vector<uint64_t> births;
  for (const auto& x : kept) births.push_back(x->birth_version);
  EXPECT_EQ(births, (std::vector<uint64_t>{2, 6, 10}));

  // Law points at k = 1 and 10: 40 rows at k = 10 gives 4 rows per hit; above the last
  // point the law says nothing.
  tvtest::mf::list::Law law{8, 40, 0, 0};
  EXPECT_EQ(qv::rerank_law_multiplier(law, 10), 4u);
  EXPECT_EQ(qv::rerank_law_multiplier(law, 1), 8u);
  EXPECT_EQ(qv::rerank_law_multiplier(law, 11), std::nullopt);
  EXPECT_EQ(qv::rerank_law_multiplier({0, 0, 0, 0}, 10), std::nullopt);
}

}  // namespace

namespace {

// A user table of two superfiles whose first one was drained into a hidden cell (the
// cell holds the same rows under the same ids). Rows deleted after the drain are
// tombstoned in the user superfile and listed in the index's deleted ids; there are
// more of them than k, so the first merge comes up short and both arms widen.
TEST(TableVectorSearch, HiddenAndUserArmsMergeAndWidenPastDeletions) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(m));
    tvtest::Table user(m), cells(m);
    auto drained = tvtest::mixture_rows(1000, 400, 31);
    auto u1 = user.add(drained);
    auto u2 = user.add(tvtest::mixture_rows(5000, 400, 32));
    cells.add(drained);
    const auto q = Fixture::query(7);
    auto prepared = qv::calibrated_query({.column = "emb", .dim = tvtest::kDim, .metric = m}, q);

    // Before any deletion: every row of the drained superfile is found through both arms,
    // and still comes out once.
    auto before = qv::vector_search_global_index(user.reader_with(cells.as_hidden_index({})), "emb", prepared, 10, {});
    ASSERT_TRUE(before.has_value()) << before.error().to_string();
    auto got = ids_of(*before);
    EXPECT_EQ(std::set<korvel::StableId>(got.begin(), got.end()).size(), got.size());
    EXPECT_GE(recall(got, user.brute_force(q, 10)), 0.9);

    // Delete the 25 nearest rows among the drained ones.
    std::vector<std::pair<double, uint32_t>> near;
    for (uint32_t i = 0; i < drained.size(); ++i) {
      double d = 0;
      for (int j = 0; j < tvtest::kDim; ++j) d += (drained[i].emb[j] - q[j]) * (drained[i].emb[j] - q[j]);
      near.emplace_back(d, i);
    }
    std::sort(near.begin(), near.end());
    std::vector<uint32_t> rows;
    std::vector<korvel::StableId> ids;
    for (size_t i = 0; i < 25; ++i) {
      rows.push_back(near[i].second);
      ids.push_back(drained[near[i].second].id);
    }
    user.remove(u1, rows);
    auto after = qv::vector_search_global_index(user.reader_with(cells.as_hidden_index(ids)), "emb", prepared, 10, {});
    ASSERT_TRUE(after.has_value()) << after.error().to_string();
    ASSERT_EQ(after->size(), 10u);
    got = ids_of(*after);
    for (auto id : got) EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "deleted row returned";
    EXPECT_GE(recall(got, user.brute_force(q, 10)), 0.9);
    (void)u2;
  }
}

TEST(TableVectorSearch, EveryCandidateDeletedGivesNoHits) {
  // The index's pointer check fails on every read here: it must not fail the search.
  tvtest::Table user(Metric::L2Sq), cells(Metric::L2Sq, true);
  auto rows = tvtest::mixture_rows(1, 30, 41);
  cells.add(rows);
  std::vector<korvel::StableId> all;
  for (const auto& r : rows) all.push_back(r.id);
  // The user table holds nothing undrained; the index's rows are all deleted.
  auto r = qv::vector_search_global_index(user.reader_with(cells.as_hidden_index(all)), "emb", rows[0].emb, 10, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
}

TEST(TableVectorSearch, HiddenIndexThatFailedToOpen) {
  tvtest::Table user(Metric::L2Sq);
  user.add(tvtest::mixture_rows(1, 30, 51));
  auto reader = user.reader();
  reader.handle()->set_hidden_index_error("cannot read the index manifest");
  auto r = qv::vector_search_global_index(reader, "emb", std::vector<float>(tvtest::kDim, 0.5f), 5, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Internal);
  EXPECT_EQ(r.error().text(), "hidden vector index present but failed to open: cannot read the index manifest");
}

}  // namespace

#include <roaring/roaring.hh>

namespace {

// A filtered fan-out returns only allowed rows of listed superfiles, drops deleted
// rows even though no deny set is built, and never probes a superfile the map omits.
TEST(TableVectorSearch, AllowMapRestrictsTheFanOut) {
  tvtest::Table t(Metric::L2Sq);
  auto rows_a = tvtest::mixture_rows(1000, 200, 61);
  auto a = t.add(rows_a);
  auto b = t.add(tvtest::mixture_rows(5000, 200, 62));
  auto even = std::make_shared<Roaring>();
  for (uint32_t i = 0; i < 200; i += 2) even->add(i);
  t.remove(a, {0, 2, 4});
  qv::AllowMap allow{{a->superfile_id, even}};
  auto reader = t.reader();
  auto hits = qv::vector_fanout_over_superfiles(reader, {}, reader.snapshot()->get_all_superfiles_loaded().value(),
                                                "emb", rows_a[0].emb, 20, &allow);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 20u);
  for (const auto& h : *hits) {
    EXPECT_EQ(h.superfile_id, a->superfile_id);
    EXPECT_EQ(h.local_doc_id % 2, 0u);
    EXPECT_GT(h.local_doc_id, 4u);
  }
  qv::AllowMap nothing{{a->superfile_id, std::make_shared<Roaring>()}};
  auto none = qv::vector_fanout_over_superfiles(reader, {}, reader.snapshot()->get_all_superfiles_loaded().value(),
                                                "emb", rows_a[0].emb, 20, &nothing);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  (void)b;
}

}  // namespace

#include "runtime_metrics/op_stats.h"
#include "utils/int128.h"

namespace {

// Probe counts reach the caller's statistics from both arms, the hidden one running on
// another thread.
TEST(TableVectorSearch, CountsReachTheCallersStatistics) {
  tvtest::Table user(Metric::L2Sq), cells(Metric::L2Sq);
  auto rows = tvtest::mixture_rows(1, 200, 71);
  user.add(tvtest::mixture_rows(1000, 200, 72));
  cells.add(rows);
  auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
  {
    korvel::runtime_metrics::op_stats::CollectionScope scope(stats);
    auto r = qv::vector_search_global_index(user.reader_with(cells.as_hidden_index({})), "emb", rows[0].emb, 5, {});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  EXPECT_EQ(stats->superfiles_opened.load(), 2u);
  EXPECT_GT(stats->vector_candidates_scanned.load(), 0u);
  EXPECT_GT(stats->vector_rows_reranked.load(), 0u);
}

}  // namespace

namespace {

TEST(TableVectorSearch, IdScoreBatchRefusesAHitWithoutItsId) {
  tvtest::Table t(Metric::L2Sq);
  korvel::supertable::query::SuperfileHit h;
  h.superfile_id.value.bytes[15] = 1;
  h.local_doc_id = 7;
  auto r = qv::hits_id_score_batch(t.reader(), std::vector{h});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QueryError::Kind::Internal);
  EXPECT_EQ(r.error().text(),
            "hit SuperfileUri(00000000-0000-0000-0000-000000000001)/7 missing stable _id before output materialization");
}

}  // namespace
