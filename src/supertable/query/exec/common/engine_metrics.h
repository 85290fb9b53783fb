// What an SQL statement adds to the operation statistics: the row counts of its executed
// plan, and the engine's CPU time on the thread that runs it. The engine adapter exposes
// its plan as PlanMetricsNode objects; the walk counts the output rows of the leaf scans
// only (inner nodes would count the same rows again), each node once even when several
// parents reach it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime_metrics/op_stats.h"

namespace korvel::supertable::query::exec::common {

// One node of an executed plan, as the engine adapter sees it.
class PlanMetricsNode {
 public:
  virtual ~PlanMetricsNode() = default;
  virtual std::vector<std::shared_ptr<const PlanMetricsNode>> children() const = 0;
  // The node's output-row total; none without metrics or without that total.
  virtual std::optional<uint64_t> output_rows() const = 0;
};

// Adds the leaves' output rows to `stats->rows_materialized` in one atomic addition.
// Call only after the plan ran to completion; nothing happens without a collector.
void harvest_engine_metrics(const std::shared_ptr<const PlanMetricsNode>& root,
                            const runtime_metrics::op_stats::CollectorRef& stats);

namespace detail {
bool& inside_metered_poll();  // this thread's flag
}

// Runs `poll`, the engine's work for a statement on the calling thread, and adds the
// thread CPU time it took to `stats->kernel_cpu_ns` with one atomic addition. Untimed
// without a collector, while no collection scope is open in the process, and inside
// another metered poll of the same thread (a statement run within a statement would
// count the same time twice). Work the engine does on its own threads is not counted.
template <class F>
auto metered_poll(const runtime_metrics::op_stats::CollectorRef& stats, F&& poll) {
  namespace os = runtime_metrics::op_stats;
  if (!stats || os::ACTIVE_SCOPES.load(std::memory_order_relaxed) == 0 || detail::inside_metered_poll())
    return poll();
  struct Flag {
    Flag() { detail::inside_metered_poll() = true; }
    ~Flag() { detail::inside_metered_poll() = false; }
  };
  const auto start = runtime_metrics::cpu::thread_cpu_ns();
  struct Charge {
    const runtime_metrics::op_stats::CollectorRef& stats;
    std::optional<UInt128> start;
    ~Charge() { stats->kernel_cpu_ns.fetch_add(runtime_metrics::cpu::thread_cpu_delta_ns(start)); }
  } charge{stats, start};
  Flag flag;
  return poll();
}

}  // namespace korvel::supertable::query::exec::common
