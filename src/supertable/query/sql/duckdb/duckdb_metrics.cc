#include "supertable/query/sql/duckdb/duckdb_metrics.h"

#include "duckdb/main/client_config.hpp"
#include "duckdb/main/profiling_node.hpp"
#include "duckdb/main/query_profiler.hpp"
#include "supertable/query/exec/common/engine_metrics.h"

namespace korvel::supertable::query::sql::duck {

namespace {

// One operator of the profile, with its operands built once (the walk tells nodes
// apart by address, so every node must live as long as the walk). The profile belongs
// to the connection's profiler and lives until the next statement starts.
class ProfiledNode final : public exec::common::PlanMetricsNode {
 public:
  explicit ProfiledNode(duckdb::ProfilingNode& node) : node_(node) {
    for (duckdb::idx_t i = 0; i < node_.GetChildCount(); ++i)
      if (auto child = node_.GetChild(i)) children_.push_back(std::make_shared<ProfiledNode>(*child));
  }
  std::vector<std::shared_ptr<const PlanMetricsNode>> children() const override { return children_; }
  std::optional<uint64_t> output_rows() const override {
    const auto& metrics = node_.GetProfilingInfo().metrics;
    auto it = metrics.find(duckdb::MetricType::OPERATOR_CARDINALITY);
    if (it == metrics.end() || it->second.IsNull()) return std::nullopt;
    return it->second.GetValue<uint64_t>();
  }

 private:
  duckdb::ProfilingNode& node_;
  std::vector<std::shared_ptr<const PlanMetricsNode>> children_;
};

}  // namespace

void profile_statements(duckdb::ClientContext& context, const runtime_metrics::op_stats::CollectorRef& stats) {
  auto& config = duckdb::ClientConfig::GetConfig(context);
  config.enable_profiler = bool(stats);
  config.emit_profiler_output = false;
  config.profiler_print_format = duckdb::ProfilerPrintFormat::NO_OUTPUT;
}

void harvest_statement(duckdb::ClientContext& context, const runtime_metrics::op_stats::CollectorRef& stats) {
  if (!stats) return;
  duckdb::QueryProfiler::Get(context).GetRootUnderLock([&](duckdb::optional_ptr<duckdb::ProfilingNode> root) {
    if (root) exec::common::harvest_engine_metrics(std::make_shared<ProfiledNode>(*root), stats);
  });
}

}  // namespace korvel::supertable::query::sql::duck
