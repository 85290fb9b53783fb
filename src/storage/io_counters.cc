/*
 * Keeps two bounded in-memory records, read spans and phase timings, each behind its own mutex and
 * gated by a relaxed atomic switch. A read takes its start time from read_start, and
 * timeline_record later turns it into offsets from an epoch that the first recorded span sets.
 * timeline_take moves the spans out, while phase_snapshot copies its record and leaves it in
 * place.
 */
#include "storage/io_counters.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "runtime_metrics/io.h"

namespace korvel::storage::io_counters {
namespace {

std::atomic<bool> g_timeline{false};
std::atomic<bool> g_phase{false};

std::mutex g_epoch_mu;
std::optional<Instant> g_epoch;
std::mutex g_spans_mu;
std::vector<FetchSpan> g_spans;
std::mutex g_phases_mu;
std::vector<std::pair<std::string_view, uint64_t>> g_phases;

// Appends to a bounded record: a full one first drops its oldest half.
template <class T>
void append_bounded(std::vector<T>& list, T item, size_t cap) {
  // With a cap of 100000, appending to a full list erases 50000 entries and leaves 50001, so the
  // shift is paid once per 50000 appends.
  if (list.size() >= cap) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cap / 2));
  list.push_back(std::move(item));
}

uint64_t micros_between(Instant from, Instant to) {
  // The epoch is the start of the first span recorded, not of the earliest read: a read that began
  // 2 ms before it and ends 8 ms after it gets 0 and 8000.
  if (to <= from) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace

Switches switches_for(bool io_timeline, bool phase_trace_env) {
  return Switches{io_timeline, io_timeline || phase_trace_env};
}

void configure(Switches s) {
  g_timeline.store(s.timeline, std::memory_order_relaxed);
  g_phase.store(s.phase_trace, std::memory_order_relaxed);
}

bool timeline_on() { return g_timeline.load(std::memory_order_relaxed); }

bool phase_trace_on() { return g_phase.load(std::memory_order_relaxed); }

std::optional<Instant> read_start() {
  if (!timeline_on()) return std::nullopt;
  return std::chrono::steady_clock::now();
}

void timeline_record(std::string_view op, std::string_view key, uint64_t offset, uint64_t len,
                     std::optional<Instant> start) {
  // The start time carries the switch's state: a read begun with the timeline on is recorded even
  // if it is switched off meanwhile.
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
  append_bounded(g_spans, std::move(span), kTimelineCap);
}

std::vector<FetchSpan> timeline_take() {
  std::vector<FetchSpan> out;
  {
    // Swapping keeps the lock short; the sort runs outside it and is needed because spans arrive
    // in order of completion.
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
  // Only the view is stored, so the text behind `name` must outlive the record and every snapshot
  // of it.
  append_bounded(g_phases, std::pair<std::string_view, uint64_t>(name, value), kPhaseCap);
}

std::vector<std::pair<std::string_view, uint64_t>> phase_snapshot() {
  std::lock_guard lock(g_phases_mu);
  return g_phases;
}

}  // namespace korvel::storage::io_counters
