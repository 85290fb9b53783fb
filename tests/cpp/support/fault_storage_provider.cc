/*
 * Each storage operation first passes through KORVEL_FAULT_ADMIT, which opens a Call scope,
 * numbers the request and lets admit() delay or refuse it, and only then reaches the inner
 * provider. Writes also store the key's earlier contents in an undo log, which crash() plays back
 * and sync() empties. Rules and log are shared under mu_, but the lock is released before a rule
 * or the inner provider is called. The counters are atomics and need no lock.
 */
#include "support/fault_storage_provider.h"

#include <algorithm>
#include <thread>

namespace korvel::testing {

using storage::StorageError;

// Depth bookkeeping of one request: it starts one level below the deepest request that
// had finished when it started, and publishes its own level when it ends.
class FaultStorageProvider::Call {
 public:
  // With max_depth at 0, two overlapping first requests both get depth 1. One that starts after
  // either has ended gets 2, so parallel requests do not lengthen the chain.
  Call(std::atomic<uint64_t>& max_depth, std::atomic<uint64_t>& in_flight, std::atomic<uint64_t>& peak)
      : max_(max_depth), in_flight_(in_flight), depth_(max_depth.load() + 1) {
    raise_to(peak, ++in_flight_);
  }
  ~Call() {
    --in_flight_;
    raise_to(max_, depth_);
  }

 private:
  static void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
    uint64_t cur = a.load();
    // A failed exchange reloads cur, so the loop ends once the stored value is at least v. The
    // maximum is never lowered by a late, smaller value.
    while (cur < v && !a.compare_exchange_weak(cur, v)) {
    }
  }
  std::atomic<uint64_t>& max_;
  std::atomic<uint64_t>& in_flight_;
  uint64_t depth_;
};

void FaultStorageProvider::set_fail_rule(FailRule r) {
  std::lock_guard l(mu_);
  fail_rule_ = std::move(r);
}

void FaultStorageProvider::fail_nth(StorageOp op, uint64_t n, StorageError e) {
  // admit() copies the rule for each request, so the flag is shared between the copies. It also
  // keeps the failure to a single one when reset_counts() makes the call numbers start again. This
  // rule replaces any fail rule set before.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  set_fail_rule([op, n, e, fired](const StorageRequest& r) -> std::optional<StorageError> {
    if (r.op == op && r.call == n && !fired->exchange(true)) return e;
    return std::nullopt;
  });
}

void FaultStorageProvider::set_short_read_rule(ShortReadRule r) {
  std::lock_guard l(mu_);
  short_rule_ = std::move(r);
}

void FaultStorageProvider::set_multipart_faults(MultipartFaults f) {
  std::lock_guard l(mu_);
  multipart_faults_ = f;
}

// An upload whose steps obey the faults set when it started.
class FaultStorageProvider::Upload final : public storage::MultipartUpload {
 public:
  // The faults are a copy, but the counts are a reference into the provider, which must therefore
  // outlive the upload.
  Upload(MultipartFaults faults, MultipartCounts& counts, std::unique_ptr<storage::MultipartUpload> inner)
      : faults_(faults), counts_(counts), inner_(std::move(inner)) {}
  storage::PendingPart put_part(Bytes payload) override {
    // Parts are numbered from 0 in the order they are handed over, so fail_part picks the same
    // part in whatever order they run.
    const int64_t n = counts_.parts_handed.fetch_add(1);
    auto run = inner_->put_part(std::move(payload));
    // The returned task uses this upload's members, so the upload must live until the task has
    // run.
    return [this, n, run]() -> Result<void, storage::ClientError> {
      counts_.parts_run.fetch_add(1);
      if (n == faults_.fail_part) return unexpected(storage::ClientError::generic("part refused"));
      return run();
    };
  }
  Result<storage::PutResult, storage::ClientError> complete() override {
    counts_.completes.fetch_add(1);
    if (faults_.fail_complete) return unexpected(storage::ClientError::generic("completion refused"));
    return inner_->complete();
  }
  Result<void, storage::ClientError> abort() override {
    counts_.aborts.fetch_add(1);
    // The inner abort runs first, so a faked failure changes only the answer.
    auto r = inner_->abort();
    if (faults_.fail_abort) return unexpected(storage::ClientError::generic("abort refused"));
    return r;
  }

 private:
  MultipartFaults faults_;
  MultipartCounts& counts_;
  std::unique_ptr<storage::MultipartUpload> inner_;
};

void FaultStorageProvider::track_unsynced_writes(bool on) {
  std::lock_guard l(mu_);
  tracking_ = on;
  // Switching tracking either way starts with an empty log.
  undo_.clear();
}

void FaultStorageProvider::sync() {
  std::lock_guard l(mu_);
  undo_.clear();
}

size_t FaultStorageProvider::crash() {
  std::vector<Undo> log;
  {
    std::lock_guard l(mu_);
    log.swap(undo_);
  }
  // Newest first, so the oldest contents win: for a key going from a to b to c the log holds a, b;
  // b is put back, then a. The calls go straight to inner_, so they are not counted, refused or
  // logged.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->previous) (void)inner_->put_overwrite(it->key, *it->previous);
    else (void)inner_->delete_object(it->key);
  }
  return log.size();
}

uint64_t FaultStorageProvider::total_requests() const {
  uint64_t t = 0;
  for (const auto& c : counts_) t += c.load();
  return t;
}

// Call numbers seen by rules start again at 1. in_flight_ is left alone because running requests
// will still decrement it.
void FaultStorageProvider::reset_counts() {
  for (auto& c : counts_) c.store(0);
  max_depth_.store(0);
  max_in_flight_.store(0);
}

std::optional<StorageError> FaultStorageProvider::admit(const StorageRequest& r) {
  // The sleep falls inside the Call scope, so a delayed request counts as running and concurrent
  // ones overlap visibly.
  if (auto us = latency_us_.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  FailRule rule;
  {
    std::lock_guard l(mu_);
    rule = fail_rule_;
  }
  return rule ? rule(r) : std::nullopt;
}

// Remembers what `key` held before a write, so crash() can put it back.
void FaultStorageProvider::record_before_write(std::string_view key) {
  {
    std::lock_guard l(mu_);
    if (!tracking_) return;
  }
  Undo u{std::string(key), std::nullopt};
  if (auto cur = inner_->get(key)) u.previous = cur->bytes;
  // The lock was not held during the read, so tracking is checked again in case it was switched
  // off meanwhile.
  std::lock_guard l(mu_);
  if (tracking_) undo_.push_back(std::move(u));
}

// A macro because call_ must live until the calling method returns and a refusal must return from
// that method. It also leaves req_ in scope for get_range. The number is taken before admit(), so
// refused requests are counted too.
#define KORVEL_FAULT_ADMIT(OP, KEY, ...)                                                   \
  Call call_(max_depth_, in_flight_, max_in_flight_);                                                                  \
  StorageRequest req_{OP, KEY, counts_[static_cast<size_t>(OP)].fetch_add(1) + 1 __VA_OPT__(, ) __VA_ARGS__}; \
  if (auto e_ = admit(req_)) return unexpected(std::move(*e_))

Result<storage::ObjectMeta, StorageError> FaultStorageProvider::head(std::string_view key) {
  KORVEL_FAULT_ADMIT(StorageOp::Head, key);
  return inner_->head(key);
}

Result<storage::ObjectBytes, StorageError> FaultStorageProvider::get(std::string_view key) {
  KORVEL_FAULT_ADMIT(StorageOp::Get, key);
  auto r = inner_->get(key);
  // Only this method drops the etag; head() passes on the inner answer unchanged.
  if (r && hide_etags_.load()) r->meta.etag.reset();
  return r;
}

Result<std::optional<storage::ObjectBytes>, StorageError> FaultStorageProvider::get_if_none_match(
    std::string_view key, std::string_view etag) {
  KORVEL_FAULT_ADMIT(StorageOp::GetIfNoneMatch, key);
  return inner_->get_if_none_match(key, etag);
}

Result<Bytes, StorageError> FaultStorageProvider::get_range(std::string_view key, uint64_t start, uint64_t end) {
  KORVEL_FAULT_ADMIT(StorageOp::GetRange, key, start, end);
  auto r = inner_->get_range(key, start, end);
  if (!r) return r;
  ShortReadRule rule;
  {
    std::lock_guard l(mu_);
    rule = short_rule_;
  }
  // Only a smaller number cuts the answer: for 100 bytes, a rule giving 40 returns the first 40,
  // while 100 or more changes nothing.
  if (rule)
    if (auto n = rule(req_); n && *n < r->size()) return r->slice(0, *n);
  return r;
}

Result<storage::TailBytes, StorageError> FaultStorageProvider::tail(std::string_view key, uint64_t n) {
  KORVEL_FAULT_ADMIT(StorageOp::Tail, key);
  return inner_->tail(key, n);
}

Result<std::optional<std::string>, StorageError> FaultStorageProvider::put_atomic(std::string_view key, Bytes body) {
  KORVEL_FAULT_ADMIT(StorageOp::PutAtomic, key);
  record_before_write(key);
  return inner_->put_atomic(key, std::move(body));
}

Result<void, StorageError> FaultStorageProvider::put_overwrite(std::string_view key, Bytes body) {
  KORVEL_FAULT_ADMIT(StorageOp::PutOverwrite, key);
  record_before_write(key);
  return inner_->put_overwrite(key, std::move(body));
}

Result<std::optional<std::string>, StorageError> FaultStorageProvider::put_if_match(
    std::string_view key, Bytes body, std::optional<std::string_view> expected) {
  KORVEL_FAULT_ADMIT(StorageOp::PutIfMatch, key);
  uint64_t lost = lost_races_.load();
  // lost ends as the value before this call's decrement, so above 0 means the call took one of the
  // losses. Set to 2, it fails two calls even when they race, and never drops below 0. A lost call
  // returns before the undo log is touched.
  while (lost > 0 && !lost_races_.compare_exchange_weak(lost, lost - 1)) {
  }
  if (lost > 0) return unexpected(StorageError::precondition_failed(std::string(key)));
  record_before_write(key);
  return inner_->put_if_match(key, std::move(body), expected);
}

Result<std::unique_ptr<storage::MultipartUpload>, StorageError> FaultStorageProvider::put_multipart(
    std::string_view key) {
  KORVEL_FAULT_ADMIT(StorageOp::PutMultipart, key);
  // The old contents are noted when the upload starts; completing it adds no entry.
  record_before_write(key);
  KORVEL_TRY_ASSIGN(auto up, inner_->put_multipart(key));
  MultipartFaults faults;
  {
    std::lock_guard l(mu_);
    // Copied now, so later changes to the faults affect only uploads started afterwards.
    faults = multipart_faults_;
  }
  return std::unique_ptr<storage::MultipartUpload>(std::make_unique<Upload>(faults, multipart_counts_, std::move(up)));
}

Result<void, StorageError> FaultStorageProvider::delete_object(std::string_view key) {
  KORVEL_FAULT_ADMIT(StorageOp::Delete, key);
  // A delete is logged like a write, so crash() brings the object back.
  record_before_write(key);
  return inner_->delete_object(key);
}

Result<std::vector<std::pair<std::string, storage::ObjectMeta>>, StorageError>
FaultStorageProvider::list_with_prefix_metadata(std::string_view prefix) {
  // Rules see the prefix in the key field.
  KORVEL_FAULT_ADMIT(StorageOp::List, prefix);
  return inner_->list_with_prefix_metadata(prefix);
}

#undef KORVEL_FAULT_ADMIT

}  // namespace korvel::testing
