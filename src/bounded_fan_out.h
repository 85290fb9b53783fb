// bounded_fan_out: runs n independent blocking tasks on the shared korvel-io runtime
// with at most `limit` of them in flight, and stops starting tasks after the first
// failure. It is the one place where storage reads and uploads fan out:
// - task(i) is called at most once for each i in [0, n), from a korvel-io thread;
// - at most `limit` (at least 1) tasks are queued or running at the same time;
// - after a task fails, tasks not yet started are skipped; running ones finish;
// - the call returns once every started task has finished, with success or the first
//   failure observed. A task that throws becomes on_invariant("...") instead.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_bridge.h"
#include "utils/result.h"

namespace korvel::runtime_bridge {

namespace detail {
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
  using W = detail::FanOutError<E>;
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
