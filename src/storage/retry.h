// The retry rule the cloud providers share. A store call runs as one or more attempts;
// an attempt maps any client failure to a StorageError at once, a transient one to
// TransientExhausted. Only TransientExhausted is re-issued: at most 8 times, sleeping
// 50 ms << min(attempt, 5) between attempts (6.35 s in all). Conditional puts on an
// etag are never re-issued. The local provider never uses this module.
//
// Each attempt receives its attempt number (0 for the first), so a provider can give
// every request its own time-out (libcurl's transfer time-out) and a timed-out request
// becomes one transient attempt rather than a hung call. Sleeps go through
// RetryPolicy::sleep so tests run without waiting.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::storage::retry {

struct RetryPolicy {
  uint32_t max_reissues = 8;                  // attempts after the first
  std::chrono::milliseconds base{50};         // first sleep
  uint32_t max_shift = 5;                     // sleeps stop doubling after this many
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

// The default policy (8 re-issues, 50 ms base, real sleeps).
const RetryPolicy& default_policy();

// The sleep before re-issue number `attempt` + 1: base << min(attempt, max_shift).
std::chrono::milliseconds backoff(const RetryPolicy& p, uint32_t attempt);
void sleep_for(const RetryPolicy& p, std::chrono::milliseconds d);

// Permanent for `uri` with "short read: object returned {got} of {expected} bytes from offset {offset}".
StorageError short_read(std::string uri, uint64_t offset, uint64_t expected, uint64_t got);

// Logs the WARN line of a re-issue ("korvel::storage::retry").
void log_reissue(std::string_view message, std::optional<std::string_view> uri, uint32_t attempt,
                 const StorageError& e);

// Runs attempt(n) until it succeeds, fails with anything but TransientExhausted, or the
// re-issues are used up; logs each re-issue at WARN.
template <class T>
Result<T, StorageError> with_reissue(const std::function<Result<T, StorageError>(uint32_t)>& attempt,
                                     const RetryPolicy& policy = default_policy()) {
  for (uint32_t counter = 0;; ++counter) {
    Result<T, StorageError> r = attempt(counter);
    if (r || !r.error().is(StorageError::Kind::TransientExhausted) || counter >= policy.max_reissues) {
      return r;
    }
    log_reissue("transient object-store error; re-issuing", std::nullopt, counter, r.error());
    sleep_for(policy, backoff(policy, counter));
  }
}

// One whole-object GET as an attempt sees it: the body and the size the response reported.
template <class Meta>
struct FullBody {
  Bytes body;
  uint64_t reported_size = 0;
  Meta meta{};
};

// Whole-object reads: like with_reissue (without the log line), and a body whose length
// differs from the reported size is a failed attempt too; the last one ends as short_read.
template <class Meta>
Result<FullBody<Meta>, StorageError> complete_get(
    const std::string& uri, const std::function<Result<FullBody<Meta>, StorageError>(uint32_t)>& attempt,
    const RetryPolicy& policy = default_policy()) {
  for (uint32_t counter = 0;; ++counter) {
    auto r = attempt(counter);
    if (r && r->body.size() == r->reported_size) return r;
    if (!r && !r.error().is(StorageError::Kind::TransientExhausted)) return r;
    if (counter >= policy.max_reissues) {
      if (!r) return r;
      return unexpected(short_read(uri, 0, r->reported_size, r->body.size()));
    }
    sleep_for(policy, backoff(policy, counter));
  }
}

// Range reads of [start, end): re-issues only the unread tail, cuts over-long bodies,
// counts transient errors and empty bodies against one budget of 8 re-issues, and
// returns a single response's buffer without copying. `fetch(cursor, end, attempt)`
// requests the bytes [cursor, end).
Result<Bytes, StorageError> complete_range(
    const std::string& uri, uint64_t start, uint64_t end,
    const std::function<Result<Bytes, StorageError>(uint64_t, uint64_t, uint32_t)>& fetch,
    const RetryPolicy& policy = default_policy());

// A create-only put run under with_reissue. When a re-issued attempt (after a transient
// failure whose reply may have been lost) meets PreconditionFailed, the object may be
// our own earlier attempt: it is read back with `read_back`, and if it holds exactly
// `body` the put is reported as a success with the object's etag.
struct ReadBack {
  Bytes bytes;
  std::optional<std::string> etag;
};
Result<std::optional<std::string>, StorageError> put_create_reissued(
    const Bytes& body,
    const std::function<Result<std::optional<std::string>, StorageError>(uint32_t)>& attempt,
    const std::function<Result<ReadBack, StorageError>()>& read_back,
    const RetryPolicy& policy = default_policy());

}  // namespace korvel::storage::retry
