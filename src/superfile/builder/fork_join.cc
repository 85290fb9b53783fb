/*
 * Runs callbacks on the calling thread's CPU pool and turns their exceptions into text. Each
 * callback is wrapped by a collector that lives on the caller's stack and is shared by the pool's
 * threads. The entry points wait for the pool to finish before they ask the collector for its
 * outcome.
 */
#include "superfile/builder/fork_join.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <exception>
#include <mutex>

#include "runtime_bridge.h"

namespace korvel::superfile::builder {

namespace {
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

runtime_bridge::CpuPool& this_pool() {
  runtime_bridge::CpuPool* pool = runtime_bridge::current_pool();
  return pool ? *pool : runtime_bridge::default_pool();
}

// Runs bodies and keeps the first exception any of them throws, from any thread.
class FirstException {
 public:
  void run(const std::function<void()>& body) {
    try {
      body();
    } catch (...) {
      std::lock_guard l(mu_);
      if (!first_) first_ = std::current_exception();
    }
  }
  // Reads without the lock, so it may be called only after all the work has joined.
  std::optional<std::string> outcome() const {
    if (first_) return describe(first_);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::exception_ptr first_;
};
}  // namespace

std::optional<std::string> fork_join(const std::function<void()>& a, const std::function<void()>& b) {
  FirstException ex;
  // The outer run also catches what the pool lookup or the pool itself throws, outside either
  // half.
  ex.run([&] { this_pool().execute([&] { tbb::parallel_invoke([&] { ex.run(a); }, [&] { ex.run(b); }); }); });
  return ex.outcome();
}

std::optional<std::string> parallel_each(size_t n, const std::function<void(size_t)>& fn) {
  FirstException ex;
  ex.run([&] {
    this_pool().execute([&] {
      // One index per task: the callers hand over a few large pieces of work.
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
        // Wrapped per index, so a throwing call skips neither the rest of its range nor, by
        // cancelling the loop, other ranges.
        for (size_t i = r.begin(); i != r.end(); ++i) ex.run([&] { fn(i); });
      });
    });
  });
  return ex.outcome();
}

size_t pool_threads() { return this_pool().threads(); }

}  // namespace korvel::superfile::builder
