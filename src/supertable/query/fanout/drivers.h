// Fan-out drivers: run one per-superfile work over a list of units and hand back the
// results, or the first failure.
//
// - fanout_with_counted / fanout_with (the wave): every unit runs, at most
//   FanoutOptions::max_in_flight at once (a per-query semaphore), results in unit
//   order. The calling thread runs units too, beside at most max_in_flight - 1
//   helpers that take the next unstarted unit until none is left.
// - fanout_with_ordered (BM25 top-k): units are visited in descending score-ceiling
//   order, at most `window` in flight, and a unit whose ceiling is below the current
//   k-th best score is skipped unopened; results in completion order.
//
// After the first failure no further unit starts, units already running are waited
// for (their works may borrow from the caller) and their results dropped. Units run on
// korvel-io, which grows a thread while all of its threads are blocked, so a driver or
// a unit waiting on other units cannot starve it. A driver called from a CPU pool
// thread runs its units one after another on that thread instead: units hand decodes
// to the reader pool, and a pool whose threads all wait on their fan-outs would never
// run them. Blocking calls.
#pragma once
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fanout/fanout_context.h"

namespace korvel::supertable::query::fanout {

namespace detail {
// True on a CPU pool thread, where units run inline (see above).
bool inline_on_pool();
// The trace events of the drivers (target korvel::supertable::query::dispatch).
void trace_wave(size_t units);
void trace_ordered(size_t units, size_t window);
std::vector<EntryPtr> entries_of_units(size_t n, const std::function<const EntryPtr&(size_t)>& at);
// Runs task(i) for i in [0, n) on the calling thread and korvel-io helpers with at most
// `limit` in flight; stops
// starting tasks after a failure (cancelling `ctx`) and waits for the started ones.
Result<void, QueryError> bounded_wave(const FanoutContext& ctx, size_t n,
                                      const std::function<Result<void, QueryError>(size_t)>& task);
}  // namespace detail

template <class P, class R>
Result<std::vector<R>, QueryError> fanout_with_counted(const table::SupertableReader& reader,
                                                       std::vector<Unit<P>> units, const UnitWork<P, R>& work,
                                                       const FanoutOptions& options) {
  if (units.empty()) return std::vector<R>{};
  detail::trace_wave(units.size());
  auto entries = detail::entries_of_units(units.size(), [&](size_t i) -> const EntryPtr& { return units[i].entry; });
  const FanoutContext ctx = FanoutContext::make(reader, entries, options);
  std::vector<R> out;
  if (units.size() == 1) {
    KORVEL_TRY_ASSIGN(auto one, ctx.run(units[0].entry, std::move(units[0].payload), work));
    out.push_back(std::move(one));
    return out;
  }
  std::vector<std::optional<R>> slots(units.size());
  KORVEL_TRY(detail::bounded_wave(ctx, units.size(), [&](size_t i) -> Result<void, QueryError> {
    KORVEL_TRY_ASSIGN(auto v, ctx.run(units[i].entry, std::move(units[i].payload), work));
    slots[i].emplace(std::move(v));
    return {};
  }));
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class P, class R>
Result<std::vector<R>, QueryError> fanout_with(const table::SupertableReader& reader, std::vector<Unit<P>> units,
                                               const UnitWork<P, R>& work, FanoutOptions options) {
  options.tier_counts = nullptr;
  return fanout_with_counted<P, R>(reader, std::move(units), work, options);
}

// The current k-th best score of the query (negative infinity until k scores are known).
using ThresholdFn = std::function<float()>;

// A unit is skipped when the threshold is above its ceiling; equal runs, NaN runs.
inline bool below_threshold(float ceiling, float threshold) { return threshold > ceiling; }

// Units sorted by ceiling, highest first (stable; a NaN ceiling counts as highest, as
// it is never skipped).
template <class P>
void order_by_ceiling(std::vector<Unit<P>>& units) {
  auto key = [](const Unit<P>& u) { return std::isnan(u.payload.ceiling) ? INFINITY : u.payload.ceiling; };
  std::stable_sort(units.begin(), units.end(), [&](const Unit<P>& a, const Unit<P>& b) { return key(a) > key(b); });
}

// `P` carries its score ceiling as `ceiling` (positive infinity when unknown).
template <class P, class R>
Result<std::vector<R>, QueryError> fanout_with_ordered(const table::SupertableReader& reader,
                                                       std::vector<Unit<P>> units, const UnitWork<P, R>& work,
                                                       const ThresholdFn& threshold, size_t window,
                                                       const FanoutOptions& options) {
  if (units.empty()) return std::vector<R>{};
  detail::trace_ordered(units.size(), window);
  auto entries = detail::entries_of_units(units.size(), [&](size_t i) -> const EntryPtr& { return units[i].entry; });
  FanoutOptions opts = options;
  opts.tier_counts = nullptr;
  const FanoutContext ctx = FanoutContext::make(reader, entries, opts);
  std::vector<R> out;
  if (units.size() == 1) {
    if (below_threshold(units[0].payload.ceiling, threshold())) return out;
    KORVEL_TRY_ASSIGN(auto one, ctx.run(units[0].entry, std::move(units[0].payload), work));
    out.push_back(std::move(one));
    return out;
  }
  order_by_ceiling(units);
  out.reserve(units.size());
  if (detail::inline_on_pool()) {
    for (auto& u : units) {
      if (below_threshold(u.payload.ceiling, threshold())) continue;
      KORVEL_TRY_ASSIGN(auto v, ctx.run(u.entry, std::move(u.payload), work));
      out.push_back(std::move(v));
    }
    return out;
  }
  const size_t limit = std::max<size_t>(window, 1);
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<R, QueryError>> finished;
    size_t running = 0;
  };
  Done done;
  std::optional<QueryError> failure;
  size_t next = 0;
  for (;;) {
    std::unique_lock l(done.mu);
    while (!failure && done.running < limit && next < units.size()) {
      Unit<P>& u = units[next++];
      if (below_threshold(u.payload.ceiling, threshold())) continue;
      ++done.running;
      l.unlock();
      runtime_bridge::shared_io_runtime().submit(runtime_bridge::carry_span([&ctx, &work, &done, &u] {
        Result<R, QueryError> r = unexpected(task_join_error("unit did not run"));
        try {
          r = ctx.run(u.entry, std::move(u.payload), work);
        } catch (...) {
          r = unexpected(task_join_error(runtime_bridge::detail::describe_current_exception()));
        }
        std::lock_guard g(done.mu);
        done.finished.push_back(std::move(r));
        done.cv.notify_all();
      }));
      l.lock();
    }
    if (done.running == 0 && (failure || next >= units.size())) break;
    done.cv.wait(l, [&] { return !done.finished.empty(); });
    while (!done.finished.empty()) {
      auto r = std::move(done.finished.front());
      done.finished.pop_front();
      --done.running;
      if (failure) continue;
      if (!r) {
        failure.emplace(std::move(r).error());
        ctx.cancel();
      } else {
        out.push_back(std::move(*r));
      }
    }
  }
  if (failure) return unexpected(std::move(*failure));
  return out;
}

}  // namespace korvel::supertable::query::fanout
