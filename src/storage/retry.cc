/*
 * Runs store calls again after transient failures and joins partial range reads into one buffer.
 * The loops ask backoff for the pause and sleep_for to spend it, so a policy with its own sleep
 * function controls the waiting. Nothing is kept between calls; counters and buffers live in the
 * running call.
 */
#include "storage/retry.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "utils/log.h"

namespace korvel::storage::retry {

const RetryPolicy& default_policy() {
  static const RetryPolicy p;
  return p;
}

std::chrono::milliseconds backoff(const RetryPolicy& p, uint32_t attempt) {
  // The 64-bit one keeps the shift wide, and the cap bounds it: with a 50 ms base and a cap of 5,
  // attempt 3 sleeps 400 ms and attempt 7 sleeps 1600 ms.
  return p.base * (int64_t(1) << std::min(attempt, p.max_shift));
}

void sleep_for(const RetryPolicy& p, std::chrono::milliseconds d) {
  if (p.sleep) {
    p.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

StorageError short_read(std::string uri, uint64_t offset, uint64_t expected, uint64_t got) {
  return StorageError::permanent(
      std::move(uri), fmt::format("short read: object returned {} of {} bytes from offset {}", got, expected, offset));
}

void log_reissue(std::string_view message, std::optional<std::string_view> uri, uint32_t attempt,
                 const StorageError& e) {
  if (uri) {
    log::warn("korvel::storage::retry", message,
              {{"uri", std::string(*uri)}, {"attempt", std::to_string(attempt)}, {"error", e.to_string()}});
  } else {
    log::warn("korvel::storage::retry", message, {{"attempt", std::to_string(attempt)}, {"error", e.to_string()}});
  }
}

Result<Bytes, StorageError> complete_range(
    const std::string& uri, uint64_t start, uint64_t end,
    const std::function<Result<Bytes, StorageError>(uint64_t, uint64_t, uint32_t)>& fetch,
    const RetryPolicy& policy) {
  // The comparison keeps the unsigned subtraction from wrapping; a reversed or empty range returns
  // an empty buffer without a request.
  const uint64_t expected = end > start ? end - start : 0;
  if (expected == 0) return Bytes();
  uint64_t cursor = start;
  uint64_t received = 0;
  std::vector<Bytes> chunks;
  uint32_t counter = 0;
  // After each useful body the cursor moves on. For [0, 100), a body of 60 bytes makes the next
  // fetch ask for [60, 100). Progress doesn't use up the budget, nor does it reset the counter.
  while (received < expected) {
    auto r = fetch(cursor, end, counter);
    if (!r) {
      if (!r.error().is(StorageError::Kind::TransientExhausted) || counter >= policy.max_reissues) {
        return unexpected(r.error());
      }
      log_reissue("transient range GET error; re-issuing tail", uri, counter, r.error());
      sleep_for(policy, backoff(policy, counter));
      ++counter;
      continue;
    }
    // An empty body moves nothing forward, so it must count against the budget or the loop might
    // never end.
    if (r->empty()) {
      if (counter >= policy.max_reissues) return unexpected(short_read(uri, start, expected, received));
      sleep_for(policy, backoff(policy, counter));
      ++counter;
      continue;
    }
    const uint64_t take = std::min<uint64_t>(r->size(), expected - received);
    chunks.push_back(r->slice(0, take));
    cursor += take;
    received += take;
  }
  if (chunks.size() == 1) return std::move(chunks[0]);
  std::vector<uint8_t> out;
  out.reserve(expected);
  for (const auto& c : chunks) out.insert(out.end(), c.data(), c.data() + c.size());
  return Bytes::from_vector(std::move(out));
}

Result<std::optional<std::string>, StorageError> put_create_reissued(
    const Bytes& body,
    const std::function<Result<std::optional<std::string>, StorageError>(uint32_t)>& attempt,
    const std::function<Result<ReadBack, StorageError>()>& read_back, const RetryPolicy& policy) {
  std::function<Result<std::optional<std::string>, StorageError>(uint32_t)> one =
      [&](uint32_t n) -> Result<std::optional<std::string>, StorageError> {
    auto r = attempt(n);
    // On the first attempt the object can't be our own, so PreconditionFailed is returned as it
    // is.
    if (r || n == 0 || !r.error().is(StorageError::Kind::PreconditionFailed)) return r;
    // A re-issue met an existing object: an earlier attempt may have landed.
    auto back = read_back();
    if (back && back->bytes == body) return back->etag;
    // A failed read-back or different bytes leave the original PreconditionFailed standing.
    return r;
  };
  return with_reissue(one, policy);
}

}  // namespace korvel::storage::retry
