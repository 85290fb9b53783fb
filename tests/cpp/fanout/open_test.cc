// Tiered opens: which tier serves an open, how failures are labelled and classified,
// and the whole-file open of compaction inputs.
#include "fanout_support.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"

namespace fanouttest {
namespace {

namespace fo = korvel::supertable::query::fanout;
namespace rc = korvel::supertable::reader_cache;
using fo::OpenMode;
using QK = korvel::supertable::error::QueryError::Kind;
using rc::OpenTier;

std::shared_ptr<rc::disk::DiskCacheStore> disk_store(const Table& t, uint64_t budget) {
  rc::DiskCacheConfig c;
  c.root = t.dir() / "cache";
  c.budget_bytes = budget;
  c.cold_fetch_mode = rc::StorageColdFetchMode::LazyForegroundWithBackgroundFill;
  c.mmap_cold_threshold_secs = 0;
  c.disable_background_fill = true;
  auto s = rc::disk::DiskCacheStore::new_unpinned(t.storage, c);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : nullptr;
}

std::vector<Row> few_rows() { return dense_rows(100, 10, {"alpha beta", "gamma"}); }

TEST(QueryFanoutOpen, KeysAndTiers) {
  Table t;
  auto plain = t.add(few_rows());
  auto named = t.add(few_rows(), "events");
  EXPECT_EQ(plain->storage_path(), "data/seg-" + plain->uri.to_string() + ".sf.parquet");
  EXPECT_EQ(named->storage_path(), "data/events-" + named->uri.to_string() + ".sf.parquet");

  fo::OpenTiers storage_only{nullptr, nullptr, t.storage};
  for (const auto& e : {plain, named}) {
    t.storage->reset_counts();
    auto r = fo::open_reader_tiered(storage_only, *e, OpenMode::load());  // Load is fine without a disk cache
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->second, OpenTier::Source);
    EXPECT_EQ(r->first->n_docs(), 10u);
    EXPECT_EQ(t.storage->count(StorageOp::Get), 1u);
  }

  // A memory hit wins whatever the mode, and touches neither the disk cache nor storage.
  auto cache = rc::InMemoryReaderCache::create();
  auto bytes = t.inner()->get(plain->storage_path());
  ASSERT_TRUE(cache->insert(plain->uri, bytes->bytes).has_value());
  fo::OpenTiers all{cache, disk_store(t, 1 << 30), t.storage};
  t.storage->reset_counts();
  auto hit = fo::open_reader_tiered(all, *plain, OpenMode::load());
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->second, OpenTier::Memory);
  EXPECT_EQ(t.storage->total_requests(), 0u);

  // With neither disk cache nor storage a miss is NotFound.
  auto none = fo::open_reader_tiered(fo::OpenTiers{cache, nullptr, nullptr}, *named, OpenMode::fill());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), QK::Store);
  EXPECT_NE(none.error().text().find("not found in cache"), std::string::npos) << none.error().text();
}

// Without a disk tier a bounded memory cache keeps what storage opens: repeated opens
// read nothing from storage, the least recently used entry goes first, and the cached
// bytes are charged to the connection budget until evicted.
TEST(QueryFanoutOpen, StorageOpensStayInABoundedMemoryCache) {
  Table t;
  auto a = t.add(few_rows());
  auto b = t.add(few_rows());
  const uint64_t size = t.inner()->get(a->storage_path())->bytes.size();
  auto budget = korvel::memory::ConnectionMemoryBudget::measured();
  auto cache = rc::InMemoryReaderCache::create_bounded(size + size / 2, budget);  // room for one
  fo::OpenTiers tiers{cache, nullptr, t.storage};
  auto open = [&](const auto& e) {
    auto r = fo::open_reader_tiered(tiers, *e, OpenMode::fill());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? r->second : OpenTier::Source;
  };

  t.storage->reset_counts();
  EXPECT_EQ(open(a), OpenTier::Source);
  EXPECT_EQ(open(a), OpenTier::Memory);
  EXPECT_EQ(t.storage->count(StorageOp::Get), 1u);
  EXPECT_EQ(budget->used(), size);

  EXPECT_EQ(open(b), OpenTier::Source);  // evicts a
  EXPECT_EQ(open(b), OpenTier::Memory);
  EXPECT_EQ(open(a), OpenTier::Source);
  EXPECT_EQ(t.storage->count(StorageOp::Get), 3u);
  EXPECT_EQ(cache->resident_bytes(), size);
  EXPECT_EQ(budget->used(), size);
  cache->remove(a->uri);
  EXPECT_EQ(budget->used(), 0u);

  // A budget that refuses keeps nothing cached, and a superfile larger than the cache
  // is never kept; both still open from storage.
  auto tight = rc::InMemoryReaderCache::create_bounded(size * 4, korvel::memory::ConnectionMemoryBudget::from_budget_bytes(size / 2));
  auto small = rc::InMemoryReaderCache::create_bounded(size / 2, nullptr);
  for (const auto& c : {tight, small}) {
    tiers.cache = c;
    EXPECT_EQ(open(a), OpenTier::Source);
    EXPECT_EQ(open(a), OpenTier::Source);
    EXPECT_EQ(c->resident_bytes(), 0u);
  }
}

TEST(QueryFanoutOpen, DiskCacheTiers) {
  Table t;
  auto e = t.add(few_rows());
  fo::OpenTiers tiers{nullptr, disk_store(t, 1 << 30), t.storage};
  fo::OpenTierCounts counts;
  auto first = fo::open_reader_tiered(tiers, *e, OpenMode::fill());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  counts.add(first->second);
  // Load never degrades on the query path: refused by a fresh store, and by one that
  // already holds the superfile open (as a maintenance read leaves it).
  ASSERT_TRUE(tiers.disk->reader_synchronous_with_storage(e->uri, e->storage_path(), t.storage).has_value());
  ASSERT_NE(tiers.disk->held_reader(e->uri), nullptr);
  for (const auto& store : {disk_store(t, 1 << 30), tiers.disk}) {
    auto load = fo::open_reader_tiered(fo::OpenTiers{nullptr, store, t.storage}, *e, OpenMode::load());
    ASSERT_FALSE(load.has_value()) << "served from tier " << static_cast<int>(load->second);
    EXPECT_NE(load.error().text().find("Load reads go through reader_synchronous_with_storage"), std::string::npos);
    EXPECT_NE(load.error().text().find("disk cache fetch: "), std::string::npos);
  }

  // No budget for a read charged its whole size: the open still succeeds, streamed over
  // range reads.
  fo::OpenTiers starved{nullptr, disk_store(t, 1), t.storage};
  auto streamed = fo::open_reader_tiered(starved, *e, OpenMode{rc::ReadIntent::Full, true});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().to_string();
  EXPECT_EQ(streamed->second, OpenTier::Streamed);
  EXPECT_TRUE(streamed->first->is_lazy());
  counts.add(streamed->second);
  counts.add(OpenTier::Memory);
  EXPECT_EQ(counts.get(OpenTier::Streamed), 1u);
  EXPECT_EQ(counts.get(OpenTier::Memory) + counts.get(OpenTier::Source) + counts.get(OpenTier::Lazy) +
                counts.get(OpenTier::Disk),
            2u);
}

TEST(QueryFanoutOpen, FailuresKeepTheirCause) {
  Table t;
  auto e = t.add(few_rows());
  const std::string key = e->storage_path();
  struct Case {
    const char* name;
    korvel::storage::StorageError error;
    bool disk;
    QK kind;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"missing", korvel::storage::StorageError::not_found(key), false, QK::Store, "storage fetch " + key + ": "},
      {"denied", korvel::storage::StorageError::permission_denied(key), false, QK::PermissionDenied,
       "storage fetch " + key + ": "},
      {"denied under the disk cache", korvel::storage::StorageError::permission_denied(key), true,
       QK::PermissionDenied, "disk cache fetch: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t.storage->set_fail_rule([&](const korvel::testing::StorageRequest&) { return c.error; });
    fo::OpenTiers tiers{nullptr, c.disk ? disk_store(t, 1 << 30) : nullptr, t.storage};
    auto r = fo::open_reader(tiers, *e, OpenMode::fill());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().text().find("failed to open superfile bytes: io error during read: " + c.label),
              std::string::npos)
        << r.error().text();
  }
  t.storage->set_fail_rule(nullptr);
}

TEST(QueryFanoutOpen, CompactionInputIsAlwaysWhole) {
  Table t;
  auto e = t.add(few_rows());
  // A disk cache that serves lazily still yields a reader over the complete bytes.
  fo::OpenTiers tiers{nullptr, disk_store(t, 1 << 30), t.storage};
  auto r = fo::open_compaction_input(tiers, *e);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE((*r)->is_lazy());
  EXPECT_TRUE((*r)->resident().has_value());
  // Storage failures are the bare storage error.
  t.storage->set_fail_rule([&](const korvel::testing::StorageRequest&) {
    return korvel::storage::StorageError::permission_denied(e->storage_path());
  });
  auto denied = fo::open_compaction_input(fo::OpenTiers{nullptr, nullptr, t.storage}, *e);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), QK::PermissionDenied);
  t.storage->set_fail_rule(nullptr);
}

}  // namespace
}  // namespace fanouttest
