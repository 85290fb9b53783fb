// Stable ids of hits and local rows, and the tombstone filters of per-superfile results.
#include <roaring/roaring.hh>

#include "fanout_support.h"
#include "storage/storage_range_source.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "utils/int128.h"

namespace fanouttest {
namespace {

namespace fo = korvel::supertable::query::fanout;
using korvel::supertable::query::SuperfileHit;
using QK = korvel::supertable::error::QueryError::Kind;

// Ids run -50, -43, -36 and so on in steps of 7, turning positive at row 8 with id 6. This covers
// negative ids as well as gaps, and no id equals its row number plus a fixed offset throughout.
std::vector<Row> gapped_rows(int count) {
  std::vector<Row> out;
  for (int i = 0; i < count; ++i) out.push_back(Row{-50 + 7 * i, "w" + std::to_string(i), i});
  return out;
}

// Builds hits with no stable id and does not check the rows against the entry, so tests can pass
// rows past the end, repeated or out of order.
std::vector<SuperfileHit> hits_at(const mf::SuperfileEntry& e, std::vector<uint32_t> rows) {
  std::vector<SuperfileHit> out;
  for (uint32_t r : rows) out.push_back(SuperfileHit{std::nullopt, e.superfile_id, r, 1.0f});
  return out;
}

// Goes straight to storage with both cache tiers left null, so the reader does not depend on what
// an earlier open may have cached.
fo::ReaderPtr open(Table& t, const mf::SuperfileEntry& e) {
  auto r = fo::open_reader(fo::OpenTiers{nullptr, nullptr, t.storage}, e, fo::OpenMode::no_fill());
  EXPECT_TRUE(r.has_value());
  return *r;
}

TEST(QueryFanoutStableIds, DenseSpanNeedsNoRead) {
  Table t;
  auto e = t.add(dense_rows(1000, 10, {"a"}));
  auto reader = open(t, *e);
  auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
  // Rows are out of order on purpose: each id must be first id plus row, so 0, 9 and 4 give 1000,
  // 1009 and 1004 in the order of the list.
  auto hits = hits_at(*e, {0, 9, 4});
  ASSERT_TRUE(fo::attach_stable_ids(hits, *reader, *e, stats).has_value());
  EXPECT_EQ(hits[0].stable_id, korvel::StableId{1000});
  EXPECT_EQ(hits[1].stable_id, korvel::StableId{1009});
  EXPECT_EQ(hits[2].stable_id, korvel::StableId{1004});
  // The ids alone would not show how they were obtained; the untouched read counter shows that
  // they were computed.
  EXPECT_EQ(stats->planned_read_ranges.load(), 0u);

  // The same span with one more document, or a multi-cell layout, is not dense.
  for (auto change : {0, 1}) {
    mf::SuperfileEntry odd = *e;
    // Eleven documents no longer fit the span of ten ids, 1000 to 1009, so row number and id need
    // not correspond. The change is made to a copy, which leaves the entry itself dense for the
    // checks below.
    if (change == 0) odd.n_docs = 11;
    else odd.vector_layout = mf::VectorLayout::MultiCellIvf;
    EXPECT_FALSE(fo::dense_stable_id(odd, 3).has_value());
  }
  // Arithmetic never turns a row at or past n_docs into an id.
  EXPECT_FALSE(fo::dense_stable_id(*e, 10).has_value());
  // Row 10 is the first one past the ten documents. One such row denies an id even to the valid
  // row 3, yet the call succeeds, so a caller has to look at the ids themselves.
  // attach_stable_ids_to_hits reports an error for the same row.
  auto past = hits_at(*e, {3, 10});
  ASSERT_TRUE(fo::attach_stable_ids(past, *reader, *e, stats).has_value());
  EXPECT_FALSE(past[0].stable_id.has_value());  // the resident take is skipped as a whole
  EXPECT_FALSE(past[1].stable_id.has_value());
}

TEST(QueryFanoutStableIds, GappedSuperfilesReadTheIdColumn) {
  Table t;
  auto rows = gapped_rows(9);
  auto e = t.add(rows);
  auto resident = open(t, *e);
  auto stats = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
  // Unsorted and with a repeat: every hit must get the id of its own row, here 6 for row 8, -50
  // for row 0 and -15 for both hits on row 5.
  auto hits = hits_at(*e, {8, 0, 5, 5});
  hits[0].stable_id = 777;  // replaced by the value read
  ASSERT_TRUE(fo::attach_stable_ids(hits, *resident, *e, stats).has_value());
  EXPECT_EQ(hits[0].stable_id, rows[8].id);
  EXPECT_EQ(hits[1].stable_id, rows[0].id);
  EXPECT_EQ(hits[3].stable_id, rows[5].id);
  // Four hits on three different rows plan one read range, not one for each hit or row.
  EXPECT_EQ(stats->planned_read_ranges.load(), 1u);

  // A lazily opened superfile without inline ids leaves the hits as they were.
  auto src = std::make_shared<korvel::storage::StorageRangeSource>(t.storage, e->storage_path(), 0);
  auto lazy = korvel::superfile::reader::SuperfileReader::open_lazy_with(src);
  ASSERT_TRUE(lazy.has_value());
  auto untouched = hits_at(*e, {1});
  // Success does not mean the ids were filled in: here the call returns a value and the hit still
  // has none.
  ASSERT_TRUE(fo::attach_stable_ids(untouched, **lazy, *e, stats).has_value());
  EXPECT_FALSE(untouched[0].stable_id.has_value());
}

TEST(QueryFanoutStableIds, LocalsToIdsResidentAndLazy) {
  Table t;
  auto rows = gapped_rows(12);
  auto e = t.add(rows);
  auto dense = t.add(dense_rows(500, 100, {"b"}));
  // The answer has one id for each entry, in this order and with the repeat kept: 27, -36, -36,
  // -50. Both the resident and the lazy path below must return exactly that.
  auto locals = std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{11, 2, 2, 0});
  const std::vector<korvel::StableId> want = {rows[11].id, rows[2].id, rows[2].id, rows[0].id};
  {
    auto reader = t.reader();
    auto ids = fo::read_ids_for_locals(reader, "_id", *e, locals, nullptr, true);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    EXPECT_EQ(*ids, want);
    // Returns the ids of the whole superfile indexed by row, so its size must equal the document
    // count. The dense table gives 500 to 599; the gapped one below is checked row by row, since
    // its first and last id would not reveal a mistake in between.
    auto all = fo::stable_ids_by_local_for_routing(reader, *dense, *open(t, *dense), nullptr);
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 100u);
    EXPECT_EQ(all->front(), korvel::StableId{500});
    EXPECT_EQ(all->back(), korvel::StableId{599});
    auto every = fo::stable_ids_by_local_for_routing(reader, *e, *open(t, *e), nullptr);
    ASSERT_TRUE(every.has_value());
    ASSERT_EQ(every->size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*every)[i], rows[i].id);
  }
  {
    // A disk cache without budget serves the superfile lazily: the byte-source take.
    korvel::supertable::reader_cache::DiskCacheConfig c;
    c.root = t.dir() / "cache";
    c.budget_bytes = 1;
    c.mmap_cold_threshold_secs = 0;
    c.disable_background_fill = true;
    auto store = korvel::supertable::reader_cache::disk::DiskCacheStore::new_unpinned(t.storage, c);
    ASSERT_TRUE(store.has_value());
    // Set before the next t.reader() call so that the new reader is made with this cache; the
    // block above ran without it.
    t.options().disk_cache = *store;
    auto reader = t.reader();
    auto ids = fo::read_ids_for_locals(reader, "_id", *e, locals, nullptr, false);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    EXPECT_EQ(*ids, want);
    // The twelve rows are numbered 0 to 11, so 12 is the first invalid one. It must fail the call
    // and not produce a shorter list or a made-up id.
    auto bad = fo::read_ids_for_locals(reader, "_id", *e,
                                       std::make_shared<const std::vector<uint32_t>>(std::vector<uint32_t>{12}),
                                       nullptr, false);
    EXPECT_FALSE(bad.has_value());
  }
}

TEST(QueryFanoutStableIds, StampingHitListsOfManySuperfiles) {
  Table t;
  auto dense = t.add(dense_rows(100, 10, {"a"}));
  auto rows = gapped_rows(6);
  auto gapped = t.add(rows);
  auto reader = t.reader();

  // An empty list is a valid input and succeeds with nothing to stamp.
  std::vector<SuperfileHit> empty;
  EXPECT_TRUE(fo::attach_stable_ids_to_hits(reader, empty).has_value());

  // Only dense superfiles lack ids: arithmetic, no read.
  auto only_dense = hits_at(*dense, {7, 0});
  // Reset after the table is written and the reader is made, so the zero checked below speaks of
  // the stamping alone.
  t.storage->reset_counts();
  ASSERT_TRUE(fo::attach_stable_ids_to_hits(reader, only_dense).has_value());
  EXPECT_EQ(only_dense[0].stable_id, korvel::StableId{107});
  EXPECT_EQ(t.storage->total_requests(), 0u);

  // One gapped superfile sends the whole list through the id column, in list order.
  auto mixed = hits_at(*dense, {3});
  for (auto& h : hits_at(*gapped, {5, 1})) mixed.push_back(h);
  mixed.push_back(hits_at(*dense, {9})[0]);
  ASSERT_TRUE(fo::attach_stable_ids_to_hits(reader, mixed).has_value());
  // The two superfiles are interleaved in the list, so ids read for one superfile must go back to
  // the places of its own hits: 103, -15, -43 and 109.
  EXPECT_EQ(mixed[0].stable_id, korvel::StableId{103});
  EXPECT_EQ(mixed[1].stable_id, rows[5].id);
  EXPECT_EQ(mixed[2].stable_id, rows[1].id);
  EXPECT_EQ(mixed[3].stable_id, korvel::StableId{109});

  // A dense superfile's row past its document count is an error, never an invented id.
  auto past = hits_at(*dense, {10});
  auto r = fo::attach_stable_ids_to_hits(reader, past);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(past[0].stable_id.has_value());

  // Id values must be Decimal128.
  auto b = arrow::RecordBatch::Make(arrow::schema({arrow::field("_id", arrow::utf8())}), 0,
                                    {std::make_shared<arrow::StringArray>(0, nullptr, nullptr)});
  // The column is there under the right name but holds strings, and the batch has no rows, so the
  // type is checked even when there is no value to convert. A wrong type gives the same message as
  // an absent column.
  auto v = fo::id_values_from_batch(*b);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().to_string(), "failed to run the query: _id column missing");
}

TEST(QueryFanoutTombstones, FiltersKeepOrderAndFailLoudly) {
  Table t;
  auto e = t.add(dense_rows(1, 12, {"a"}));
  auto clean = t.add(dense_rows(100, 4, {"a"}));
  t.remove(e, {3, 11});
  auto reader = t.reader();
  const auto now = std::chrono::steady_clock::now();

  // Rows 3 and 11 are deleted, so 7, 3, 9, 11 shrinks to 7, 9 with the survivors in their original
  // order.
  std::vector<SuperfileHit> hits = hits_at(*e, {7, 3, 9, 11});
  ASSERT_TRUE(fo::apply_tombstone_filter(reader.tombstones(), *e, hits, now).has_value());
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].local_doc_id, 7u);
  EXPECT_EQ(hits[1].local_doc_id, 9u);

  ::Roaring candidates;
  candidates.add(3);
  candidates.add(11);
  ASSERT_TRUE(fo::subtract_tombstones(candidates, *e, reader.tombstones(), now).has_value());
  EXPECT_TRUE(candidates.isEmpty());

  // A superfile without deletions gives success with a null set, so callers must test the pointer
  // as well as the result before using it.
  auto none = fo::tombstone_deny_set(*reader.tombstones(), clean->superfile_id, now);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  auto deny = fo::tombstone_deny_set(*reader.tombstones(), e->superfile_id, now);
  ASSERT_TRUE(deny.has_value());
  EXPECT_EQ((*deny)->cardinality(), 2u);

  // Without a cache nothing is read or removed.
  std::vector<SuperfileHit> kept = hits_at(*e, {3});
  // A null cache is accepted and means no filtering: row 3 stays in the list although it is
  // deleted.
  ASSERT_TRUE(fo::apply_tombstone_filter(nullptr, *e, kept, now).has_value());
  EXPECT_EQ(kept.size(), 1u);

  // Lookups check the sequence number only: a sidecar fetched long ago (past any
  // freshness window) is used as it is.
  auto stale_ok = t.reader(true, std::chrono::nanoseconds(0));
  std::vector<SuperfileHit> once = hits_at(*e, {3});
  ASSERT_TRUE(fo::apply_tombstone_filter(stale_ok.tombstones(), *e, once, now).has_value());
  // The first lookup may fetch the sidecar. Counting starts after it, so the zero below covers
  // only the second lookup, made with a time two hours later and a freshness window of zero.
  t.storage->reset_counts();
  std::vector<SuperfileHit> again = hits_at(*e, {3, 4});
  ASSERT_TRUE(fo::apply_tombstone_filter(stale_ok.tombstones(), *e, again, now + std::chrono::hours(2)).has_value());
  // Row 3 is gone and row 4 kept, which shows that the second lookup did filter; zero requests
  // alone would also fit a lookup that did nothing.
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(t.storage->total_requests(), 0u);

  // A sidecar the manifest records but storage cannot serve fails, leaving the list.
  t.storage->set_fail_rule([](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    // Only keys containing "tombstones" fail. Returning nullopt lets other requests through, so
    // the error seen below can come only from the sidecar.
    if (std::string(r.key).find("tombstones") != std::string::npos)
      return korvel::storage::StorageError::permanent(std::string(r.key), "disk on fire");
    return std::nullopt;
  });
  // A new reader is needed because the earlier ones have already loaded the sidecar and could
  // answer without touching storage.
  auto fresh = t.reader();
  std::vector<SuperfileHit> list = hits_at(*e, {3, 4});
  auto f = fo::apply_tombstone_filter(fresh.tombstones(), *e, list, now);
  ASSERT_FALSE(f.has_value());
  // rfind with position 0 tests only the start of the text, so the storage detail after the prefix
  // may vary.
  EXPECT_EQ(f.error().text().rfind("tombstone cache: ", 0), 0u) << f.error().text();
  // The list still holds deleted row 3, so after an error it must not be taken for a filtered one.
  EXPECT_EQ(list.size(), 2u);
  t.storage->set_fail_rule(nullptr);
}

}  // namespace
}  // namespace fanouttest
