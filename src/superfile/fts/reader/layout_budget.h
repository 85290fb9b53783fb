// The bytes that the kept postings layouts of one owner may hold together: the owner (a
// table handle's plan cache) makes one and hands it to every KnownLayout its plans keep,
// so a workload cycling through many plans of frequent terms cannot grow them without
// bound. A layout takes its share when kept and gives it back when destroyed; a layout
// that does not fit is simply not kept. Thread-safe.
#pragma once
#include <atomic>
#include <cstddef>

namespace korvel::superfile::fts::reader {

class LayoutBudget {
 public:
  static constexpr size_t kDefaultBytes = size_t{64} << 20;
  explicit LayoutBudget(size_t limit = kDefaultBytes) : limit_(limit) {}
  LayoutBudget(const LayoutBudget&) = delete;
  LayoutBudget& operator=(const LayoutBudget&) = delete;

  // Takes `bytes` when they fit under the limit; false (nothing taken) otherwise.
  bool take(size_t bytes) {
    if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= limit_) return true;
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  void give_back(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Whether a take could still succeed (a build asks before copying a layout out).
  bool has_room() const { return held_.load(std::memory_order_relaxed) < limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

}  // namespace korvel::superfile::fts::reader
