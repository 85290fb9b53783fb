// The block-cached byte source: exact runs of missing blocks, budget charges, the
// persisted block index and its adoption by a later source.
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <roaring/roaring.hh>

#include "cache_support.h"
#include "storage/storage_range_source.h"
#include "support/child_process.h"
#include "supertable/reader_cache/block_source.h"
#include "supertable/reader_cache/disk/hole_source.h"
#include "supertable/reader_cache/disk/store_files.h"

namespace cachetest {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kBlock = rc::block_source::kBlockSize;

struct BlockWorld {
  World w;
  std::string key = "data/blob";
  uint64_t size = 2 * kBlock + 1;  // three blocks, the last one byte long
  std::shared_ptr<disk::DiskCacheStore> store = w.store(rc::StorageColdFetchMode::LazyForegroundWithBackgroundFill);
  std::vector<uint8_t> data;

  BlockWorld() {
    for (uint64_t i = 0; i < size; ++i) data.push_back(static_cast<uint8_t>(i * 7 + 3));
    EXPECT_TRUE(w.inner->put_overwrite(key, Bytes::copy_of(std::span<const uint8_t>(data))).has_value());
  }
  // A source admitted as the superfile's lazy entry (fills need a live entry).
  std::shared_ptr<rc::BlockCachedSource> source(std::optional<rc::BlockCachedSource::Window> bypass = std::nullopt) {
    auto inner = std::make_shared<korvel::storage::StorageRangeSource>(w.fault, key, size);
    auto src = rc::BlockCachedSource::new_with_accounting(inner, store, w.uri, store->blocks_path(w.uri), true, bypass);
    auto e = std::make_shared<disk::CachedEntry>();
    e->residency = disk::CachedEntry::Lazy{src};
    e->charged_bytes = src->filled_counter();
    e->charged_by_source = true;
    store->admit_entry(w.uri, e);
    return src;
  }
  Bytes expect(uint64_t off, uint64_t len) const { return Bytes::copy_of(std::span<const uint8_t>(data).subspan(off, len)); }
};

TEST(CacheBlockSourceTest, FetchesMissingRunsOnceAndChargesThem) {
  BlockWorld b;
  auto src = b.source();
  EXPECT_EQ(*src->range(5, 0), Bytes());
  EXPECT_EQ(b.w.fault->count(StorageOp::GetRange), 0u);
  EXPECT_EQ(*src->range(2 * kBlock, 1), b.expect(2 * kBlock, 1));  // the one-byte last block
  EXPECT_EQ(src->filled_bytes(), 1u);
  EXPECT_EQ(*src->range(10, 5), b.expect(10, 5));
  EXPECT_EQ(b.w.fault->count(StorageOp::GetRange), 2u);
  // Blocks 0 and 2 filled: a read over all three fetches exactly block 1.
  EXPECT_EQ(*src->range(0, b.size), b.expect(0, b.size));
  EXPECT_EQ(b.w.fault->count(StorageOp::GetRange), 3u);
  EXPECT_EQ(src->filled_bytes(), b.size);
  EXPECT_EQ(b.store->used_bytes(), b.size);
  EXPECT_EQ(*src->try_get_range_sync(kBlock - 5, 10), b.expect(kBlock - 5, 10));
  EXPECT_FALSE(src->try_get_range_sync(b.size - 1, 2).has_value());  // past the end
}

// Reads of the same missing blocks at once (a cold query probing many cells of one
// superfile) fetch them once: the others wait for that fetch. A fetch that fails is
// retried by a waiting read, which claims the blocks in turn. Before: one fetch per read.
TEST(CacheBlockSourceTest, ConcurrentReadsOfMissingBlocksFetchThemOnce) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first fetch fails" : "every fetch answers");
    BlockWorld b;
    auto src = b.source();
    b.w.fault->set_latency(std::chrono::milliseconds(100));
    if (first_fails) b.w.fault->fail_nth(StorageOp::GetRange, 1, korvel::storage::StorageError::permanent("k", "down"));
    constexpr int kReaders = 8;
    std::vector<std::optional<Bytes>> got(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] {
        // Across the edge of blocks 0 and 1, a different window each.
        auto r = src->range(kBlock - 5 - uint64_t(i), 10 + uint64_t(i));
        if (r) got[i] = std::move(*r);
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(b.w.fault->count(StorageOp::GetRange), first_fails ? 2u : 1u);
    int answered = 0;
    for (int i = 0; i < kReaders; ++i)
      if (got[i]) {
        ++answered;
        EXPECT_EQ(*got[i], b.expect(kBlock - 5 - uint64_t(i), 10 + uint64_t(i)));
      }
    EXPECT_EQ(answered, first_fails ? kReaders - 1 : kReaders);
    EXPECT_EQ(src->filled_bytes(), 2 * kBlock);
  }
}

// Reads waiting on a block whose fetches keep failing (the store is down) give up after
// the fetch they waited for and one retry have failed, with the retry's error: they are
// not retried one after another, each waiting for the previous one's failure. Before:
// as many sequential fetches as readers.
TEST(CacheBlockSourceTest, ReadsOfABlockWhoseFetchesKeepFailingAreNotRetriedInTurn) {
  BlockWorld b;
  auto src = b.source();
  b.w.fault->set_latency(std::chrono::milliseconds(50));
  b.w.fault->set_fail_rule([](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (r.op == StorageOp::GetRange) return korvel::storage::StorageError::permanent("k", "down");
    return std::nullopt;
  });
  constexpr int kReaders = 8;
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      if (!src->range(kBlock - 5 - uint64_t(i), 10 + uint64_t(i))) ++failed;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), kReaders);
  EXPECT_LE(b.w.fault->sequential_round_trips(), 2u);
  EXPECT_LE(b.w.fault->count(StorageOp::GetRange), 2u);
  EXPECT_EQ(src->filled_bytes(), 0u);
  // A read that comes later tries again.
  b.w.fault->set_fail_rule(nullptr);
  EXPECT_EQ(*src->range(kBlock - 5, 10), b.expect(kBlock - 5, 10));
}

// A fetch that ends by throwing (an allocation failure, a provider that throws) gives its
// blocks back: a later read of them fetches them instead of waiting for good. Before: the
// later read never returned.
TEST(CacheBlockSourceTest, AFetchThatThrowsLeavesItsBlocksToTheNextRead) {
  BlockWorld b;
  auto src = b.source();
  b.w.fault->set_fail_rule([](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (r.op == StorageOp::GetRange && r.call == 1) throw std::runtime_error("thrown by the provider");
    return std::nullopt;
  });
  EXPECT_THROW((void)src->range(kBlock - 5, 10), std::runtime_error);
  auto done = std::make_shared<std::promise<std::optional<Bytes>>>();
  auto answered = done->get_future();
  // Detached with its own reference: if it hangs, the test fails instead of hanging too.
  std::thread([src, done] {
    auto r = src->range(kBlock - 5, 10);
    done->set_value(r ? std::optional<Bytes>(std::move(*r)) : std::nullopt);
  }).detach();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the read hangs";
  auto got = answered.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, b.expect(kBlock - 5, 10));
}

// Many readers of overlapping windows at once, with a background fill beside them, while
// a third of the fetches fail: every read returns (none waits for good), each answer is
// the object's bytes, and once the failures stop every block is filled.
TEST(CacheBlockSourceTest, ConcurrentReadsWithFailingFetchesAllReturnTheRightBytes) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    BlockWorld b;
    auto src = b.source();
    b.w.fault->set_latency(std::chrono::milliseconds(2));
    auto rng = std::make_shared<std::mutex>();
    auto gen = std::make_shared<std::mt19937>(round);
    b.w.fault->set_fail_rule([rng, gen](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      std::lock_guard l(*rng);
      if (r.op == StorageOp::GetRange && (*gen)() % 3 == 0) return korvel::storage::StorageError::transient_exhausted("k", "flaky");
      return std::nullopt;
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 16; ++i)
      readers.emplace_back([&, i] {
        std::mt19937 local(round * 100 + i);
        for (int n = 0; n < 20; ++n) {
          const uint64_t off = local() % b.size, len = 1 + local() % std::min<uint64_t>(b.size - off, 3 * kBlock);
          if (auto got = src->range(off, len); got && *got != b.expect(off, len)) ++wrong;
        }
      });
    readers.emplace_back([&] { (void)src->prefetch(0, b.size, 3, kBlock); });
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    b.w.fault->set_fail_rule(nullptr);
    EXPECT_EQ(*src->range(0, b.size), b.expect(0, b.size));
    EXPECT_EQ(src->filled_bytes(), b.size);
  }
}

TEST(CacheBlockSourceTest, ShortAnswersNeverReachTheBlockFile) {
  BlockWorld b;
  auto src = b.source();
  b.w.fault->set_short_read_rule([](const korvel::testing::StorageRequest& r) -> std::optional<uint64_t> {
    return r.end - r.start - 1;
  });
  EXPECT_FALSE(src->range(0, 100).has_value());
  EXPECT_EQ(src->filled_bytes(), 0u);
  EXPECT_EQ(b.store->used_bytes(), 0u);
}

TEST(CacheBlockSourceTest, PersistedIndexIsAdoptedByTheNextSource) {
  BlockWorld b;
  {
    auto src = b.source();
    ASSERT_TRUE(src->range(kBlock, 10).has_value());
    b.store->erase_superfile_local_copy(b.w.uri);  // the entry goes; the files were deleted too
  }
  EXPECT_FALSE(fs::exists(b.store->blocks_path(b.w.uri)));
  {
    auto src = b.source();
    ASSERT_TRUE(src->range(kBlock, 10).has_value());
    ASSERT_TRUE(src->range(0, 10).has_value());
    b.store->remove_entry_if_reader(b.w.uri, nullptr);  // drop the entry, keep the files
  }
  EXPECT_EQ(b.store->used_bytes(), 0u);  // a dropped source gives its charge back
  auto idx = korvel::supertable::reader_cache::disk::store_files::read_whole(b.store->blocks_idx_path(b.w.uri));
  ASSERT_TRUE(idx.has_value());
  auto adopted = rc::block_source::indexed_filled_bytes(b.size, *idx);
  ASSERT_TRUE(adopted.has_value());
  EXPECT_EQ(adopted->second, 2 * kBlock);
  EXPECT_FALSE(rc::block_source::indexed_filled_bytes(b.size - kBlock - 1, *idx).has_value());  // block 1 beyond the end

  b.w.fault->reset_counts();
  auto again = b.source();
  EXPECT_EQ(*again->range(0, 2 * kBlock), b.expect(0, 2 * kBlock));
  EXPECT_EQ(b.w.fault->count(StorageOp::GetRange), 0u);
  EXPECT_EQ(b.store->used_bytes(), 2 * kBlock);
}

// A read's fill returns before the block file is flushed; the index naming its blocks
// is written behind it while the source lives, not only when it is dropped.
TEST(CacheBlockSourceTest, AFillsIndexIsWrittenBehindTheRead) {
  BlockWorld b;
  auto src = b.source();
  ASSERT_TRUE(src->range(kBlock - 5, 10).has_value());
  const uint64_t both = 2 * kBlock;
  EXPECT_TRUE(eventually([&] {
    auto idx = disk::store_files::read_whole(b.store->blocks_idx_path(b.w.uri));
    auto named = idx ? rc::block_source::indexed_filled_bytes(b.size, *idx) : std::nullopt;
    return named && named->second == both;
  }));
  EXPECT_EQ(src->filled_bytes(), both);
}

// The blob and the store of a process killed while filling and of the one after it: the
// blob under objects/, the cache under cache/.
struct KilledFillWorld {
  static constexpr uint64_t kSize = 3 * kBlock;
  fs::path root;
  std::shared_ptr<korvel::storage::StorageProvider> inner = local_provider(root / "objects");
  std::shared_ptr<FaultStorageProvider> fault = std::make_shared<FaultStorageProvider>(inner);
  mf::SuperfileUri uri = fixed_uri(1);
  std::shared_ptr<disk::DiskCacheStore> store;

  explicit KilledFillWorld(fs::path r) : root(std::move(r)) {
    rc::DiskCacheConfig c;
    c.root = root / "cache";
    c.cold_fetch_mode = rc::StorageColdFetchMode::LazyForegroundWithBackgroundFill;
    c.disable_background_fill = true;
    auto s = disk::DiskCacheStore::new_unpinned(fault, c);
    EXPECT_TRUE(s.has_value());
    if (s) store = *s;
  }
  static std::vector<uint8_t> data() {
    std::vector<uint8_t> d(kSize);
    for (uint64_t i = 0; i < kSize; ++i) d[i] = static_cast<uint8_t>(i * 13 + 5);
    return d;
  }
  std::shared_ptr<rc::BlockCachedSource> source() {
    auto in = std::make_shared<korvel::storage::StorageRangeSource>(fault, "data/blob", kSize);
    auto src = rc::BlockCachedSource::new_with_accounting(in, store, uri, store->blocks_path(uri), true, std::nullopt);
    auto e = std::make_shared<disk::CachedEntry>();
    e->residency = disk::CachedEntry::Lazy{src};
    e->charged_bytes = src->filled_counter();
    e->charged_by_source = true;
    store->admit_entry(uri, e);
    return src;
  }
};

// The child: fills blocks 0 and 1 through reads that return, marks that, and waits to be
// killed.
TEST(CacheBlockSourceChild, FillsAndWaits) {
  auto args = korvel::testing::child_args();
  if (!args) GTEST_SKIP() << "child process only";
  KilledFillWorld k{fs::path(*args)};
  auto src = k.source();
  if (!src->range(10, 20) || !src->range(kBlock + 10, 20)) std::_Exit(3);
  std::ofstream(k.root / "filled") << "1";
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(4);
}

// A process killed once its reads returned, before their flush and index write may have
// run: the next store serves none of the blocks no index names (they are scribbled over
// here, as a power loss could leave pages never flushed) and fetches them again; blocks
// an index names were flushed before it was written and are served from the file.
TEST(CacheBlockSourceTest, BlocksOfAKilledFillThatNoIndexNamesAreFetchedAgain) {
  korvel::testing::TempDir dir;
  const auto data = KilledFillWorld::data();
  {
    KilledFillWorld k{dir.path()};
    ASSERT_TRUE(k.inner->put_overwrite("data/blob", Bytes::copy_of(std::span<const uint8_t>(data))).has_value());
  }
  const pid_t pid = korvel::testing::spawn_child("CacheBlockSourceChild.FillsAndWaits", dir.path().string());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(korvel::testing::kill_when_marked(pid, dir.path() / "filled", std::chrono::seconds(60)));

  const fs::path file = dir.path() / "cache" / (mf::cache_filename(fixed_uri(1)) + ".blocks");
  ASSERT_TRUE(fs::exists(file));
  ::Roaring named;
  if (auto idx = disk::store_files::read_whole(fs::path(file.string() + ".idx")))
    if (auto got = rc::block_source::indexed_filled_bytes(KilledFillWorld::kSize, *idx)) named = *got->first;
  uint64_t unnamed = 0;
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> junk(kBlock, '\xEE');
    for (uint32_t blk = 0; blk < 3; ++blk) {
      if (named.contains(blk)) continue;
      if (blk < 2) ++unnamed;
      f.seekp(std::streamoff(blk * kBlock));
      f.write(junk.data(), std::streamsize(junk.size()));
    }
  }
  KilledFillWorld next{dir.path()};
  auto src = next.source();
  auto got = src->range(0, 2 * kBlock);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes::copy_of(std::span<const uint8_t>(data).subspan(0, 2 * kBlock)));
  EXPECT_EQ(next.fault->count(StorageOp::GetRange) != 0, unnamed != 0);
}

// Two stores on one directory (two processes): the second finds the first's block file
// without an index, since its fetch has not come back, and puts a new file in its place.
// The first keeps filling the file it opened and serves what it wrote there, not the
// holes of the file now at the path. Before: the first read of the first store mapped the
// path and returned zeros.
TEST(CacheBlockSourceTest, ASourceReadsTheBlockFileItOpenedNotTheOneNowAtItsPath) {
  korvel::testing::TempDir dir;
  const auto data = KilledFillWorld::data();
  KilledFillWorld a{dir.path()}, b{dir.path()};
  ASSERT_TRUE(a.inner->put_overwrite("data/blob", Bytes::copy_of(std::span<const uint8_t>(data))).has_value());
  a.fault->set_fail_rule([](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (r.op == StorageOp::GetRange && r.call == 1) return korvel::storage::StorageError::permanent("k", "slow");
    return std::nullopt;
  });
  auto first = a.source();
  ASSERT_FALSE(first->range(10, 20).has_value());  // its block file is made, nothing in it
  auto second = b.source();
  ASSERT_EQ(*second->range(2 * kBlock + 10, 20), Bytes::copy_of(std::span<const uint8_t>(data).subspan(2 * kBlock + 10, 20)));
  EXPECT_EQ(*first->range(10, 20), Bytes::copy_of(std::span<const uint8_t>(data).subspan(10, 20)));
  EXPECT_EQ(*first->range(0, kBlock), Bytes::copy_of(std::span<const uint8_t>(data).subspan(0, kBlock)));
  EXPECT_EQ(*first->try_get_range_sync(5, 100), Bytes::copy_of(std::span<const uint8_t>(data).subspan(5, 100)));
}

// Three blobs read at random through stores of processes sharing one directory, some
// killed mid-fill and started again, some dropping their entries (so files are deleted
// and made anew under a reader of the old one): every byte served is the blob's.
struct SharedDirWorld {
  static constexpr uint64_t kBlobs = 3;
  static uint64_t size(uint64_t b) { return (4 + b) * kBlock + 17 * b + 1; }
  static uint8_t byte(uint64_t b, uint64_t i) { return static_cast<uint8_t>(i * 31 + b * 101 + (i >> 19)); }
  static std::vector<uint8_t> data(uint64_t b) {
    std::vector<uint8_t> d(size(b));
    for (uint64_t i = 0; i < d.size(); ++i) d[i] = byte(b, i);
    return d;
  }
  static std::string key(uint64_t b) { return "data/blob" + std::to_string(b); }
};

// The child: reads for `seconds`, exits 5 at the first wrong byte.
TEST(CacheBlockSourceChild, ReadsSharedBlobs) {
  auto args = korvel::testing::child_args();
  if (!args) GTEST_SKIP() << "child process only";
  std::istringstream in(*args);
  std::string root;
  uint64_t seed = 0, seconds = 0;
  in >> root >> seed >> seconds;
  KilledFillWorld k{fs::path(root)};
  k.fault->set_latency(std::chrono::microseconds(300 + seed % 7 * 200));
  std::vector<std::vector<uint8_t>> data;
  for (uint64_t b = 0; b < SharedDirWorld::kBlobs; ++b) data.push_back(SharedDirWorld::data(b));
  auto source = [&](uint64_t b) {
    auto inner = std::make_shared<korvel::storage::StorageRangeSource>(k.fault, SharedDirWorld::key(b), data[b].size());
    const auto uri = fixed_uri(static_cast<uint8_t>(10 + b));
    auto src = rc::BlockCachedSource::new_with_accounting(inner, k.store, uri, k.store->blocks_path(uri), true, std::nullopt);
    auto e = std::make_shared<disk::CachedEntry>();
    e->residency = disk::CachedEntry::Lazy{src};
    e->charged_bytes = src->filled_counter();
    e->charged_by_source = true;
    k.store->admit_entry(uri, e);
    return src;
  };
  std::vector<std::shared_ptr<rc::BlockCachedSource>> sources;
  for (uint64_t b = 0; b < SharedDirWorld::kBlobs; ++b) sources.push_back(source(b));
  std::mutex mu;
  std::atomic<bool> wrong{false};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(seed * 131 + uint64_t(t));
      while (std::chrono::steady_clock::now() < until && !wrong) {
        const uint64_t b = rng() % SharedDirWorld::kBlobs;
        std::shared_ptr<rc::BlockCachedSource> src;
        {
          std::lock_guard l(mu);
          if (rng() % 97 == 0) {  // the entry goes, the files with it, under readers of the old source
            const auto uri = fixed_uri(static_cast<uint8_t>(10 + b));
            if (rng() % 2) k.store->erase_superfile_local_copy(uri);
            else k.store->remove_entry_if_reader(uri, nullptr);
            sources[b] = source(b);
          }
          src = sources[b];
        }
        const uint64_t off = rng() % data[b].size();
        const uint64_t len = std::min<uint64_t>(1 + rng() % (3 * kBlock / 2), data[b].size() - off);
        auto want = std::span<const uint8_t>(data[b]).subspan(off, len);
        auto check = [&](const Bytes& got, const char* how) {
          if (got.size() == len && std::equal(want.begin(), want.end(), got.data())) return;
          uint64_t at = 0;
          while (at < std::min<uint64_t>(len, got.size()) && got.data()[at] == want[at]) ++at;
          std::fprintf(stderr, "WRONG %s blob %lu off %lu len %lu size %zu first wrong at %lu (block %lu)\n", how,
                       (unsigned long)b, (unsigned long)off, (unsigned long)len, got.size(), (unsigned long)at,
                       (unsigned long)((off + at) / kBlock));
          wrong = true;
        };
        if (rng() % 4)
          if (auto got = src->range(off, len)) check(*got, "range");
        if (auto sync = src->try_get_range_sync(off, len)) check(*sync, "sync");
      }
    });
  for (auto& r : readers) r.join();
  std::_Exit(wrong ? 5 : 0);
}

TEST(CacheBlockSourceTest, ProcessesSharingTheDirectoryKilledAndStartedAgainServeTheBlobsBytes) {
  korvel::testing::TempDir dir;
  {
    KilledFillWorld k{dir.path()};
    for (uint64_t b = 0; b < SharedDirWorld::kBlobs; ++b) {
      const auto d = SharedDirWorld::data(b);
      ASSERT_TRUE(k.inner->put_overwrite(SharedDirWorld::key(b), Bytes::copy_of(std::span<const uint8_t>(d))).has_value());
    }
  }
  std::mt19937_64 rng(7);
  uint64_t seed = 1;
  auto spawn = [&](uint64_t seconds) {
    return korvel::testing::spawn_child("CacheBlockSourceChild.ReadsSharedBlobs",
                                        dir.path().string() + " " + std::to_string(seed++) + " " + std::to_string(seconds));
  };
  for (int round = 0; round < 6; ++round) {
    // Two run to the end; one is killed part way through its fills.
    const pid_t a = spawn(2), b = spawn(2), killed = spawn(30);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(killed, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    EXPECT_TRUE(korvel::testing::wait_child_for(a, std::chrono::seconds(60))) << "round " << round;
    EXPECT_TRUE(korvel::testing::wait_child_for(b, std::chrono::seconds(60))) << "round " << round;
  }
}

TEST(CacheBlockSourceTest, BypassWindowReadsAreNeverFilled) {
  BlockWorld b;
  auto src = b.source(rc::BlockCachedSource::Window{0, kBlock});
  EXPECT_EQ(*src->range(100, 50), b.expect(100, 50));
  EXPECT_EQ(src->filled_bytes(), 0u);
  EXPECT_FALSE(fs::exists(b.store->blocks_path(b.w.uri)));
}

TEST(CacheHoledCopyTest, HoleReadsComeFromTheBlockCacheAndEdgesAreJoined) {
  BlockWorld b;
  const uint64_t hole_off = kBlock - 100, hole_len = 300;
  std::vector<uint8_t> holed = b.data;
  std::fill(holed.begin() + hole_off, holed.begin() + hole_off + hole_len, 0);  // never written: reads as zeros
  auto local = std::make_shared<korvel::superfile::lazy_source::BytesLazyByteSource>(
      Bytes::copy_of(std::span<const uint8_t>(holed)));
  disk::fetch::HoleFallbackSource src(local, b.source(), hole_off, hole_len);
  EXPECT_EQ(src.size(), b.size);
  EXPECT_EQ(*src.range(0, hole_off), b.expect(0, hole_off));  // ends at the hole: local only
  EXPECT_EQ(b.w.fault->count(StorageOp::GetRange), 0u);
  EXPECT_FALSE(src.try_get_range_sync(hole_off + 10, 5).has_value());  // not cached yet
  EXPECT_FALSE(src.try_get_range_sync(hole_off - 1, 2).has_value());   // across an edge
  EXPECT_EQ(*src.range(hole_off - 50, hole_len + 100), b.expect(hole_off - 50, hole_len + 100));  // three pieces
  EXPECT_EQ(*src.try_get_range_sync(hole_off + 10, 5), b.expect(hole_off + 10, 5));
  EXPECT_EQ(*src.range(hole_off + hole_len, 10), b.expect(hole_off + hole_len, 10));
  EXPECT_EQ(*src.range(7, 0), Bytes());
}

TEST(CacheHoledCopyTest, VectorBlobRangeNeedsBothKeysAsDecimals) {
  using Kv = std::map<std::string, std::string>;
  auto range = [](std::string off, std::string len) {
    return disk::fetch::vector_blob_range_in(Kv{{"krv.vec.offset", off}, {"krv.vec.length", len}});
  };
  EXPECT_EQ(range("+0", "4096"), (std::optional<std::pair<uint64_t, uint64_t>>{{0, 4096}}));
  for (auto [o, l] : std::vector<std::pair<std::string, std::string>>{
           {"1", "0"}, {"-1", "5"}, {"1.5", "5"}, {" 12", "5"}, {"18446744073709551616", "5"}, {"", "5"}, {"+", "5"}})
    EXPECT_FALSE(range(o, l).has_value()) << o << " " << l;
  EXPECT_FALSE(disk::fetch::vector_blob_range_in(Kv{{"krv.vec.offset", "3"}}).has_value());
}

}  // namespace
}  // namespace cachetest
