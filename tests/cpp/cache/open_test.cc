// Opening superfiles through the disk store: the same answers whatever the tier and
// cold-fetch mode (on a local directory and on S3), reuse across restarts, the single
// flight of concurrent misses, and downloads that fail cleanly.
#include <fstream>
#include <functional>
#include <future>

#include "cache_support.h"
#include "cloud/cloud_test_util.h"
#include "cloud/server_process.h"
#include "storage/s3/s3_storage_provider.h"
#include "storage/storage_range_source.h"
#include "support/child_process.h"
#include "utils/trace.h"

namespace cachetest {
namespace {

namespace fs = std::filesystem;
using Mode = rc::StorageColdFetchMode;
using Tier = rc::OpenTier;
using korvel::storage::StorageError;

// Loops over this list run the same assertions in both modes, so an expectation that holds for one
// mode only has to be guarded, as the Head count in ConcurrentMissesShareOneDownload is.
const std::vector<Mode> kModes = {Mode::LazyForegroundWithBackgroundFill, Mode::HybridWithPrefetch};

// The answer without any cache: a lazy reader straight over storage.
std::vector<std::pair<uint32_t, float>> uncached_answer(const World& w) {
  // Reads through `inner` rather than `fault`, so the baseline meets no injected fault and adds
  // nothing to the request counts.
  auto src = std::make_shared<korvel::storage::StorageRangeSource>(w.inner, w.key(), 0);
  auto r = korvel::superfile::reader::SuperfileReader::open_lazy_with(src);
  EXPECT_TRUE(r.has_value());
  return r ? bm25_top10(**r) : std::vector<std::pair<uint32_t, float>>{};
}

// Taking an error code lets a cache directory that does not exist yet count as zero files instead
// of throwing.
size_t tmp_files(const fs::path& root) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec))
    if (e.path().extension() == ".tmp") ++n;
  return n;
}

// Every mode, every intent and a restart give the uncached answer.
void check_transparency(World& w) {
  const auto want = uncached_answer(w);
  // Without this check, two empty answers would compare equal and the comparisons below would
  // prove nothing.
  ASSERT_EQ(want.size(), 10u);
  for (Mode m : kModes) {
    SCOPED_TRACE(static_cast<int>(m));
    // The wipe is per mode, so the second mode cannot reuse the first one's copy. It is not per
    // intent: the Full pass starts with a new store over the directory that the Query pass filled.
    fs::remove_all(w.root());
    for (auto intent : {rc::ReadIntent::Query, rc::ReadIntent::Full}) {
      auto s = w.store(m, /*fill=*/true);
      auto req = w.request(intent);
      req.allow_background_fill = true;
      auto first = s->open_for_query_tiered(req);
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      EXPECT_EQ(bm25_top10(*first->first), want);
      // This open may run while the background work is still going on, so only the answer is
      // checked and not the tier, which depends on timing.
      auto again = s->open_for_query_tiered(req);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(bm25_top10(*again->first), want);
      // The background work ends in a memory-mapped local copy.
      ASSERT_TRUE(eventually([&] {
        // The entry can be missing, hence the null test first. A mapped entry alone is not enough,
        // because the file may get its final name only after the entry is swapped.
        return s->entry(w.uri) && s->entry(w.uri)->is_mmap() && fs::exists(s->cache_path(w.uri)) &&
               tmp_files(w.root()) == 0;
      }));
      EXPECT_EQ(bm25_top10(*s->open_for_query_tiered(req)->first), want);
      auto load = s->reader_synchronous_with_storage(w.uri, w.key(), nullptr);
      ASSERT_TRUE(load.has_value());
      EXPECT_EQ(bm25_top10(**load), want);
    }
    // A new store over the same directory reuses the copy without a storage request.
    w.fault->reset_counts();
    // Built after the counts are reset, so a request made while constructing the store would also
    // break the zero expected below.
    auto restarted = w.store(m);
    auto reopened = restarted->open_for_query_tiered(w.request());
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->second, Tier::Disk);
    EXPECT_EQ(bm25_top10(*reopened->first), want);
    EXPECT_EQ(w.fault->total_requests(), 0u);
    EXPECT_EQ(tmp_files(w.root()), 0u);
  }
}

TEST(CacheTieredOpenTest, SameAnswersInEveryModeOnLocalStorage) {
  World w;
  check_transparency(w);
}

TEST(CacheTieredOpenTest, SameAnswersInEveryModeOnS3) {
  namespace st = korvel::storage::testing;
  const std::string ep = st::shared_endpoint("KORVEL_TEST_S3_ENDPOINT", "run_moto.py");
  if (ep.empty()) GTEST_SKIP() << "moto's S3 server is not available";
  static std::once_flag bucket;
  // The bucket is created once per process, even if the test is repeated in it.
  std::call_once(bucket, [&] { st::plain_request("PUT", ep + "/korvel-cache-test"); });
  korvel::storage::StorageOptions opts = {{"endpoint", ep},           {"allow_http", "true"},
                                          {"aws_access_key_id", "AKIDTEST"}, {"aws_secret_access_key", "s3cr3t"},
                                          {"region", "us-east-1"}};
  auto cfg = korvel::storage::s3::S3StorageProvider::default_config("korvel-cache-test", opts);
  cfg.retry = st::quick_client_retry();
  auto p = korvel::storage::s3::S3StorageProvider::new_with_config("korvel-cache-test", st::unique_name("c"), opts, cfg);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  (*p)->set_usage_meter(korvel::runtime_metrics::io::UsageMeter::create());
  // With a backend passed in, the superfile is uploaded there, and the scratch directory holds
  // only the cache.
  World w(*p);
  check_transparency(w);
}

TEST(CacheTieredOpenTest, TruncatedCopyIsFetchedAgainAndLoadsNeverStayLazy) {
  World w;
  {
    // The inner scope destroys this store before its file is cut, so the next store meets the
    // damaged copy on disk and not a reader still in memory.
    auto s = w.store(Mode::HybridWithPrefetch);
    ASSERT_TRUE(s->reader_synchronous_with_storage(w.uri, w.key(), nullptr).has_value());
  }
  const fs::path copy = w.root() / mf::cache_filename(w.uri);
  ASSERT_TRUE(fs::exists(copy));
  fs::resize_file(copy, fs::file_size(copy) / 2);
  auto s = w.store(Mode::LazyForegroundWithBackgroundFill);
  auto req = w.request();
  // The request states the full length, while the copy on disk now has only half of it.
  req.offsets = mf::SubsectionOffsets{.total_size = superfile_bytes().size()};
  auto r = s->open_for_query_tiered(req);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Source rather than Disk shows that the cut copy was not served.
  EXPECT_EQ(r->second, Tier::Source);
  EXPECT_EQ(bm25_top10(*r->first), uncached_answer(w));
  // `store()` turns background fill off by default, so no promotion can race with this check.
  EXPECT_TRUE(s->entry(w.uri)->is_lazy());
  // A load drops the lazy entry and downloads the whole file.
  auto load = s->reader_synchronous_with_storage(w.uri, w.key(), nullptr);
  ASSERT_TRUE(load.has_value());
  EXPECT_TRUE(s->entry(w.uri)->is_mmap());
  EXPECT_EQ(fs::file_size(copy), superfile_bytes().size());
  // The tiered open refuses the Load intent even now, with a complete mapped entry in memory.
  auto refused = s->open_for_query_tiered(w.request(rc::ReadIntent::Load));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "superfile reader failed to open mmap'd bytes: Load reads go through reader_synchronous_with_storage; they "
            "must never degrade");
}

TEST(CacheTieredOpenTest, ConcurrentMissesShareOneDownload) {
  for (Mode m : kModes) {
    World w;
    // The delay keeps the first fetch running while the other threads arrive. A thread that comes
    // later still must not report Source, so the counts below hold either way.
    w.fault->set_latency(std::chrono::milliseconds(20));
    auto s = w.store(m);
    std::vector<std::thread> ts;
    std::vector<Tier> tiers(6);
    std::vector<disk::ReaderHandle> readers(6);
    for (size_t i = 0; i < tiers.size(); ++i)
      ts.emplace_back([&, i] {
        auto r = s->open_for_query_tiered(w.request());
        ASSERT_TRUE(r.has_value());
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        tiers[i] = r->second;
        readers[i] = r->first;
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(std::count(tiers.begin(), tiers.end(), Tier::Source), 1);
    // Equal pointers mean that the six callers share one reader object, not six readers with equal
    // contents.
    for (const auto& r : readers) EXPECT_EQ(r.get(), readers[0].get());
    EXPECT_EQ(s->cold_fetch_admissions(), 1u);
    if (m == Mode::HybridWithPrefetch) EXPECT_EQ(w.fault->count(StorageOp::Head), 1u);
  }
}

// Runs `open` on a thread of its own and waits up to `limit` for its tier; none when it
// did not finish in time (the thread is then left behind, still waiting).
std::optional<korvel::Result<Tier, disk::DiskCacheError>> open_within(std::function<korvel::Result<Tier, disk::DiskCacheError>()> open,
                                                                      std::chrono::seconds limit) {
  // The promise is shared with the thread because that thread may outlive this call when the wait
  // times out.
  auto done = std::make_shared<std::promise<korvel::Result<Tier, disk::DiskCacheError>>>();
  auto answer = done->get_future();
  // Detached because joining a stuck open would hang the test on the very failure it looks for. An
  // outer empty result means a timeout, an inner error means that the open itself failed.
  std::thread([done, open = std::move(open)] { done->set_value(open()); }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A leader that throws (an allocation failure deep in its fetch) must leave the flight
// open to others: the caller that joined while it ran and every later open proceed.
TEST(CacheTieredOpenTest, ALeaderThatThrowsDoesNotStrandTheOthers) {
  World w;
  auto s = w.store(Mode::HybridWithPrefetch);
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  w.fault->set_fail_rule([thrown](const korvel::testing::StorageRequest& r) -> std::optional<StorageError> {
    // The operation is tested first, so other requests do not use up the flag. `exchange` then
    // lets exactly one Head throw, and the Head of the caller that takes over goes through.
    if (r.op == StorageOp::Head && !thrown->exchange(true)) {
      // Holds the flight open long enough for the second open to join it before the exception.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      throw std::bad_alloc();
    }
    return std::nullopt;
  });
  // Captures the store and the request by value, since a thread left behind by `open_within` can
  // still use them after the test body has ended.
  auto open = [s, req = w.request()]() -> korvel::Result<Tier, disk::DiskCacheError> {
    auto r = s->open_for_query_tiered(req);
    if (!r) return korvel::unexpected(r.error());
    return r->second;
  };
  std::thread leader([&] { EXPECT_THROW((void)s->open_for_query_tiered(w.request()), std::bad_alloc); });
  // Once the leader's Head is counted its flight is under way, so the next open joins it instead
  // of leading.
  ASSERT_TRUE(eventually([&] { return w.fault->count(StorageOp::Head) == 1; }));
  auto joined = open_within(open, std::chrono::seconds(20));
  // Joined ahead of the assertions below, since an early return that destroys a joinable thread
  // would end the process.
  leader.join();
  ASSERT_TRUE(joined.has_value()) << "the open that joined the thrown flight never returned";
  ASSERT_TRUE(joined->has_value()) << joined->error().to_string();
  EXPECT_EQ(**joined, Tier::Source);  // it took the flight over and fetched
  auto later = open_within(open, std::chrono::seconds(20));
  ASSERT_TRUE(later.has_value()) << "a later open never returned";
  ASSERT_TRUE(later->has_value());
  EXPECT_EQ(**later, Tier::Memory);
  // One Head threw and one belongs to the takeover; the later open was served from memory and
  // added none.
  EXPECT_EQ(w.fault->count(StorageOp::Head), 2u);
}

TEST(CacheBackgroundFillTest, YieldsWhileItsSuperfileIsInUseThenPromotes) {
  World w;
  auto c = w.config(Mode::LazyForegroundWithBackgroundFill);
  // Far longer than the five seconds `eventually` polls, so a promotion seen below comes from
  // releasing the reader and not from this timeout running out.
  c.promotion_defer_timeout = std::chrono::seconds(30);
  auto s = *disk::DiskCacheStore::new_unpinned(w.fault, c);
  auto req = w.request();
  req.allow_background_fill = true;
  auto held = s->open_for_query_tiered(req);
  ASSERT_TRUE(held.has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(s->entry(w.uri)->is_lazy()) << "a query holds the reader: the fill waits";
  EXPECT_EQ(tmp_files(w.root()), 0u);
  // Computed while the handle is still held, as the next line gives it up.
  const auto want = bm25_top10(*held->first);
  held->first.reset();
  // The promotion swaps the entry first, then renames and drops the block file.
  ASSERT_TRUE(eventually([&] {
    return s->entry(w.uri)->is_mmap() && fs::exists(s->cache_path(w.uri)) && !fs::exists(s->blocks_path(w.uri));
  }));
  EXPECT_EQ(tmp_files(w.root()), 0u);
  // Polled because the charge may settle after the files do. It must end at exactly one superfile,
  // with nothing left over from the lazy blocks.
  EXPECT_TRUE(eventually([&] { return s->used_bytes() == superfile_bytes().size(); })) << s->used_bytes();
  EXPECT_EQ(bm25_top10(*s->open_for_query_tiered(req)->first), want);
}

// Background work runs in a span of its own, linked to the operation that started it.
// Run in a child process, whose log filter lets the fetch code's debug events through.
TEST(CacheBackgroundSpanChild, NamesTheSuperfileAndItsOrigin) {
  // In an ordinary run there are no child arguments, so the test skips itself. CacheBackgroundSpan
  // starts it once with "lazy" and once with "hybrid".
  auto args = korvel::testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as a child process";
  const bool hybrid = *args == "hybrid";
  korvel::storage::testing::LogCapture capture;
  World w;
  auto s = w.store(hybrid ? Mode::HybridWithPrefetch : Mode::LazyForegroundWithBackgroundFill, /*fill=*/true);
  auto req = w.request();
  req.allow_background_fill = true;
  {
    // The span is current only for the open and is left before the wait, yet the background work
    // must still name it in `follows_from`.
    korvel::utils::trace::Entered in(std::make_shared<korvel::utils::trace::Span>("query"));
    ASSERT_TRUE(s->open_for_query_tiered(req).has_value());
  }
  ASSERT_TRUE(eventually([&] { return s->entry(w.uri) && s->entry(w.uri)->is_mmap() && tmp_files(w.root()) == 0; }));
  // Matched as one contiguous piece, so the order of the fields counts too. For "hybrid" it begins
  // with `cache.finalize_fill uri=`, for "lazy" with `cache.background_fill uri=`.
  const std::string want = std::string(hybrid ? "cache.finalize_fill" : "cache.background_fill") + " uri=" +
                           w.uri.to_string() + " bytes=" + std::to_string(superfile_bytes().size()) +
                           " origin=maintenance follows_from=query";
  bool seen = false;
  for (const auto& line : capture.take())
    seen |= line.starts_with("korvel::supertable::reader_cache::disk::fetch ") && line.find(want) != std::string::npos;
  EXPECT_TRUE(seen) << want;
}

TEST(CacheBackgroundSpan, FillAndFinalizeRunInDetachedSpans) {
  const char* was = std::getenv("SPDLOG_LEVEL");
  // Copied before `setenv`, which may invalidate the pointer `getenv` returned. Afterwards `was`
  // serves only to tell a variable that was set from one that was not.
  const std::string saved = was ? was : "";
  ::setenv("SPDLOG_LEVEL", "korvel::supertable::reader_cache::disk::fetch=debug", 1);
  for (const char* mode : {"lazy", "hybrid"}) {
    // The child inherits the environment, so the filter has to be set before it is spawned.
    const pid_t pid = korvel::testing::spawn_child("CacheBackgroundSpanChild.NamesTheSuperfileAndItsOrigin", mode);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(korvel::testing::wait_child_for(pid, std::chrono::seconds(60))) << mode;
  }
  if (was) ::setenv("SPDLOG_LEVEL", saved.c_str(), 1);
  else ::unsetenv("SPDLOG_LEVEL");
}

TEST(CacheColdFetchTest, ShortOrFailedChunksFailTheDownloadAndLeaveNoFile) {
  // The hybrid download (a search) and the whole-file download (a load).
  for (auto [m, intent] : {std::pair{Mode::HybridWithPrefetch, rc::ReadIntent::Query},
                           std::pair{Mode::LazyForegroundWithBackgroundFill, rc::ReadIntent::Load}}) {
    for (bool short_read : {true, false}) {
      World w;
      // Every attempt of the open (two coalesced, one direct) meets the fault.
      if (short_read)
        w.fault->set_short_read_rule([](const korvel::testing::StorageRequest& r) -> std::optional<uint64_t> {
          // One byte less than was asked for: a range from 0 to 16384 yields 16383.
          return r.end - r.start - 1;
        });
      else
        w.fault->set_fail_rule([&](const korvel::testing::StorageRequest& r) -> std::optional<StorageError> {
          // Only range reads fail, so a metadata request still succeeds and the error strikes
          // during the download itself.
          if (r.op == StorageOp::GetRange) return StorageError::transient_exhausted(w.key(), "injected");
          return std::nullopt;
        });
      auto s = w.store(m);
      // One function for both paths, so the retry below repeats exactly the call that failed.
      auto open = [&]() -> korvel::Result<disk::ReaderHandle, disk::DiskCacheError> {
        if (intent == rc::ReadIntent::Load) return s->reader_synchronous_with_storage(w.uri, w.key(), nullptr);
        auto r = s->open_for_query_tiered(w.request());
        if (!r) return korvel::unexpected(r.error());
        return r->first;
      };
      auto load = open();
      ASSERT_FALSE(load.has_value());
      EXPECT_EQ(load.error().kind(), disk::DiskCacheError::Kind::Storage);
      EXPECT_EQ(tmp_files(w.root()), 0u);
      EXPECT_FALSE(fs::exists(s->cache_path(w.uri)));
      // A failed download must give back its whole charge; otherwise repeated failures would eat
      // up the budget.
      EXPECT_EQ(s->used_bytes(), 0u);
      EXPECT_FALSE(s->entry(w.uri));
      w.fault->set_short_read_rule(nullptr);
      w.fault->set_fail_rule(nullptr);
      // The same store is used again, so this also shows that a failure is not remembered against
      // the superfile.
      auto retry = open();
      ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
    }
  }
}

TEST(CacheColdFetchTest, TemporaryNamesTakenByOthersAreSkipped) {
  World w;
  fs::create_directories(w.root());
  const fs::path taken = w.root() / mf::cache_tmp_filename(w.uri, 0);
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the store is created.
  std::ofstream(taken) << "another process";
  auto s = w.store(Mode::HybridWithPrefetch);
  ASSERT_TRUE(s->reader_synchronous_with_storage(w.uri, w.key(), nullptr).has_value());
  std::ifstream in(taken);
  std::string text;
  std::getline(in, text);
  // Holds only if the file was neither overwritten nor removed; a missing file would leave `text`
  // empty.
  EXPECT_EQ(text, "another process");
}

TEST(CacheColdFetchTest, EmptyObjectLeavesNothingBehind) {
  World w;
  // Replaces the uploaded superfile under the same key with zero bytes. Both modes then share this
  // World, which works because neither may leave anything in the cache directory.
  ASSERT_TRUE(w.inner->put_overwrite(w.key(), Bytes()).has_value());
  for (Mode m : kModes) {
    auto s = w.store(m);
    auto r = s->reader_synchronous_with_storage(w.uri, w.key(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(tmp_files(w.root()), 0u);
    EXPECT_FALSE(fs::exists(s->cache_path(w.uri)));
    EXPECT_EQ(s->used_bytes(), 0u);
  }
}

}  // namespace
}  // namespace cachetest
