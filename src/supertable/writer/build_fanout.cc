#include "supertable/writer/build_fanout.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <mutex>

#include "runtime_bridge.h"

namespace korvel::supertable::build {

Result<void, BuildError> fanout_indices_metered(runtime_bridge::CpuPool& pool,
                                                const runtime_metrics::op_stats::CollectorRef& collector, size_t n,
                                                const std::function<Result<void, BuildError>(size_t)>& task) {
  if (n == 0) return {};
  // The fan-out holds its own reference to the collector for the length of the call.
  const runtime_metrics::op_stats::CollectorRef held = collector;
  std::atomic<bool> stop{false};
  std::mutex error_mu;
  std::optional<BuildError> first;
  auto run_one = [&](size_t i) {
    if (stop.load(std::memory_order_acquire)) return;
    Result<void, BuildError> r = [&]() -> Result<void, BuildError> {
      try {
        return runtime_metrics::op_stats::timed_kernel(held, [&] { return task(i); });
      } catch (const std::exception& e) {
        return unexpected(BuildError::make(BuildError::Kind::Store, std::string("invariant: ") + e.what()));
      }
    }();
    if (r) return;
    std::lock_guard l(error_mu);
    if (!first) first.emplace(std::move(r).error());
    stop.store(true, std::memory_order_release);
  };
  // Grain 1: shards are few and heavy, so every one may go to its own thread.
  pool.execute([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i < r.end(); ++i) run_one(i);
    });
  });
  if (first) return unexpected(std::move(*first));
  return {};
}

}  // namespace korvel::supertable::build
