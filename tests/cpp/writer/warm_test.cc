/*
 * Exercises the writer's cache warm-up against a real disk store and an in-memory reader cache,
 * using one genuine superfile as payload. The tests insert bytes under fresh URIs, then check the
 * outcome from several sides: the entry, the file at its cache path, the byte budget and leftover
 * .tmp files. Concurrent inserts, refused items and a warm-up held back by permits are covered
 * too. The permits are shared through wr::warm_permits(), so a test that takes them must give back
 * as many as it took.
 */
#include <gtest/gtest.h>

#include <thread>

#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/superfile_names.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/writer/shard_build.h"
#include "supertable/writer/warm_cache.h"
#include "writer_support.h"

namespace korvel::writertest {
namespace {

namespace rc = supertable::reader_cache;
namespace disk = supertable::reader_cache::disk;

// One real superfile's bytes, built once.
const Bytes& superfile_bytes() {
  // Built on first use from a table without vectors, with ids 1 to 64; the reader check on n_docs
  // further down depends on that row count.
  static const Bytes bytes = [] {
    auto mem = memory_table(false);
    auto snap = mem.current();
    std::vector<wr::BufferedBatch> batches{buffered(*snap, id_range(1, 64))};
    wr::ShardBuildRequest r;
    r.batches = batches;
    r.snapshot = snap.get();
    auto out = wr::build_one_shard_with_layout(r);
    EXPECT_TRUE(out);
    return out->bytes;
  }();
  return bytes;
}

// Members are destroyed in reverse order, so this handle on the store is dropped before the
// directory beneath it.
struct Cache {
  testing::TempDir dir;
  std::shared_ptr<disk::DiskCacheStore> store;
  explicit Cache(uint64_t budget = uint64_t{1} << 30) {
    rc::DiskCacheConfig c;
    c.root = dir.path() / "cache";
    c.budget_bytes = budget;
    c.mmap_cold_threshold_secs = 0;
    auto s = disk::DiskCacheStore::new_unpinned(testing::local_provider(dir.path() / "s"), c);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    store = *s;
  }
  // Looks only at the top level of the cache directory, which must exist by then, as
  // directory_iterator throws otherwise.
  size_t tmp_files() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path() / "cache"))
      if (e.path().extension() == ".tmp") ++n;
    return n;
  }
};

mf::SuperfileUri new_uri() { return mf::SuperfileUri{mf::Uuid::new_v4()}; }

TEST(WriterWarm, WritesOnceAndSkipsWhatIsCached) {
  Cache c;
  const auto& bytes = superfile_bytes();
  const auto u = new_uri();
  wr::warm_cache_inserts(*c.store, {{u, bytes}});
  ASSERT_TRUE(c.store->entry(u));
  EXPECT_TRUE(std::filesystem::exists(c.store->cache_path(u)));
  EXPECT_EQ(c.store->used_bytes(), bytes.size());
  // Already held: nothing written, budget unchanged.
  const auto written = std::filesystem::last_write_time(c.store->cache_path(u));
  wr::warm_cache_inserts(*c.store, {{u, bytes}});
  EXPECT_EQ(c.store->used_bytes(), bytes.size());
  // A rewrite with the same bytes would leave the size and budget equal, so the modification time
  // is what shows that the file was not touched.
  EXPECT_EQ(std::filesystem::last_write_time(c.store->cache_path(u)), written);
  EXPECT_EQ(c.tmp_files(), 0u);
}

TEST(WriterWarm, RacingWarmUpsKeepOneEntryAndItsFile) {
  Cache c;
  const auto& bytes = superfile_bytes();
  for (int round = 0; round < 10; ++round) {
    const auto u = new_uri();
    std::vector<std::thread> threads;
    // The threads hold references to this round's `u`, so they must be joined before the round
    // ends.
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { c.store->insert_warm(u, bytes); });
    for (auto& t : threads) t.join();
    auto e = c.store->entry(u);
    ASSERT_TRUE(e);
    // The winner's file is still there and serves reads; no loser left a file behind.
    ASSERT_TRUE(std::filesystem::exists(c.store->cache_path(u))) << round;
    EXPECT_EQ(std::filesystem::file_size(c.store->cache_path(u)), bytes.size());
    EXPECT_EQ(e->reader->n_docs(), 64u);
    EXPECT_EQ(c.tmp_files(), 0u);
    // Each round adds one new URI to the same cache, so the third round (round == 2) expects three
    // times the size. A loser that kept its reservation would push the total above that.
    EXPECT_EQ(c.store->used_bytes(), (round + 1) * bytes.size());
  }
}

TEST(WriterWarm, FailuresWarnAndLeaveNothing) {
  // A budget that cannot hold one superfile: each item fails alone, the next is tried.
  Cache small(superfile_bytes().size() - 1);
  const auto a = new_uri(), b = new_uri();
  wr::warm_cache_inserts(*small.store, {{a, superfile_bytes()}, {b, superfile_bytes()}});
  EXPECT_FALSE(small.store->entry(a));
  EXPECT_FALSE(small.store->entry(b));
  EXPECT_EQ(small.store->used_bytes(), 0u);
  EXPECT_EQ(small.tmp_files(), 0u);

  // Bytes that do not open as a superfile: the reservation comes back, and the store
  // holds no entry for them.
  Cache c;
  const auto junk = new_uri();
  wr::warm_cache_after_commit(c.store, {{junk, Bytes::copy_of(std::string_view("not a superfile"))},
                                        {new_uri(), superfile_bytes()}});
  EXPECT_FALSE(c.store->entry(junk));
  EXPECT_FALSE(std::filesystem::exists(c.store->cache_path(junk)));
  // Exactly one superfile is charged: the junk's share was returned, and the valid item listed
  // after it was still inserted.
  EXPECT_EQ(c.store->used_bytes(), superfile_bytes().size());
  EXPECT_EQ(c.tmp_files(), 0u);
}

TEST(WriterWarm, InProcessInsertsIgnoreRefusals) {
  auto mem = memory_table(false);
  const auto good = new_uri(), bad = new_uri();
  // The bad item comes first, so finding `good` afterwards shows that a refusal does not end the
  // loop.
  wr::apply_pending_store_inserts(*mem.inner(), {{bad, Bytes::copy_of(std::string_view("junk"))},
                                                 {good, superfile_bytes()}});
  const auto& cache = mem.inner()->options()->reader_cache;
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->reader(good));
  EXPECT_FALSE(cache->reader(bad));
}

// Polls `cond` for up to ten seconds.
template <class F>
bool eventually(F cond) {
  // 1000 tries 10 ms apart; the call after the loop covers a change during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The assertions that can leave the test early all precede the first acquire, so an early return
// cannot strand a permit that other tests need.
TEST(WriterWarm, CompactionWarmUpWaitsForAPermit) {
  testing::TempDir dir;
  auto storage = testing::local_provider(dir.path() / "t");
  rc::DiskCacheConfig c;
  c.root = dir.path() / "cache";
  c.mmap_cold_threshold_secs = 0;
  auto store = disk::DiskCacheStore::new_unpinned(storage, c);
  ASSERT_TRUE(store);
  auto table = Supertable::create(table_options(storage).with_disk_cache(*store));
  ASSERT_TRUE(table);

  // Both permits taken: the detached warm-up queues behind them.
  wr::warm_permits().acquire();
  wr::warm_permits().acquire();
  const auto u = new_uri();
  wr::finalize_compaction_warmup(table->inner(), {{u, superfile_bytes()}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE((*store)->entry(u));
  // One free permit is enough for the task, while the test still holds the other.
  wr::warm_permits().release();
  EXPECT_TRUE(eventually([&] { return (*store)->entry(u) != nullptr; }));
  wr::warm_permits().release();
  // The task gave its permit back: both can be taken again.
  wr::warm_permits().acquire();
  // The entry can become visible before the task releases its permit, hence a timed wait rather
  // than an immediate try.
  EXPECT_TRUE(wr::warm_permits().try_acquire_for(std::chrono::seconds(10)));
  wr::warm_permits().release();
  wr::warm_permits().release();
}

TEST(WriterWarm, ResidentMemoryParse) {
  struct Case {
    const char* status;
    std::optional<double> mib;
  };
  // Values are kB divided by 1024, so 1536 gives 1.5, which a double holds exactly and can be
  // compared with equality. The line may come after others or lack a final newline; a different
  // key or a non-numeric value gives nullopt.
  for (const Case& c : {Case{"Name:\tx\nVmRSS:\t    2048 kB\n", 2.0}, Case{"VmRSS: 1536 kB", 1.5},
                        Case{"VmHWM: 10 kB\n", std::nullopt}, Case{"VmRSS: lots kB\n", std::nullopt}})
    EXPECT_EQ(wr::rss_mib_from_status(c.status), c.mib) << c.status;
  EXPECT_TRUE(wr::proc_rss_mib());
}

}  // namespace
}  // namespace korvel::writertest
