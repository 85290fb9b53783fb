// The hybrid cold fetch under a budget far smaller than the table: concurrent searches
// over many superfiles must keep every temporary download charged, keep the charged
// bytes within the budget, and cost about one download per miss rather than thrash.
#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "cache_support.h"

namespace cachetest {
namespace {

namespace fs = std::filesystem;
using Mode = rc::StorageColdFetchMode;

struct DiskUse {
  uint64_t files = 0, bytes = 0;
};

// The temporary downloads in the cache directory, at their set length.
DiskUse tmp_use(const fs::path& root) {
  DiskUse u;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".tmp") continue;
    std::error_code sec;
    const uint64_t n = fs::file_size(it->path(), sec);
    if (sec) continue;
    ++u.files;
    u.bytes += n;
  }
  return u;
}

// Peaks seen by a thread polling the store and its directory until stopped.
struct Sampler {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> peak_files{0}, peak_tmp_bytes{0}, peak_used{0}, peak_uncharged{0};
  std::thread t;

  explicit Sampler(const disk::DiskCacheStore& s) {
    t = std::thread([this, &s] {
      while (!stop.load()) {
        const uint64_t before = s.used_bytes();
        const DiskUse d = tmp_use(s.settings().root);
        const uint64_t used = std::max(before, s.used_bytes());
        raise(peak_files, d.files);
        raise(peak_tmp_bytes, d.bytes);
        raise(peak_used, used);
        raise(peak_uncharged, d.bytes > used ? d.bytes - used : 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~Sampler() { finish(); }
  void finish() {
    stop.store(true);
    if (t.joinable()) t.join();
  }
  static void raise(std::atomic<uint64_t>& peak, uint64_t v) {
    uint64_t cur = peak.load();
    while (v > cur && !peak.compare_exchange_weak(cur, v)) {
    }
  }
};

TEST(CacheHybridBudgetTest, SmallBudgetStaysChargedAndDoesNotThrash) {
  World w;
  const uint64_t size = superfile_bytes().size();
  constexpr int kSuperfiles = 12, kThreads = 6, kRounds = 8;
  std::vector<mf::SuperfileUri> uris;
  for (int i = 0; i < kSuperfiles; ++i) {
    uris.push_back(fixed_uri(static_cast<uint8_t>(40 + i)));
    const auto key = mf::superfile_storage_path(uris.back(), std::nullopt);
    ASSERT_TRUE(w.inner->put_overwrite(key, Bytes::copy_of(std::span<const uint8_t>(superfile_bytes()))).has_value());
  }
  auto c = w.config(Mode::HybridWithPrefetch);
  c.budget_bytes = size * 5 / 2;
  auto made = disk::DiskCacheStore::new_unpinned(w.fault, c);
  ASSERT_TRUE(made.has_value());
  auto s = *made;
  const auto want = bm25_top10(*s->open_for_query_tiered(w.request())->first);
  ASSERT_EQ(want.size(), 10u);
  s->erase_superfile_local_copy(w.uri);
  ASSERT_TRUE(eventually([&] { return tmp_use(c.root).files == 0; }));
  w.fault->reset_counts();
  const uint64_t admitted_before = s->cold_fetch_admissions();

  std::atomic<uint64_t> opens{0}, streamed{0}, wrong{0};
  {
    Sampler sampler(*s);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r)
          for (int i = 0; i < kSuperfiles; ++i) {
            const auto& u = uris[(i + 2 * t) % kSuperfiles];
            disk::TieredOpenRequest req{u, mf::superfile_storage_path(u, std::nullopt), std::nullopt, nullptr,
                                        rc::ReadIntent::Query, false};
            auto o = s->open_for_query_tiered(req);
            ++opens;
            if (!o) {
              ++wrong;
              continue;
            }
            if (o->second == rc::OpenTier::Streamed) ++streamed;
            if (bm25_top10(*o->first) != want) ++wrong;
          }
      });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(eventually([&] { return tmp_use(c.root).files == 0; }));
    sampler.finish();
    const auto plan_chunks = (size + c.cold_fetch_chunk_bytes - 1) / c.cold_fetch_chunk_bytes;
    std::ostringstream figures;
    figures << "size=" << size << " budget=" << c.budget_bytes << " opens=" << opens << " streamed=" << streamed
              << " requests=" << w.fault->total_requests() << " heads=" << w.fault->count(StorageOp::Head)
              << " ranges=" << w.fault->count(StorageOp::GetRange) << " tails=" << w.fault->count(StorageOp::Tail)
              << " admissions=" << s->cold_fetch_admissions() << " peak_files=" << sampler.peak_files
              << " peak_tmp_bytes=" << sampler.peak_tmp_bytes << " peak_used=" << sampler.peak_used
              << " peak_uncharged=" << sampler.peak_uncharged << " chunks/fetch<=" << std::min<uint64_t>(4, plan_chunks);
    SCOPED_TRACE(figures.str());
    EXPECT_EQ(wrong.load(), 0u);
    // Room held by other downloads is waited for, not answered by streaming, and every
    // request belongs to one download: its metadata read and its chunks.
    EXPECT_EQ(streamed.load(), 0u);
    const uint64_t fetches = s->cold_fetch_admissions() - admitted_before;
    EXPECT_LE(w.fault->total_requests(), fetches * (1 + std::min<uint64_t>(4, plan_chunks)));
    // Every temporary download is charged while it exists, and the charges stay within
    // the budget.
    EXPECT_EQ(sampler.peak_uncharged.load(), 0u);
    EXPECT_LE(sampler.peak_used.load(), c.budget_bytes);
    EXPECT_LE(sampler.peak_tmp_bytes.load(), c.budget_bytes);
  }
}

}  // namespace
}  // namespace cachetest
