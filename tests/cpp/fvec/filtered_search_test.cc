// Filtered vector search against a brute force over the live rows the filter admits: on
// user superfiles alone (dense and gapped ids, deletions), and on a table whose first
// superfile was drained into hidden cells (deletions and an update of a drained row
// whose stale vector still sits in a cell), plus the request checks and the empty cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "fvec_support.h"
#include "utils/int128.h"

namespace {

using namespace fvtest;
using korvel::supertable::error::QueryError;

// Three superfiles of 400 rows (the third with gaps in its ids), every fifth row of the
// second deleted, and the five nearest "red" rows of query 0 deleted wherever they live.
struct UserFixture {
  explicit UserFixture(Metric m) : table(m, false, {title_index()}) {
    a = table.add(tagged(tvtest::mixture_rows(1000, 400, 11)));
    b = table.add(tagged(tvtest::mixture_rows(5000, 400, 12)));
    c = table.add(tagged(tvtest::mixture_rows(9000, 400, 13, 3)));
    std::vector<uint32_t> fifth;
    for (uint32_t i = 0; i < 400; i += 5) fifth.push_back(i);
    table.remove(b, fifth);
    for (auto id : filtered_truth(table, query(0), 5, filter("red"))) {
      for (const auto& e : {a, b, c}) {
        const korvel::StableId stride = e == c ? 3 : 1;
        if (id >= e->id_min && id <= e->id_max) table.remove(e, {static_cast<uint32_t>((id - e->id_min) / stride)});
      }
    }
  }
  tvtest::Table table;
  tvtest::mf::EntryPtr a, b, c;
};

void expect_matches_truth(const korvel::supertable::table::SupertableReader& reader, const tvtest::Table& truth,
                          Metric m, const qv::VectorFilter& f, int queries) {
  const auto deleted = truth.deleted_ids();
  double total = 0;
  for (int i = 0; i < queries; ++i) {
    const auto q = query(static_cast<uint32_t>(i));
    auto hits = qv::vector_hits_filtered(reader, {}, "emb", q, 10, f);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    EXPECT_TRUE(std::is_sorted(hits->begin(), hits->end(), qv::hit_before));
    const auto want = filtered_truth(truth, q, 10, f);
    ASSERT_EQ(hits->size(), want.size());
    for (auto id : ids_of(*hits)) EXPECT_FALSE(deleted.count(id)) << "deleted row returned";
    total += recall(ids_of(*hits), want);
    auto exact = qv::vector_hits_filtered(reader, exhaustive(), "emb", q, 10, f);
    ASSERT_TRUE(exact.has_value()) << exact.error().to_string();
    // Quantised reranking may swap rows whose distances nearly tie: compare as sets.
    auto got = ids_of(*exact);
    EXPECT_EQ(std::set<korvel::StableId>(got.begin(), got.end()), std::set<korvel::StableId>(want.begin(), want.end()))
        << "query " << i << " metric " << static_cast<int>(m);
  }
  EXPECT_GE(total / queries, 0.95);
}

TEST(FilteredVectorSearch, UserSuperfilesEqualFilteredBruteForce) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine, Metric::NegDot}) {
    SCOPED_TRACE(static_cast<int>(m));
    UserFixture f(m);
    auto reader = f.table.reader();
    for (const auto& flt : {filter("red"), filter("red blue", qf::MatchMode::And), filter("blue red")})
      expect_matches_truth(reader, f.table, m, flt, 10);
  }
}

// A user table whose first superfile (birth version 1) was drained into two hidden cells
// that split its rows differently; its second superfile (birth 5) is not drained. Row
// 1000 of the drained superfile was updated: its old version, whose vector is query 0
// itself, is tombstoned and listed as deleted by the index but still sits in a cell; the
// new version lives far away in a superfile written later. Some drained red rows are
// deleted too.
struct HiddenFixture {
  explicit HiddenFixture(Metric m) : user(m, false, {title_index()}), cells(m, false, {title_index()}) {
    auto drained = tagged(tvtest::mixture_rows(1000, 400, 31));
    drained[0].emb = query(0);
    a = user.add(drained, 1);
    b = user.add(tagged(tvtest::mixture_rows(5000, 400, 32)), 5);
    cells.add(std::vector<tvtest::Row>(drained.begin(), drained.begin() + 150));
    cells.add(std::vector<tvtest::Row>(drained.begin() + 150, drained.end()));
    std::vector<uint32_t> rows{0};
    deleted.push_back(drained[0].id);
    for (uint32_t i = 3; i < 60; i += 9) {
      rows.push_back(i);
      deleted.push_back(drained[i].id);
    }
    user.remove(a, rows);
    tvtest::Row updated{drained[0].id, drained[0].title, std::vector<float>(tvtest::kDim, 50.0f)};
    d = user.add({updated}, 6);
  }
  korvel::supertable::table::SupertableReader reader() const {
    return user.reader_with(cells.as_hidden_index(deleted, {{1, 1}}));
  }
  tvtest::Table user, cells;
  tvtest::mf::EntryPtr a, b, d;
  std::vector<korvel::StableId> deleted;
};

TEST(FilteredVectorSearch, DrainedRowsAreFoundThroughTheHiddenCells) {
  for (Metric m : {Metric::L2Sq, Metric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(m));
    HiddenFixture f(m);
    auto reader = f.reader();
    for (const auto& flt : {filter("red"), filter("red blue", qf::MatchMode::And)})
      expect_matches_truth(reader, f.user, m, flt, 10);
    // The stale vector of the updated row is query 0 itself: it must not win.
    auto hits = qv::vector_hits_filtered(reader, exhaustive(), "emb", query(0), 10, filter("red"));
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    for (const auto& h : *hits) EXPECT_NE(h.stable_id, f.deleted[0]);
  }
}

// The candidate plan of pushed SQL filters searches the same rows as the table's token
// filter: user superfiles directly, drained ones through the hidden cells.
TEST(FilteredVectorSearch, ACandidatePlanSearchesLikeTheTokenFilter) {
  namespace flt = korvel::supertable::query::filter;
  UserFixture u(Metric::L2Sq);
  HiddenFixture h(Metric::L2Sq);
  const std::vector<korvel::supertable::table::SupertableReader> readers{u.table.reader(), h.reader()};
  for (const auto& reader : readers) {
    const auto field = reader.snapshot()->field_id("title");
    struct Case {
      flt::CandidatePlan plan;
      qv::VectorFilter same;
    };
    const std::vector<Case> cases = {
        {{flt::AnyTerm{"title", field, {"red"}}}, filter("red")},
        {{flt::AllTerms{"title", field, {"blue", "red"}}}, filter("red blue", qf::MatchMode::And)},
        {{flt::AnyTerm{"title", field, {"zebra"}}}, filter("zebra")},
    };
    for (const auto& c : cases)
      for (int i = 0; i < 4; ++i) {
        const auto q = query(static_cast<uint32_t>(i));
        auto got = qv::vector_hits_filtered_by_plan(reader, exhaustive(), "emb", q, 10, c.plan);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        auto want = qv::vector_hits_filtered(reader, exhaustive(), "emb", q, 10, c.same);
        ASSERT_TRUE(want.has_value()) << want.error().to_string();
        EXPECT_EQ(ids_of(*got), ids_of(*want)) << c.same.query << " query " << i;
      }
  }
}

TEST(FilteredVectorSearch, EmptyAndUnrestrictedFilters) {
  UserFixture f(Metric::L2Sq);
  auto reader = f.table.reader();
  const auto q = query(3);
  struct Case {
    const char* name;
    qv::VectorFilter flt;
    size_t k;
  };
  for (const auto& c : {Case{"absent word", filter("zebra"), 10}, Case{"no tokens", filter(" .,; "), 10},
                        Case{"and with an absent word", filter("red zebra", qf::MatchMode::And), 10},
                        Case{"k = 0", filter("red"), 0}}) {
    auto hits = qv::vector_hits_filtered(reader, {}, "emb", q, c.k, c.flt);
    ASSERT_TRUE(hits.has_value()) << c.name << ": " << hits.error().to_string();
    EXPECT_TRUE(hits->empty()) << c.name;
  }
  // A filter every row passes ranks like the unfiltered search.
  auto all = qv::vector_hits_filtered(reader, exhaustive(), "emb", q, 10, filter("item"));
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(ids_of(*all), f.table.brute_force(q, 10));
  // More wanted than rows pass: every passing live row, nearest first.
  auto few = qv::vector_hits_filtered(reader, exhaustive(), "emb", q, 1000, filter("red blue", qf::MatchMode::And));
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(ids_of(*few), filtered_truth(f.table, q, 1000, filter("red blue", qf::MatchMode::And)));
}

TEST(FilteredVectorSearch, BadRequestsFailBeforeAnyEarlyExit) {
  UserFixture f(Metric::L2Sq);
  auto reader = f.table.reader();
  const auto q = query(1);
  auto nan = q, inf = q;
  nan[2] = std::numeric_limits<float>::quiet_NaN();
  inf[5] = -std::numeric_limits<float>::infinity();
  struct Case {
    std::string column;
    std::vector<float> query;
    qv::VectorFilter flt;
    std::string text;
  };
  const std::vector<Case> cases{
      {"emb", q, {"emb", "red"}, "no full-text index for column"},
      {"emb", q, {"nope", "red"}, "no full-text index for column"},
      {"vec", q, filter("red"), "unknown vector column `vec`"},
      {"emb", std::vector<float>(3, 1.0f), filter("red"), "query vector has 3 dimensions; column `emb` has 16"},
      {"emb", nan, filter("red"), "query vector holds a non-finite value at position 2"},
      {"emb", inf, filter("zebra"), "query vector holds a non-finite value at position 5"},
  };
  for (const auto& c : cases)
    for (size_t k : {size_t{0}, size_t{10}}) {
      auto r = qv::vector_hits_filtered(reader, {}, c.column, c.query, k, c.flt);
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), QueryError::Kind::InvalidQuery) << c.text;
      EXPECT_EQ(r.error().text().rfind(c.text, 0), 0u) << r.error().text();
    }
}

}  // namespace
