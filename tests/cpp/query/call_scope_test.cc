// Call scoping of search table functions: call names, integer arguments, the reader of
// a call, and the row counts of an executed plan.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "query_support.h"
#include "supertable/query/exec/common/call_scope.h"
#include "supertable/query/exec/common/engine_metrics.h"
#include "supertable/table/supertable.h"

namespace korvel::querytest {
namespace {

using supertable::query::exec::common::scope_call;
namespace ec = supertable::query::exec::common;
namespace qf = supertable::query::filter;

// Sequence numbers are drawn one per scope_call, so the step of exactly one holds only while
// nothing else in the process scopes a call between these two lines. The same base name must still
// give two table names, because the number becomes part of the name.
TEST(QueryCallScope, EveryCallGetsItsOwnName) {
  auto a = scope_call("bm25_search");
  auto b = scope_call("bm25_search");
  EXPECT_EQ(b.sequence, a.sequence + 1);
  EXPECT_EQ(a.table, "bm25_search#" + std::to_string(a.sequence));
  EXPECT_NE(a.table, b.table);
  // rfind(prefix, 0) == 0 tests for a prefix, since the number after # depends on earlier calls.
  // The quote inside the name must come out doubled, as SQL quoting needs: we"ird becomes
  // "we""ird#N".
  EXPECT_EQ(scope_call("we\"ird").qualified().rfind("\"__korvel_internal\".\"search_tvf_call\".\"we\"\"ird#", 0), 0u);
}

TEST(QueryCallScope, IntegerArguments) {
  // A case with a value must succeed with it; a case without one must fail with a text that begins
  // with error.
  struct Case {
    qf::ExprPtr arg;
    std::optional<uint64_t> value;
    std::string error;
  };
  // Signed and unsigned 32- and 64-bit literals pass, up to the largest uint64. An Int8 literal, a
  // double and the string "10" are refused rather than converted, and an Int64Scalar without a
  // value counts as NULL.
  const std::vector<Case> cases = {
      {qf::lit_i64(10), 10, ""},
      {qf::lit(std::make_shared<arrow::Int32Scalar>(7)), 7, ""},
      {qf::lit(std::make_shared<arrow::UInt32Scalar>(4000000000u)), 4000000000u, ""},
      {qf::lit(std::make_shared<arrow::UInt64Scalar>(~0ull)), ~0ull, ""},
      {qf::lit_i64(-1), std::nullopt, "k must be >= 0, got -1"},
      {qf::lit(std::make_shared<arrow::Int32Scalar>(-5)), std::nullopt, "k must be >= 0, got -5"},
      {qf::lit(std::make_shared<arrow::DoubleScalar>(10.5)), std::nullopt, "k must be an integer literal, got "},
      {qf::lit_str("10"), std::nullopt, "k must be an integer literal, got "},
      {qf::lit_null(), std::nullopt, "k must be an integer literal, got NULL"},
      {qf::lit(std::make_shared<arrow::Int8Scalar>(3)), std::nullopt, "k must be an integer literal, got "},
      {qf::lit(std::make_shared<arrow::Int64Scalar>()), std::nullopt, "k must be an integer literal, got NULL"},
      {qf::col("n"), std::nullopt, "k must be an integer literal, got n"},
  };
  for (const auto& c : cases) {
    auto r = ec::arg_to_usize(*c.arg, "k");
    // This must stop the test on a mismatch: below, *r is read only when a value is expected and
    // r.error() only when none is.
    ASSERT_EQ(r.has_value(), c.value.has_value()) << c.arg->to_string();
    if (c.value) {
      EXPECT_EQ(*r, *c.value);
      continue;
    }
    EXPECT_EQ(r.error().kind(), supertable::error::QueryError::Kind::InvalidQuery);
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
  }
}

TEST(QueryCallScope, ReaderOfACallOutlivesNothing) {
  testing::TempDir dir;
  auto storage = testing::local_provider(dir.path());
  // Declared outside the block so that the weak reader is still there once the table handle is
  // gone.
  std::optional<supertable::table::WeakReader> weak;
  {
    auto t = supertable::table::Supertable::create(*table_options(storage));
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    weak.emplace(t->pinned_reader());
    // The result is a temporary and ends with this statement, so it cannot keep the reader alive
    // past the block.
    EXPECT_TRUE(ec::live_reader(*weak, "bm25_search").has_value());
  }
  auto gone = ec::live_reader(*weak, "bm25_search");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), supertable::error::QueryError::Kind::Internal);
  EXPECT_EQ(gone.error().text(), "bm25_search: supertable consumer dropped before execution");
}

struct Node final : ec::PlanMetricsNode {
  std::vector<std::shared_ptr<const ec::PlanMetricsNode>> kids;
  // An empty value stands for a node that carries no metrics.
  std::optional<uint64_t> rows;
  std::vector<std::shared_ptr<const ec::PlanMetricsNode>> children() const override { return kids; }
  std::optional<uint64_t> output_rows() const override { return rows; }
};

std::shared_ptr<Node> node(std::optional<uint64_t> rows, std::vector<std::shared_ptr<const ec::PlanMetricsNode>> kids = {}) {
  auto n = std::make_shared<Node>();
  n->rows = rows;
  n->kids = std::move(kids);
  return n;
}

TEST(QueryCallScope, HarvestCountsEachLeafScanOnce) {
  auto stats = std::make_shared<runtime_metrics::op_stats::OpStatsCollector>();
  auto shared_scan = node(7);
  // The leaves are the 7-row scan, reached through both parents but counted once, one without
  // metrics and one of 5 rows: 7 + 5 = 12. The inner counts 100, 50 and 60 are not added.
  auto plan = node(100, {node(50, {shared_scan}), node(60, {shared_scan, node(std::nullopt), node(5)})});
  ec::harvest_engine_metrics(plan, stats);
  EXPECT_EQ(stats->rows_materialized.load(), 12u);
  ec::harvest_engine_metrics(node(9, {node(std::nullopt, {node(std::nullopt)})}), stats);
  EXPECT_EQ(stats->rows_materialized.load(), 12u) << "only inner nodes carry metrics";
  ec::harvest_engine_metrics(plan, nullptr);
}

}  // namespace
}  // namespace korvel::querytest
