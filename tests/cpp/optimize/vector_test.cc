// optimize of a table with a vector column: the drain moves new vectors into the hidden
// index, both tables are compacted (drained and undrained superfiles never in one job),
// and nearest-neighbour answers, deletions included, are the same afterwards.
#include <gtest/gtest.h>

#include <thread>

#include "mutations/mutations_support.h"
#include "supertable/drain/maintenance_slot.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/optimize.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/table/supertable.h"

namespace optimizetest {
namespace {

using namespace mutationstest;
namespace oc = korvel::supertable::optimize::compact;

std::vector<int64_t> nearest(const catalog::table::SharedTable& t, int64_t k) { return nearest_keys(t, k, 1); }

size_t listed(const korvel::supertable::table::Supertable& h) {
  auto l = oc::listed_superfiles(*h.current());
  EXPECT_TRUE(l);
  return l ? l->size() : 0;
}

TEST(OptimizeVector, CompactsTableAndHiddenIndexKeepingNeighbours) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn);
  auto t = create_vecs(*conn);
  ASSERT_TRUE(t);
  korvel::supertable::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  for (int64_t i = 0; i < 6; ++i) ASSERT_TRUE(t->append(vec_rows(range(20 * i, 20 * i + 20))));
  auto first = t->optimize(o);  // drains these, then merges them
  ASSERT_TRUE(first) << first.error().to_string();
  for (int64_t i = 6; i < 12; ++i) ASSERT_TRUE(t->append(vec_rows(range(20 * i, 20 * i + 20))));
  ASSERT_TRUE(t->delete_where("k % 10 = 4"));

  auto h = conn->open_table_handle("vecs");
  ASSERT_TRUE(h);
  const size_t user_before = listed(*h);
  std::vector<std::vector<int64_t>> before;
  for (int64_t k = 0; k < 240; k += 7) before.push_back(nearest(*t, k));

  auto second = t->optimize(o);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_TRUE(h->inner()->refresh());
  EXPECT_LT(listed(*h), user_before);
  const auto& hidden = h->inner()->hidden_index();
  ASSERT_TRUE(hidden);
  std::vector<std::vector<int64_t>> after;
  for (int64_t k = 0; k < 240; k += 7) after.push_back(nearest(*t, k));
  EXPECT_EQ(after, before);
  for (int64_t k : {4, 14, 134}) {
    auto n = nearest(*t, k);
    ASSERT_FALSE(n.empty());
    EXPECT_NE(n.front(), k);
  }
  EXPECT_EQ(query_ints(uri, "SELECT k FROM vecs").size(), 240u - 24u);
}

// Full-text and vector columns together: the multi-cell superfiles' rows are merged and
// their full-text index comes along.
TEST(OptimizeVector, CompactsATableWithTextAndVectors) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn);
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("body", arrow::large_utf8()),
                               arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
  auto t = conn->create_table("both", schema,
                              catalog::index_spec::IndexSpec{}
                                  .fts(catalog::index_spec::FtsField::make("body"))
                                  .vector("emb", kDim, catalog::index_spec::Metric::L2Sq));
  ASSERT_TRUE(t) << t.error().to_string();
  auto rows = [&](int64_t from, int64_t to) {
    auto v = vec_rows(range(from, to));
    auto text = docs_rows(range(from, to));
    return arrow::RecordBatch::Make(schema, v->num_rows(), {v->column(0), text->column(1), v->column(1)});
  };
  for (int64_t i = 0; i < 8; ++i) ASSERT_TRUE(t->append(rows(50 * i, 50 * i + 50)));
  ASSERT_TRUE(t->delete_where("k % 9 = 2"));
  auto words = [&] {
    auto r =
        t->bm25_search({.column = "body", .query = "word3", .k = 1000, .projection = std::vector<std::string>{"k"}});
    EXPECT_TRUE(r) << r.error().to_string();
    auto out = r ? int_column(*r, "k") : std::vector<int64_t>{};
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto text_before = words();
  std::vector<std::vector<int64_t>> near_before;
  for (int64_t k = 0; k < 400; k += 13) near_before.push_back(nearest(*t, k));
  korvel::supertable::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  auto r = t->optimize(o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(words(), text_before);
  std::vector<std::vector<int64_t>> near_after;
  for (int64_t k = 0; k < 400; k += 13) near_after.push_back(nearest(*t, k));
  EXPECT_EQ(near_after, near_before);
  auto h = conn->open_table_handle("both");
  ASSERT_TRUE(h);
  EXPECT_EQ(listed(*h), 1u);
}

// Two handles of one vector table in one process meet at the hidden index's
// maintenance slot. Held elsewhere (here by the test, as another handle's drain or pass
// holds it), an optimize waits its bounded time, then leaves the vector index to the
// holder, says what was busy, and still runs every later step; freed during the wait,
// the slot is taken and the pass runs. Two handles optimizing at once both finish.
// The drain grows the hidden index's footprint: an engine-sized disk cache budget is
// raised to hold it, as at open.
TEST(OptimizeVector, TheDrainRaisesTheDiskCacheBudgetFloor) {
  namespace st = korvel::supertable;
  korvel::testing::TempDir dir;
  auto conn = catalog::connect(catalog_uri(dir));
  ASSERT_TRUE(conn);
  auto t = create_vecs(*conn);
  ASSERT_TRUE(t);
  for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(t->append(vec_rows(range(20 * i, 20 * i + 20))));
  auto h = conn->open_table_handle("vecs");
  ASSERT_TRUE(h);

  st::reader_cache::DiskCacheConfig cfg;
  cfg.root = dir.path() / "cache";
  cfg.budget_bytes = 100;
  auto opts = *h->inner()->options();
  auto store = st::reader_cache::disk::DiskCacheStore::new_unpinned(opts.storage, cfg, true);
  ASSERT_TRUE(store);
  opts.disk_cache = *store;
  auto mine = st::table::Supertable::open(opts);
  ASSERT_TRUE(mine) << mine.error().to_string();
  ASSERT_TRUE(mine->inner()->hidden_index());
  const uint64_t at_open = (*store)->budget_bytes();
  ASSERT_TRUE(st::optimize::optimize(*mine, {}));
  ASSERT_GT(mine->inner()->hidden_index()->inner()->on_storage_footprint_bytes(), 0u) << "the drain wrote hidden cells";
  EXPECT_GT((*store)->budget_bytes(), at_open);
}

TEST(OptimizeVector, BusyVectorIndexIsWaitedForThenLeftToItsHolder) {
  namespace opt = korvel::supertable::optimize;
  namespace dr = korvel::supertable::drain;
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn);
  auto t = create_vecs(*conn);
  ASSERT_TRUE(t);
  opt::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  auto append_some = [&](int64_t from) {
    for (int64_t i = from; i < from + 3; ++i) ASSERT_TRUE(t->append(vec_rows(range(20 * i, 20 * i + 20))));
  };
  append_some(0);
  ASSERT_TRUE(t->optimize(o));  // the hidden index is a cell table from here on
  append_some(3);

  auto other = catalog::connect(uri);
  ASSERT_TRUE(other);
  auto h = other->open_table_handle("vecs");
  ASSERT_TRUE(h) << h.error().to_string();
  const auto& hidden = h->inner()->hidden_index();
  ASSERT_TRUE(hidden);
  const auto location = dr::maintenance_location(*hidden->inner()->options()->storage);
  {
    auto held = dr::MaintenanceSlot::try_take(location);
    ASSERT_TRUE(held);
    o.maintenance_wait = std::chrono::milliseconds(50);
    auto r = opt::optimize(*h, o);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->hidden && r->hidden->skipped);
    const std::string& why = *r->hidden->skipped;
    for (const auto& part : {std::string("hidden vector index"), location, std::string("another handle")})
      EXPECT_NE(why.find(part), std::string::npos) << why;
    EXPECT_EQ(r->hidden->jobs, 0u);
    EXPECT_FALSE(r->table.skipped);
  }
  {
    auto held = dr::MaintenanceSlot::try_take(location);
    ASSERT_TRUE(held);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      held.reset();
    });
    o.maintenance_wait = std::chrono::seconds(60);
    auto r = opt::optimize(*h, o);
    release.join();
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->hidden);
    EXPECT_FALSE(r->hidden->skipped);
  }

  append_some(6);
  auto third = catalog::connect(uri);
  ASSERT_TRUE(third);
  auto g = third->open_table_handle("vecs");
  ASSERT_TRUE(g);
  std::optional<Result<opt::OptimizeReport, korvel::supertable::error::OptimizeError>> first, second;
  std::thread a([&] { first = opt::optimize(*h, o); });
  std::thread b([&] { second = opt::optimize(*g, o); });
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error().to_string();
  ASSERT_TRUE(*second) << second->error().to_string();
  EXPECT_EQ(query_ints(uri, "SELECT k FROM vecs").size(), 180u);
  for (int64_t k : {0, 61, 179}) {
    auto n = nearest(*t, k);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.front(), k);
  }
}

}  // namespace
}  // namespace optimizetest
