// FaultStorageProvider: a test decorator over any StorageProvider that slows, counts
// and breaks requests, so crash, race and cold-fetch tests run against real backends
// (local directory, S3 on moto) with controlled faults.
//
// - latency: every request sleeps this long before it reaches the inner provider;
// - counting: requests per operation, and the longest chain of requests that each
//   started after the previous one finished (sequential round trips);
// - failures: a rule sees each request (operation, key, 1-based call number of that
//   operation) and may answer with an error instead of forwarding it;
// - short reads: a rule may cut a get_range answer to fewer bytes;
// - multipart faults: a chosen part, the completion or the abort of an upload fails;
// - hidden facts: etags of whole gets and local paths can be withheld;
// - lost races: the next N put_if_match calls fail with PreconditionFailed unsent;
// - unsynced writes: with tracking on, crash() undoes every write since the last
//   sync(), as a machine losing unacknowledged data would.
// The caller keeps the inner provider alive through the shared pointer it passes.
// Rules may be changed while requests run; each request reads them once.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_provider.h"

namespace korvel::testing {

enum class StorageOp : uint8_t {
  Head,
  Get,
  GetIfNoneMatch,
  GetRange,
  Tail,
  PutAtomic,
  PutOverwrite,
  PutIfMatch,
  PutMultipart,
  Delete,
  List,
};
inline constexpr size_t kStorageOpCount = 11;

// One request as a rule sees it.
struct StorageRequest {
  StorageOp op;
  std::string_view key;
  uint64_t call = 0;  // 1-based number of this operation's calls so far
  uint64_t start = 0, end = 0;  // GetRange only
};

class FaultStorageProvider final : public storage::StorageProvider {
 public:
  // Answers an error for requests it wants to fail, none to forward them.
  using FailRule = std::function<std::optional<storage::StorageError>(const StorageRequest&)>;
  // For a get_range request, the number of bytes to return (fewer than asked) or none.
  using ShortReadRule = std::function<std::optional<uint64_t>(const StorageRequest&)>;
  // Faults of multipart uploads started after they are set.
  struct MultipartFaults {
    int64_t fail_part = -1;      // 0-based number (across uploads) of the part whose run fails
    bool fail_complete = false;  // completion fails without completing
    bool fail_abort = false;     // abort aborts, then reports a failure
  };
  // What multipart uploads did so far.
  struct MultipartCounts {
    std::atomic<int64_t> parts_handed{0}, parts_run{0}, completes{0}, aborts{0};
  };

  explicit FaultStorageProvider(std::shared_ptr<storage::StorageProvider> inner) : inner_(std::move(inner)) {}

  void set_latency(std::chrono::microseconds d) { latency_us_.store(d.count()); }
  void set_fail_rule(FailRule r);
  // Fails the nth call (1-based) of `op` with `e`, once.
  void fail_nth(StorageOp op, uint64_t n, storage::StorageError e);
  void set_short_read_rule(ShortReadRule r);
  void set_multipart_faults(MultipartFaults f);
  MultipartCounts& multipart_counts() { return multipart_counts_; }
  // Whole gets answer without etags.
  void set_hide_etags(bool on) { hide_etags_.store(on); }
  // local_path() answers none, so callers must read through the provider.
  void set_hide_local_paths(bool on) { hide_local_paths_.store(on); }
  // The next `n` put_if_match calls lose their race (PreconditionFailed, object untouched).
  void lose_next_put_if_match(uint64_t n) { lost_races_.store(n); }
  // Starts recording writes so that crash() can undo those not yet synced.
  void track_unsynced_writes(bool on);
  // Every write so far is durable.
  void sync();
  // Undoes, newest first, every write since the last sync(); returns how many.
  size_t crash();

  uint64_t count(StorageOp op) const { return counts_[static_cast<size_t>(op)].load(); }
  uint64_t total_requests() const;
  // The longest chain of requests each started after the previous one ended.
  uint64_t sequential_round_trips() const { return max_depth_.load(); }
  // The most requests that were running at one moment.
  uint64_t max_concurrent_requests() const { return max_in_flight_.load(); }
  void reset_counts();

  // ---- StorageProvider
  std::string debug_string() const override { return "FaultStorageProvider(" + inner_->debug_string() + ")"; }
  Result<storage::ObjectMeta, storage::StorageError> head(std::string_view key) override;
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override;
  Result<std::optional<storage::ObjectBytes>, storage::StorageError> get_if_none_match(
      std::string_view key, std::string_view etag) override;
  Result<Bytes, storage::StorageError> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<storage::TailBytes, storage::StorageError> tail(std::string_view key, uint64_t n) override;
  Result<std::optional<std::string>, storage::StorageError> put_atomic(std::string_view key, Bytes body) override;
  Result<void, storage::StorageError> put_overwrite(std::string_view key, Bytes body) override;
  Result<std::optional<std::string>, storage::StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) override;
  Result<std::unique_ptr<storage::MultipartUpload>, storage::StorageError> put_multipart(std::string_view key) override;
  Result<void, storage::StorageError> delete_object(std::string_view key) override;
  Result<std::vector<std::pair<std::string, storage::ObjectMeta>>, storage::StorageError> list_with_prefix_metadata(
      std::string_view prefix) override;
  std::optional<storage::ObjectStoreHandle> object_store_handle(std::string_view key) const override {
    return inner_->object_store_handle(key);
  }
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override { return inner_->usage_meter(); }
  std::optional<std::filesystem::path> local_path(std::string_view key) const override {
    return hide_local_paths_.load() ? std::nullopt : inner_->local_path(key);
  }

 private:
  class Call;
  class Upload;
  struct Undo {
    std::string key;
    std::optional<Bytes> previous;  // none: the key did not exist
  };
  // Counts the request, applies latency and the fail rule; an error means "do not forward".
  std::optional<storage::StorageError> admit(const StorageRequest& r);
  void record_before_write(std::string_view key);

  std::shared_ptr<storage::StorageProvider> inner_;
  std::atomic<int64_t> latency_us_{0};
  std::array<std::atomic<uint64_t>, kStorageOpCount> counts_{};
  std::atomic<uint64_t> lost_races_{0};
  std::atomic<uint64_t> max_depth_{0};  // depth of the deepest finished request
  std::atomic<uint64_t> in_flight_{0}, max_in_flight_{0};
  mutable std::mutex mu_;               // guards the rules and the undo log
  FailRule fail_rule_;
  ShortReadRule short_rule_;
  bool tracking_ = false;
  std::vector<Undo> undo_;
  MultipartFaults multipart_faults_;  // guarded by mu_
  MultipartCounts multipart_counts_;
  std::atomic<bool> hide_etags_{false};
  std::atomic<bool> hide_local_paths_{false};
};

}  // namespace korvel::testing
