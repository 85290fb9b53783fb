/*
 * Checks that a superfile reader returns the right rows, using files whose ids, titles and numbers
 * follow from the row number, so expected values can be recomputed while reading. The tests cover
 * the planning of selections and deletions, whole reads that leave out deleted rows, takes by row
 * number, and lookups from stable id to row. Three tests loop over two readers, one opened eagerly
 * and one opened lazily and then given the whole file, and expect the same of both. A lazy reader
 * without those bytes must answer such reads with an error.
 */
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include "sf_support.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/reader/tombstone_access_plan.h"
#include "utils/int128.h"

using namespace sftest;
using korvel::superfile::error::ReadError;
using korvel::superfile::reader::RowId;
using korvel::superfile::reader::RowSelection;
using korvel::superfile::reader::SuperfileReader;
namespace rd = korvel::superfile::reader;
namespace pv = korvel::superfile::reader;
using RK = ReadError::Kind;

namespace {

std::shared_ptr<SuperfileReader> open_eager(const std::vector<uint8_t>& f) {
  auto r = SuperfileReader::open_with(Bytes::copy_of(f), true);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return *r;
}

// A lazily opened reader given its whole bytes afterwards.
std::shared_ptr<SuperfileReader> open_lazy_installed(const std::vector<uint8_t>& f) {
  auto r = SuperfileReader::open_lazy_with(counting(f));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  // Installing the bytes is what lifts the refusals that a reader fresh from open_lazy_with gives
  // for row reads.
  EXPECT_TRUE((*r)->install_resident_parquet(Bytes::copy_of(f)).has_value());
  return *r;
}

// Rebuilds the 128-bit id from its 16 stored bytes, taking byte 15 as the highest. With byte 1 =
// 0x03, byte 0 = 0xE8 and the rest zero the result is 0x03E8 = 1000. The shifting is done
// unsigned, and the final cast brings negative ids back.
korvel::StableId id_at(const arrow::Array& a, int64_t i) {
  const uint8_t* p = static_cast<const arrow::Decimal128Array&>(a).GetValue(i);
  korvel::UInt128 v = 0;
  for (int b = 15; b >= 0; --b) v = (v << 8) | p[b];
  return static_cast<korvel::StableId>(v);
}

int64_t n_at(const arrow::RecordBatch& b, int64_t i) {
  return static_cast<const arrow::Int64Array&>(*b.GetColumnByName("n")).Value(i);
}

std::shared_ptr<const rd::TombstoneSet> set_of(std::initializer_list<uint32_t> v) {
  auto r = std::make_shared<Roaring>();
  for (uint32_t x : v) r->add(x);
  return r;
}

}  // namespace

TEST(SuperfileRowsTest, SelectionsAndPlans) {
  std::vector<RowId> ids = {4, 2, 3, 9};
  auto [sorted, sel] = rd::row_selection_for_ids(ids);
  EXPECT_EQ(sorted, (std::vector<RowId>{2, 3, 4, 9}));
  // The flag means skip, and the runs alternate from row 0: skip 0 and 1, read 2 to 4, skip 5 to
  // 8, read 9. Nothing is listed after the last wanted row.
  EXPECT_EQ(sel, (RowSelection{{2, true}, {3, false}, {4, true}, {1, false}}));
  std::vector<RowId> req = {5, 2, 5};
  auto [s2, _] = rd::row_selection_for_ids(req);
  // The ranks turn rows read in file order back into the order asked for: 2 is at position 0 and 5
  // at position 1, so the request 5, 2, 5 becomes 1, 0, 1 and the repeated id is served twice.
  auto rank = rd::rank_back_indices(req, s2);
  ASSERT_EQ(rank->length(), 3);
  EXPECT_EQ(rank->Value(0), 1u);
  EXPECT_EQ(rank->Value(1), 0u);
  EXPECT_EQ(rank->Value(2), 1u);
  EXPECT_EQ(rank->null_count(), 0);

  // The counts place the groups at rows 0 to 2, 3 to 5, none, and 6 to 8. Deleting 0, 1, 2 and 4
  // empties the first group, takes the middle row out of the second and leaves the last whole. The
  // group without rows must come out as Scan, although it has no live row either.
  std::vector<uint32_t> counts = {3, 3, 0, 3};
  auto plan = pv::tombstone_access_plan_from_counts(counts, *set_of({0, 1, 2, 4}));
  ASSERT_TRUE(plan.has_value());
  using A = pv::RowGroupAccess;
  EXPECT_EQ((*plan)[0].kind, A::Kind::Skip);
  EXPECT_EQ((*plan)[1].kind, A::Kind::Selection);
  EXPECT_EQ((*plan)[1].selection, (RowSelection{{1, false}, {1, true}, {1, false}}));
  EXPECT_EQ((*plan)[2].kind, A::Kind::Scan);
  EXPECT_EQ((*plan)[3].kind, A::Kind::Scan);
  // The four groups hold 9 rows, so 9 is already past the end. Deletions that touch no row give no
  // plan at all, just like an empty set.
  EXPECT_FALSE(pv::tombstone_access_plan_from_counts(counts, *set_of({9, 100})).has_value());
  EXPECT_FALSE(pv::tombstone_access_plan_from_counts(counts, *set_of({})).has_value());
  auto bad = pv::tombstone_access_plan(Bytes::copy_of(std::string("not parquet")), *set_of({1}));
  ASSERT_FALSE(bad.has_value());
  // The 41 characters cover the two prefixes and the start of the inner message, whose remaining
  // words aren't compared.
  EXPECT_EQ(bad.error().to_string().substr(0, 41), "columnar read error: parquet metadata: no");
}

TEST(SuperfileRowsTest, RecordBatchSkipsDeletedRows) {
  // Gives seven full groups of 128 rows and a last one of 104, so the final group is a short one.
  const auto file = build_plain(1000, 128);
  for (auto reader : {open_eager(file), open_lazy_installed(file)}) {
    auto all = reader->get_record_batch(nullptr);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    EXPECT_EQ((*all)->num_rows(), 1000);
    EXPECT_EQ((*all)->num_columns(), 3);

    // Row group 1 (rows 128..255) wholly deleted, some rows elsewhere, one past the end.
    auto dead = std::make_shared<Roaring>();
    for (uint32_t r = 128; r < 256; ++r) dead->add(r);
    for (uint32_t r : {0u, 5u, 6u, 999u, 5000u}) dead->add(r);
    auto some = reader->get_record_batch(dead);
    ASSERT_TRUE(some.has_value()) << some.error().to_string();
    // Outside group 1 the deletions that count are 0, 5, 6 and 999; 5000 matches no row and must
    // not lower the total. That leaves 868 rows.
    ASSERT_EQ((*some)->num_rows(), 1000 - 128 - 4);
    int64_t out = 0;
    for (int64_t r = 0; r < 1000; ++r) {
      // r walks the rows of the file and out the rows of the result, so out moves on only past a
      // live row. This catches a result of the right size with the wrong rows in it.
      if (dead->contains(static_cast<uint32_t>(r))) continue;
      ASSERT_EQ(n_at(**some, out), r * 10) << r;
      ASSERT_EQ(id_at(*(*some)->GetColumnByName("_id"), out), id_of(r));
      ++out;
    }

    // The range is half open, so rows 0 to 999 are deleted. The result is then an empty batch with
    // the full schema and not an error.
    auto every = std::make_shared<Roaring>();
    every->addRange(0, 1000);
    auto none = reader->get_record_batch(every);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ((*none)->num_rows(), 0);
    EXPECT_TRUE((*none)->schema()->Equals(*reader->schema()));
  }
  auto lazy = SuperfileReader::open_lazy_with(counting(file));
  EXPECT_EQ((*lazy)->get_record_batch(nullptr).error().kind, RK::LazyReaderUnsupported);
}

TEST(SuperfileRowsTest, TakesReturnTheAskedRowsInTheAskedOrder) {
  const auto file = build_plain(1000, 128);
  for (auto reader : {open_eager(file), open_lazy_installed(file)}) {
    // Mixes a repeated id, descending steps, the last row of the file, a row inside group 1 and,
    // with 640 = 5 * 128, the first row of a group. The column list is also out of schema order
    // and names n twice.
    std::vector<RowId> ids = {5, 2, 5, 999, 130, 0, 640};
    auto t = reader->take_by_local_doc_ids(ids, {"n", "_id", "title", "n"});
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    ASSERT_EQ((*t)->num_rows(), static_cast<int64_t>(ids.size()));
    ASSERT_EQ((*t)->num_columns(), 4);
    EXPECT_EQ((*t)->schema()->field(0)->name(), "n");
    EXPECT_EQ((*t)->schema()->field(3)->name(), "n");
    EXPECT_TRUE((*t)->column(0)->Equals(*(*t)->column(3)));
    const auto& titles = static_cast<const arrow::LargeStringArray&>(*(*t)->column(2));
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(static_cast<const arrow::Int64Array&>(*(*t)->column(0)).Value(static_cast<int64_t>(i)), ids[i] * 10);
      EXPECT_EQ(id_at(*(*t)->column(1), static_cast<int64_t>(i)), id_of(ids[i]));
      EXPECT_EQ(titles.GetString(static_cast<int64_t>(i)), title_of(ids[i]));
    }
    // Ids alone come from the stable-id region.
    auto only_ids = reader->take_by_local_doc_ids(ids, {"_id"});
    ASSERT_TRUE(only_ids.has_value());
    EXPECT_TRUE((*only_ids)->column(0)->Equals(*(*t)->column(1)));

    // Column names are resolved even when no rows are asked for: the empty take still has its
    // title field, and an unknown name still fails.
    auto empty = reader->take_by_local_doc_ids({}, {"title"});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ((*empty)->num_rows(), 0);
    EXPECT_EQ((*empty)->schema()->field(0)->name(), "title");
    EXPECT_EQ(reader->take_by_local_doc_ids({}, {"nope"}).error().to_string(),
              "column \"nope\" not found in superfile schema");
    std::vector<RowId> past = {0, 1000};
    EXPECT_EQ(reader->take_by_local_doc_ids(past, {"n"}).error().to_string(),
              "local_doc_id 1000 out of range (superfile has 1000 docs)");
    // An empty column list is an error, not a batch without columns.
    EXPECT_EQ(reader->take_by_local_doc_ids(ids, {}).error().kind, RK::Columnar);
  }
  auto lazy = SuperfileReader::open_lazy_with(counting(file));
  std::vector<RowId> one = {1};
  EXPECT_EQ((*lazy)->take_by_local_doc_ids(one, {"n"}).error().to_string(),
            "take-by-doc-id requires eager bytes; reader was opened via open_lazy");
}

TEST(SuperfileRowsTest, TakesWithoutAStableIdRegionReadTheBody) {
  // A raw-layout region of the wrong kind is refused at open; with the id keys removed
  // the ids come from the body.
  const auto file = with_kv(build_plain(300, 64), [](auto& kv) {
    set_kv(kv, "krv.ids.offset", nullptr);
    set_kv(kv, "krv.ids.length", nullptr);
  });
  auto reader = open_eager(file);
  // Without this check the take below could still be answered from the id region, and the test
  // would prove nothing about the body.
  ASSERT_FALSE(reader->id_sidecar_range().has_value());
  // With 64 rows per group these lie in groups 4, 0 and 1, asked for out of file order.
  std::vector<RowId> ids = {299, 3, 64};
  auto t = reader->take_by_local_doc_ids(ids, {"_id"});
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(id_at(*(*t)->column(0), static_cast<int64_t>(i)), id_of(ids[i]));
}

TEST(SuperfileRowsTest, IdLookupsFindEveryIdAndReportAbsentOnes) {
  const auto file = build_plain(1000, 128);
  std::vector<korvel::StableId> want;
  for (int64_t r : {0, 3, 7, 500, 999}) want.push_back(id_of(r));  // 3, 7, 999: negative ids
  want.push_back(424242);                                          // absent
  want.push_back(-5);                                              // absent
  // Negative ids make the order differ from row order: row 999 has id -1999 and sorts before row 3
  // with -1003.
  std::sort(want.begin(), want.end());
  for (auto reader : {open_eager(file), open_lazy_installed(file)}) {
    auto found = reader->id_lookup_many(want);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    ASSERT_EQ(found->size(), 5u);
    // Hits come back in strictly ascending id order, and absent ids are left out without a
    // placeholder.
    for (size_t i = 0; i + 1 < found->size(); ++i) EXPECT_LT((*found)[i].first, (*found)[i + 1].first);
    for (auto [id, row] : *found) EXPECT_EQ(id_of(row), id);
    std::vector<korvel::StableId> one = {id_of(640)};
    auto single = reader->id_lookup_many(one);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ((*single)[0].second, 640u);
    // The positive ids of the test data start at 1000, so 1 belongs to no row.
    std::vector<korvel::StableId> none = {1};
    EXPECT_TRUE(reader->id_lookup_many(none)->empty());
  }
  auto lazy = SuperfileReader::open_lazy_with(counting(file));
  // Nothing to look up is a success even on a lazy reader; the demand for whole bytes applies once
  // there are ids.
  EXPECT_TRUE((*lazy)->id_lookup_many({}).value().empty());
  auto refused = (*lazy)->id_lookup_many(want);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RK::Io);
  EXPECT_NE(refused.error().to_string().find("id_lookup_many requires an eager-opened superfile"), std::string::npos);
}

TEST(SuperfileRowsTest, IdLookupFirstRowWinsForARepeatedId) {
  // Two batches with the same ids: the first occurrence in file order wins.
  sb::BuilderOptions o(rows_schema(), "_id", {}, {});
  // The 200 rows fill four groups of 50, which puts the two copies of an id in different groups:
  // id_of(3) is at rows 3 and 103, id_of(60) at rows 60 and 160.
  o.max_rows_per_row_group = 50;
  auto b = sb::SuperfileBuilder::create(std::move(o));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->add_batch_ids_only(rows_batch(0, 100)).has_value());
  ASSERT_TRUE(b->add_batch_ids_only(rows_batch(0, 100)).has_value());
  std::vector<uint8_t> out;
  ft::VectorByteWriter dst(out);
  ASSERT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*b), dst).has_value());
  auto reader = open_eager(out);
  std::vector<korvel::StableId> ids = {id_of(3), id_of(60)};
  std::sort(ids.begin(), ids.end());
  auto f = reader->id_lookup_many(ids);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 2u);
  // Rows from 100 on belong to the second batch, so a row below 100 is the first copy.
  for (auto [id, row] : *f) EXPECT_LT(row, 100u);
}
