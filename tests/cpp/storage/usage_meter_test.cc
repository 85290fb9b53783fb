/*
 * These tests check how storage traffic is counted and traced. The usage meter sorts each read by
 * key class and by whether the calling thread is marked as background, and the counting object
 * store feeds a meter from requests to a small in-memory client. The last tests cover the I/O
 * timeline and phase trace, whose switches and recorded spans are shared by the whole process.
 * They therefore set the switches themselves at the start and turn them off at the end.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "runtime_metrics/io.h"
#include "storage/counting/counting_object_store.h"
#include "storage/io_counters.h"

namespace korvel::storage {
namespace {

using runtime_metrics::io::ObjectClass;
using runtime_metrics::io::UsageMeter;

TEST(StorageUsageMeter, KeysAreClassifiedBySubstring) {
  struct Case {
    const char* key;
    ObjectClass cls;
  };
  // Two questions are answered separately: whether the key belongs to a hidden vector index, and
  // whether it is metadata. "_vector_index/manifest-parts/p" is both. "t/manifestx/y" stays table
  // data because "manifest" alone is not enough to match.
  for (const Case& c : {Case{"data/seg-1.sf.parquet", ObjectClass::TableData},
                        Case{"catalog.json", ObjectClass::TableData},
                        Case{"_supertable/current", ObjectClass::TableMetadata},
                        Case{"t/manifest/list-3", ObjectClass::TableMetadata},
                        Case{"x/manifest-parts/p", ObjectClass::TableMetadata},
                        Case{"slow-vector-state/a", ObjectClass::TableMetadata},
                        Case{"t/manifestx/y", ObjectClass::TableData},
                        Case{"_korvel_1_vector_index/data/x", ObjectClass::HiddenIndexData},
                        Case{"_vector_index/manifest-parts/p", ObjectClass::HiddenIndexMetadata}}) {
    EXPECT_EQ(runtime_metrics::io::classify_key(c.key), c.cls) << c.key;
  }
}

TEST(StorageUsageMeter, ForegroundAndBackgroundGets) {
  auto m = UsageMeter::create();
  m->set_get_log(true);
  m->record_get("data/a", std::pair<uint64_t, uint64_t>{0, 10}, 10);
  m->record_get("_supertable/current", std::nullopt, 3);
  // This read goes to the bg_ totals only; its 100 bytes appear in neither the foreground totals
  // nor the class rows.
  runtime_metrics::io::scope_background([&] { m->record_get("data/b", std::nullopt, 100); });
  // The marker belongs to the thread that set it.
  {
    runtime_metrics::io::BackgroundScope bg;
    // The new thread does not inherit the marker from bg, so this read counts as foreground.
    std::thread([&] { m->record_get("data/c", std::nullopt, 1); }).join();
  }
  const auto s = m->snapshot();
  EXPECT_EQ(s.get_count, 3u);
  // 10 + 3 + 1 from data/a, _supertable/current and data/c.
  EXPECT_EQ(s.get_bytes, 14u);
  EXPECT_EQ(s.bg_get_count, 1u);
  EXPECT_EQ(s.bg_get_bytes, 100u);
  // Class 0 holds data/a and data/c, 10 + 1 bytes over two reads.
  EXPECT_EQ(s.get_by_class[0], (runtime_metrics::io::ClassIo{2, 11}));
  EXPECT_EQ(s.get_by_class[1], (runtime_metrics::io::ClassIo{1, 3}));
  const auto log = m->take_get_log();
  ASSERT_EQ(log.size(), 3u);  // background GETs are never logged
  EXPECT_EQ(log[0], (runtime_metrics::io::GetRecord{"data/a", std::pair<uint64_t, uint64_t>{0, 10}, 10}));
  // Both background scopes have ended, so this thread must be back in the foreground.
  EXPECT_FALSE(runtime_metrics::io::in_background());
}

TEST(StorageUsageMeter, SinceSaturatesAtZero) {
  auto a = UsageMeter::create(), b = UsageMeter::create();
  a->add_put(5);
  a->record_get("x", std::nullopt, 4);
  b->add_head();
  // The earlier snapshot comes from a different meter with higher put and get counts. The counters
  // are unsigned, so a plain subtraction would wrap to huge values; the difference stops at 0
  // instead.
  const auto d = b->snapshot().since(a->snapshot());
  EXPECT_EQ(d.put_count, 0u);
  EXPECT_EQ(d.put_bytes, 0u);
  EXPECT_EQ(d.get_by_class[0].get_bytes, 0u);
  EXPECT_EQ(d.head_count, 1u);
  EXPECT_TRUE(a->debug_string().starts_with("UsageMeter { snapshot: UsageSnapshot { head_count: 0, get_count: 1,"));
}

// A minimal in-memory client to check what the counting wrappers count.
class MemStore final : public ObjectStore {
 public:
  // Makes head, the reads, put, put_multipart and list fail. delete_object and copy ignore it.
  bool fail = false;
  std::string debug_string() const override { return "MemStore"; }
  Result<ObjectMeta, ClientError> head(std::string_view) override {
    if (fail) return unexpected(ClientError::not_found("x"));
    return ObjectMeta{10, {}, std::nullopt};
  }
  Result<GetResult, ClientError> get(std::string_view) override {
    if (fail) return unexpected(ClientError::generic("x"));
    return GetResult{Bytes::copy_of("0123456789"), {}, {0, 10}};
  }
  Result<GetResult, ClientError> get_range(std::string_view, uint64_t s, uint64_t e) override {
    if (fail) return unexpected(ClientError::generic("x"));
    // The body is exactly as long as the range, so byte counts can be worked out from the ranges
    // asked for. It needs s <= e.
    return GetResult{Bytes::copy_of(std::string(e - s, 'x')), {}, {s, e}};
  }
  Result<PutResult, ClientError> put(std::string_view, Bytes, PutMode) override {
    if (fail) return unexpected(ClientError::generic("x"));
    return PutResult{};
  }
  // Defined after MemUpload, because its body needs the complete type.
  Result<std::unique_ptr<MultipartUpload>, ClientError> put_multipart(std::string_view) override;
  Result<void, ClientError> delete_object(std::string_view) override { return {}; }
  Result<std::vector<ListEntry>, ClientError> list(std::string_view) override {
    if (fail) return unexpected(ClientError::generic("x"));
    return std::vector<ListEntry>{};
  }
  Result<void, ClientError> copy(std::string_view, std::string_view) override { return {}; }
};

class MemUpload final : public MultipartUpload {
 public:
  // Part numbers start at 0, so -1 means that no part fails.
  int fail_part = -1;
  int parts = 0;
  // The number is taken when the part is handed over, but the outcome appears only when the
  // returned callable runs. That callable holds this, so the upload must outlive it.
  PendingPart put_part(Bytes) override {
    const int n = parts++;
    return [this, n]() -> Result<void, ClientError> {
      if (n == fail_part) return unexpected(ClientError::generic("part failed"));
      return {};
    };
  }
  Result<PutResult, ClientError> complete() override { return PutResult{}; }
  Result<void, ClientError> abort() override { return {}; }
};

Result<std::unique_ptr<MultipartUpload>, ClientError> MemStore::put_multipart(std::string_view) {
  if (fail) return unexpected(ClientError::generic("x"));
  auto up = std::make_unique<MemUpload>();
  // Index 4 is the fifth part handed over.
  up->fail_part = 4;
  return std::unique_ptr<MultipartUpload>(std::move(up));
}

TEST(StorageCountingObjectStore, CountsOnlySucceededRequests) {
  auto inner = std::make_shared<MemStore>();
  auto meter = UsageMeter::create();
  counting::CountingObjectStore store(inner, meter);
  EXPECT_EQ(store.debug_string(), "CountingObjectStore(MemStore)");
  ASSERT_TRUE(store.head("data/x"));
  ASSERT_TRUE(store.get("data/x"));
  // Each range counts as its own get, even though {5, 8} and {8, 9} touch.
  ASSERT_TRUE(store.get_ranges("data/x", {{0, 2}, {5, 8}, {8, 9}}));
  ASSERT_TRUE(store.put("data/x", Bytes::copy_of("abc"), PutMode::Create));
  // A listing with an offset counts as an ordinary listing.
  ASSERT_TRUE(store.list_with_offset("data", "a"));
  ASSERT_TRUE(store.delete_object("data/x"));
  ASSERT_TRUE(store.rename("a", "b"));
  auto s = meter->snapshot();
  EXPECT_EQ(s.head_count, 1u);
  EXPECT_EQ(s.get_count, 4u);  // one get and three ranges
  EXPECT_EQ(s.get_bytes, 10u + 2 + 3 + 1);
  EXPECT_EQ(s.put_count, 1u);
  EXPECT_EQ(s.put_bytes, 3u);
  EXPECT_EQ(s.list_count, 1u);
  // Neither the delete nor the rename above moves this counter, and the rename adds nothing to
  // put_count.
  EXPECT_EQ(s.delete_count, 0u);

  // The store shares this client, so the switch affects its next request. The checks that follow
  // compare against a fresh snapshot, because the meter still holds the earlier counts.
  inner->fail = true;
  const auto before = meter->snapshot();
  EXPECT_FALSE(store.head("k"));
  EXPECT_FALSE(store.get("k"));
  EXPECT_FALSE(store.put("k", Bytes::copy_of("abc"), PutMode::Create));
  EXPECT_FALSE(store.put_multipart("k"));
  EXPECT_FALSE(store.list("k"));  // a listing counts when requested, even when it fails
  const auto d = meter->snapshot().since(before);
  EXPECT_EQ(d.list_count, 1u);
  EXPECT_EQ(d.head_count + d.get_count + d.put_count, 0u);
}

TEST(StorageCountingObjectStore, MultipartCountsStartPartsAndCompletion) {
  auto meter = UsageMeter::create();
  counting::CountingObjectStore store(std::make_shared<MemStore>(), meter);
  auto up = store.put_multipart("k");
  ASSERT_TRUE(up);
  // The trailing call runs the pending part. Four parts of 5 bytes give the 20 bytes checked
  // below, as the start request carries none.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*up)->put_part(Bytes::copy_of("12345"))());
  EXPECT_FALSE((*up)->put_part(Bytes::copy_of("123"))());  // the fifth part fails
  ASSERT_TRUE((*up)->abort());
  auto s = meter->snapshot();
  EXPECT_EQ(s.put_count, 5u);  // start and four parts; the failed part and the abort count nothing
  EXPECT_EQ(s.put_bytes, 20u);
}

// ---- I/O timeline and phase trace ----

TEST(StorageIoCounters, TimelineRecordsOnlyWhenOn) {
  // The first switch is the timeline, the second the phase trace.
  io_counters::configure({false, false});
  io_counters::timeline_reset();
  // With the timeline off there is no start time, and passing that empty value on to
  // timeline_record stores nothing.
  EXPECT_FALSE(io_counters::read_start());
  io_counters::timeline_record("get", "k", 0, 4, io_counters::read_start());
  io_counters::phase_record("vec.admit", 5);
  EXPECT_TRUE(io_counters::timeline_take().empty());

  io_counters::configure({false, true});
  // The phase list is compared by growth, so phases left by earlier code in the process do not
  // matter.
  const size_t phases_before = io_counters::phase_snapshot().size();
  io_counters::phase_record("vec.admit", 5);
  // phase_timed hands back the callable's result and adds one phase itself, which with the line
  // above makes two.
  EXPECT_EQ(io_counters::phase_timed("vec.rerank", [] { return 42; }), 42);
  EXPECT_EQ(io_counters::phase_snapshot().size(), phases_before + 2);
  EXPECT_FALSE(io_counters::read_start());  // the phase trace never switches the timeline on

  io_counters::configure({true, true});
  // Read before the first span exists, so it is earlier than the epoch that span will set.
  const auto early = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  io_counters::timeline_record("get_range", "a", 10, 5, io_counters::read_start());  // sets the epoch
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // so b ends a measurable time after the epoch
  io_counters::timeline_record("get", "b", 0, 7, early);  // began before the epoch
  io_counters::timeline_record("tail", "c", 3, 2, io_counters::read_start());
  runtime_metrics::io::scope_background(
      [] { io_counters::timeline_record("get", "d", 0, 1, io_counters::read_start()); });
  auto spans = io_counters::timeline_take();
  ASSERT_EQ(spans.size(), 4u);
  // Sorted by start; the two starting at 0 keep their recording order.
  EXPECT_EQ(spans[0].key, "a");
  EXPECT_EQ(spans[0].start_us, 0u);
  EXPECT_EQ(spans[1].key, "b");
  // A start before the epoch is clamped to 0 rather than wrapping, while the end is still measured
  // from the epoch.
  EXPECT_EQ(spans[1].start_us, 0u);
  EXPECT_GT(spans[1].end_us, 0u);
  EXPECT_EQ(spans[2].op, "tail");
  EXPECT_EQ(spans[2].offset, 3u);
  // The span carries the marker of the thread that recorded it.
  EXPECT_TRUE(spans[3].background);
  EXPECT_TRUE(io_counters::timeline_take().empty());
  // After a take the epoch stays; after a reset the next span starts a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  io_counters::timeline_record("get", "e", 0, 1, io_counters::read_start());
  // Still measured from the epoch set by span a, so a later span starts above 0.
  EXPECT_GT(io_counters::timeline_take()[0].start_us, 0u);
  io_counters::timeline_reset();
  io_counters::timeline_record("get", "f", 0, 1, io_counters::read_start());
  EXPECT_EQ(io_counters::timeline_take()[0].start_us, 0u);
  io_counters::configure({false, false});
}

TEST(StorageIoCounters, TimelineLeftOnStaysAtItsCap) {
  // Nothing takes the spans here, as in a process that switches the timeline on without
  // running the drain: the list keeps only the newest spans, at most the cap.
  io_counters::configure({true, true});
  io_counters::timeline_reset();
  // Well past the cap, so old spans must have been dropped several times before the take.
  const size_t cap = io_counters::kTimelineCap, recorded = 3 * cap + 7;
  for (size_t i = 0; i < recorded; ++i)
    io_counters::timeline_record("get_range", "k" + std::to_string(i), i, 1, io_counters::read_start());
  auto spans = io_counters::timeline_take();
  ASSERT_LE(spans.size(), cap);
  // Old spans may be dropped in bulk, so the exact size is not fixed. At least half the cap has to
  // remain.
  ASSERT_GE(spans.size(), cap / 2);
  // The newest spans survive, each once; the take leaves the list empty.
  std::set<std::string> keys;
  for (const auto& s : spans) keys.insert(s.key);
  // Each key holds its own index, so a span kept twice would make the set smaller than the list.
  EXPECT_EQ(keys.size(), spans.size());
  // Only the newest cap / 2 spans are guaranteed; how many older ones remain depends on when the
  // list was last trimmed.
  for (size_t i = recorded - cap / 2; i < recorded; ++i) EXPECT_TRUE(keys.count("k" + std::to_string(i))) << i;
  EXPECT_FALSE(keys.count("k0"));
  EXPECT_TRUE(io_counters::timeline_take().empty());
  io_counters::configure({false, false});
}

}  // namespace
}  // namespace korvel::storage
