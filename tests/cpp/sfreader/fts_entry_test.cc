/*
 * Runs the full-text entry points of a superfile reader on small generated files whose matching
 * rows can be worked out from the row number. Most tests repeat their checks on an eager and a
 * lazy reader over the same bytes, so both ways of opening must give the same rows, counts and
 * planned reads. Ranked search goes in steps: take a scoring view, prepare the clauses against it,
 * then run them. The later tests count real range reads through a storage provider and read back
 * files written by the superfile builder.
 */
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include <cstdio>

#include "runtime_metrics/io.h"
#include "sf_support.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/fts_reader.h"
#include "superfile/fts/reader/search.h"
#include "superfile/reader/superfile_reader.h"
#include "storage/storage_range_source.h"

using namespace sftest;
using korvel::superfile::error::FtsError;
using korvel::superfile::error::ReadError;
using korvel::superfile::reader::FtsCallStats;
using korvel::superfile::reader::RowId;
using korvel::superfile::reader::SuperfileReader;
namespace fr = korvel::superfile::fts::reader;
namespace q = korvel::superfile::fts::query;

namespace {

constexpr int64_t kRows = 700;

// The file is built on the first call and kept for the rest of the process, so the tests share one
// copy and must not depend on changing it.
const std::vector<uint8_t>& fts_file() {
  static const std::vector<uint8_t> f = build_with_fts(kRows, 128);
  return f;
}

// Opens new readers on each call, the eager one first, so nothing one test leaves in a reader,
// such as a remembered scoring view, reaches the next.
std::vector<std::shared_ptr<SuperfileReader>> readers() {
  auto e = SuperfileReader::open_with(Bytes::copy_of(fts_file()), true);
  auto l = SuperfileReader::open_lazy_with(counting(fts_file()));
  EXPECT_TRUE(e && l);
  return {*e, *l};
}

// Gives the expected ids in ascending order, so comparing with it checks the order of a result as
// well as its members.
std::vector<RowId> rows_where(const std::function<bool(int64_t)>& pred) {
  std::vector<RowId> out;
  for (int64_t i = 0; i < kRows; ++i)
    if (pred(i)) out.push_back(static_cast<RowId>(i));
  return out;
}

// Each word takes its index as its position, so the words must stand next to each other in the
// row: {"5", "odd"} matches only where "odd" directly follows "5".
q::Phrase phrase(std::vector<std::string> words) {
  q::Phrase p;
  for (size_t i = 0; i < words.size(); ++i) p.push(words[i], i);
  return p;
}

}  // namespace

// The error must come before any shortcut for empty input: several of these calls pass no terms or
// no clauses at all and still have to report the missing key.
TEST(SuperfileFtsEntryTest, WithoutARegionOrColumn) {
  auto plain = SuperfileReader::open_with(Bytes::copy_of(build_plain(10, 128)), true);
  ASSERT_TRUE(plain.has_value());
  const std::string missing = "required KV metadata key \"krv.fts.offset\" is missing";
  EXPECT_EQ((*plain)->atoms_match_ids("title", {"a"}, {}, false).error().to_string(), missing);
  EXPECT_EQ((*plain)->atoms_match_count("title", {"a"}, {}, {}, {}, false).error().to_string(), missing);
  EXPECT_EQ((*plain)->token_match_prefetched("title", {}, nullptr, false).error().to_string(), missing);
  EXPECT_EQ((*plain)->term_dfs("title", {}).error().to_string(), missing);
  EXPECT_EQ((*plain)->fts_scored(std::nullopt).error().to_string(), missing);
  EXPECT_EQ((*plain)->run_prepared(fr::PreparedClauses{}, std::nullopt).error().to_string(), missing);
  for (auto& r : readers()) {
    // An unknown column is an error even with an empty term list, whereas the same empty list on a
    // known column succeeds with no rows.
    auto e = r->token_match_prefetched("nope", {}, nullptr, true);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().to_string(), "FTS error: unknown FTS column \"nope\"");
  }
}

// Expected numbers for the 700 rows: "odd" is in the 350 odd rows, "zebra" in the 8 multiples of
// 97, and both are in rows 97, 291, 485 and 679. The final flag chooses between any atom (true)
// and all atoms (false).
TEST(SuperfileFtsEntryTest, AtomMatchesAndCounts) {
  for (auto& r : readers()) {
    auto both = r->atoms_match_ids("title", {"odd", "zebra"}, {}, false);
    ASSERT_TRUE(both.has_value()) << both.error().to_string();
    EXPECT_EQ(both->first, rows_where([](int64_t i) { return i % 2 == 1 && i % 97 == 0; }));
    EXPECT_GT(both->second.fts_postings_bytes, 0u);

    // An absent word adds nothing to a union and does not empty it. The phrase adds row 5, which
    // has to be merged in between zebra rows 0 and 97.
    auto either = r->atoms_match_ids("title", {"zebra", "absentword"}, {phrase({"5", "odd"})}, true);
    ASSERT_TRUE(either.has_value());
    EXPECT_EQ(either->first, rows_where([](int64_t i) { return i % 97 == 0 || i == 5; }));

    auto absent_and = r->atoms_match_ids("title", {"odd", "absentword"}, {}, false);
    ASSERT_TRUE(absent_and.has_value());
    EXPECT_TRUE(absent_and->first.empty());
    // An intersection with an absent word is known to be empty without running the matching step,
    // so no kernel time is recorded.
    EXPECT_EQ(absent_and->second.kernel_cpu_ns, 0u);
    EXPECT_GT(absent_and->second.fts_postings_bytes, 0u);  // the odd cursor was built

    // With no present term there is no cursor to build, hence no postings bytes, unlike the
    // intersection above.
    auto none = r->atoms_match_ids("title", {"absentword"}, {}, true);
    EXPECT_EQ(none->second.fts_postings_bytes, 0u);

    // The second word list is subtracted from the matches: four of the 350 odd rows also hold
    // "zebra", leaving 346. An absent word there, as in the next call, subtracts nothing.
    auto count = r->atoms_match_count("title", {"odd"}, {}, {"zebra"}, {}, false);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->first, 350u - 4u);
    auto same = r->atoms_match_count("title", {"odd"}, {}, {"absentword"}, {}, false);
    EXPECT_EQ(same->first, 350u);
    auto phr = r->atoms_match_count("title", {}, {phrase({"odd", "alpha"})}, {}, {}, false);
    EXPECT_EQ(phr->first, 350u);
  }
}

// Checks the read plan together with the answers, since a needless range would leave the rows
// correct and only show in the statistics.
TEST(SuperfileFtsEntryTest, TokenMatchAndTermFrequencies) {
  for (auto& r : readers()) {
    auto empty = r->token_match_prefetched("title", {}, nullptr, false);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->first.empty());
    // With no terms even the dictionary is left unread, so the statistics equal a default-made
    // value.
    EXPECT_EQ(empty->second, FtsCallStats{});

    auto both = r->token_match_prefetched("title", {"zebra", "odd"}, nullptr, false);
    ASSERT_TRUE(both.has_value()) << both.error().to_string();
    EXPECT_EQ(both->first, rows_where([](int64_t i) { return i % 2 == 1 && i % 97 == 0; }));
    EXPECT_EQ(both->second.planned_read_ranges, 3u);  // dictionary + two bodies
    auto any = r->token_match_prefetched("title", {"zebra", "absentword"}, nullptr, true);
    EXPECT_EQ(any->first, rows_where([](int64_t i) { return i % 97 == 0; }));
    auto all = r->token_match_prefetched("title", {"zebra", "absentword"}, nullptr, false);
    EXPECT_TRUE(all->first.empty());

    // A memo that covers every term reads nothing at all.
    fr::FetchedTermMemo memo;
    // Noting the word as absent answers the lookup before the dictionary is consulted; without the
    // memo, the dictionary alone would be one planned range.
    memo.note_absent("absentword");
    auto memo_only = r->token_match_prefetched("title", {"absentword"}, &memo, true);
    ASSERT_TRUE(memo_only.has_value());
    EXPECT_EQ(memo_only->second.planned_read_ranges, 0u);

    // Answers line up with the terms asked, so a repeated term is answered at both places and an
    // absent one gives 0 instead of being dropped.
    auto dfs = r->term_dfs("title", {"alpha", "zebra", "5", "absentword", "alpha"});
    ASSERT_TRUE(dfs.has_value()) << dfs.error().to_string();
    EXPECT_EQ(dfs->first, (std::vector<uint64_t>{700, 8, 1, 0, 700}));
    EXPECT_EQ(dfs->second.planned_read_ranges, 1u + 3u);  // dictionary, alpha twice, zebra
    // "5" occurs in one row, and its frequency comes from the dictionary alone. That is why it
    // adds no range to the four planned above and no postings bytes here.
    auto only_dict = r->term_dfs("title", {"5", "absentword"});
    EXPECT_EQ(only_dict->second.planned_read_ranges, 1u);
    EXPECT_EQ(only_dict->second.fts_postings_bytes, 0u);
    auto nothing = r->term_dfs("title", {});
    EXPECT_EQ(nothing->second, FtsCallStats{});
  }
}

TEST(SuperfileFtsEntryTest, RankedSearchKeepsDeletedRowsOutOfTheTopK) {
  for (auto& r : readers()) {
    auto view = r->fts_scored(std::nullopt);
    ASSERT_TRUE(view.has_value());
    // Without an override the view is the reader's own full-text object, not a copy.
    EXPECT_EQ(view->get(), r->fts().get());
    fr::ClauseInputs in;
    in.column = "title";
    in.should_terms = {"zebra", "odd"};
    in.k = 10;
    // Rows 97 and 291 hold both words, so without the deny set they would compete for the first
    // places. Rows 485 and 679 are the two such rows left.
    auto deny = std::make_shared<Roaring>();
    deny->add(97);
    deny->add(291);
    in.deny = deny;
    auto prepared = fr::prepare_clauses(**view, in);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
    auto hits = r->run_prepared(std::move(*prepared), std::nullopt);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    // The result must still be full. If denied rows were removed only after the ten best had been
    // picked, their places would be lost and fewer than ten hits would remain.
    ASSERT_EQ(hits->size(), 10u);
    for (size_t i = 0; i + 1 < hits->size(); ++i) EXPECT_GE((*hits)[i].second, (*hits)[i + 1].second);
    for (auto [row, score] : *hits) {
      EXPECT_NE(row, 97u);
      EXPECT_NE(row, 291u);
    }
    // Rows with both words (odd zebra rows that are not denied) rank first.
    EXPECT_EQ((*hits)[0].first % 97, 0u);
    EXPECT_EQ((*hits)[0].first % 2, 1u);

    // The override memo: built once per distinct (k1, b) in a row.
    auto a1 = r->fts_scored(std::pair{1.5f, 0.5f});
    auto a2 = r->fts_scored(std::pair{1.5f, 0.5f});
    EXPECT_EQ(a1->get(), a2->get());
    auto b1 = r->fts_scored(std::pair{0.9f, 0.4f});
    // Only the latest pair is remembered: asking for (0.9, 0.4) replaced (1.5, 0.5), so returning
    // to the first pair builds a new view.
    auto a3 = r->fts_scored(std::pair{1.5f, 0.5f});
    EXPECT_NE(a3->get(), a1->get());
    EXPECT_NE(b1->get(), a3->get());
    auto cfg = r->fts_scored(std::pair{1.2f, 0.75f});  // equal to the column's own: still a copy
    EXPECT_NE(cfg->get(), r->fts().get());

    auto set = fr::build_or_cursor_set(**view, "title", {"zebra"}, nullptr, nullptr);
    ASSERT_TRUE(set.has_value());
    // The numbers after the set are k, the first row and the end of the range. A range of no rows
    // gives an empty result, not an error, and so does k = 0 over all 700 rows in the next call.
    EXPECT_TRUE(r->bm25_search_or_range_prebuilt(**set, 10, 5, 5, 0.0f, std::nullopt)->empty());
    EXPECT_TRUE(r->bm25_search_or_range_prebuilt(**set, 0, 0, 700, 0.0f, std::nullopt)->empty());
    // Fewer hits than k is normal: only four zebra rows lie below 300, the next being 388.
    auto ranged = r->bm25_search_or_range_prebuilt(**set, 10, 0, 300, 0.0f, std::nullopt);
    ASSERT_TRUE(ranged.has_value()) << ranged.error().to_string();
    EXPECT_EQ(ranged->size(), 4u);  // 0, 97, 194, 291
  }
}

// Guards the cost of a cold query: extra round trips would not change the hits, so the reads
// themselves are counted.
TEST(SuperfileFtsEntryTest, LazyOpenAndOneTopTenOnTheLocalProviderMakeFewRangeReads) {
  korvel::testing::TempDir dir;
  auto provider = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(
      dir.path(), korvel::runtime_metrics::io::UsageMeter::create());
  ASSERT_TRUE(provider.has_value());
  const auto big = build_with_fts(20000, 4096);
  ASSERT_TRUE((*provider)->put_overwrite("data/seg-x.sf.parquet", Bytes::copy_of(big)).has_value());
  auto range_source = std::make_shared<korvel::storage::StorageRangeSource>(
      *provider, "data/seg-x.sf.parquet", 0);
  // The counter wraps the storage source, so it sees the ranges actually requested, not the
  // planned ones that the call statistics report.
  auto src = std::make_shared<CountingSource>(range_source);
  auto reader = SuperfileReader::open_lazy_with(src);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // The totals keep growing, so they are saved here and subtracted after the search to separate
  // its reads from those of opening.
  const uint64_t open_reads = src->reads(), open_bytes = src->bytes();
  EXPECT_EQ(open_reads, 3u);

  fr::ClauseInputs in;
  in.column = "title";
  in.should_terms = {"zebra", "odd"};
  in.k = 10;
  auto view = (*reader)->fts_scored(std::nullopt);
  auto prepared = fr::prepare_clauses(**view, in);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
  auto hits = (*reader)->run_prepared(std::move(*prepared), std::nullopt);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 10u);
  const uint64_t search_reads = src->reads() - open_reads, search_bytes = src->bytes() - open_bytes;
  // The dictionary, the norms of the column, and the postings of both terms.
  EXPECT_LE(search_reads, 6u);
  std::printf("lazy open: %llu range reads (%llu bytes); BM25 top-10: %llu range reads (%llu bytes); file %zu bytes\n",
              static_cast<unsigned long long>(open_reads), static_cast<unsigned long long>(open_bytes),
              static_cast<unsigned long long>(search_reads), static_cast<unsigned long long>(search_bytes), big.size());
}

// Takes a file from the builder through both kinds of reader, so what the builder writes is
// checked against what the readers expect.
TEST(SuperfileFtsEntryTest, SuperfileFromTheBuilderWithAFullTextColumn) {
  sb::FtsConfig fc;
  fc.name = "title";
  fc.positions = true;
  sb::BuilderOptions o(rows_schema(), "_id", {fc}, {});
  o.max_rows_per_row_group = 128;
  auto b = sb::SuperfileBuilder::create(std::move(o));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  // Two batches, rows 0 to 249 and 250 to 499. Zebra row 291 and those after it come from the
  // second, so the ids found below also show that row numbering continues across batches.
  for (int64_t at = 0; at < 500; at += 250) ASSERT_TRUE(b->add_batch(rows_batch(at, 250), {}, true).has_value());
  std::vector<uint8_t> file;
  ft::VectorByteWriter dst(file);
  auto done = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto e = SuperfileReader::open_with(Bytes::copy_of(file), true);
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  auto l = SuperfileReader::open_lazy_with(counting(file));
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  for (auto& r : {*e, *l}) {
    auto m = r->atoms_match_ids("title", {"zebra"}, {}, true);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(m->first, (std::vector<RowId>{0, 97, 194, 291, 388, 485}));
    ASSERT_EQ(r->fts()->columns.size(), 1u);
    const auto fid = r->fts()->columns[0].field_id;
    EXPECT_TRUE(fid.has_value()) << sftest::kv_value(file, "krv.fts.columns");
    // A known field id wins over the name passed in, so a column asked for as "text" is still
    // found under its stored name "title".
    EXPECT_EQ(r->column_alias(fid, "text"), fid ? "title" : "text");
    EXPECT_EQ(r->column_alias(std::nullopt, "text"), "text");
  }
  // The ids are deliberately out of order: the first row returned must be 485, which shows that
  // rows come back in the order asked and not sorted.
  std::vector<RowId> ids = {485, 0};
  auto t = (*e)->take_by_local_doc_ids(ids, {"title"});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(static_cast<const arrow::LargeStringArray&>(*(*t)->column(0)).GetString(0), title_of(485));
}

// A field id resolves to the full-text column first, then to a vector column, then to
// the name given, in eager and lazy readers alike.
TEST(SuperfileFtsEntryTest, ColumnAliasResolvesFullTextThenVectorColumns) {
  sb::FtsConfig fc;
  fc.name = "title";
  sb::VectorConfig emb{.column = "emb", .dim = 16}, shared{.column = "emb_t", .dim = 16};
  // title is field 1 (ids stamped by position); emb_t claims the same id.
  auto o = sb::BuilderOptions(rows_schema(), "_id", {fc}, {emb, shared})
               .with_field_ids_outside_schema(std::map<std::string, uint32_t>{{"emb", 7}, {"emb_t", 1}});
  auto b = sb::SuperfileBuilder::create(std::move(o));
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  std::vector<float> v(40 * 16);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37) % 11);
  // One span for each vector column, each 40 rows of 16 floats. Both columns can share the same
  // data because only their names and ids matter here.
  std::vector<std::span<const float>> spans = {v, v};
  ASSERT_TRUE(b->add_batch(rows_batch(0, 40), spans, true).has_value());
  std::vector<uint8_t> file;
  ft::VectorByteWriter dst(file);
  ASSERT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*b), dst).has_value());
  auto e = SuperfileReader::open_with(Bytes::copy_of(file), true);
  ASSERT_TRUE(e.has_value()) << e.error().to_string();
  auto l = SuperfileReader::open_lazy_with(counting(file));
  ASSERT_TRUE(l.has_value()) << l.error().to_string();
  for (auto& r : {*e, *l}) {
    EXPECT_EQ(r->column_alias(7, "embedding"), "emb");
    // Id 1 belongs to both `title` and `emb_t`, and the full-text column wins. Id 7 belongs to a
    // vector column alone, and id 99 to none, so the name passed in comes back.
    EXPECT_EQ(r->column_alias(1, "headline"), "title");
    EXPECT_EQ(r->column_alias(99, "gone"), "gone");
    EXPECT_EQ(r->column_alias(std::nullopt, "emb_t"), "emb_t");
  }
}
