// bounded_fan_out: runs n independent blocking tasks with at most `limit` of them in
// flight, the calling thread taking part, and stops handing out tasks after the first
// failure. It is the one place where storage reads and uploads fan out; it will run on
// the shared korvel-io task group once that lands, with the same contract:
// - task(i) is called at most once for each i in [0, n), from any thread;
// - at most `limit` (at least 1) tasks run at the same time;
// - after a task fails, tasks not yet started are never started; running ones finish;
// - the result is success or the first failure observed.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "utils/result.h"

namespace korvel::utils {

template <class E>
Result<void, E> bounded_fan_out(size_t n, size_t limit, const std::function<Result<void, E>(size_t)>& task) {
  if (n == 0) return {};
  limit = std::clamp<size_t>(limit, 1, n);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<E> first_error;
  auto worker = [&] {
    while (!failed.load(std::memory_order_acquire)) {
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      Result<void, E> r = task(i);
      if (!r) {
        std::lock_guard lock(mu);
        if (!first_error) first_error.emplace(std::move(r).error());
        failed.store(true, std::memory_order_release);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(limit - 1);
    for (size_t t = 1; t < limit; ++t) helpers.emplace_back(worker);
    worker();
  }  // joins the helpers
  if (first_error) return unexpected(std::move(*first_error));
  return {};
}

}  // namespace korvel::utils
