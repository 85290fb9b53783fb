// UsageMeter: the object-storage usage counters of one connection. Every storage
// provider of the connection holds the same meter (shared_ptr) and adds to it once a
// request has succeeded; a listing is counted when it is requested. Foreground GETs are
// split into four object classes by substrings of the key; GETs made inside a
// BackgroundScope are counted apart and never classified or logged.
// All counters are independent relaxed atomics: a snapshot is not a consistent cut.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::runtime_metrics::io {

// Object classes of foreground GETs, by index.
enum class ObjectClass : uint8_t {
  TableData = 0,
  TableMetadata = 1,
  HiddenIndexData = 2,
  HiddenIndexMetadata = 3,
};

// The class of a key: plain substring tests anywhere in the key.
ObjectClass classify_key(std::string_view key);

// One entry of the GET log.
struct GetRecord {
  std::string key;
  std::optional<std::pair<uint64_t, uint64_t>> range;  // [start, end); none = whole object
  uint64_t bytes = 0;
  bool operator==(const GetRecord&) const = default;
};

// GET count and bytes of one object class.
struct ClassIo {
  uint64_t get_count = 0;
  uint64_t get_bytes = 0;
  bool operator==(const ClassIo&) const = default;
};

// A plain copy of a meter's counters at one moment.
struct UsageSnapshot {
  uint64_t head_count = 0;
  uint64_t get_count = 0;
  uint64_t get_bytes = 0;
  uint64_t bg_get_count = 0;
  uint64_t bg_get_bytes = 0;
  uint64_t put_count = 0;
  uint64_t put_bytes = 0;
  uint64_t list_count = 0;
  uint64_t delete_count = 0;
  std::array<ClassIo, 4> get_by_class{};

  // Field-wise this minus earlier, 0 where that would be negative.
  UsageSnapshot since(const UsageSnapshot& earlier) const;
  // "UsageSnapshot { head_count: .., ..., get_by_class: [ClassIo { .. }, ...] }"
  std::string debug_string() const;
  bool operator==(const UsageSnapshot&) const = default;
};

class UsageMeter {
 public:
  // A new shared meter: every counter 0, the GET log off.
  static std::shared_ptr<UsageMeter> create() { return std::make_shared<UsageMeter>(); }

  UsageMeter() = default;
  UsageMeter(const UsageMeter&) = delete;
  UsageMeter& operator=(const UsageMeter&) = delete;

  // Counts one successful GET of `bytes` bytes of `key` (range none = whole object).
  void record_get(std::string_view key, std::optional<std::pair<uint64_t, uint64_t>> range,
                  uint64_t bytes);
  void add_head(uint64_t n = 1) { head_count.fetch_add(n, std::memory_order_relaxed); }
  // One whole-object put, multipart part (with its bytes) or upload start/completion (0 bytes).
  void add_put(uint64_t bytes) {
    put_count.fetch_add(1, std::memory_order_relaxed);
    put_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  void add_list() { list_count.fetch_add(1, std::memory_order_relaxed); }
  void add_delete() { delete_count.fetch_add(1, std::memory_order_relaxed); }

  UsageSnapshot snapshot() const;
  // "UsageMeter { snapshot: UsageSnapshot { ... } }"
  std::string debug_string() const;

  // The GET log: off when the meter is made. Turning it on starts an empty log; off drops it.
  void set_get_log(bool on);
  // Moves the logged records out (empty when the log is off).
  std::vector<GetRecord> take_get_log();

  // The counters; recorders add to them directly by relaxed atomic addition.
  std::atomic<uint64_t> head_count{0};
  std::atomic<uint64_t> get_count{0};
  std::atomic<uint64_t> get_bytes{0};
  std::atomic<uint64_t> bg_get_count{0};
  std::atomic<uint64_t> bg_get_bytes{0};
  std::atomic<uint64_t> put_count{0};
  std::atomic<uint64_t> put_bytes{0};
  std::atomic<uint64_t> list_count{0};
  std::atomic<uint64_t> delete_count{0};
  std::array<std::atomic<uint64_t>, 4> class_get_count{};
  std::array<std::atomic<uint64_t>, 4> class_get_bytes{};

 private:
  mutable std::mutex log_mu_;
  std::optional<std::vector<GetRecord>> get_log_;  // guarded by log_mu_
};

// The process-wide meter, created empty on first use and kept until exit.
std::shared_ptr<UsageMeter> process_default_meter();

// True while the calling thread runs inside a BackgroundScope. The marker belongs to the
// thread running the work: work handed to other threads does not inherit it.
bool in_background();

// Marks the work done on this thread while it lives as background work (the disk
// cache's background fill), restoring the previous state when it ends.
class BackgroundScope {
 public:
  BackgroundScope();
  ~BackgroundScope();
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  bool previous_;
};

// Runs fn() with the background marker set and returns its result.
template <class F>
auto scope_background(F&& fn) -> decltype(fn()) {
  BackgroundScope scope;
  return fn();
}

}  // namespace korvel::runtime_metrics::io
