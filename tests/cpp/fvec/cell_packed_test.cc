// Vector search over the cell-packed superfiles the writer commits, with deleted rows:
// such a superfile numbers its vectors cell by cell while its body (and so its
// tombstones and filter bitmaps) keeps id order, so allow and deny sets must be carried
// over by stable id. Both the filtered and the unfiltered search must equal a brute
// force over the live rows and never return a deleted one.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalog/connection.h"
#include "catalog/table.h"
#include "fvec_support.h"
#include "supertable/query/fts/matches.h"
#include "supertable/query/vector/global_search.h"
#include "support/temp_dir.h"
#include "support/tombstone_log.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/int128.h"

namespace {

using namespace fvtest;
namespace cat = korvel::catalog;
namespace mf = korvel::supertable::manifest;

// Builds one append batch from titles and embeddings alone. No id column is filled, so the caller
// has to read back which id each row received.
std::shared_ptr<arrow::RecordBatch> plain_batch(const std::vector<tvtest::Row>& rows) {
  auto schema = tvtest::user_schema();
  arrow::LargeStringBuilder titles;
  auto values = std::make_shared<arrow::FloatBuilder>();
  // The list builder shares `values` as its child: `embs.Append()` opens a list slot, and the
  // floats then go straight into `values`. Each row must supply exactly kDim of them, or the lists
  // and their floats fall out of step.
  arrow::FixedSizeListBuilder embs(arrow::default_memory_pool(), values, tvtest::kDim);
  for (const auto& r : rows) {
    EXPECT_TRUE(titles.Append(r.title).ok());
    EXPECT_TRUE(embs.Append().ok());
    EXPECT_TRUE(values->AppendValues(r.emb).ok());
  }
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()),
                                  {titles.Finish().ValueOrDie(), embs.Finish().ValueOrDie()});
}

// Squared distance with no root taken, which leaves the ranking unchanged. Widening to double
// before subtracting keeps float rounding out of the reference order. `b` must be at least as long
// as `a`.
double l2(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return s;
}

TEST(FilteredVectorCellPacked, DeletedRowsStayOutOfBothSearches) {
  korvel::testing::TempDir dir;
  auto conn = cat::connect((dir.path() / "cat").string());
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto spec = cat::index_spec::IndexSpec{}.fts(cat::index_spec::FtsField::make("title")).vector("emb", tvtest::kDim,
                                                                                                 Metric::L2Sq);
  auto made = conn->create_table("docs", tvtest::user_schema(), std::move(spec));
  ASSERT_TRUE(made) << made.error().to_string();
  // Titles carry the row's number, so a row is found again whatever id it was given.
  auto rows = tagged(tvtest::mixture_rows(0, 600, 71));
  for (size_t i = 0; i < rows.size(); ++i) rows[i].title += " n" + std::to_string(i);
  // Two appends of 300 rows each, so a row's index in `rows` says nothing certain about its
  // superfile or its position there.
  ASSERT_TRUE(made->append(plain_batch(std::vector<tvtest::Row>(rows.begin(), rows.begin() + 300))));
  ASSERT_TRUE(made->append(plain_batch(std::vector<tvtest::Row>(rows.begin() + 300, rows.end()))));
  auto handle = made->local_handle();
  ASSERT_TRUE(handle.has_value());
  auto base = handle->reader();
  ASSERT_TRUE(base.has_value());
  auto entries = base->snapshot()->get_all_superfiles_loaded();
  ASSERT_TRUE(entries.has_value());
  // The test depends on this layout: without it, vector numbering and body order need not differ,
  // and a missing translation between them could go unnoticed.
  for (const auto& e : *entries) ASSERT_EQ(e->vector_layout, mf::VectorLayout::MultiCellIvf);

  // Where every row landed: its superfile, body row and stable id.
  struct Place {
    mf::SuperfileId superfile;
    uint32_t row;
    korvel::StableId id;
  };
  std::map<size_t, Place> where;
  // The word "item" is expected in every title, so this one match lists all 600 rows with their
  // superfile and body row. The size check stops the test if any row is missing.
  auto all = korvel::supertable::query::fts::token_match_hits(*base, "title", "item", qf::MatchMode::Or);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  ASSERT_EQ(all->size(), rows.size());
  // Row numbers from the titles of the hits, read through the projection.
  auto titled = made->token_match("title", "item", korvel::catalog::table::MatchMode::Or,
                                  std::vector<std::string>{"_id", "title"});
  ASSERT_TRUE(titled) << titled.error().to_string();
  std::map<korvel::StableId, size_t> number_of;
  for (const auto& b : *titled) {
    auto ids = std::static_pointer_cast<arrow::Decimal128Array>(b->column(0));
    auto titles = std::static_pointer_cast<arrow::LargeStringArray>(b->column(1));
    for (int64_t i = 0; i < b->num_rows(); ++i) {
      arrow::Decimal128 d(ids->Value(i));
      // Joins the decimal's two 64-bit halves into one id; the low half is unsigned, so it cannot
      // spill sign bits into the high half.
      const korvel::StableId id = (static_cast<korvel::StableId>(d.high_bits()) << 64) | static_cast<korvel::StableId>(d.low_bits());
      const std::string t(titles->GetView(i));
      // Searching from the end finds the appended suffix even if an earlier word starts with n: a
      // title ending in " n42" gives 42.
      number_of[id] = std::stoul(t.substr(t.rfind(" n") + 2));
    }
  }
  // The stable id joins the two result sets: one knows the position, the other the row number.
  for (const auto& h : *all) where[number_of.at(*h.stable_id)] = Place{h.superfile_id, h.local_doc_id, *h.stable_id};

  // Delete the ten nearest red rows of query 0 and every seventh row.
  const auto q0 = query(0);
  std::vector<std::pair<double, size_t>> red;
  for (size_t i = 0; i < rows.size(); ++i)
    if (i % 3 == 0) red.emplace_back(l2(q0, rows[i].emb), i);
  std::sort(red.begin(), red.end());
  std::set<size_t> gone;
  // Undeleted, these ten would be the filtered answer to query 0, so a filter that ignored
  // tombstones would fail at once.
  for (size_t i = 0; i < 10; ++i) gone.insert(red[i].second);
  // This adds 86 rows, 0 to 595. The set absorbs overlaps with the ten above, so no body row is
  // listed twice for removal.
  for (size_t i = 0; i < rows.size(); i += 7) gone.insert(i);
  korvel::testing::TombstoneLog tombs;
  std::map<mf::SuperfileId, std::vector<uint32_t>> by_file;
  for (size_t i : gone) by_file[where.at(i).superfile].push_back(where.at(i).row);
  const auto storage = base->snapshot()->superfile_list().options->storage;
  for (const auto& [sf, locals] : by_file) tombs.remove(storage, sf, locals);
  auto view = std::make_shared<korvel::supertable::tombstones::TombstoneSeqView>();
  view->version = 1;
  view->seqs = tombs.seqs;
  // `base` was opened before the deletions, so its snapshot is reused with a new view that carries
  // them. The cache and the reader share that one view.
  korvel::supertable::table::SupertableReader reader(
      base->snapshot(), base->handle(),
      std::make_shared<korvel::supertable::tombstones::SidecarCache>(storage, std::chrono::hours(1), view), view);

  // Brute force over the live rows, with equal distances ordered by stable id. It reads ten
  // entries unchecked; at least 161 red rows survive the deletions, so both variants have enough.
  auto truth = [&](const std::vector<float>& q, bool only_red) {
    std::vector<std::pair<double, korvel::StableId>> d;
    for (size_t i = 0; i < rows.size(); ++i)
      if (!gone.count(i) && (!only_red || i % 3 == 0)) d.emplace_back(l2(q, rows[i].emb), where.at(i).id);
    std::sort(d.begin(), d.end());
    std::set<korvel::StableId> out;
    for (size_t i = 0; i < 10; ++i) out.insert(d[i].second);
    return out;
  };
  std::set<korvel::StableId> deleted;
  for (size_t i : gone) deleted.insert(where.at(i).id);
  for (uint32_t n = 0; n < 8; ++n) {
    const auto q = query(n);
    auto filtered = qv::vector_hits_filtered(reader, exhaustive(), "emb", q, 10, filter("red"));
    ASSERT_TRUE(filtered.has_value()) << filtered.error().to_string();
    auto plain = qv::vector_search_global_index(reader, "emb", q, 10, exhaustive());
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    for (const auto* hits : {&*filtered, &*plain})
      for (const auto& h : *hits) EXPECT_FALSE(deleted.count(*h.stable_id)) << "deleted row returned, query " << n;
    auto f_ids = ids_of(*filtered), p_ids = ids_of(*plain);
    // Compared as sets, so hit order is not checked, but a repeated id among ten hits would leave
    // too few and fail.
    EXPECT_EQ(std::set<korvel::StableId>(f_ids.begin(), f_ids.end()), truth(q, true)) << "query " << n;
    EXPECT_EQ(std::set<korvel::StableId>(p_ids.begin(), p_ids.end()), truth(q, false)) << "query " << n;
  }
}

}  // namespace
