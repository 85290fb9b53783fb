// The order of optimize's steps on a vector table and what each compaction pass
// decides: the cell table's stamp belongs to the compaction step, the probe laws are
// measured again only for what a pass changed, and a table partitioned by vector cell
// is stamped after its own compaction.
#include <gtest/gtest.h>

#include "stamp_support.h"
#include "memory/connection_memory_budget.h"
#include "supertable/optimize/optimize.h"
#include "supertable/split/split_pass.h"

namespace korvel::stamptest {
namespace {

using st::stamp::RecalibratePolicy;

// The hidden index merges nothing: its superfiles change only by a drain.
void no_hidden_merges(st::options::SupertableOptions& o) {
  o.vector_settings.compaction_min_superfiles_for_merge = 1000;
  o.vector_settings.compaction_target_mb = 1;
  o.optimize_phase_timers = true;
}

Result<st::optimize::OptimizeReport, st::error::OptimizeError> optimize(st::table::Supertable& t,
                                                                        RecalibratePolicy policy) {
  st::optimize::CompactOptions o;
  o.recalibrate = policy;
  return st::optimize::optimize(t, o);
}

size_t line_of(const Captured& c, std::string_view text) {
  const std::string all = c.all();
  const size_t at = all.find(text);
  return at == std::string::npos ? at : static_cast<size_t>(std::count(all.begin(), all.begin() + at, '\n'));
}

TEST(OptimizeSteps, TheStampSettlesInsideTheCompactionStep) {
  VecTable t(8, superfile::vector::Metric::Cosine, no_hidden_merges);
  t.append(0, 200);
  Captured c;
  auto r = optimize(t.table(), RecalibratePolicy::Force);
  ASSERT_TRUE(r) << r.error().to_string();
  const size_t drain = line_of(c, "[optphase] drain"), recal = line_of(c, "[optphase]   recalibrate"),
               settle = line_of(c, "korvel::supertable::optimize::compact: [optphase]   settle"),
               total = line_of(c, "[optphase] compact_total"), router = line_of(c, "[optphase] router_cache");
  ASSERT_NE(settle, std::string::npos) << c.all();
  EXPECT_LT(drain, recal) << c.all();
  EXPECT_LT(recal, settle) << c.all();
  EXPECT_LT(settle, total) << c.all();
  EXPECT_LT(total, router) << c.all();
}

// What a drain added before the pass is no reason to measure again (the drain measured
// the laws of what it placed); force and skip decide alone.
TEST(OptimizeSteps, RecalibrationJudgesWhatThePassChanged) {
  VecTable t(8, superfile::vector::Metric::Cosine, no_hidden_merges);
  t.append(0, 300);
  struct Case {
    RecalibratePolicy policy;
    bool recalibrated;
    const char* what;
  };
  for (const Case& k : {Case{RecalibratePolicy::Skip, false, "skip"},
                        Case{RecalibratePolicy::Auto, false, "auto, the drain measured the first laws"},
                        Case{RecalibratePolicy::Auto, false, "auto, only a drain changed the shards"},
                        Case{RecalibratePolicy::Force, true, "force"}}) {
    t.append(1000 + static_cast<int64_t>(std::string_view(k.what).size()) * 100, 100);
    auto r = optimize(t.table(), k.policy);
    ASSERT_TRUE(r) << k.what << ": " << r.error().to_string();
    ASSERT_TRUE(r->hidden) << k.what;
    EXPECT_EQ(r->hidden->jobs, 0u) << k.what;
    EXPECT_EQ(r->hidden->recalibrated, k.recalibrated) << k.what;
  }
}

// A handle on a table that is itself partitioned by vector cell: its own slow vector
// state is stamped after its compaction merged its superfiles, and its laws are measured
// again over the merged ones.
TEST(OptimizeSteps, ACellPartitionedTableIsStamped) {
  VecTable t(8, superfile::vector::Metric::Cosine, [](st::options::SupertableOptions& o) {
    settings(config::VectorSearchMode::Ivf, config::IvfRouter::CentroidGraph)(o);
    no_hidden_merges(o);
  });
  t.append(0, 300);
  drain(t);
  t.append(300, 300);
  drain(t);
  auto cells = t.hidden();
  const auto before = hidden_list(t);
  ASSERT_TRUE(before && before->slow_vector_state_uri);
  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  auto r = st::optimize::optimize(cells, o);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->table.vector_cell);
  EXPECT_GE(r->table.committed, 1u);
  const auto after = hidden_list(t);
  ASSERT_TRUE(after && after->slow_vector_state_uri);
  EXPECT_NE(before->slow_vector_state_uri, after->slow_vector_state_uri) << "the merged shards are stamped";
  EXPECT_TRUE(after->slow_vector_state_centroid_graph) << "with a router over the new centroid section";
  EXPECT_TRUE(r->table.recalibrated) << "the merge changed the shards";
  EXPECT_GE(t.recall(t.queries(25, 23), 10), 0.95) << "the laws measured over the merged shards serve";
}

// A cell over the cap whose split the connection's budget cannot reserve is split all
// the same: the budget is shared with queries and must not keep a cell over-full.
TEST(OptimizeSteps, ASplitTheBudgetRefusesGoesAheadUnreserved) {
  auto budget = memory::ConnectionMemoryBudget::from_budget_bytes(uint64_t{1} << 30);
  VecTable t(16, superfile::vector::Metric::Cosine, [budget](st::options::SupertableOptions& o) { o.memory_budget = budget; });
  t.append(0, 800);
  drain(t);
  const auto strategy = t.hidden().current()->get_partition_strategy();
  const auto& counts = std::get<mf::list::VectorCell>(strategy).clusters.counts();
  const uint64_t biggest = *std::max_element(counts.begin(), counts.end());
  ASSERT_GE(biggest, 2u);
  auto hog = budget->try_reserve(*budget->limit());
  ASSERT_TRUE(hog);

  auto pass = st::split::split_overflow_cells(t.hidden(), draintest::cap_at(biggest - 1));
  ASSERT_TRUE(pass) << pass.error().to_string();
  EXPECT_GE(pass->splits, 1u);
  EXPECT_GE(pass->unreserved, 1u);
  auto copies = draintest::hidden_row_copies(t.hidden());
  EXPECT_EQ(copies.size(), 800u);
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1);
}

}  // namespace
}  // namespace korvel::stamptest
