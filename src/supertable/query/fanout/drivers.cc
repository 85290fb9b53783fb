#include "supertable/query/fanout/drivers.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "runtime_bridge_fan_out.h"
#include "utils/cpu_relax.h"
#include "utils/log.h"

namespace korvel::supertable::query::fanout {

namespace {
constexpr std::string_view kTarget = "korvel::supertable::query::dispatch";

// How long a claimed helper waits for its job. A warm query hands it over within tens
// of microseconds; one that plans first (term lookups, reads) may take milliseconds, and
// its fan-out then submits a helper of its own.
constexpr auto kStandbyWait = std::chrono::microseconds(200);
// How long a helper that finished its job stays awake for the next query's claim:
// queries that follow one another then hand over without a wake-up.
constexpr auto kLinger = std::chrono::microseconds(500);
// Spinning without yielding this long first: the job usually comes within it.
constexpr auto kSpinFirst = std::chrono::microseconds(20);
// How long a caller that ran out of units spins for its helpers' last ones before it
// sleeps: a warm unit takes a few to a few tens of microseconds.
constexpr auto kAwaitSpin = std::chrono::microseconds(100);

}  // namespace

struct HelperStandby::State {
  // Lingering: awake and unclaimed, in the slot; Waiting: claimed by a query;
  // Posted: the job is there; Closed: the helper is gone or leaving.
  enum : int { Lingering = 0, Waiting = 1, Posted = 2, Closed = 3 };
  explicit State(int p) : phase(p) {}
  std::atomic<int> phase;
  std::function<void()> job;  // written before Posted, read by the helper after it
};

namespace {
using StatePtr = std::shared_ptr<HelperStandby::State>;
using State = HelperStandby::State;

// The one lingering helper of the process, if any.
struct LingerSlot {
  std::mutex mu;
  StatePtr waiting;

  StatePtr take() {
    std::lock_guard l(mu);
    return std::move(waiting);
  }
  // False when another helper lingers already.
  bool put(StatePtr s) {
    std::lock_guard l(mu);
    if (waiting) return false;
    waiting = std::move(s);
    return true;
  }
  void remove(const State* s) {
    std::lock_guard l(mu);
    if (waiting.get() == s) waiting.reset();
  }
};
LingerSlot& linger_slot() {
  static LingerSlot* slot = new LingerSlot();  // lives for the process, like korvel-io
  return *slot;
}

// Waits on `s` until it is posted (true) or closed or timed out (false). The clock
// restarts when the phase changes (a lingering helper claimed, a claim given back).
bool wait_for_job(State& s) {
  auto begin = std::chrono::steady_clock::now();
  int seen = s.phase.load(std::memory_order_acquire);
  for (uint32_t i = 0;; ++i) {
    const int p = s.phase.load(std::memory_order_acquire);
    if (p == State::Posted) return true;
    if (p == State::Closed) return false;
    if (p != seen) {
      seen = p;
      begin = std::chrono::steady_clock::now();
    }
    if ((i & 63) == 63) {
      const auto waited = std::chrono::steady_clock::now() - begin;
      int expect = p;
      if (waited > (p == State::Lingering ? kLinger : kStandbyWait) &&
          s.phase.compare_exchange_strong(expect, State::Closed, std::memory_order_acq_rel))
        return false;
      if (waited > kSpinFirst) sched_yield();
    }
    utils::cpu_relax();
  }
}

// Whether a helper may stay awake after its job: not with one core, where its spinning
// would take turns with the very thread it waits for.
bool may_linger() {
  static const bool many = runtime_bridge::available_parallelism().value_or(1) > 1;
  return many;
}

// A helper's body: runs posted jobs, lingering in the slot between them.
void helper_main(StatePtr s) {
  for (;;) {
    const bool posted = wait_for_job(*s);
    linger_slot().remove(s.get());
    if (!posted) return;
    auto run = std::move(s->job);
    run();
    if (!may_linger()) return;
    s = std::make_shared<State>(State::Lingering);
    if (!linger_slot().put(s)) return;
  }
}

// A claimed helper: the lingering one, else a fresh one submitted to korvel-io.
StatePtr claim() {
  if (auto s = linger_slot().take()) {
    int expect = State::Lingering;
    if (s->phase.compare_exchange_strong(expect, State::Waiting, std::memory_order_acq_rel)) return s;
  }
  auto s = std::make_shared<State>(State::Waiting);
  runtime_bridge::shared_io_runtime().submit([s] { helper_main(s); });
  return s;
}

// Posts `job` to a claimed helper; false (job left in place) when it gave up.
bool post(State& s, std::function<void()>& job) {
  s.job = std::move(job);
  int expect = State::Waiting;
  if (s.phase.compare_exchange_strong(expect, State::Posted, std::memory_order_acq_rel)) return true;
  job = std::move(s.job);  // the helper gave up: it never touches the job then
  return false;
}
}  // namespace

HelperStandby HelperStandby::start() {
  HelperStandby h;
  if (!detail::inline_on_pool()) h.state_ = claim();
  return h;
}

HelperStandby::~HelperStandby() {
  if (!state_) return;
  // Unused: back to lingering for the next query, or gone when another one lingers.
  int expect = State::Waiting;
  if (!state_->phase.compare_exchange_strong(expect, State::Lingering, std::memory_order_acq_rel)) return;
  if (linger_slot().put(state_)) return;
  expect = State::Lingering;
  state_->phase.compare_exchange_strong(expect, State::Closed, std::memory_order_acq_rel);
}

void HelperStandby::run_or_submit(std::function<void()> job) {
  StatePtr s = std::move(state_);
  if (!s) s = claim();
  if (post(*s, job)) return;
  runtime_bridge::shared_io_runtime().submit(std::move(job));
}

}  // namespace korvel::supertable::query::fanout

namespace korvel::supertable::query::fanout::detail {

bool inline_on_pool() { return runtime_bridge::current_pool() != nullptr; }

void await_helpers(const std::atomic<size_t>& active) {
  if (!may_linger()) return;
  const auto begin = std::chrono::steady_clock::now();
  for (uint32_t i = 0; active.load(std::memory_order_acquire) != 0; ++i) {
    if ((i & 63) == 63) {
      const auto waited = std::chrono::steady_clock::now() - begin;
      if (waited > kAwaitSpin) return;
      if (waited > kSpinFirst) sched_yield();
    }
    utils::cpu_relax();
  }
}

void trace_wave(size_t units) {
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  log::trace(kTarget, "fanning query out across superfiles", {{"units", std::to_string(units)}});
}

void trace_ordered(size_t units, size_t window) {
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  log::trace(kTarget, "fanning query out across superfiles in ceiling order",
             {{"units", std::to_string(units)}, {"window", std::to_string(window)}});
}

std::vector<EntryPtr> entries_of_units(size_t n, const std::function<const EntryPtr&(size_t)>& at) {
  std::vector<EntryPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(at(i));
  return out;
}

Result<void, QueryError> bounded_wave(const FanoutContext& ctx, size_t n,
                                      const std::function<Result<void, QueryError>(size_t)>& task) {
  // A unit that has not started when another failed is skipped; the context's stop flag
  // lets long works notice the failure too.
  auto guarded = [&](size_t i) -> Result<void, QueryError> {
    if (ctx.stop_requested()) return {};
    auto r = task(i);
    if (!r) ctx.cancel();
    return r;
  };
  if (inline_on_pool()) {
    for (size_t i = 0; i < n; ++i) KORVEL_TRY(guarded(i));
    return {};
  }
  return runtime_bridge::caller_fan_out<QueryError>(n, ctx.max_in_flight(), guarded,
                                                    [](std::string_view what) { return task_join_error(what); });
}

}  // namespace korvel::supertable::query::fanout::detail
