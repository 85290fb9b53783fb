/*
 * Keeps four process-wide lists of diagnostic records behind free functions. Each list is a
 * Recorder in a function-local static, built on first use, with its own switch and mutex. Records
 * pushed while the switch is off are dropped, and a take function empties its list.
 */
#include "utils/recorders.h"

#include <atomic>
#include <mutex>

namespace korvel::test_helpers {
namespace {

template <class T>
struct Recorder {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::vector<T> records;

  void push(T v) {
    // Checked before locking, so a disabled recorder costs one atomic load.
    if (!on.load(std::memory_order_relaxed)) return;
    std::lock_guard l(mu);
    records.push_back(std::move(v));
  }
  std::vector<T> take() {
    std::lock_guard l(mu);
    // Handing over and clearing happen under one lock, so no record is returned twice or lost
    // between the two.
    return std::exchange(records, {});
  }
  void enable(bool v) {
    on.store(v);
    // Switching off discards unread records, so readers must take them first. take() locks mu
    // itself, so it must not be held here.
    if (!v) take();
  }
};

Recorder<std::vector<uint32_t>>& admits() {
  static Recorder<std::vector<uint32_t>> r;
  return r;
}
Recorder<uint64_t>& prefixes() {
  static Recorder<uint64_t> r;
  return r;
}
Recorder<std::vector<std::pair<uint32_t, float>>>& fines() {
  static Recorder<std::vector<std::pair<uint32_t, float>>> r;
  return r;
}
Recorder<std::pair<uint64_t, uint64_t>>& shortlist() {
  static Recorder<std::pair<uint64_t, uint64_t>> r;
  return r;
}

}  // namespace

namespace admit_trace {
void enable(bool on) {
  admits().enable(on);
  prefixes().enable(on);
  fines().enable(on);
}
bool recording() { return admits().on.load(std::memory_order_relaxed); }
void record_admit(std::vector<uint32_t> cells) { admits().push(std::move(cells)); }
void record_prefix(uint64_t cells) { prefixes().push(cells); }
std::vector<uint64_t> take_prefixes() { return prefixes().take(); }
void record_fine(std::vector<std::pair<uint32_t, float>> ranking) { fines().push(std::move(ranking)); }
std::vector<std::vector<uint32_t>> take_admits() { return admits().take(); }
std::vector<std::vector<std::pair<uint32_t, float>>> take_fines() { return fines().take(); }
}  // namespace admit_trace

namespace served_shortlist_probe {
void enable(bool on) { shortlist().enable(on); }
void record(uint64_t shortlist_len, uint64_t per_group) { shortlist().push({shortlist_len, per_group}); }
std::vector<std::pair<uint64_t, uint64_t>> take() { return shortlist().take(); }
}  // namespace served_shortlist_probe

}  // namespace korvel::test_helpers
