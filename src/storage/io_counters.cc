#include "storage/io_counters.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "runtime_metrics/io.h"

namespace korvel::storage::io_counters {
namespace {

constexpr size_t kPhaseCap = 1000000;

struct Switches {
  bool timeline = false;
  bool phase = false;
};

std::atomic<int> g_forced{-1};  // -1: not forced; else bit0 timeline, bit1 phase

const Switches& computed() {
  static const Switches s = [] {
    Switches v;
    v.timeline = config::global().diagnostics.io_timeline;
    v.phase = v.timeline || std::getenv("KORVEL_TRACE_VECTOR_WARM_PHASES") != nullptr;
    return v;
  }();
  return s;
}

std::mutex g_epoch_mu;
std::optional<Instant> g_epoch;
std::mutex g_spans_mu;
std::vector<FetchSpan> g_spans;
std::mutex g_phases_mu;
std::vector<std::pair<std::string_view, uint64_t>> g_phases;

uint64_t micros_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

bool timeline_on() {
  const int f = g_forced.load(std::memory_order_relaxed);
  return f >= 0 ? (f & 1) != 0 : computed().timeline;
}

bool phase_trace_on() {
  const int f = g_forced.load(std::memory_order_relaxed);
  return f >= 0 ? (f & 2) != 0 : computed().phase;
}

std::optional<Instant> read_start() {
  if (!timeline_on()) return std::nullopt;
  return std::chrono::steady_clock::now();
}

void timeline_record(std::string_view op, std::string_view key, uint64_t offset, uint64_t len,
                     std::optional<Instant> start) {
  if (!start) return;
  Instant epoch;
  {
    std::lock_guard lock(g_epoch_mu);
    if (!g_epoch) g_epoch = *start;
    epoch = *g_epoch;
  }
  FetchSpan span{op, std::string(key), offset, len, micros_between(epoch, *start),
                 micros_between(epoch, std::chrono::steady_clock::now()), runtime_metrics::io::in_background()};
  std::lock_guard lock(g_spans_mu);
  g_spans.push_back(std::move(span));
}

std::vector<FetchSpan> timeline_take() {
  std::vector<FetchSpan> out;
  {
    std::lock_guard lock(g_spans_mu);
    out.swap(g_spans);
  }
  std::stable_sort(out.begin(), out.end(), [](const FetchSpan& a, const FetchSpan& b) { return a.start_us < b.start_us; });
  return out;
}

void timeline_reset() {
  {
    std::lock_guard lock(g_spans_mu);
    g_spans.clear();
  }
  std::lock_guard lock(g_epoch_mu);
  g_epoch.reset();
}

void phase_record(std::string_view name, uint64_t value) {
  if (!phase_trace_on()) return;
  std::lock_guard lock(g_phases_mu);
  if (g_phases.size() >= kPhaseCap) g_phases.erase(g_phases.begin(), g_phases.begin() + kPhaseCap / 2);
  g_phases.emplace_back(name, value);
}

std::vector<std::pair<std::string_view, uint64_t>> phase_snapshot() {
  std::lock_guard lock(g_phases_mu);
  return g_phases;
}

namespace testing {
void force_switches(bool timeline, bool phase_trace) {
  g_forced.store((timeline ? 1 : 0) | (phase_trace ? 2 : 0));
}
}  // namespace testing

}  // namespace korvel::storage::io_counters
