// The runtime of the engine: where I/O, orchestration and CPU work run.
//
// - "korvel-io" (IoRuntime): an elastic pool of named threads with 16 MiB stacks for
//   blocking I/O and orchestration. One core thread per hardware thread (4 when unknown);
//   while tasks are queued, one thread is always on its way to them: an idle one woken,
//   else an extra one started (up to a cap), and the thread that takes a task sends the
//   next. So a task that blocks waiting on tasks queued after it never deadlocks the
//   pool. Idle extras retire.
// - TaskGroup: spawns closures on korvel-io, joins them all, cancels the rest on the
//   first error (std::stop_source), and bounds the closures in flight.
// - CPU pools (reader, writer, maintenance): oneTBB task arenas. run_on_pool hands a
//   closure to a pool and blocks until its value comes back; a job that fails by
//   throwing is reported as PoolDropped carrying the caller's label, never terminates
//   the process. A job handed to the pool the caller already runs on runs inline, so a
//   pool thread never waits on work that needs its own pool.
// Synchronous entry points (called with the GIL released) simply run their work on the
// calling thread and wait for what they spawn: the "bridge" is a blocking call.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime_bridge.h"
#include "utils/result.h"
#include "utils/trace.h"

namespace korvel::runtime_bridge {

// The number of hardware threads the process may use (affinity mask, capped by a cgroup
// CPU quota, rounded up), or nullopt when the platform cannot tell.
std::optional<size_t> available_parallelism();

// The name this library gave the calling thread ("korvel-io", "supertable-reader-3",
// …), or empty for threads it did not start. OS thread names are cut to 15 bytes;
// this is the full name.
const std::string& current_thread_name();
// Names the calling thread (the OS keeps the first 15 bytes).
void set_current_thread_name(const std::string& name);

// Elastic pool of named threads for blocking work. Never shut down while tasks run.
class IoRuntime {
 public:
  // core: threads kept alive; cap: the most threads at once; idle extras retire after
  // `idle_retire_ms`.
  IoRuntime(std::string name, size_t core, size_t cap, size_t stack_bytes = 16u << 20,
            unsigned idle_retire_ms = 10000);
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // Queues `job`; it runs on one of this runtime's threads. Exceptions escaping the
  // job are logged and swallowed (callers that need a value use spawn()).
  void submit(std::function<void()> job);

  size_t live_threads() const;
  const std::string& name() const { return name_; }

 private:
  bool start_thread_locked(bool core);
  void send_thread_locked();
  void worker_loop(bool core);

  std::string name_;
  size_t core_;
  size_t cap_;
  size_t stack_bytes_;
  unsigned idle_retire_ms_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exit_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;  // live threads
  size_t idle_ = 0;      // threads waiting for work
  size_t wakes_ = 0;     // idle threads woken and not yet back at the queue
  size_t starting_ = 0;  // extra threads started and not yet at the queue
  bool stopping_ = false;
};

// The process-wide "korvel-io" runtime, built on first use and kept for the process.
IoRuntime& shared_io_runtime();

// The failure of a task that threw instead of returning: its message.
struct TaskFailed {
  std::string message;
  std::string to_string() const { return message; }
};

// Handle to one spawned closure's value.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::future<Result<T, TaskFailed>> f) : f_(std::move(f)) {}
  // Blocks until the closure has finished.
  Result<T, TaskFailed> join() { return f_.get(); }

 private:
  std::future<Result<T, TaskFailed>> f_;
};

namespace detail {
std::string describe_current_exception();

template <class T, class F>
Result<T, TaskFailed> run_catching(F& f) {
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (...) {
    return unexpected(TaskFailed{"invariant: " + detail::describe_current_exception()});
  }
}
}  // namespace detail

// Wraps `work` so that, run on any thread, it runs inside the span that is current on
// the calling thread now (see utils/trace.h). Every hand-off below carries it.
template <class F>
auto carry_span(F work) {
  return [span = utils::trace::current(), work = std::move(work)](auto&&... args) mutable -> decltype(auto) {
    utils::trace::Entered in(span);
    return work(std::forward<decltype(args)>(args)...);
  };
}

// Runs `f` on `rt` and returns a handle to its value.
template <class F>
auto spawn(F f, IoRuntime& rt = shared_io_runtime()) -> JoinHandle<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto p = std::make_shared<std::promise<Result<T, TaskFailed>>>();
  auto fut = p->get_future();
  rt.submit(carry_span([p, f = std::move(f)]() mutable { p->set_value(detail::run_catching<T>(f)); }));
  return JoinHandle<T>(std::move(fut));
}

// A group of closures run concurrently on korvel-io. E must offer
// `static E invariant(std::string_view)`, used when a closure throws.
// The destructor joins whatever is still running.
template <class E>
class TaskGroup {
 public:
  // `max_in_flight` bounds the closures queued or running at once: spawn() blocks the
  // caller while the bound is reached.
  explicit TaskGroup(size_t max_in_flight = 64, IoRuntime& rt = shared_io_runtime())
      : rt_(rt), sem_(static_cast<std::ptrdiff_t>(max_in_flight == 0 ? 1 : max_in_flight)),
        state_(std::make_shared<State>()) {}
  ~TaskGroup() { wait_all(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Queues `f(stop_token)`. A closure spawned after a failure is skipped. The token
  // is stopped once any closure fails, so long closures can give up early.
  void spawn(std::function<Result<void, E>(std::stop_token)> f) {
    if (state_->stop.stop_requested()) return;
    sem_.acquire();
    {
      std::lock_guard l(state_->mu);
      ++state_->pending;
    }
    rt_.submit(carry_span([this, st = state_, f = std::move(f)]() mutable {
      std::optional<E> err;
      if (!st->stop.stop_requested()) {
        try {
          auto r = f(st->stop.get_token());
          if (!r) err.emplace(std::move(r).error());
        } catch (...) {
          err.emplace(E::invariant(detail::describe_current_exception()));
        }
      }
      if (err) {
        std::lock_guard l(st->mu);
        if (!st->first_error) {
          st->first_error = std::move(err);
          st->stop.request_stop();
        }
      }
      // The slot is freed only after the stop: a closure that was waiting for it must
      // see the failure and be skipped.
      sem_.release();
      std::lock_guard l(st->mu);
      if (--st->pending == 0) st->cv.notify_all();
    }));
  }

  std::stop_token stop_token() const { return state_->stop.get_token(); }

  // Waits for every closure; returns the first error, if any.
  Result<void, E> join() {
    wait_all();
    std::lock_guard l(state_->mu);
    if (state_->first_error) return unexpected(*state_->first_error);
    return {};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending = 0;
    std::optional<E> first_error;
    std::stop_source stop;
  };
  void wait_all() {
    std::unique_lock l(state_->mu);
    state_->cv.wait(l, [&] { return state_->pending == 0; });
  }

  IoRuntime& rt_;
  std::counting_semaphore<> sem_;
  std::shared_ptr<State> state_;
};

// The error of a hand-off whose result never arrived; displays its label unchanged.
struct PoolDropped {
  std::string label;
  const std::string& to_string() const { return label; }
};

// A fixed-size CPU pool on its own oneTBB task arena. Threads are named by `name_fmt`
// ("supertable-reader-{}" gets the slot index; a name without "{}" is used as is).
class CpuPool {
 public:
  CpuPool(std::string name_fmt, size_t threads);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  size_t threads() const { return threads_; }
  const std::string& name_fmt() const { return name_fmt_; }
  // True when the calling thread is running a job of this pool.
  bool on_pool() const;

  // Queues `job` on the pool and returns at once.
  void enqueue(std::function<void()> job);
  // Runs `f` inside the pool's arena on the calling thread (so data-parallel loops
  // started by `f` use this pool's threads) and returns when it and its nested work
  // are done.
  void execute(const std::function<void()>& f);

 private:
  struct Impl;
  std::string name_fmt_;
  size_t threads_;
  std::unique_ptr<Impl> impl_;
};

// The process-wide default pool for jobs handed off without a pool.
CpuPool& default_pool();

// The innermost pool whose job the calling thread runs, or null off the pools.
CpuPool* current_pool();

// Queues `job` with the caller's span on `pool`; without one, on the pool the caller
// runs on, else on the default pool. Returns at once: a job that must answer carries its
// own channel.
void spawn_on(CpuPool* pool, std::function<void()> job);

// Hands `job` to `pool` (the default pool when null, or the pool the caller runs on when
// it is one) and blocks until its value arrives. A job that throws yields PoolDropped
// with `label`.
template <class F>
auto run_on_pool(CpuPool* pool, std::string_view label, F job)
    -> Result<std::invoke_result_t<F>, PoolDropped> {
  using T = std::invoke_result_t<F>;
  CpuPool& p = pool ? *pool : default_pool();
  auto run = [&]() -> Result<T, PoolDropped> {
    auto r = detail::run_catching<T>(job);
    if (!r) return unexpected(PoolDropped{std::string(label)});
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  };
  if (p.on_pool()) return run();
  auto prom = std::make_shared<std::promise<Result<T, PoolDropped>>>();
  auto fut = prom->get_future();
  spawn_on(&p, [prom, &run]() { prom->set_value(run()); });
  return fut.get();
}

// As run_on_pool, but the job runs inside `pool`'s arena on the calling thread when one
// of its slots is free (else it waits for one): the pool still bounds how many such jobs
// run at once, without a hand-off to a pool thread and back for each. An arena admits at
// least two threads, so a one-thread pool keeps the hand-off.
template <class F>
auto run_in_pool(CpuPool* pool, std::string_view label, F job)
    -> Result<std::invoke_result_t<F>, PoolDropped> {
  using T = std::invoke_result_t<F>;
  CpuPool& p = pool ? *pool : default_pool();
  if (p.threads() < 2) return run_on_pool(&p, label, std::move(job));
  std::optional<Result<T, PoolDropped>> out;
  auto run = [&] {
    auto r = detail::run_catching<T>(job);
    if (!r) out.emplace(unexpected(PoolDropped{std::string(label)}));
    else if constexpr (std::is_void_v<T>) out.emplace();
    else out.emplace(std::move(*r));
  };
  if (p.on_pool()) run();
  else p.execute(run);
  if (!out) return unexpected(PoolDropped{std::string(label)});
  return std::move(*out);
}

// bounded_fan_out: runs n independent blocking tasks on the shared korvel-io runtime
// with at most `limit` of them in flight, and stops starting tasks after the first
// failure. It is the one place where storage reads and uploads fan out:
// - task(i) is called at most once for each i in [0, n), from a korvel-io thread;
// - at most `limit` (at least 1) tasks are queued or running at the same time;
// - after a task fails, tasks not yet started are skipped; running ones finish;
// - the call returns once every started task has finished, with success or the first
//   failure observed. A task that throws becomes on_invariant("...") instead.
namespace fan_out_detail {
// Carries a task's own error, or the text of a task that threw.
template <class E>
struct FanOutError {
  std::optional<E> error;
  std::string invariant_text;
  static FanOutError invariant(std::string_view what) { return FanOutError{std::nullopt, std::string(what)}; }
};
}  // namespace detail

template <class E>
Result<void, E> bounded_fan_out(size_t n, size_t limit, const std::function<Result<void, E>(size_t)>& task,
                                const std::function<E(std::string_view)>& on_invariant) {
  if (n == 0) return {};
  using W = fan_out_detail::FanOutError<E>;
  TaskGroup<W> group(limit == 0 ? 1 : limit);
  for (size_t i = 0; i < n && !group.stop_token().stop_requested(); ++i) {
    group.spawn([&task, i](std::stop_token) -> Result<void, W> {
      auto r = task(i);
      if (!r) return unexpected(W{std::move(r).error(), {}});
      return {};
    });
  }
  auto r = group.join();
  if (!r) {
    if (r.error().error) return unexpected(std::move(*r.error().error));
    return unexpected(on_invariant("invariant: fan-out task failed: " + r.error().invariant_text));
  }
  return {};
}

}  // namespace korvel::runtime_bridge
