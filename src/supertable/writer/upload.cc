/*
 * Writes objects to storage with a bounded number of requests in flight, and collects prepared
 * superfiles into a publish batch. Two routes lead to put_new_superfile_bytes: a loop over a ready
 * list, which reports one result per item, and a pipelined uploader fed by a channel, which
 * returns either all shards or the first error. Both take a semaphore slot on the calling thread
 * before spawning a task, and the task gives it back when it ends. The tasks refer to locals of
 * the spawning function, so each function joins every handle before it returns.
 */
#include "supertable/writer/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <semaphore>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/superseded/upload_registry.h"

namespace korvel::supertable::writer {

namespace {

CommitError commit_storage(const storage::StorageError& e) { return CommitError::storage(error::to_lower(e)); }

// Gives an in-flight slot back however the task ends.
struct SlotRelease {
  // Must outlive the task holding this guard; the functions below ensure that by joining their
  // tasks before the semaphore goes out of scope.
  std::counting_semaphore<>& slots;
  ~SlotRelease() { slots.release(); }
};

// The result also sizes a semaphore, where a count of zero would block the first acquire forever,
// so zero is mapped to a default that is at least 1.
size_t limit_or_default(size_t in_flight) { return in_flight == 0 ? commit_write_concurrency() : in_flight; }

// Runs `op` for every item with at most `limit` in flight on korvel-io; results in
// completion order. Every item is tried.
template <class Op>
std::vector<Result<size_t, CommitError>> run_bounded(std::vector<UploadItem> items, size_t limit, const Op& op) {
  std::vector<Result<size_t, CommitError>> results;
  results.reserve(items.size());
  std::mutex mu;
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(limit));
  std::vector<runtime_bridge::JoinHandle<void>> running;
  running.reserve(items.size());
  for (auto& item : items) {
    // Blocks the calling thread until a running task ends, so the loop itself enforces the limit
    // and no more than `limit` tasks exist unfinished.
    slots.acquire();
    // Each task shares ownership of its own item, so it does not depend on the loop variable,
    // which has moved on by the time the task runs.
    auto shared = std::make_shared<UploadItem>(std::move(item));
    running.push_back(runtime_bridge::spawn([&, shared] {
      SlotRelease release{slots};
      auto r = op(*shared);
      {
        // The lock is taken after `op` has finished, so uploads run side by side and just the
        // append is serialised.
        std::lock_guard l(mu);
        if (r) results.emplace_back(shared->position);
        else results.emplace_back(unexpected(std::move(r).error()));
      }
    }));
  }
  // Joining in spawn order does not affect the order of results, which the tasks append as they
  // finish. A failed join adds the missing entry, keeping one result per item.
  for (auto& h : running) {
    if (auto j = h.join(); !j) {
      // The operation threw before reporting: its item has no result yet.
      std::lock_guard l(mu);
      results.emplace_back(unexpected(CommitError::make(CommitError::Kind::Manifest, j.error().message)));
    }
  }
  return results;
}

}  // namespace

// Eight hardware threads give 4; a single one gives 1 / 2 = 0, which is raised to 1.
size_t commit_write_concurrency() {
  const auto n = runtime_bridge::available_parallelism();
  if (!n) return 1;
  return std::max<size_t>(1, *n / 2);
}

Result<void, CommitError> put_new_superfile_bytes(const StorageHandle& storage, const std::string& key,
                                                  const Bytes& bytes, uint64_t single_put_limit,
                                                  const storage::MultipartShape& shape) {
  // Keys are fresh, so an unconditional write never replaces another superfile, and a
  // put retried after a lost reply lands harmlessly on itself. Registered for the
  // write itself; whoever commits the object holds its own lease until then.
  const superseded::UploadLease writing(storage, key);
  // The limit is exclusive: an object of exactly `single_put_limit` bytes goes the multipart way.
  if (bytes.size() < single_put_limit) {
    if (auto r = storage->put_overwrite(key, bytes); !r) return unexpected(commit_storage(r.error()));
    return {};
  }
  if (auto r = storage::put_superfile_multipart(storage, key, bytes, shape); !r)
    return unexpected(commit_storage(r.error()));
  return {};
}

Result<void, CommitError> put_superfile_replace(const StorageHandle& storage, const std::string& key,
                                                const Bytes& bytes) {
  // Taken before the first look at storage and held through the write, until the function returns
  // on whichever path.
  const superseded::UploadLease writing(storage, key);
  auto meta = storage->head(key);
  if (!meta) {
    // Only a definite "not found" may lead to the create path; any other failed lookup says
    // nothing about whether the object exists, so it ends the call.
    if (meta.error().kind() != storage::StorageError::Kind::NotFound) return unexpected(commit_storage(meta.error()));
    if (auto r = storage->put_atomic(key, bytes); !r) return unexpected(commit_storage(r.error()));
    return {};
  }
  std::optional<std::string_view> expected;
  // A view into `meta`, which therefore has to stay alive and unchanged until the conditional put
  // has returned.
  if (meta->etag) expected = *meta->etag;
  if (auto r = storage->put_if_match(key, bytes, expected); !r) return unexpected(commit_storage(r.error()));
  return {};
}

std::vector<Result<size_t, CommitError>> upload_new_objects(const StorageHandle& storage, uint64_t single_put_limit,
                                                            std::vector<UploadItem> items, size_t in_flight) {
  return run_bounded(std::move(items), limit_or_default(in_flight), [&](const UploadItem& it) {
    return put_new_superfile_bytes(storage, it.key, it.bytes, single_put_limit);
  });
}

std::vector<Result<size_t, CommitError>> replace_objects(const StorageHandle& storage, std::vector<UploadItem> items,
                                                         size_t in_flight) {
  return run_bounded(std::move(items), limit_or_default(in_flight),
                     [&](const UploadItem& it) { return put_superfile_replace(storage, it.key, it.bytes); });
}

Result<UploadedShards, BuildError> upload_prepared_shards(PreparedChannel& channel, const StorageHandle& storage,
                                                          uint64_t single_put_limit, size_t in_flight) {
  const size_t limit = limit_or_default(in_flight);
  // A slot is taken before each receive, so every path that starts no task has to release it by
  // hand: closed channel, shard without bytes, and shard skipped after a failure. Missing one
  // would shrink the limit for good and could finally block the loop.
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(limit));
  std::mutex mu;
  std::optional<BuildError> first;  // guarded by mu
  std::vector<IndexedPrepared> kept;  // guarded by mu
  uint64_t total = 0;
  std::vector<runtime_bridge::JoinHandle<void>> running;
  auto record = [&](BuildError e) {
    std::lock_guard l(mu);
    // The first error recorded wins; later ones are dropped, so the caller sees the earliest
    // failure reported, not the one with the lowest shard index.
    if (!first) first.emplace(std::move(e));
  };
  auto failed = [&] {
    std::lock_guard l(mu);
    return first.has_value();
  };
  for (;;) {
    slots.acquire();  // receive only while fewer than `limit` uploads run
    auto item = channel.recv();
    if (!item) {
      slots.release();
      break;
    }
    if (!item->second.upload) {
      // The loop goes on after recording this, because the channel is received from until it is
      // closed, even when the outcome is already a failure.
      record(BuildError::make(BuildError::Kind::Store,
                              fmt::format("pipelined shard {} carries no storage bytes", item->first)));
      slots.release();
      continue;
    }
    // This check stops new uploads only; a task spawned before the failure was recorded still runs
    // to its end.
    if (failed()) {  // after a failure nothing more is uploaded
      slots.release();
      continue;
    }
    auto shared = std::make_shared<IndexedPrepared>(std::move(*item));
    auto [key, bytes] = std::move(*shared->second.upload);
    // Cleared so that collect_prepared_superfiles finds no upload on the returned shard and does
    // not list an object that is already written.
    shared->second.upload.reset();
    // Held by the shard from before its write: released with the shard, whether the
    // commit publishes it or a failure (here or in the packing) drops it.
    shared->second.hold = std::make_shared<const superseded::UploadLease>(storage, key);
    // Counted on the receiving thread alone, so it needs no lock. It includes uploads that may yet
    // fail, but the sum is returned only when all succeeded.
    total += bytes.size();
    running.push_back(runtime_bridge::spawn([&, shared, key = std::move(key), bytes = std::move(bytes)] {
      SlotRelease release{slots};
      auto r = put_new_superfile_bytes(storage, key, bytes, single_put_limit);
      if (r) {
        std::lock_guard l(mu);
        kept.push_back(std::move(*shared));
      } else {
        record(BuildError::make(BuildError::Kind::Store, r.error().to_string()));
      }
    }));
  }
  // Failures never cancel running uploads: they are drained first.
  for (auto& h : running)
    if (auto j = h.join(); !j) record(BuildError::make(BuildError::Kind::Store, j.error().message));
  // All tasks are joined by now, so `first` and `kept` can be used without the lock.
  if (first) return unexpected(std::move(*first));
  // Tasks append in completion order; sorting by shard index makes the output independent of
  // upload timing. If shards 2, 0, 1 finish in that order, they are returned as 0, 1, 2.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  UploadedShards out;
  out.bytes_uploaded = total;
  out.prepared.reserve(kept.size());
  for (auto& k : kept) out.prepared.push_back(std::move(k.second));
  return out;
}

// Optional pieces are skipped when absent, so the lists may differ in length and an index in one
// does not identify the same superfile in another. `removed` is left empty here.
SuperfilePublishBatch collect_prepared_superfiles(std::vector<PreparedSuperfile> prepared) {
  SuperfilePublishBatch b;
  for (auto& p : prepared) {
    b.entries.push_back(std::move(p.entry));
    if (p.upload) b.uploads.push_back(std::move(*p.upload));
    if (p.disk_cache_insert) b.disk_cache_inserts.push_back(std::move(*p.disk_cache_insert));
    if (p.pending_store_insert) b.pending_store_inserts.push_back(std::move(*p.pending_store_insert));
    if (p.contribution) b.contributions.push_back(std::move(*p.contribution));
    if (p.hold) b.holds.push_back(std::move(p.hold));
  }
  return b;
}

uint64_t planned_data_objects(uint64_t bytes, uint64_t split_mb) {
  if (bytes == 0) return 0;
  if (split_mb == 0) return 1;
  // From 2^44 MiB on, the product with 2^20 would overflow 64 bits, so the divisor is capped.
  // Adding the remainder test instead of rounding up beforehand avoids overflow too: 10 MiB split
  // every 4 MiB is 2 full parts and a rest, giving 3.
  const uint64_t divisor = split_mb >= (uint64_t{1} << 44) ? UINT64_MAX : split_mb * 1048576;
  return bytes / divisor + (bytes % divisor != 0 ? 1 : 0);
}

}  // namespace korvel::supertable::writer
