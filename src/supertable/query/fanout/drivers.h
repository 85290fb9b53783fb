// Fan-out drivers: run one per-superfile work over a list of units and hand back the
// results, or the first failure.
//
// - fanout_with_counted / fanout_with (the wave): every unit runs, at most
//   FanoutOptions::max_in_flight at once (a per-query semaphore), results in unit
//   order. The calling thread runs units too, beside at most max_in_flight - 1
//   helpers that take the next unstarted unit until none is left.
// - fanout_with_ordered (BM25 top-k): units are visited in descending score-ceiling
//   order, at most `window` in flight, and a unit whose ceiling is below the current
//   k-th best score is skipped unopened; results in completion order. The calling
//   thread runs units too, and helpers are added one at a time while units remain.
//   Its answer is the one units run one at a time would give: a failed unit that they
//   would have skipped does not fail the query.
//
// After the first failure no further unit starts, units already running are waited
// for (their works may borrow from the caller) and their results dropped (kept by the
// ordered driver when it drops the failure). Units run on
// korvel-io, which grows a thread while all of its threads are blocked, so a driver or
// a unit waiting on other units cannot starve it. A driver called from a CPU pool
// thread runs its units one after another on that thread instead: units hand decodes
// to the reader pool, and a pool whose threads all wait on their fan-outs would never
// run them. Blocking calls.
#pragma once
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fanout/fanout_context.h"

namespace korvel::supertable::query::fanout {

// A korvel-io helper asked for before its fan-out is ready. Waking a sleeping thread
// takes longer (10-20 us on small VMs) than a warm unit, and the wake-up costs the
// caller several microseconds too, so a helper submitted when the caller claims its
// first unit starts when the caller has done a share of the units alone. A helper that
// finished its job stays awake a short while (spinning, then yielding) for the next
// query to claim, which then hands over without a wake-up; otherwise a fresh one is
// submitted, early enough to be running when the units are. A claimed helper waits a
// bounded time for its job and then leaves: a job handed over after that is submitted
// as usual. Dropping an unused handle gives its helper back. Move-only; one job each.
class HelperStandby {
 public:
  HelperStandby() = default;  // holds no helper
  // Claims the awake helper, else submits one; none on a CPU pool thread, where
  // fan-outs run inline.
  static HelperStandby start();
  HelperStandby(HelperStandby&&) = default;
  HelperStandby& operator=(HelperStandby&&) = delete;
  ~HelperStandby();

  // Gives `job` to this handle's helper, else to the awake one, else submits it.
  void run_or_submit(std::function<void()> job);

  struct State;  // the hand-over between a query and its helper (drivers.cc)

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
// True on a CPU pool thread, where units run inline (see above).
bool inline_on_pool();
// The trace events of the drivers (target korvel::supertable::query::dispatch).
void trace_wave(size_t units);
void trace_ordered(size_t units, size_t window);
std::vector<EntryPtr> entries_of_units(size_t n, const std::function<const EntryPtr&(size_t)>& at);
// Spins a short while for `active` to reach zero (not with one core): a caller that ran
// out of units waits for a helper's last one, and sleeping on a condition variable
// costs it a wake-up of several microseconds after that unit ends. The caller still
// confirms under its lock.
void await_helpers(const std::atomic<size_t>& active);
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
// It only rises, and only from hits units return, each at or under its unit's ceiling:
// the ordered driver skips units and drops failures by it (fanout_with_ordered).
using ThresholdFn = std::function<float()>;

// A unit is skipped when the threshold is above its ceiling; equal runs, NaN runs.
inline bool below_threshold(float ceiling, float threshold) { return threshold > ceiling; }

// Units sorted by ceiling, highest first (stable; a NaN ceiling counts as highest, as
// it is never skipped).
template <class P>
void order_by_ceiling(std::vector<Unit<P>>& units) {
  auto key = [](const Unit<P>& u) { return std::isnan(u.payload.ceiling) ? INFINITY : u.payload.ceiling; };
  auto before = [&](const Unit<P>& a, const Unit<P>& b) { return key(a) > key(b); };
  // Callers that planned their units mostly hand them over in this order already; the
  // stable sort would still take a buffer and move every unit.
  if (std::is_sorted(units.begin(), units.end(), before)) return;
  std::stable_sort(units.begin(), units.end(), before);
}

// `P` carries its score ceiling as `ceiling` (positive infinity when unknown).
// The first helper goes to `standby` (none: submitted when wanted).
template <class P, class R>
Result<std::vector<R>, QueryError> fanout_with_ordered(const table::SupertableReader& reader,
                                                       std::vector<Unit<P>> units, const UnitWork<P, R>& work,
                                                       const ThresholdFn& threshold, size_t window,
                                                       const FanoutOptions& options,
                                                       HelperStandby standby = HelperStandby{}) {
  if (units.empty()) return std::vector<R>{};
  detail::trace_ordered(units.size(), window);
  FanoutOptions opts = options;
  opts.tier_counts = nullptr;
  const FanoutContext ctx = [&] {
    if (opts.sidecar_ids) return FanoutContext::make_for_ids(reader, *opts.sidecar_ids, opts);
    auto entries = detail::entries_of_units(units.size(), [&](size_t i) -> const EntryPtr& { return units[i].entry; });
    return FanoutContext::make(reader, entries, opts);
  }();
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
  // The caller runs units itself; helper tasks join it one at a time, each started only
  // once the previous one is running, so a query that the caller finishes alone costs
  // one hand-off at most, while slow units (cold opens) still fill the window.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t next = 0;         // the next unit to consider
    size_t helpers = 0;      // helpers submitted so far
    std::atomic<size_t> active = 0;  // helpers working on the caller's units (changed under mu)
    bool pending = false;    // a submitted helper has not checked in yet
    bool closed = false;     // the caller is done: late helpers must not touch its state
    std::optional<QueryError> failure;  // of the first failed unit in unit order
    size_t failed_at = 0;
    float failed_ceiling = 0;
  };
  auto shared = std::make_shared<Shared>();
  const size_t limit = std::max<size_t>(window, 1);
  std::mutex out_mu;
  std::function<void()> maybe_spawn;
  // Runs units until none is left to claim; a unit below the threshold is skipped.
  auto work_loop = [&] {
    for (;;) {
      Unit<P>* u = nullptr;
      {
        std::lock_guard l(shared->mu);
        while (!shared->failure && shared->next < units.size()) {
          Unit<P>& c = units[shared->next++];
          if (below_threshold(c.payload.ceiling, threshold())) continue;
          u = &c;
          break;
        }
      }
      if (!u) return;
      maybe_spawn();
      const float ceiling = u->payload.ceiling;
      Result<R, QueryError> r = [&]() -> Result<R, QueryError> {
        try {
          return ctx.run(u->entry, std::move(u->payload), work);
        } catch (...) {
          return unexpected(task_join_error(runtime_bridge::detail::describe_current_exception()));
        }
      }();
      if (r) {
        std::lock_guard l(out_mu);
        out.push_back(std::move(*r));
        continue;
      }
      std::lock_guard l(shared->mu);
      const size_t at = static_cast<size_t>(u - units.data());
      if (!shared->failure || at < shared->failed_at) {
        shared->failure.emplace(std::move(r).error());
        shared->failed_at = at;
        shared->failed_ceiling = ceiling;
        // No stop request for the units still running: a failure may yet be dropped
        // (below), and a better unit stopped by it would then fail or cut the answer.
        // Claims already end here.
      }
    }
  };
  maybe_spawn = [&] {
    {
      std::lock_guard l(shared->mu);
      if (shared->pending || shared->closed || shared->failure || shared->helpers + 1 >= limit ||
          shared->next >= units.size())
        return;
      shared->pending = true;
      ++shared->helpers;
    }
    standby.run_or_submit(runtime_bridge::carry_span([shared, &work_loop] {
      {
        std::lock_guard l(shared->mu);
        shared->pending = false;
        if (shared->closed) return;
        ++shared->active;
      }
      work_loop();
      std::lock_guard l(shared->mu);
      if (--shared->active == 0) shared->cv.notify_all();
    }));
  };
  work_loop();
  {
    std::lock_guard l(shared->mu);
    shared->closed = true;
  }
  detail::await_helpers(shared->active);
  {
    std::unique_lock l(shared->mu);
    shared->cv.wait(l, [&] { return shared->active == 0; });
  }
  // Units run side by side, so one may have started that, run one at a time after every
  // unit before it, would have been skipped: its failure must not decide the answer, or
  // the answer would hang on timing and the thread count. It would have been skipped
  // exactly when the final threshold is above its ceiling (every hit at or above that
  // threshold then comes from the units before it, as later units score no higher than
  // its ceiling); no unit after it matters either way.
  if (shared->failure && !below_threshold(shared->failed_ceiling, threshold()))
    return unexpected(std::move(*shared->failure));
  return out;
}

}  // namespace korvel::supertable::query::fanout
