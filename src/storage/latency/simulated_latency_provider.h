// SimulatedLatencyProvider: a decorator that delays every request to its inner provider
// by a fixed time, so tests and benchmarks over a local directory meet an object store's
// request latency. It also counts what it forwards: requests, and the longest chain of
// requests each started after the previous one had finished (sequential round trips),
// the figure a cold query's latency is a multiple of.
//
// Reads never take a local file's shortcut (local_path answers none), so every byte a
// query reads pays the delay. Everything else is the inner provider's.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/options.h"
#include "storage/storage_provider.h"

namespace korvel::storage::latency {

// The storage option that turns the decorator on: milliseconds per request.
inline constexpr std::string_view kSimulatedLatencyKey = "simulated_latency_ms";

// Counters of the requests forwarded since the last reset.
struct RequestCounts {
  uint64_t requests = 0;
  uint64_t sequential_round_trips = 0;
  uint64_t max_in_flight = 0;
};

// The latency and the counters, shared by every decorator of one connection (its catalog
// and each table's provider), so a query's round trips are counted across all of them.
class SimulatedRequests {
 public:
  explicit SimulatedRequests(std::chrono::microseconds latency) : latency_(latency) {}
  std::chrono::microseconds latency() const { return latency_; }
  RequestCounts counts() const { return {requests_.load(), max_depth_.load(), max_in_flight_.load()}; }
  // Each request forwarded since the last reset, in the order they started, as
  // "{depth} {operation} {key}": what a count that differs from the expected one was made
  // of. Kept for the first kLoggedRequests only.
  std::vector<std::string> requests_made() const;
  static constexpr size_t kLoggedRequests = 256;
  void reset_counts();

  // One forwarded request: it waits the latency, then runs. Its depth is one more than
  // the deepest request that had finished when it started; it publishes that depth when
  // it ends.
  class Call {
   public:
    Call(SimulatedRequests& s, std::string_view operation, std::string_view key);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    SimulatedRequests& s_;
    uint64_t depth_;
  };

 private:
  std::chrono::microseconds latency_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> max_depth_{0};  // depth of the deepest finished request
  std::atomic<uint64_t> in_flight_{0}, max_in_flight_{0};
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;  // under log_mu_
};

class SimulatedLatencyProvider final : public StorageProvider {
 public:
  SimulatedLatencyProvider(std::shared_ptr<StorageProvider> inner, std::shared_ptr<SimulatedRequests> requests)
      : inner_(std::move(inner)), requests_(std::move(requests)) {}

  const std::shared_ptr<SimulatedRequests>& requests() const { return requests_; }

  std::string debug_string() const override;
  Result<ObjectMeta, StorageError> head(std::string_view key) override;
  Result<ObjectBytes, StorageError> get(std::string_view key) override;
  Result<std::optional<ObjectBytes>, StorageError> get_if_none_match(std::string_view key,
                                                                   std::string_view etag) override;
  Result<Bytes, StorageError> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<TailBytes, StorageError> tail(std::string_view key, uint64_t n) override;
  Result<std::optional<std::string>, StorageError> put_atomic(std::string_view key, Bytes body) override;
  Result<void, StorageError> put_overwrite(std::string_view key, Bytes body) override;
  Result<std::optional<std::string>, StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) override;
  Result<std::unique_ptr<MultipartUpload>, StorageError> put_multipart(std::string_view key) override;
  Result<void, StorageError> delete_object(std::string_view key) override;
  Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError> list_with_prefix_metadata(
      std::string_view prefix) override;
  std::optional<ObjectStoreHandle> object_store_handle(std::string_view key) const override {
    return inner_->object_store_handle(key);
  }
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override { return inner_->usage_meter(); }
  std::optional<std::filesystem::path> local_path(std::string_view) const override { return std::nullopt; }

 private:
  std::shared_ptr<StorageProvider> inner_;
  std::shared_ptr<SimulatedRequests> requests_;
};

// The latency `simulated_latency_ms` among `options` asks for (none when absent): a
// decimal number of milliseconds from 0 to 60000. Anything else is refused with
// "invalid storage option 'simulated_latency_ms': expected milliseconds from 0 to 60000, got \"{value}\"".
Result<std::optional<std::chrono::microseconds>, std::string> parse_latency(const StorageOptions& options);

// `provider` wrapped in a decorator counting into `requests`; unchanged without them.
std::shared_ptr<StorageProvider> wrap(std::shared_ptr<StorageProvider> provider,
                                      const std::shared_ptr<SimulatedRequests>& requests);

}  // namespace korvel::storage::latency
