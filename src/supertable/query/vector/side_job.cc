#include "supertable/query/vector/side_job.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>

#include "runtime_bridge.h"
#include "supertable/query/fanout/drivers.h"
#include "utils/cpu_relax.h"

namespace korvel::supertable::query::vector {

namespace {
// Who runs `other`: nobody yet, the helper, or the caller.
enum : int { kOpen = 0, kHelper = 1, kCaller = 2 };

struct SideState {
  std::atomic<int> owner{kOpen};
  std::atomic<bool> done{false};
};

// To the session's helper, else to the awake one, else to a fresh one.
void hand_over(HelperSession* session, std::function<void()> job) {
  if (session) session->post(std::move(job));
  else fanout::HelperStandby::start().run_or_submit(std::move(job));
}

}  // namespace

void run_side_by_side(bool helper, const std::function<void()>& mine, const std::function<void()>& other,
                      HelperSession* session) {
  if (!helper || fanout::detail::inline_on_pool()) {
    mine();
    other();
    return;
  }
  auto state = std::make_shared<SideState>();
  // The helper touches `other` only once it owns it, and the caller then waits for it,
  // so a helper that starts after the caller took the part never sees a dead reference.
  hand_over(session, runtime_bridge::carry_span([state, &other] {
    int open = kOpen;
    if (!state->owner.compare_exchange_strong(open, kHelper, std::memory_order_acq_rel)) return;
    other();
    state->done.store(true, std::memory_order_release);
  }));
  mine();
  int open = kOpen;
  if (state->owner.compare_exchange_strong(open, kCaller, std::memory_order_acq_rel)) {
    other();
    return;
  }
  // The helper's part is short (tens of microseconds): spin, yielding after a while.
  for (uint32_t i = 0; !state->done.load(std::memory_order_acquire); ++i) {
    if (i > 2048) sched_yield();
    else utils::cpu_relax();
  }
}

bool run_shared(size_t n, bool helper, const std::function<bool(size_t)>& task, HelperSession* session) {
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<int> owner{kOpen};  // kHelper once the helper got in, kCaller once closed to it
    std::atomic<bool> done{false};
  };
  auto run = [&task, n](Shared& s) {
    for (size_t i; !s.failed.load(std::memory_order_relaxed) && (i = s.next.fetch_add(1)) < n;)
      if (!task(i)) s.failed.store(true);
  };
  if (n < 2 || !helper || fanout::detail::inline_on_pool()) {
    Shared alone;
    run(alone);
    return !alone.failed.load();
  }
  auto state = std::make_shared<Shared>();
  // `task` is touched only by a helper that got in, which the caller then waits for.
  hand_over(session, runtime_bridge::carry_span([state, run] {
    int open = kOpen;
    if (!state->owner.compare_exchange_strong(open, kHelper, std::memory_order_acq_rel)) return;
    run(*state);
    state->done.store(true, std::memory_order_release);
  }));
  run(*state);
  int open = kOpen;
  if (!state->owner.compare_exchange_strong(open, kCaller, std::memory_order_acq_rel)) {
    // The helper is on its last task: spin, yielding after a while.
    for (uint32_t i = 0; !state->done.load(std::memory_order_acquire); ++i) {
      if (i > 2048) sched_yield();
      else utils::cpu_relax();
    }
  }
  return !state->failed.load();
}

struct HelperSession::State {
  std::mutex mu;
  std::function<void()> job;        // under mu
  bool gone = false;                // under mu: the helper left, posts go elsewhere
  std::atomic<bool> has_job{false};
  std::atomic<bool> closed{false};
};

namespace {
// How long the session's helper waits for a job before it leaves: a query's probes hand
// over within microseconds of one another unless one of them reads from storage.
constexpr auto kSessionIdle = std::chrono::microseconds(500);
constexpr auto kSessionSpinFirst = std::chrono::microseconds(20);

void session_loop(HelperSession::State& s) {
  auto idle_since = std::chrono::steady_clock::now();
  for (uint32_t i = 0;; ++i) {
    if (s.has_job.load(std::memory_order_acquire)) {
      std::function<void()> job;
      {
        std::lock_guard l(s.mu);
        job = std::move(s.job);
        s.job = nullptr;
        s.has_job.store(false, std::memory_order_relaxed);
      }
      if (job) job();
      idle_since = std::chrono::steady_clock::now();
      i = 0;
      continue;
    }
    if (s.closed.load(std::memory_order_acquire)) return;
    if ((i & 63) == 63) {
      const auto idle = std::chrono::steady_clock::now() - idle_since;
      if (idle > kSessionIdle) {
        std::lock_guard l(s.mu);
        if (!s.has_job.load(std::memory_order_relaxed)) {
          s.gone = true;
          return;
        }
      }
      if (idle > kSessionSpinFirst) sched_yield();
    }
    utils::cpu_relax();
  }
}
}  // namespace

std::shared_ptr<HelperSession> HelperSession::start(bool enabled) {
  if (!enabled || fanout::detail::inline_on_pool()) return nullptr;
  std::shared_ptr<HelperSession> session(new HelperSession());
  auto state = std::make_shared<State>();
  session->state_ = state;
  fanout::HelperStandby::start().run_or_submit([state] { session_loop(*state); });
  return session;
}

HelperSession::~HelperSession() { close(); }

void HelperSession::close() {
  if (state_) state_->closed.store(true, std::memory_order_release);
}

void HelperSession::post(std::function<void()> job) {
  {
    std::lock_guard l(state_->mu);
    if (!state_->gone && !state_->closed.load(std::memory_order_relaxed)) {
      state_->job = std::move(job);
      state_->has_job.store(true, std::memory_order_release);
      return;
    }
  }
  fanout::HelperStandby::start().run_or_submit(std::move(job));
}

}  // namespace korvel::supertable::query::vector
