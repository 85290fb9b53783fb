/*
 * Checks the lazy byte sources by the bytes they return and by the storage requests those bytes
 * cost. Reads pass from a Source, sub-source or prefetched source down to a range source, which
 * asks a scripted provider that records each request. Ranges come in two forms: the byte sources
 * take a start and a length, while Source and its range lists take a start and an exclusive end. A
 * request count of zero shows that an answer or a refusal was decided without touching the store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime_metrics/io.h"
#include "superfile/byte_source.h"
#include "storage/storage_range_source.h"

namespace korvel::superfile::lazy_source {
namespace {

using Err = LazyByteSourceError;
using storage::StorageRangeSource;

// The byte at offset i is the digit i % 10, so an expected string shows where a read began, modulo
// 10: a read at offset 503 starts with "3".
Bytes digits(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('0' + i % 10);
  return Bytes::copy_of(s);
}

// A storage provider whose ranged reads are scripted: answers at most `answer_max`
// bytes per request (0: all), or more than asked when `overshoot` is set.
class ScriptedProvider final : public storage::StorageProvider {
 public:
  explicit ScriptedProvider(Bytes object) : object_(std::move(object)) {}
  uint64_t answer_max = 0;
  uint64_t overshoot = 0;
  std::atomic<int> requests{0};
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  // Guards asked, since parallel reads may record their ranges at the same time; requests is
  // atomic for the same reason.
  std::mutex mu;

  std::string debug_string() const override { return "ScriptedProvider"; }
  Result<storage::ObjectMeta, storage::StorageError> head(std::string_view) override {
    return storage::ObjectMeta{object_.size(), {}, std::nullopt};
  }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view) override {
    return storage::ObjectBytes{object_, {}};
  }
  Result<Bytes, storage::StorageError> get_range(std::string_view key, uint64_t s, uint64_t e) override {
    // Counted before the outcome is known, so reads of a missing key and empty answers count too.
    ++requests;
    {
      std::lock_guard lock(mu);
      asked.emplace_back(s, e);
    }
    if (key == "missing") return unexpected(storage::StorageError::not_found(std::string(key)));
    // A start at or past the end is an empty success, not an error, which leaves it to the source
    // to notice the shortage. The early return also keeps the unsigned size - s below from
    // wrapping.
    if (s >= object_.size()) return Bytes();
    // The overshoot is added first and the sum is then cut to what the object holds: 20 to 24 with
    // an overshoot of 7 answers 11 bytes. The answer_max cap comes last, so it limits an
    // overshooting answer as well.
    uint64_t n = std::min<uint64_t>(e - s + overshoot, object_.size() - s);
    if (answer_max) n = std::min(n, answer_max);
    return object_.slice(s, n);
  }
  // The writes report success and store nothing; object_ stays as constructed.
  Result<std::optional<std::string>, storage::StorageError> put_atomic(std::string_view, Bytes) override { return std::nullopt; }
  Result<void, storage::StorageError> put_overwrite(std::string_view, Bytes) override { return {}; }
  Result<std::optional<std::string>, storage::StorageError> put_if_match(std::string_view, Bytes,
                                                                        std::optional<std::string_view>) override {
    return std::nullopt;
  }
  Result<std::unique_ptr<storage::MultipartUpload>, storage::StorageError> put_multipart(std::string_view k) override {
    return unexpected(storage::StorageError::permanent(std::string(k), "unsupported"));
  }
  Result<void, storage::StorageError> delete_object(std::string_view) override { return {}; }
  Result<std::vector<std::pair<std::string, storage::ObjectMeta>>, storage::StorageError> list_with_prefix_metadata(
      std::string_view) override {
    return std::vector<std::pair<std::string, storage::ObjectMeta>>{};
  }
  std::optional<storage::ObjectStoreHandle> object_store_handle(std::string_view) const override { return std::nullopt; }
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override { return nullptr; }

 private:
  Bytes object_;
};

TEST(StorageByteSource, StorageRangeSourceBoundsWithAKnownSize) {
  auto prov = std::make_shared<ScriptedProvider>(digits(100));
  StorageRangeSource src(prov, "k", 100);
  // An empty range is valid up to and including the end of the object. One byte further it is
  // refused, although it asks for nothing.
  EXPECT_TRUE(src.range(100, 0)->empty());
  EXPECT_EQ(src.range(101, 0).error(), Err::out_of_bounds(101, 0, 100));
  EXPECT_EQ(src.range(90, 20).error(), Err::out_of_bounds(90, 20, 100));
  // In 64 bits this start plus 5 wraps to 3, which would pass a plain check of the end against
  // 100.
  EXPECT_EQ(src.range(UINT64_MAX - 1, 5).error(), Err::out_of_bounds(UINT64_MAX - 1, 5, 100));  // no wrap
  // With the size known, the three refusals and the empty range are all settled without a request.
  EXPECT_EQ(prov->requests.load(), 0);
  EXPECT_EQ(src.range(10, 5)->to_string(), "01234");
  EXPECT_EQ(src.range(90, 20).error().to_string(), "range out of bounds: start=90 len=20 size=100");
}

TEST(StorageByteSource, StorageRangeSourceStitchesAtMostFiveAnswers) {
  auto prov = std::make_shared<ScriptedProvider>(digits(100));
  prov->answer_max = 3;
  // A size of 0 means not known yet, so a range cannot be refused up front and has to be tried.
  StorageRangeSource src(prov, "k", 0);
  auto ok = src.range(0, 15);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_string(), "012345678901234");
  EXPECT_EQ(prov->requests.load(), 5);
  prov->requests = 0;
  // At 3 bytes an answer, 16 bytes would need a sixth request. The source stops after five and
  // reports the start, the length wanted and the 15 bytes received.
  EXPECT_EQ(src.range(0, 16).error(), Err::short_read(0, 16, 15));
  EXPECT_EQ(prov->requests.load(), 5);

  prov->answer_max = 0;
  prov->overshoot = 7;
  EXPECT_EQ(src.range(20, 4)->to_string(), "0123");  // cut to the requested length

  auto empty = std::make_shared<ScriptedProvider>(Bytes());
  // An empty answer is not taken as success: the error says that 0 of the 10 bytes arrived.
  EXPECT_EQ(StorageRangeSource(empty, "k", 0).range(0, 10).error(), Err::short_read(0, 10, 0));
  auto missing = StorageRangeSource(prov, "missing", 0).range(0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Err::Kind::Storage);
  EXPECT_EQ(missing.error().to_string(), "lazy source storage: not found: missing");
}

TEST(StorageByteSource, TailTeachesTheSize) {
  auto prov = std::make_shared<ScriptedProvider>(digits(50));
  StorageRangeSource src(prov, "k", 0);
  auto t = src.tail(8);
  ASSERT_TRUE(t);
  // The last 8 of 50 bytes are offsets 42 to 49.
  EXPECT_EQ(t->bytes.to_string(), "23456789");
  EXPECT_EQ(t->size, 50u);
  EXPECT_EQ(src.size(), 50u);
  const int before = prov->requests.load();
  // 45 + 10 = 55 passes the end at 50. The size learned from the tail lets the source refuse this
  // without asking the store, as the unchanged request count shows.
  EXPECT_EQ(src.range(45, 10).error(), Err::out_of_bounds(45, 10, 50));
  EXPECT_EQ(prov->requests.load(), before);

  // The default tail of other sources.
  BytesLazyByteSource bytes(digits(5));
  // A tail longer than the object is cut to the whole object.
  EXPECT_EQ(bytes.tail(100)->bytes.to_string(), "01234");
  EXPECT_EQ(bytes.tail(0)->bytes.size(), 0u);
  // On an empty source even a tail of 0 bytes is an error, unlike the tail of 0 on a source that
  // holds bytes.
  EXPECT_EQ(BytesLazyByteSource(Bytes()).tail(0).error(), Err::out_of_bounds(0, 0, 0));
  EXPECT_EQ(BytesLazyByteSource(Bytes()).tail(7).error(), Err::out_of_bounds(0, 7, 0));
}

TEST(StorageByteSource, SubSourceWindows) {
  auto prov = std::make_shared<ScriptedProvider>(digits(2000));
  auto parent = std::make_shared<StorageRangeSource>(prov, "k", 2000);
  LazySubSource sub(parent, 1000, 50);
  EXPECT_EQ(sub.size(), 50u);
  // The window's own size is the limit: bytes 1040 to 1060 exist in the parent, but 40 + 20 passes
  // the window's 50. The error gives offsets relative to the window.
  EXPECT_EQ(sub.range(40, 20).error(), Err::out_of_bounds(40, 20, 50));
  ASSERT_TRUE(sub.range(10, 5));
  // The window starts at 1000, so its offset 10 is asked of the store as 1010 to 1015.
  EXPECT_EQ(prov->asked.back(), (std::pair<uint64_t, uint64_t>{1010, 1015}));
  EXPECT_FALSE(sub.try_get_range_sync(10, 5));  // the parent cannot answer without waiting
  LazySubSource mem(std::make_shared<BytesLazyByteSource>(digits(100)), 20, 10);
  EXPECT_EQ(mem.try_get_range_sync(2, 3)->to_string(), "234");
}

TEST(StorageByteSource, PrefetchedChunksServeWhatTheyContain) {
  auto prov = std::make_shared<ScriptedProvider>(digits(2048));
  auto pre = std::make_shared<PrefetchedSource>(std::make_shared<StorageRangeSource>(prov, "k", 2048));
  pre->install(0, digits(64));
  // This chunk covers 960 to 1024. Its letters differ from the digits of the store, so the bytes
  // show which of the two answered.
  pre->install(960, Bytes::copy_of(std::string(64, 'p')));
  // 1016 + 8 = 1024 ends exactly at the end of the chunk, so it is still held.
  EXPECT_EQ(pre->try_get_range_sync(1016, 8)->to_string(), "pppppppp");
  EXPECT_TRUE(pre->try_get_range_sync(64, 0)->empty());
  // 1016 + 16 = 1032 runs 8 bytes past the chunk. A range held only in part is not served in part.
  EXPECT_FALSE(pre->try_get_range_sync(1016, 16));
  EXPECT_EQ(prov->requests.load(), 0);
  EXPECT_EQ(pre->range(1016, 16)->size(), 16u);  // goes to the inner source
  EXPECT_EQ(prov->requests.load(), 1);
  EXPECT_FALSE(pre->try_get_range_sync(UINT64_MAX, 2));  // overflowing end
}

TEST(StorageByteSource, ResidentRangesAndReversedRanges) {
  const Source s = Source::resident(digits(10));
  EXPECT_TRUE(s.get_range(10, 10)->empty());
  EXPECT_EQ(s.get_range(11, 11).error(), Err::out_of_bounds(11, 0, 10));
  // Source takes an end, but the error carries a length: 12 - 5 = 7.
  EXPECT_EQ(s.get_range(5, 12).error(), Err::out_of_bounds(5, 7, 10));
  // A reversed range is refused, never read as garbage or wrapped into a huge length.
  EXPECT_EQ(s.get_range(7, 3).error().kind(), Err::Kind::OutOfBounds);
  EXPECT_FALSE(s.try_get_range_sync(7, 3));
  const Source lazy = Source::lazy(std::make_shared<BytesLazyByteSource>(digits(10)));
  EXPECT_EQ(lazy.get_range(7, 3).error().kind(), Err::Kind::OutOfBounds);
  // One bad range fails the whole list, even though the other one is valid.
  EXPECT_EQ(lazy.get_ranges_parallel({{0, 2}, {7, 3}}).error().kind(), Err::Kind::OutOfBounds);
  EXPECT_EQ(lazy.get_range(2, 5)->to_string(), "234");
}

TEST(StorageByteSource, ParallelRangesKeepInputOrder) {
  EXPECT_TRUE(Source::resident(digits(10)).get_ranges_parallel({})->empty());
  auto bad = Source::resident(digits(10)).get_ranges_parallel({{0, 1}, {5, 20}, {30, 40}});
  // The error is that of the first bad range in input order; {30, 40} is out of bounds too but is
  // not the one reported.
  EXPECT_EQ(bad.error(), Err::out_of_bounds(5, 15, 10));

  auto prov = std::make_shared<ScriptedProvider>(digits(1000));
  auto pre = std::make_shared<PrefetchedSource>(std::make_shared<StorageRangeSource>(prov, "k", 1000));
  pre->install(100, Bytes::copy_of(std::string(100, 'p')));
  const Source s = Source::lazy(pre);
  auto got = s.get_ranges_parallel({{0, 3}, {120, 124}, {503, 506}});
  ASSERT_TRUE(got);
  EXPECT_EQ(prov->requests.load(), 2);  // the prefetched middle range needs no fetch
  EXPECT_EQ((*got)[0].to_string(), "012");
  EXPECT_EQ((*got)[1].to_string(), "pppp");
  EXPECT_EQ((*got)[2].to_string(), "345");
  // The failure of a fetch reaches the caller as the error of the whole call, with its storage
  // kind kept.
  auto fail = Source::lazy(std::make_shared<StorageRangeSource>(prov, "missing", 0)).get_ranges_parallel({{0, 1}, {2, 3}});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().kind(), Err::Kind::Storage);
}

// A source that measures how many reads are in flight at once.
class SlowSource final : public LazyByteSource {
 public:
  // Mutable because range is const yet has to update them, and atomic because reads run on several
  // threads.
  mutable std::atomic<int> in_flight{0}, peak{0}, reads{0};
  uint64_t size() const override { return 1 << 20; }
  Result<Bytes, LazyByteSourceError> range(uint64_t start, uint64_t len) const override {
    const int now = ++in_flight;
    int p = peak.load();
    // Raises the peak and never lowers it. A failed exchange reloads p, so the loop ends once
    // another thread has stored a value at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Holds each read open long enough for others to overlap it; otherwise the peak could stay at
    // 1 even with parallel reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ++reads;
    --in_flight;
    // The letter depends on the start, so a result can be matched to its range: start 300 gives
    // 300 % 26 = 14, the letter 'o'.
    return Bytes::copy_of(std::string(len, char('a' + start % 26)));
  }
};

TEST(StorageByteSource, ParallelReadsAreBounded) {
  auto slow = std::make_shared<SlowSource>();
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t i = 0; i < 40; ++i) ranges.emplace_back(i * 100, i * 100 + 10);
  auto got = Source::lazy(slow).get_ranges_parallel(ranges, 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(slow->reads.load(), 40);
  EXPECT_LE(slow->peak.load(), 4);
  // Without a lower limit, reading one range after another would pass the test too.
  EXPECT_GE(slow->peak.load(), 2);
  // Neighbouring starts give different letters (0, 100 and 200 give 'a', 'w' and 's'), so results
  // stored in order of completion would show up here.
  for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ((*got)[i].view()[0], char('a' + (i * 100) % 26));
}

TEST(StorageByteSource, CoalescePlans) {
  using R = std::vector<std::pair<uint64_t, uint64_t>>;
  using A = RangeCoalescePlan::Assignment;
  auto touching = RangeCoalescePlan::build(R{{0, 10}, {10, 20}}, 0, 0);
  EXPECT_EQ(touching.groups(), (R{{0, 20}}));
  // An assignment holds the group's index, the offset within that group and the length. The second
  // range starts 10 bytes into the merged group.
  EXPECT_EQ(touching.assignments(), (std::vector<A>{{0, 0, 10}, {0, 10, 10}}));
  // Merging reads the 5 unrequested bytes from 10 to 15, which must fit both limits, each
  // inclusive. With 5 and 5 the ranges merge; with either limit at 4 they stay apart.
  EXPECT_EQ(RangeCoalescePlan::build(R{{0, 10}, {15, 25}}, 5, 5).groups(), (R{{0, 25}}));
  EXPECT_EQ(RangeCoalescePlan::build(R{{0, 10}, {15, 25}}, 5, 4).groups(), (R{{0, 10}, {15, 25}}));
  EXPECT_EQ(RangeCoalescePlan::build(R{{0, 10}, {15, 25}}, 4, 100).groups(), (R{{0, 10}, {15, 25}}));
  auto overlap = RangeCoalescePlan::build(R{{0, 100}, {50, 60}}, 0, 0);
  // The group keeps the larger end, 100; taking the end of the last range, 60, would cut off the
  // first one.
  EXPECT_EQ(overlap.groups(), (R{{0, 100}}));
  EXPECT_EQ(overlap.assignments()[1], (A{0, 50, 10}));
  // Input order does not change the groups; assignments follow the input.
  auto desc = RangeCoalescePlan::build(R{{300, 310}, {15, 25}, {0, 10}}, 5, 5);
  EXPECT_EQ(desc.groups(), (R{{0, 25}, {300, 310}}));
  // Groups are sorted by start while assignments keep the input order, so the range given first,
  // at 300, points to group 1.
  EXPECT_EQ(desc.assignments(), (std::vector<A>{{1, 0, 10}, {0, 15, 10}, {0, 0, 10}}));
  // A short group buffer is an error, not an out-of-range slice.
  EXPECT_EQ(desc.split_fetched({Bytes::copy_of("short"), digits(10)}).error().kind(), Err::Kind::ShortRead);
}

TEST(StorageByteSource, CoalescedReadsMakeFewerRequests) {
  auto prov = std::make_shared<ScriptedProvider>(digits(100000));
  const Source s = Source::lazy(std::make_shared<StorageRangeSource>(prov, "k", 100000));
  // Sorted, the three small ranges have gaps of 3 and 2 bytes and merge into 10 to 22. The one at
  // 50000 lies far beyond the gap limit of 64 and takes the second request.
  auto got = s.get_ranges_coalesced({{50000, 50004}, {10, 13}, {20, 22}, {16, 18}}, 64, 512);
  ASSERT_TRUE(got);
  EXPECT_EQ(prov->requests.load(), 2);
  EXPECT_EQ((*got)[0].to_string(), "0123");
  EXPECT_EQ((*got)[1].to_string(), "012");
  EXPECT_EQ((*got)[2].to_string(), "01");
  EXPECT_EQ((*got)[3].to_string(), "67");
}

TEST(StorageByteSource, CoalescedReadsOfHeldBytesAreCutInPlace) {
  // Resident: one slice per range in input order, overlaps included; bounds still hold.
  const Source r = Source::resident(digits(10));
  auto got = r.get_ranges_coalesced({{6, 9}, {0, 2}, {1, 4}}, 64, 512);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].to_string(), "678");
  EXPECT_EQ((*got)[1].to_string(), "01");
  EXPECT_EQ((*got)[2].to_string(), "123");
  // The first range is valid, but 12 passes the end at 10 and the whole call fails.
  EXPECT_EQ(r.get_ranges_coalesced({{0, 2}, {8, 12}}, 64, 512).error().kind(), Err::Kind::OutOfBounds);
  EXPECT_EQ(r.get_ranges_coalesced({{5, 3}}, 64, 512).error().kind(), Err::Kind::OutOfBounds);

  // Lazy: ranges all held are served without a request; one range not held sends the
  // whole list through the coalesced read.
  auto prov = std::make_shared<ScriptedProvider>(digits(1000));
  auto pre = std::make_shared<PrefetchedSource>(std::make_shared<StorageRangeSource>(prov, "k", 1000));
  pre->install(100, Bytes::copy_of(std::string(100, 'p')));
  const Source s = Source::lazy(pre);
  auto held = s.get_ranges_coalesced({{150, 152}, {100, 103}}, 64, 512);
  ASSERT_TRUE(held);
  EXPECT_EQ(prov->requests.load(), 0);
  EXPECT_EQ((*held)[0].to_string(), "pp");
  EXPECT_EQ((*held)[1].to_string(), "ppp");
  // The gap from 506 to 510 is 4 bytes, so those two ranges share one fetch of 503 to 512. The
  // held range is more than 64 bytes away from them, so fetching it as well would have cost a
  // second request.
  auto mixed = s.get_ranges_coalesced({{150, 152}, {503, 506}, {510, 512}}, 64, 512);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(prov->requests.load(), 1);  // the held range from memory, its two neighbours merged
  EXPECT_EQ((*mixed)[0].to_string(), "pp");
  EXPECT_EQ((*mixed)[1].to_string(), "345");
  EXPECT_EQ((*mixed)[2].to_string(), "01");
}

}  // namespace
}  // namespace korvel::superfile::lazy_source
