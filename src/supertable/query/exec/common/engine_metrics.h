// The row counts of an executed SQL plan, added to the operation statistics. The engine
// adapter exposes its plan as PlanMetricsNode objects; the walk counts the output rows
// of the leaf scans only (inner nodes would count the same rows again), each node once
// even when several parents reach it.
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

}  // namespace korvel::supertable::query::exec::common
