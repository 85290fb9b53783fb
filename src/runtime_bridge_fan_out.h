// caller_fan_out: a fan-out whose calling thread works too (see below).
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "runtime_bridge.h"

namespace korvel::runtime_bridge {

// caller_fan_out: bounded_fan_out for short CPU-heavy tasks. The calling thread runs
// tasks itself, and at most `limit` - 1 helpers on korvel-io join it; every runner takes
// the next unstarted index until none is left. A query over a few superfiles or cells
// thus pays at most limit - 1 hand-offs instead of one per task, and the caller works
// instead of waiting. Otherwise as bounded_fan_out: task(i) at most once per i, at most
// `limit` running at once, no task starts after a failure, the first failure observed
// is returned once every started task has finished, a throwing task becomes
// on_invariant("...").
template <class E>
Result<void, E> caller_fan_out(size_t n, size_t limit, const std::function<Result<void, E>(size_t)>& task,
                               const std::function<E(std::string_view)>& on_invariant) {
  if (n == 0) return {};
  struct Shared {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::optional<E> first_error;
  };
  Shared sh;
  auto runner = [&sh, &task, &on_invariant, n] {
    for (size_t i; !sh.failed.load(std::memory_order_relaxed) && (i = sh.next.fetch_add(1)) < n;) {
      std::optional<E> err;
      try {
        auto r = task(i);
        if (!r) err.emplace(std::move(r).error());
      } catch (...) {
        err.emplace(on_invariant("invariant: fan-out task failed: " + detail::describe_current_exception()));
      }
      if (!err) continue;
      std::lock_guard l(sh.mu);
      if (!sh.first_error) sh.first_error = std::move(err);
      sh.failed.store(true);
    }
  };
  const size_t helpers = std::min(n, limit == 0 ? size_t(1) : limit) - 1;
  {
    // Helpers get no error channel of their own: the runner records into `sh`.
    struct NoError {
      static NoError invariant(std::string_view) { return {}; }
    };
    TaskGroup<NoError> group(helpers == 0 ? 1 : helpers);
    for (size_t h = 0; h < helpers; ++h)
      group.spawn([&runner](std::stop_token) -> Result<void, NoError> {
        runner();
        return {};
      });
    runner();
    (void)group.join();
  }
  if (sh.first_error) return unexpected(std::move(*sh.first_error));
  return {};
}

}  // namespace korvel::runtime_bridge
