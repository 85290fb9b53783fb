// Hybrid search over a table with a full-text column and a vector column, both built by
// the real builder: the fused batch equals reciprocal-rank fusion computed here from the
// two arms' own rankings, deleted rows stay out, and bad requests fail before any
// search (k = 0 included) with the operation named.
#include <arrow/api.h>
#include <gtest/gtest.h>
#include <roaring/roaring.hh>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/hybrid/hybrid_search.h"
#include "supertable/query/vector/global_search.h"
#include "tablevec/tablevec_support.h"
#include "utils/int128.h"

namespace {

namespace qh = korvel::supertable::query::hybrid;
namespace qv = korvel::supertable::query::vector;
namespace qf = korvel::supertable::query::fts;
using korvel::KorvelError;
using korvel::supertable::error::QueryError;
using korvel::supertable::query::SuperfileHit;
using V = std::vector<std::string>;

// Titles that give BM25 something to rank: "apple" at different frequencies and
// lengths on some rows, never on others.
std::vector<tvtest::Row> titled(std::vector<tvtest::Row> rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string n = std::to_string(static_cast<long long>(rows[i].id));
    if (i % 3 == 0) rows[i].title = "apple pie number " + n;
    else if (i % 7 == 0) rows[i].title = "apple apple tart " + n;
    else rows[i].title = "plain row " + n;
  }
  return rows;
}

struct Fixture {
  Fixture() : table(tvtest::sch::Metric::L2Sq, false, {title_index()}) {
    rows_a = titled(tvtest::mixture_rows(1000, 120, 21));
    rows_b = titled(tvtest::mixture_rows(5000, 90, 22, 3));
    a = table.add(rows_a);
    b = table.add(rows_b);
  }
  static tvtest::sch::FtsConfig title_index() {
    tvtest::sch::FtsConfig f;
    f.name = "title";
    return f;
  }
  qh::HybridRequest request(std::vector<float> q, uint64_t k) const {
    qh::HybridRequest r;
    r.text_column = "title";
    r.text_query = "apple";
    r.vector_column = "emb";
    r.vector_query = std::move(q);
    r.k = k;
    return r;
  }
  tvtest::Table table;
  std::vector<tvtest::Row> rows_a, rows_b;
  tvtest::mf::EntryPtr a, b;
};

korvel::StableId id_at(const arrow::RecordBatch& batch, int64_t row) {
  arrow::Decimal128 d(std::static_pointer_cast<arrow::Decimal128Array>(batch.column(0))->Value(row));
  return (static_cast<korvel::StableId>(d.high_bits()) << 64) | static_cast<korvel::StableId>(d.low_bits());
}

// Reciprocal-rank fusion done longhand: rank scores 1/(61 + n) summed per stable id,
// best first, ties by superfile bytes then local row of the first hit seen.
std::vector<std::pair<korvel::StableId, float>> fuse_by_hand(const std::vector<SuperfileHit>& text,
                                                   const std::vector<SuperfileHit>& vec, size_t k) {
  std::map<korvel::StableId, float> score;
  std::map<korvel::StableId, SuperfileHit> first;
  for (const auto* list : {&text, &vec})
    for (size_t n = 0; n < list->size(); ++n) {
      const SuperfileHit& h = (*list)[n];
      score[*h.stable_id] = 1.0f / (static_cast<float>(n) + 61.0f) + score[*h.stable_id];
      first.try_emplace(*h.stable_id, h);
    }
  std::vector<std::pair<korvel::StableId, float>> out(score.begin(), score.end());
  std::sort(out.begin(), out.end(), [&](const auto& x, const auto& y) {
    if (x.second != y.second) return x.second > y.second;
    const auto &hx = first.at(x.first), &hy = first.at(y.first);
    if (hx.superfile_id != hy.superfile_id) return hx.superfile_id.value.bytes < hy.superfile_id.value.bytes;
    return hx.local_doc_id < hy.local_doc_id;
  });
  if (out.size() > k) out.resize(k);
  return out;
}

void expect_fusion_of_arms(const korvel::supertable::table::SupertableReader& reader, const qh::HybridRequest& req) {
  auto text = qf::bm25_search_scoped(reader, qf::Bm25Request{req.text_column, req.text_query, req.k});
  auto vec = qv::vector_search_global_index(reader, req.vector_column, req.vector_query, req.k, {});
  ASSERT_TRUE(text.has_value()) << text.error().to_string();
  ASSERT_TRUE(vec.has_value()) << vec.error().to_string();
  ASSERT_FALSE(text->empty());
  ASSERT_FALSE(vec->empty());
  const auto want = fuse_by_hand(*text, *vec, req.k);

  auto got = qh::reader_hybrid_search(reader, req, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), 1u);
  const auto& batch = *got->at(0);
  ASSERT_EQ(batch.num_columns(), 2);
  EXPECT_EQ(batch.schema()->field(0)->name(), "_id");
  EXPECT_EQ(batch.schema()->field(1)->name(), "score");
  ASSERT_EQ(batch.num_rows(), static_cast<int64_t>(want.size()));
  auto scores = std::static_pointer_cast<arrow::FloatArray>(batch.column(1));
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    EXPECT_EQ(id_at(batch, i), want[i].first) << "row " << i;
    EXPECT_EQ(scores->Value(i), want[i].second) << "row " << i;
  }
}

TEST(QueryHybridSearch, EqualsFusionOfBothArmsAndSkipsDeletedRows) {
  Fixture f;
  // Row 3 of the first superfile says "apple" and is the query itself, so both arms
  // rank it high.
  auto req = f.request(f.rows_a[3].emb, 10);
  expect_fusion_of_arms(f.table.reader(), req);
  {
    auto got = qh::reader_hybrid_search(f.table.reader(), req, std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(id_at(*got->at(0), 0), f.rows_a[3].id);
  }
  // A deep k: many fused rows come from one arm only.
  expect_fusion_of_arms(f.table.reader(), f.request(f.rows_b[10].emb, 80));

  // Deleted: the query row and every "apple" row of the second superfile.
  f.table.remove(f.a, {3});
  std::vector<uint32_t> apples;
  for (uint32_t i = 0; i < f.rows_b.size(); ++i)
    if (f.rows_b[i].title.starts_with("apple")) apples.push_back(i);
  f.table.remove(f.b, apples);
  expect_fusion_of_arms(f.table.reader(), req);
  auto got = qh::reader_hybrid_search(f.table.reader(), req, std::nullopt);
  ASSERT_TRUE(got.has_value());
  const auto deleted = f.table.deleted_ids();
  for (int64_t i = 0; i < got->at(0)->num_rows(); ++i) EXPECT_FALSE(deleted.count(id_at(*got->at(0), i)));
}

TEST(QueryHybridSearch, HiddenIndexRowsFuseOnceAndDeletedOnesStayOut) {
  // The first superfile also lives in the hidden index's cells; its rows near the query
  // are deleted in the user table and listed as deleted ids in the index.
  Fixture f;
  tvtest::Table cells(tvtest::sch::Metric::L2Sq);
  cells.add(f.rows_a);
  const auto q = f.rows_a[3].emb;
  std::vector<uint32_t> rows;
  std::vector<korvel::StableId> ids;
  for (uint32_t i : {3u, 6u, 9u, 12u}) {
    rows.push_back(i);
    ids.push_back(f.rows_a[i].id);
  }
  f.table.remove(f.a, rows);
  auto reader = f.table.reader_with(cells.as_hidden_index(ids));
  auto req = f.request(q, 15);
  expect_fusion_of_arms(reader, req);
  auto got = qh::reader_hybrid_search(reader, req, std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::set<korvel::StableId> seen;
  for (int64_t i = 0; i < got->at(0)->num_rows(); ++i) {
    const korvel::StableId id = id_at(*got->at(0), i);
    EXPECT_TRUE(seen.insert(id).second) << "a row fused twice";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 0) << "deleted row returned";
  }
}

TEST(QueryHybridSearch, ScopeLimitsBothArmsToItsRows) {
  Fixture f;
  // Only even rows of the first superfile: the second superfile is listed but has no
  // candidate rows, so neither arm may answer from it.
  auto even = std::make_shared<Roaring>();
  for (uint32_t i = 0; i < f.rows_a.size(); i += 2) even->add(i);
  qf::SearchScope scope;
  scope.superfiles = {f.a, f.b};
  scope.rows.candidates.emplace();
  (*scope.rows.candidates)[f.a->superfile_id] = even;
  auto req = f.request(f.rows_a[3].emb, 20);  // the query row itself is odd
  req.scope = scope;
  auto hits = qh::hybrid_search_scoped(f.table.reader(), req);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_FALSE(hits->empty());
  bool text_found = false;
  for (const auto& h : *hits) {
    EXPECT_EQ(h.superfile_id, f.a->superfile_id);
    EXPECT_TRUE(even->contains(h.local_doc_id)) << h.local_doc_id;
    text_found |= f.rows_a[h.local_doc_id].title.starts_with("apple");
  }
  EXPECT_TRUE(text_found);

  // An empty candidate map keeps no superfile at all.
  scope.rows.candidates->clear();
  req.scope = scope;
  auto none = qh::hybrid_search_scoped(f.table.reader(), req);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());
}

TEST(QueryHybridSearch, ProjectionsAndZeroK) {
  Fixture f;
  const auto q = f.rows_a[6].emb;
  auto run = [&](uint64_t k, const qh::Projection& p) {
    auto r = qh::hybrid_search(f.table.handle(), f.request(q, k), p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? r->at(0) : nullptr;
  };
  auto lean = run(5, std::nullopt);
  ASSERT_TRUE(lean);

  auto score_only = run(5, V{"score"});
  ASSERT_EQ(score_only->num_columns(), 1);
  EXPECT_EQ(score_only->schema()->field(0)->type()->id(), arrow::Type::FLOAT);
  EXPECT_TRUE(score_only->column(0)->Equals(lean->column(1)));

  // A stored column makes the rows be read; the fused order and scores stay.
  auto wide = run(5, V{"title", "score", "_id"});
  ASSERT_EQ(wide->num_columns(), 3);
  ASSERT_EQ(wide->num_rows(), lean->num_rows());
  EXPECT_TRUE(wide->column(1)->Equals(lean->column(1)));
  auto titles = wide->column(0);
  for (int64_t i = 0; i < wide->num_rows(); ++i) {
    const korvel::StableId id = id_at(*lean, i);
    std::string want;
    for (const auto* rows : {&f.rows_a, &f.rows_b})
      for (const auto& r : *rows)
        if (r.id == id) want = r.title;
    EXPECT_EQ(std::static_pointer_cast<arrow::LargeStringArray>(titles)->GetString(i), want);
  }

  auto none = run(0, V{"_id", "score"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none->num_columns(), 2);
}

TEST(QueryHybridSearch, BadRequestsFailFirstEvenAtZeroK) {
  Fixture f;
  const auto q = f.rows_a[0].emb;
  auto nan_q = q;
  nan_q[4] = std::numeric_limits<float>::quiet_NaN();
  auto inf_q = q;
  inf_q[0] = -std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::string text_column, vector_column;
    std::vector<float> query;
    qh::Projection projection;
    std::string message;
  };
  const std::vector<Case> cases{
      {"text column without index", "emb", "emb", q, std::nullopt, "full-text-indexed columns: title"},
      {"unknown vector column", "title", "nope", q, std::nullopt, "unknown vector column `nope`"},
      {"both sides bad: the text side is reported", "emb", "nope", q, std::nullopt, "no full-text index for column"},
      {"wrong dimension", "title", "emb", std::vector<float>(3, 1.0f), std::nullopt,
       "query vector has 3 dimensions; column `emb` has 16"},
      {"NaN in the query", "title", "emb", nan_q, std::nullopt, "query vector holds a non-finite value at position 4"},
      {"infinity in the query", "title", "emb", inf_q, std::nullopt,
       "query vector holds a non-finite value at position 0"},
      {"unknown projected column", "title", "emb", q, V{"_id", "missing"}, "missing"},
  };
  for (const auto& c : cases)
    for (uint64_t k : {uint64_t{0}, uint64_t{5}}) {
      auto req = f.request(c.query, k);
      req.text_column = c.text_column;
      req.vector_column = c.vector_column;
      auto r = qh::hybrid_search(f.table.handle(), req, c.projection);
      ASSERT_FALSE(r.has_value()) << c.name << " k=" << k;
      EXPECT_EQ(r.error().kind(), KorvelError::Kind::Query) << c.name;
      EXPECT_TRUE(r.error().message().starts_with("hybrid_search: invalid query: ")) << r.error().message();
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
    }
}

}  // namespace
