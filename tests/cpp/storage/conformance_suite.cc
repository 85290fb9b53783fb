// The StorageProvider contract, checked against whatever provider the suite is
// instantiated with (see conformance_suite.h).
#include "conformance_suite.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "runtime_metrics/io.h"

namespace korvel::storage::testing {
namespace {

using Kind = StorageError::Kind;

// Bodies of one size built from different seeds differ at every position, so a comparison shows
// which write survived. The pattern repeats every 31 bytes: with seed 'a', byte 32 is 'a' + 1 =
// 'b', while with seed 'b' it is 'c'.
Bytes big(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i % 31);
  return Bytes::copy_of(s);
}

template <class R>
Kind err_kind(const R& r) {
  // A success is recorded as a test failure here, and the Permanent returned for it also
  // mismatches the NotFound or PreconditionFailed that callers compare with. error() is read only
  // when the result holds one.
  EXPECT_FALSE(r.has_value());
  return r ? Kind::Permanent : r.error().kind();
}

TEST_P(StorageConformance, MissingObjectIsNotFoundNamingTheKey) {
  auto h = p->head("t/x");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), Kind::NotFound);
  EXPECT_TRUE(h.error().to_string().starts_with("not found: ")) << h.error().to_string();
  EXPECT_TRUE(h.error().uri().ends_with("t/x"));  // the key, as this provider (or the one it wraps) was given it
  EXPECT_EQ(err_kind(p->get("t/x")), Kind::NotFound);
  EXPECT_EQ(err_kind(p->get_range("t/x", 0, 4)), Kind::NotFound);
  EXPECT_EQ(err_kind(p->tail("t/x", 4)), Kind::NotFound);
  // A missing object has to be an error here, since an empty optional in a successful result means
  // that the etag still matches.
  EXPECT_EQ(err_kind(p->get_if_none_match("t/x", "e")), Kind::NotFound);
  EXPECT_TRUE(p->delete_object("t/x"));  // deleting a missing object succeeds
}

TEST_P(StorageConformance, PutAtomicIsCreateOnly) {
  auto first = p->put_atomic("a/obj", B("first"));
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = p->put_atomic("a/obj", B("second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), Kind::PreconditionFailed);
  EXPECT_TRUE(second.error().uri().ends_with("a/obj"));
  auto got = p->get("a/obj");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.to_string(), "first");
  EXPECT_EQ(got->meta.size, 5u);
  // The etag a put returns is optional. A provider that returns none skips these two checks, while
  // one that returns an etag must give the same one from get and head.
  if (*first) {
    EXPECT_EQ(got->meta.etag, *first);
    EXPECT_EQ(p->head("a/obj")->etag, *first);
  }
}

TEST_P(StorageConformance, PutIfMatchIsACompareAndSwap) {
  // Each size has its own key, cas/10 and cas/10000, so the second round also starts from an
  // absent object.
  for (size_t size : {size_t(10), size_t(10000)}) {
    SCOPED_TRACE(size);
    const std::string key = "cas/" + std::to_string(size);
    // Without an etag it is create-only.
    auto e1 = p->put_if_match(key, big(size, 'a'), std::nullopt);
    ASSERT_TRUE(e1) << e1.error().to_string();
    EXPECT_EQ(err_kind(p->put_if_match(key, big(size, 'b'), std::nullopt)), Kind::PreconditionFailed);
    // The etag is taken from head because the put may succeed without returning one.
    const std::string etag1 = p->head(key)->etag.value();
    auto e2 = p->put_if_match(key, big(size, 'c'), etag1);
    ASSERT_TRUE(e2) << e2.error().to_string();
    const std::string etag2 = p->head(key)->etag.value();
    EXPECT_NE(etag2, etag1);
    if (*e2) EXPECT_EQ(**e2, etag2);
    // The stale etag now loses, and leaves the object alone.
    auto stale = p->put_if_match(key, big(size, 'd'), etag1);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), Kind::PreconditionFailed);
    EXPECT_TRUE(stale.error().uri().ends_with(key));
    // Seed 'c' is the body of the one swap that matched. Finding 'b' or 'd' would mean a refused
    // put had still written its bytes.
    EXPECT_EQ(p->get(key)->bytes, big(size, 'c'));
  }
}

TEST_P(StorageConformance, PutIfMatchOnAMissingObjectFails) {
  auto r = p->put_if_match("nothing/here", B("x"), std::string_view("some-etag"));
  ASSERT_FALSE(r);
  // Either kind is accepted: a provider may report the absent object or the failed condition. The
  // head that follows checks that the refused put created nothing.
  EXPECT_TRUE(r.error().is(Kind::NotFound) || r.error().is(Kind::PreconditionFailed)) << r.error().to_string();
  EXPECT_EQ(err_kind(p->head("nothing/here")), Kind::NotFound);
}

TEST_P(StorageConformance, OverwriteCreatesAndReplaces) {
  ASSERT_TRUE(p->put_overwrite("o/x", B("one")));
  ASSERT_TRUE(p->put_overwrite("o/x", B("two!")));
  auto got = p->get("o/x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.to_string(), "two!");
  // The new body is one byte longer than the old one, so a size left over from the first write
  // would show as 3.
  EXPECT_EQ(p->head("o/x")->size, 4u);
}

TEST_P(StorageConformance, RangeReadsAndTails) {
  ASSERT_TRUE(p->put_atomic("r/x", B("0123456789")));
  // Ranges are half open: 2 to 5 gives the bytes at offsets 2, 3 and 4.
  EXPECT_EQ(p->get_range("r/x", 2, 5)->to_string(), "234");
  EXPECT_EQ(p->get_range("r/x", 0, 10)->to_string(), "0123456789");
  EXPECT_TRUE(p->get_range("r/x", 4, 4)->empty());  // empty range: no bytes
  EXPECT_TRUE(p->get_range("r/x", 7, 3)->empty());  // end before start: no bytes

  auto t = p->tail("r/x", 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->bytes.to_string(), "789");
  EXPECT_EQ(t->size, 10u);
  // A tail of zero bytes still reports the full object size, so it cannot be treated as a request
  // for nothing.
  EXPECT_TRUE(p->tail("r/x", 0)->bytes.empty());
  EXPECT_EQ(p->tail("r/x", 0)->size, 10u);
  // A tail longer than the object is cut to the whole object and is not an error.
  EXPECT_EQ(p->tail("r/x", 100)->bytes.to_string(), "0123456789");

  ASSERT_TRUE(p->put_atomic("r/empty", Bytes()));
  auto te = p->tail("r/empty", 8);
  ASSERT_TRUE(te);
  EXPECT_TRUE(te->bytes.empty());
  EXPECT_EQ(te->size, 0u);
}

TEST_P(StorageConformance, GetIfNoneMatchComparesEtagsExactly) {
  ASSERT_TRUE(p->put_atomic("g/x", B("body")));
  const std::string etag = p->head("g/x")->etag.value();
  auto same = p->get_if_none_match("g/x", etag);
  // There are two layers to check: the outer result says whether the request worked, and the inner
  // optional is empty when the etag matched and no body is returned.
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  std::string upper = etag;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Both candidates are near misses, the etag in added quotes and its upper-case form. The
  // appended X keeps the second one different even when the etag has no lower-case letters: "12"
  // becomes "12X".
  for (const std::string& other : {std::string("\"") + etag + "\"", upper + "X"}) {
    auto full = p->get_if_none_match("g/x", other);
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->has_value());
    EXPECT_EQ((*full)->bytes.to_string(), "body");
  }
}

TEST_P(StorageConformance, DeleteRemovesTheObject) {
  ASSERT_TRUE(p->put_atomic("d/x", B("x")));
  ASSERT_TRUE(p->delete_object("d/x"));
  EXPECT_EQ(err_kind(p->head("d/x")), Kind::NotFound);
  EXPECT_TRUE(p->delete_object("d/x"));
  // The key can be created again.
  EXPECT_TRUE(p->put_atomic("d/x", B("y")));
}

TEST_P(StorageConformance, ListingSelectsWholeSegments) {
  for (const char* k : {"a/b/x", "a/b/c/y", "a/bc", "a/bd/z", "top"}) ASSERT_TRUE(p->put_atomic(k, B(k)));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The prefix matches up to a slash, not by characters: "a/bc" and "a/bd/z" also begin with "a/b"
  // but must stay out. Results are sorted before comparing, so this test demands no particular
  // listing order.
  auto ab = p->list_with_prefix("a/b");
  ASSERT_TRUE(ab);
  EXPECT_EQ(sorted(*ab), (std::vector<std::string>{"a/b/c/y", "a/b/x"}));
  EXPECT_EQ(sorted(*p->list_with_prefix("a/b/")), sorted(*ab));
  // An empty prefix lists the whole store, so this expects the test to start with no other keys in
  // it.
  EXPECT_EQ(sorted(*p->list_with_prefix("")),
            (std::vector<std::string>{"a/b/c/y", "a/b/x", "a/bc", "a/bd/z", "top"}));
  EXPECT_TRUE(p->list_with_prefix("nope")->empty());

  // Keys come in the same order with and without metadata, and sizes are right.
  auto with_meta = p->list_with_prefix_metadata("a");
  auto keys = p->list_with_prefix("a");
  ASSERT_TRUE(with_meta && keys);
  ASSERT_EQ(with_meta->size(), keys->size());
  for (size_t i = 0; i < keys->size(); ++i) {
    EXPECT_EQ((*with_meta)[i].first, (*keys)[i]);
    // Each object was stored with its own key as the body, so its size must equal the key's
    // length, for example 4 for "a/bc".
    EXPECT_EQ((*with_meta)[i].second.size, (*keys)[i].size());
  }
}

TEST_P(StorageConformance, MultipartUploadReplacesOnCompletion) {
  ASSERT_TRUE(p->put_atomic("m/x", B("old")));
  auto up = p->put_multipart("m/x");
  ASSERT_TRUE(up) << up.error().to_string();
  std::vector<PendingPart> parts;
  // put_part returns a callable that finishes the part when invoked. The calls to put_part set the
  // order of the bytes, so the reversed loop below must still produce "aaabbbbcc".
  for (const char* s : {"aaa", "bbbb", "cc"}) parts.push_back((*up)->put_part(B(s)));
  // Parts may finish in any order; their place was fixed when handed over.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) ASSERT_TRUE((*it)());
  EXPECT_EQ(p->get("m/x")->bytes.to_string(), "old");  // invisible until completion
  ASSERT_TRUE((*up)->complete());
  EXPECT_EQ(p->get("m/x")->bytes.to_string(), "aaabbbbcc");
}

TEST_P(StorageConformance, AbortedOrDroppedMultipartLeavesNothing) {
  {
    auto up = p->put_multipart("m/aborted");
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->put_part(B("part"))());
    ASSERT_TRUE((*up)->abort());
  }
  {
    // This upload is neither completed nor aborted. Leaving the block destroys its handle, which
    // must discard the part already handed over.
    auto up = p->put_multipart("m/dropped");
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->put_part(B("part"))());
  }
  EXPECT_EQ(err_kind(p->head("m/aborted")), Kind::NotFound);
  EXPECT_EQ(err_kind(p->head("m/dropped")), Kind::NotFound);
  EXPECT_TRUE(p->list_with_prefix("m")->empty());
}

TEST_P(StorageConformance, ConcurrentCreateOnlyPutsHaveOneWinner) {
  if (!GetParam().atomic_conditional_writes) GTEST_SKIP() << "conditional writes are not atomic here";
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, lost{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      // Odd threads use put_atomic and even ones put_if_match without an etag, so the two
      // create-only calls must also exclude each other, not just themselves.
      auto r = (i % 2) ? p->put_atomic("race/x", B(std::to_string(i)))
                       : p->put_if_match("race/x", B(std::to_string(i)), std::nullopt);
      if (r) {
        ++wins;
      } else if (r.error().is(Kind::PreconditionFailed)) {
        ++lost;
      }
    });
  }
  // The threads hold references to the counters and write to them, so all must be joined before
  // the totals are read.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  // Errors of other kinds are counted in neither total, so one win and seven losses also prove
  // that no thread failed for another reason.
  EXPECT_EQ(lost.load(), kThreads - 1);
}

TEST_P(StorageConformance, ConcurrentConditionalPutsOnOneEtagHaveOneWinner) {
  if (!GetParam().atomic_conditional_writes) GTEST_SKIP() << "conditional writes are not atomic here";
  ASSERT_TRUE(p->put_atomic("race/cas", big(6000, 'a')));
  const std::string etag = p->head("race/cas")->etag.value();
  constexpr int kThreads = 8;
  std::atomic<int> wins{0}, lost{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      // The seeds run from 'b' to 'i', so each body differs from the stored 'a' body and from its
      // rivals. The first write to succeed must make the shared etag stale for the other seven.
      auto r = p->put_if_match("race/cas", big(6000, char('b' + i)), etag);
      if (r) {
        ++wins;
      } else if (r.error().is(Kind::PreconditionFailed)) {
        ++lost;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(lost.load(), kThreads - 1);
}

TEST_P(StorageConformance, RequestsAreMetered) {
  auto meter = p->usage_meter();
  ASSERT_TRUE(meter);
  EXPECT_EQ(meter.get(), p->usage_meter().get());  // shared, not copied
  // The meter keeps running totals, and the checks use only the difference from this snapshot.
  const auto before = meter->snapshot();
  ASSERT_TRUE(p->put_atomic("data/seg-1.sf.parquet", B("12345")));
  ASSERT_TRUE(p->put_overwrite("_supertable/current", B("ptr")));
  ASSERT_TRUE(p->head("data/seg-1.sf.parquet"));
  ASSERT_TRUE(p->get("data/seg-1.sf.parquet"));
  ASSERT_TRUE(p->get_range("_supertable/current", 0, 2));
  ASSERT_TRUE(p->list_with_prefix(""));
  ASSERT_TRUE(p->delete_object("data/missing"));
  EXPECT_FALSE(p->put_atomic("data/seg-1.sf.parquet", B("again")));  // failures count nothing
  const auto d = meter->snapshot().since(before);
  EXPECT_EQ(d.put_count, 2u);
  // 5 bytes of "12345" plus 3 of "ptr"; the refused "again" adds neither a request nor bytes.
  EXPECT_EQ(d.put_bytes, 8u);
  EXPECT_EQ(d.head_count, 1u);
  EXPECT_EQ(d.get_count, 2u);
  // The full get adds 5 bytes and the range read only the 2 it asked for, not the object's size.
  EXPECT_EQ(d.get_bytes, 7u);
  EXPECT_EQ(d.get_by_class[0].get_count, 1u);  // table data
  EXPECT_EQ(d.get_by_class[1].get_count, 1u);  // table metadata
  EXPECT_EQ(d.list_count, 1u);
  // The deleted key never existed, but the delete succeeds and is therefore counted.
  EXPECT_EQ(d.delete_count, 1u);
}

TEST_P(StorageConformance, ObjectStoreHandleReadsAreMetered) {
  ASSERT_TRUE(p->put_atomic("data/h.sf.parquet", B("abcdef")));
  auto h = p->object_store_handle("data/h.sf.parquet");
  ASSERT_TRUE(h);
  const auto before = p->usage_meter()->snapshot();
  // This read goes through the handle's own store rather than through the provider, yet it must
  // reach the provider's meter. Offsets 1 to 4 give the 3 bytes expected below.
  auto r = h->store->get_range(h->location, 1, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes.to_string(), "bcd");
  ASSERT_TRUE(h->store->head(h->location));
  const auto d = p->usage_meter()->snapshot().since(before);
  EXPECT_EQ(d.get_count, 1u);
  EXPECT_EQ(d.get_bytes, 3u);
  EXPECT_EQ(d.head_count, 1u);
}

TEST_P(StorageConformance, MultipartUploadIsMetered) {
  const auto before = p->usage_meter()->snapshot();
  auto up = p->put_multipart("m/metered");
  ASSERT_TRUE(up);
  for (const char* s : {"aaaa", "bb"}) ASSERT_TRUE((*up)->put_part(B(s))());
  ASSERT_TRUE((*up)->complete());
  const auto d = p->usage_meter()->snapshot().since(before);
  EXPECT_EQ(d.put_count, 4u);  // start, two parts, completion
  // Only the parts carry bytes, 4 + 2; starting and completing the upload add requests but no
  // bytes.
  EXPECT_EQ(d.put_bytes, 6u);
}

}  // namespace
}  // namespace korvel::storage::testing
