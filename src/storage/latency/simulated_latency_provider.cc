/*
 * Delays and counts storage requests before passing them to an inner provider. Each forwarding
 * method opens a Call on the shared SimulatedRequests, which logs the request, sleeps, and lives
 * until the inner call has returned; its destructor then publishes the request's depth. A request
 * is deeper than another only if it started after some request at the other's level or below had
 * finished, so overlapping requests can share a level. parse_latency reads the delay from the
 * options, and wrap decides whether a provider gets the decorator.
 */
#include "storage/latency/simulated_latency_provider.h"

#include <charconv>
#include <cmath>
#include <thread>

namespace korvel::storage::latency {
namespace {

// Raises `a` to `v` and never lowers it. A failed exchange reloads `cur`, so the loop ends once
// another thread has stored something at least as large.
void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

constexpr double kMaxLatencyMs = 60000;

}  // namespace

// The depth is fixed before the sleep, from what had finished at that moment. With max_depth_ at
// 3, two overlapping requests both get 4 and leave 4 behind; one started after them gets 5.
SimulatedRequests::Call::Call(SimulatedRequests& s, std::string_view operation, std::string_view key)
    : s_(s), depth_(s.max_depth_.load() + 1) {
  s_.requests_.fetch_add(1);
  {
    std::lock_guard l(s_.log_mu_);
    if (s_.log_.size() < kLoggedRequests)
      s_.log_.push_back(std::to_string(depth_) + " " + std::string(operation) + " " + std::string(key));
  }
  // The peak is raised before the sleep, so requests still waiting out the delay count as in
  // flight.
  raise_to(s_.max_in_flight_, ++s_.in_flight_);
  if (s_.latency_.count() > 0) std::this_thread::sleep_for(s_.latency_);
}

SimulatedRequests::Call::~Call() {
  --s_.in_flight_;
  // Raising rather than storing matters: a slow request of depth 2 may end after one of depth 5
  // and must not pull the maximum back.
  raise_to(s_.max_depth_, depth_);
}

std::vector<std::string> SimulatedRequests::requests_made() const {
  std::lock_guard l(log_mu_);
  return log_;
}

void SimulatedRequests::reset_counts() {
  {
    std::lock_guard l(log_mu_);
    log_.clear();
  }
  requests_.store(0);
  max_depth_.store(0);
  // Running calls will still decrement in_flight_ when they end, so that counter is left alone and
  // the peak restarts from it instead of from 0.
  max_in_flight_.store(in_flight_.load());
}

std::string SimulatedLatencyProvider::debug_string() const {
  return "SimulatedLatencyProvider(" + std::to_string(requests_->latency().count()) + "us, " + inner_->debug_string() + ")";
}

Result<ObjectMeta, StorageError> SimulatedLatencyProvider::head(std::string_view key) {
  SimulatedRequests::Call c(*requests_, "head", key);
  return inner_->head(key);
}

Result<ObjectBytes, StorageError> SimulatedLatencyProvider::get(std::string_view key) {
  SimulatedRequests::Call c(*requests_, "get", key);
  return inner_->get(key);
}

Result<std::optional<ObjectBytes>, StorageError> SimulatedLatencyProvider::get_if_none_match(std::string_view key,
                                                                                           std::string_view etag) {
  SimulatedRequests::Call c(*requests_, "get_if_none_match", key);
  return inner_->get_if_none_match(key, etag);
}

Result<Bytes, StorageError> SimulatedLatencyProvider::get_range(std::string_view key, uint64_t start, uint64_t end) {
  if (end <= start) return Bytes();  // no request, as every provider answers it
  SimulatedRequests::Call c(*requests_, "get_range", key);
  return inner_->get_range(key, start, end);
}

Result<TailBytes, StorageError> SimulatedLatencyProvider::tail(std::string_view key, uint64_t n) {
  SimulatedRequests::Call c(*requests_, "tail", key);
  return inner_->tail(key, n);
}

Result<std::optional<std::string>, StorageError> SimulatedLatencyProvider::put_atomic(std::string_view key, Bytes body) {
  SimulatedRequests::Call c(*requests_, "put_atomic", key);
  return inner_->put_atomic(key, std::move(body));
}

Result<void, StorageError> SimulatedLatencyProvider::put_overwrite(std::string_view key, Bytes body) {
  SimulatedRequests::Call c(*requests_, "put_overwrite", key);
  return inner_->put_overwrite(key, std::move(body));
}

Result<std::optional<std::string>, StorageError> SimulatedLatencyProvider::put_if_match(
    std::string_view key, Bytes body, std::optional<std::string_view> expected) {
  SimulatedRequests::Call c(*requests_, "put_if_match", key);
  return inner_->put_if_match(key, std::move(body), expected);
}

Result<std::unique_ptr<MultipartUpload>, StorageError> SimulatedLatencyProvider::put_multipart(std::string_view key) {
  SimulatedRequests::Call c(*requests_, "put_multipart", key);
  return inner_->put_multipart(key);
}

Result<void, StorageError> SimulatedLatencyProvider::delete_object(std::string_view key) {
  SimulatedRequests::Call c(*requests_, "delete_object", key);
  return inner_->delete_object(key);
}

Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError> SimulatedLatencyProvider::list_with_prefix_metadata(
    std::string_view prefix) {
  SimulatedRequests::Call c(*requests_, "list_with_prefix_metadata", prefix);
  return inner_->list_with_prefix_metadata(prefix);
}

Result<std::optional<std::chrono::microseconds>, std::string> parse_latency(const StorageOptions& options) {
  auto it = options.find(std::string(kSimulatedLatencyKey));
  if (it == options.end()) return std::optional<std::chrono::microseconds>();
  const std::string& text = it->second;
  double ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars accepts no leading blank or plus sign and stops at the first character it cannot
  // use, so "5ms" fails the end check. It does parse "inf" and "nan", which isfinite refuses.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(ms) || ms < 0 ||
      ms > kMaxLatencyMs)
    return unexpected("invalid storage option '" + std::string(kSimulatedLatencyKey) +
                      "': expected milliseconds from 0 to 60000, got \"" + text + "\"");
  // Fractions are kept to the microsecond: "0.5" gives 500 us, while "0.0004" rounds to 0, for
  // which the Call constructor does not sleep.
  return std::optional(std::chrono::microseconds(static_cast<int64_t>(std::llround(ms * 1000))));
}

std::shared_ptr<StorageProvider> wrap(std::shared_ptr<StorageProvider> provider,
                                      const std::shared_ptr<SimulatedRequests>& requests) {
  if (!requests) return provider;
  return std::make_shared<SimulatedLatencyProvider>(std::move(provider), requests);
}

}  // namespace korvel::storage::latency
