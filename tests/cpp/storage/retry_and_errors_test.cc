/*
 * These tests pin the text and kinds of storage errors, then the retry helpers that act on those
 * kinds. The first group turns client errors into storage errors and storage errors into engine
 * errors, and strips a prefix from listed keys. The second group hands scripted callbacks to the
 * retry functions, which call them until they succeed, meet a final error or run out of tries. A
 * fake sleep and a log hook record each wait and warning, so a test can check the exact backoff
 * without spending the time.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "storage/retry.h"
#include "storage/storage_error.h"
#include "storage/storage_provider.h"
#include "utils/log.h"

namespace korvel::storage {
namespace {

using Kind = StorageError::Kind;
using std::chrono::milliseconds;

TEST(StorageErrorTest, DisplayAndDebugForms) {
  EXPECT_EQ(StorageError::not_found("t/x").to_string(), "not found: t/x");
  EXPECT_EQ(StorageError::precondition_failed("t/x").to_string(), "precondition failed: t/x");
  EXPECT_EQ(StorageError::permission_denied("t/x").to_string(), "permission denied: t/x");
  // The arguments after the key are offset, bytes wanted and bytes returned, so 5, 20, 10 reads as
  // "10 of 20 bytes from offset 5". A short read is reported as a permanent error, so a caller who
  // sees it should not expect another round of retries.
  EXPECT_EQ(retry::short_read("t/x", 5, 20, 10).to_string(),
            "permanent error: t/x \u2014 short read: object returned 10 of 20 bytes from offset 5");
  EXPECT_EQ(StorageError::transient_exhausted("k", "boom").to_string(), "transient error after retry: k \u2014 boom");
  EXPECT_EQ(StorageError::not_found("t/x").debug_string(), "NotFound { uri: \"t/x\" }");
  EXPECT_EQ(StorageError::permanent("t/x", "s").debug_string(), "Permanent { uri: \"t/x\", source: \"s\" }");
  // A not-found error has only a key, so its source is empty, while a permanent error gives back
  // the text it was built with.
  EXPECT_FALSE(StorageError::not_found("k").source());
  EXPECT_EQ(StorageError::permanent("k", "s").source(), "s");
}

TEST(StorageErrorTest, ConvertsIntoEngineKinds) {
  using K = KorvelError::Kind;
  struct Case {
    StorageError e;
    K kind;
  };
  // TransientExhausted and Permanent both become Io, so after conversion the kind no longer tells
  // them apart; only the message does.
  for (const Case& c : {Case{StorageError::not_found("k"), K::NotFound},
                        Case{StorageError::precondition_failed("k"), K::Conflict},
                        Case{StorageError::transient_exhausted("k", "s"), K::Io},
                        Case{StorageError::permission_denied("k"), K::PermissionDenied},
                        Case{StorageError::permanent("k", "s"), K::Io}}) {
    const KorvelError k = error::to_korvel(c.e);
    EXPECT_EQ(k.kind(), c.kind);
    EXPECT_EQ(k.message(), c.e.to_string());
  }
  // The engine error puts its own label before a message that is already the full storage text,
  // which is why the label appears twice.
  EXPECT_EQ(error::to_korvel(StorageError::permission_denied("t/x")).to_string(),
            "permission denied: permission denied: t/x");
}

TEST(StorageErrorTest, ClientErrorMapping) {
  using C = ClientError::Kind;
  struct Case {
    C client;
    Kind storage;
  };
  // Of the client kinds listed, only Generic becomes TransientExhausted, the kind that
  // with_reissue repeats. Moving another kind there would make the retry loop repeat it as well.
  // AlreadyExists and Precondition share one storage kind, so put_create_reissued has a single
  // conflict kind to look for.
  for (const Case& c : {Case{C::Generic, Kind::TransientExhausted}, Case{C::NotFound, Kind::NotFound},
                        Case{C::AlreadyExists, Kind::PreconditionFailed}, Case{C::Precondition, Kind::PreconditionFailed},
                        Case{C::PermissionDenied, Kind::PermissionDenied},
                        Case{C::Unauthenticated, Kind::PermissionDenied}, Case{C::InvalidPath, Kind::Permanent},
                        Case{C::TaskFailure, Kind::Permanent}, Case{C::NotSupported, Kind::Permanent},
                        Case{C::NotModified, Kind::Permanent}, Case{C::NotImplemented, Kind::Permanent},
                        Case{C::UnknownConfigurationKey, Kind::Permanent}}) {
    const StorageError e = translate("k", ClientError{c.client, "msg"});
    EXPECT_EQ(e.kind(), c.storage);
    EXPECT_EQ(e.uri(), "k");
  }
  EXPECT_EQ(translate("k", ClientError::generic("io")).source(), "io");
}

TEST(StorageErrorTest, LogicalListKey) {
  EXPECT_EQ(*logical_list_key("", "a/b"), "a/b");
  EXPECT_EQ(*logical_list_key("pre", "pre/a/b"), "a/b");
  // Outside the prefix: an error value, never a crash or a mangled key.
  for (const char* loc : {"other/a", "pre", "prefix/a", "pr"}) {
    // The prefix must match as a whole path segment followed by a slash. "pre" has nothing after
    // it, "prefix/a" shares only its first letters, and "pr" is shorter than the prefix.
    auto r = logical_list_key("pre", loc);
    ASSERT_FALSE(r) << loc;
    EXPECT_EQ(r.error().kind(), Kind::Permanent);
    EXPECT_NE(r.error().to_string().find("listed object remains under provider prefix"), std::string::npos);
  }
}

// Captured WARN lines of the retry target.
std::mutex g_log_mu;
// Global because the hook is a free function with no fixture to write to. SetUp empties it, so
// line counts belong to a single test.
std::vector<std::string> g_lines;
// The target alone decides what is kept, and the level is ignored. Lines from other parts of the
// program would otherwise upset the exact counts below.
void capture(log::Level, std::string_view target, std::string_view line) {
  if (target != "korvel::storage::retry") return;
  std::lock_guard lock(g_log_mu);
  g_lines.emplace_back(line);
}

class StorageRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    log::set_capture(&capture);
    // Records the wait in milliseconds and returns at once. With the default sleep, a full run of
    // retries could take over six seconds.
    policy.sleep = [this](milliseconds d) { sleeps.push_back(d.count()); };
  }
  // Removes the hook, so later tests in the same process do not go on filling g_lines.
  void TearDown() override { log::set_capture(nullptr); }
  retry::RetryPolicy policy;
  std::vector<int64_t> sleeps;
};

TEST_F(StorageRetry, TransientFailuresAreReissuedEightTimes) {
  int attempts = 0;
  std::function<Result<int, StorageError>(uint32_t)> always = [&](uint32_t) -> Result<int, StorageError> {
    ++attempts;
    return unexpected(StorageError::transient_exhausted("k", "flaky"));
  };
  auto r = retry::with_reissue(always, policy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::TransientExhausted);
  // One first try plus eight re-issues. The ninth failure is returned directly, with no wait and
  // no log line, hence eight of each.
  EXPECT_EQ(attempts, 9);
  // The wait doubles from 50 ms and stops growing at 1600 ms. The eight waits add up to 6350 ms.
  EXPECT_EQ(sleeps, (std::vector<int64_t>{50, 100, 200, 400, 800, 1600, 1600, 1600}));
  ASSERT_EQ(g_lines.size(), 8u);
  EXPECT_NE(g_lines[0].find("attempt=0"), std::string::npos) << g_lines[0];
  EXPECT_NE(g_lines[7].find("attempt=7"), std::string::npos);
  EXPECT_NE(g_lines[0].find("transient object-store error; re-issuing"), std::string::npos);
}

TEST_F(StorageRetry, OtherErrorsAndSuccessReturnAtOnce) {
  int attempts = 0;
  // The callback receives the attempt index, starting at 0. Attempts 0 and 1 are transient and are
  // repeated; attempt 2 returns a conflict, which ends the loop after three calls with that error
  // unchanged.
  std::function<Result<int, StorageError>(uint32_t)> f = [&](uint32_t n) -> Result<int, StorageError> {
    ++attempts;
    if (n < 2) return unexpected(StorageError::transient_exhausted("k", "flaky"));
    if (n == 2) return unexpected(StorageError::precondition_failed("k"));
    return 7;
  };
  auto r = retry::with_reissue(f, policy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::PreconditionFailed);
  EXPECT_EQ(attempts, 3);
}

TEST_F(StorageRetry, RangeReadReissuesOnlyTheMissingTail) {
  const std::string object = "0123456789abcdefghij";
  std::vector<std::pair<uint64_t, uint64_t>> asked;
  std::function<Result<Bytes, StorageError>(uint64_t, uint64_t, uint32_t)> fetch =
      [&](uint64_t s, uint64_t e, uint32_t) -> Result<Bytes, StorageError> {
    asked.emplace_back(s, e);
    // The range is half-open, so [4, 14) wants 10 bytes and this reply brings 7. The next request
    // therefore starts at 4 + 7 = 11.
    if (asked.size() == 1) return Bytes::copy_of(object.substr(s, e - s - 3));  // 3 bytes short
    if (asked.size() == 2) return unexpected(StorageError::transient_exhausted("k", "reset"));
    // Five bytes arrive for the three asked in [11, 14). Without the cut the result would run two
    // bytes past the requested end.
    return Bytes::copy_of(object.substr(s, e - s + 2));  // longer than asked: cut
  };
  auto r = retry::complete_range("k", 4, 14, fetch, policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_string(), object.substr(4, 10));
  // The failed second request brought no bytes, so the third repeats the same range.
  EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint64_t>>{{4, 14}, {11, 14}, {11, 14}}));
  EXPECT_EQ(sleeps, (std::vector<int64_t>{50}));  // only the transient error slept
  EXPECT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find("uri=k"), std::string::npos);
}

TEST_F(StorageRetry, RangeReadEmptyRangeMakesNoRequest) {
  int calls = 0;
  std::function<Result<Bytes, StorageError>(uint64_t, uint64_t, uint32_t)> fetch =
      [&](uint64_t, uint64_t, uint32_t) -> Result<Bytes, StorageError> {
    ++calls;
    return Bytes();
  };
  EXPECT_TRUE(retry::complete_range("k", 5, 5, fetch, policy)->empty());
  // A reversed range is treated as empty. Subtracting 9 from 5 in unsigned arithmetic would
  // otherwise wrap to a huge length.
  EXPECT_TRUE(retry::complete_range("k", 9, 5, fetch, policy)->empty());
  EXPECT_EQ(calls, 0);
}

TEST_F(StorageRetry, RangeReadGivesUpOnTheNinthEmptyOrFailedResponse) {
  int calls = 0;
  std::function<Result<Bytes, StorageError>(uint64_t, uint64_t, uint32_t)> fetch =
      [&](uint64_t, uint64_t, uint32_t) -> Result<Bytes, StorageError> {
    // The first reply brings 2 of the 10 bytes and does not count as a failure. Calls 2 to 10 then
    // alternate between an empty body and a transient error, and both kinds use up the same limit
    // of nine. The final error describes the whole request, 2 of 10 bytes from offset 100, not
    // just the missing tail.
    if (++calls == 1) return Bytes::copy_of("ab");
    if (calls % 2) return unexpected(StorageError::transient_exhausted("k", "reset"));
    return Bytes();
  };
  auto r = retry::complete_range("k", 100, 110, fetch, policy);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 10);  // one good response, nine failed
  // The ninth failure was an empty body (calls 10 is even): the short-read error.
  EXPECT_EQ(r.error().to_string(), retry::short_read("k", 100, 10, 2).to_string());
}

TEST_F(StorageRetry, CompleteGetRetriesBodiesOfTheWrongLength) {
  int calls = 0;
  std::function<Result<retry::FullBody<int>, StorageError>(uint32_t)> get =
      [&](uint32_t) -> Result<retry::FullBody<int>, StorageError> {
    ++calls;
    // The 4 is the length the body should have, so two 3-byte replies are rejected and the third
    // is accepted. The callback gets no offset, so each retry fetches the object from its start.
    return retry::FullBody<int>{Bytes::copy_of(calls < 3 ? "abc" : "abcd"), 4, 0};
  };
  auto r = retry::complete_get<int>("k", get, policy);
  ASSERT_TRUE(r);
  EXPECT_EQ(calls, 3);
  std::function<Result<retry::FullBody<int>, StorageError>(uint32_t)> never =
      [&](uint32_t) -> Result<retry::FullBody<int>, StorageError> {
    return retry::FullBody<int>{Bytes::copy_of("ab"), 4, 0};
  };
  auto bad = retry::complete_get<int>("k", never, policy);
  ASSERT_FALSE(bad);
  // When the length never comes right, the caller gets a short-read error built from the last
  // body: 2 of 4 bytes from offset 0.
  EXPECT_EQ(bad.error().to_string(), retry::short_read("k", 0, 4, 2).to_string());
}

// A create-only put whose reply was lost lands, then its re-issue meets the object it
// wrote itself: that is a success, not a conflict. A different body is a real conflict.
TEST_F(StorageRetry, ReissuedCreateOnlyPutRecognisesItsOwnObject) {
  const Bytes body = Bytes::copy_of("mine");
  for (const char* stored : {"mine", "theirs"}) {
    SCOPED_TRACE(stored);
    // Both rounds see the same two errors, a lost reply and then a conflict. Only the comparison
    // of the stored bytes with body can separate them.
    std::function<Result<std::optional<std::string>, StorageError>(uint32_t)> attempt =
        [&](uint32_t n) -> Result<std::optional<std::string>, StorageError> {
      if (n == 0) return unexpected(StorageError::transient_exhausted("k", "reply lost"));
      return unexpected(StorageError::precondition_failed("k"));
    };
    std::function<Result<retry::ReadBack, StorageError>()> read_back = [&]() -> Result<retry::ReadBack, StorageError> {
      return retry::ReadBack{Bytes::copy_of(stored), std::string("etag-1")};
    };
    auto r = retry::put_create_reissued(body, attempt, read_back, policy);
    if (std::string_view(stored) == "mine") {
      ASSERT_TRUE(r);
      // The put's own reply never arrived, so the etag has to come from the read-back.
      EXPECT_EQ(*r, "etag-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::PreconditionFailed);
    }
  }
  // A first attempt that meets an existing object is a plain conflict: nothing is read.
  int reads = 0;
  // The conflict comes on attempt 0, when no earlier try could have written the object.
  std::function<Result<std::optional<std::string>, StorageError>(uint32_t)> exists =
      [](uint32_t) -> Result<std::optional<std::string>, StorageError> {
    return unexpected(StorageError::precondition_failed("k"));
  };
  std::function<Result<retry::ReadBack, StorageError>()> count_reads = [&]() -> Result<retry::ReadBack, StorageError> {
    ++reads;
    // Returns the very bytes being put, so consulting it here would turn the conflict into a false
    // success.
    return retry::ReadBack{body, std::nullopt};
  };
  EXPECT_FALSE(retry::put_create_reissued(body, exists, count_reads, policy));
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace korvel::storage
