#include <gtest/gtest.h>

#include "stamp_support.h"
#include "supertable/optimize/optimize.h"
#include "supertable/stamp/recalibrate.h"

namespace korvel::stamptest {
namespace {

using config::IvfRouter;
using config::VectorSearchMode;
using mf::list::CellRoutingParams;
using mf::list::VectorCell;
using st::stamp::RecalibratePolicy;

CellRoutingParams stamped_laws(VecTable& t) {
  (void)hidden_list(t);
  const auto strategy = t.hidden().current()->get_partition_strategy();
  const auto* cell = std::get_if<VectorCell>(&strategy);
  EXPECT_TRUE(cell);
  return cell ? cell->routing : CellRoutingParams{};
}

Result<st::optimize::OptimizeReport, st::error::OptimizeError> optimize(VecTable& t, RecalibratePolicy policy) {
  st::optimize::CompactOptions o;
  o.recalibrate = policy;
  return st::optimize::optimize(t.table(), o);
}

std::optional<st::stamp::ProbeLawMeasurement> measure(VecTable& t) {
  auto m = st::stamp::measure_probe_laws(t.hidden().inner());
  EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
  return m ? *m : std::nullopt;
}

struct RouterCase {
  IvfRouter router;
  bool fanout;  // the router's fan-out is measured too
  const char* name;
};

class RecalibrateRouter : public ::testing::TestWithParam<RouterCase> {};

// optimize stamps laws measured from the table's own rows, the same ones every time it
// measures, and search with them still finds the true neighbours.
TEST_P(RecalibrateRouter, OptimizeStampsTheTablesOwnLaws) {
  const auto c = GetParam();
  VecTable t(8, superfile::vector::Metric::Cosine, settings(VectorSearchMode::Ivf, c.router));
  for (int i = 0; i < 3; ++i) t.append(200 * i, 200);
  auto r = optimize(t, RecalibratePolicy::Auto);
  ASSERT_TRUE(r) << r.error().to_string();

  const auto laws = stamped_laws(t);
  // 600 rows fill depths 1 to 100; none has 1000 neighbours.
  for (size_t d = 0; d < 3; ++d) {
    EXPECT_GE(laws.width_for_k[d], 1u) << d;
    EXPECT_LE(laws.width_for_k[d], 8u) << d;
    EXPECT_GE(laws.fine_for_k[d], 1u) << d;
  }
  EXPECT_EQ(laws.width_for_k[3], 0u);
  EXPECT_LE(laws.width_for_k[0], laws.width_for_k[2]);
  EXPECT_EQ(laws.fanout_for_k[1] != 0, c.fanout);
  EXPECT_GE(t.recall(t.queries(25, 23), 10), 0.95);

  // Measuring again over the same shards gives exactly the stamped laws, so a forced
  // recalibration commits nothing.
  auto first = measure(t), second = measure(t);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->laws, second->laws);
  EXPECT_EQ(first->router_calibrated, c.fanout);
  EXPECT_EQ(first->laws.width, laws.width_for_k);
  // The drain measured its laws on its own sample; once measured over the shards, a
  // second measure over the same shards commits nothing.
  auto settled = st::stamp::recalibrate_probe_laws(t.hidden().inner());
  ASSERT_TRUE(settled) << settled.error().to_string();
  auto again = st::stamp::recalibrate_probe_laws(t.hidden().inner());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_FALSE(*again);
}

INSTANTIATE_TEST_SUITE_P(Routers, RecalibrateRouter,
                         ::testing::Values(RouterCase{IvfRouter::Stamped, false, "stamped"},
                                           RouterCase{IvfRouter::CentroidGraph, true, "centroid_graph"},
                                           // Below the automatic router's size floor.
                                           RouterCase{IvfRouter::Auto, false, "auto"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Skip leaves the laws the drain measured; auto measures again only when the shards
// changed.
TEST(Recalibrate, PolicyDecidesWhenToMeasure) {
  VecTable t(8, superfile::vector::Metric::Cosine, settings(VectorSearchMode::Ivf, IvfRouter::Stamped));
  t.append(0, 300);
  ASSERT_TRUE(optimize(t, RecalibratePolicy::Skip));
  EXPECT_GE(stamped_laws(t).width_for_k[1], 1u) << "the drain stamps the laws it measured";

  std::set<mf::SuperfileId> now;
  auto listed = t.hidden().current()->get_all_superfiles_loaded();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) now.insert(e->superfile_id);
  st::stamp::StampOptions unchanged;
  unchanged.hidden_shards_before = now;
  auto second = st::stamp::stamp_table(t.table(), unchanged);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->laws_recalibrated);

  // New rows drained: the shard set changed, the laws are measured over it.
  t.append(300, 300);
  drain(t);
  auto third = st::stamp::stamp_table(t.table(), unchanged);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_TRUE(third->laws_recalibrated);
  auto measured = measure(t);
  ASSERT_TRUE(measured);
  EXPECT_EQ(stamped_laws(t).width_for_k, measured->laws.width);
  EXPECT_GE(t.recall(t.queries(25, 37), 10), 0.95);
}

// A hidden index with nothing drained has nothing to measure.
TEST(Recalibrate, NothingDrainedMeasuresNothing) {
  VecTable t(8, superfile::vector::Metric::Cosine, settings(VectorSearchMode::Ivf, IvfRouter::Stamped));
  auto m = st::stamp::measure_probe_laws(t.hidden().inner());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_FALSE(*m);
  auto r = st::stamp::recalibrate_probe_laws(t.hidden().inner());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Recalibrate, LawsBelowRequirement) {
  struct Case {
    uint32_t cells;
    mf::list::Law width, rerank, pool;
    bool below;
  };
  const Case cases[] = {
      {30, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}, false},      // nothing stamped
      {30, {0, 4, 0, 0}, {0, 0, 0, 0}, {64, 2, 64, 64}, true},    // a width with no budget, pool short
      {30, {0, 4, 0, 0}, {0, 90, 0, 0}, {64, 2, 64, 64}, false},  // the width has its budget
      {3, {0, 40, 0, 0}, {0, 0, 0, 0}, {64, 3, 64, 64}, false},   // the pool already covers the 3-cell cap
      {0, {0, 4, 0, 0}, {0, 0, 0, 0}, {64, 0, 64, 64}, true},     // an empty grid caps at 1
  };
  for (const auto& c : cases) {
    CellRoutingParams p;
    p.width_for_k = c.width;
    p.rerank_for_k = c.rerank;
    p.rerank_pool_cells = c.pool;
    EXPECT_EQ(st::stamp::laws_below_requirement(c.cells, p), c.below) << c.cells << " " << c.width[1];
  }
}

// One decision for the pass and the stamp: the policy first, then, under auto, what the
// table lacks or what changed since the baseline.
TEST(Recalibrate, DueWhenThePolicyOrTheTableSaysSo) {
  VecTable t(8, superfile::vector::Metric::Cosine, settings(VectorSearchMode::Ivf, IvfRouter::Stamped));
  t.append(0, 300);
  drain(t);
  const auto cells = t.hidden().current();
  std::set<mf::SuperfileId> now;
  auto listed = cells->get_all_superfiles_loaded();
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) now.insert(e->superfile_id);
  ASSERT_GE(now.size(), 2u);
  auto fewer = now;
  fewer.erase(fewer.begin());
  using Shards = std::optional<std::set<mf::SuperfileId>>;
  struct Case {
    RecalibratePolicy policy;
    const mf::ManifestSnapshot* snapshot;
    Shards before;
    bool router_missing, due;
    const char* what;
  };
  const auto user = t.table().current();
  for (const Case& c : {Case{RecalibratePolicy::Force, cells.get(), now, false, true, "force"},
                        Case{RecalibratePolicy::Skip, cells.get(), fewer, true, false, "skip"},
                        Case{RecalibratePolicy::Auto, cells.get(), std::nullopt, false, false, "auto, no baseline"},
                        Case{RecalibratePolicy::Auto, cells.get(), now, false, false, "auto, unchanged"},
                        Case{RecalibratePolicy::Auto, cells.get(), fewer, false, true, "auto, a shard added"},
                        Case{RecalibratePolicy::Auto, cells.get(), now, true, true, "auto, no fan-out law"},
                        Case{RecalibratePolicy::Auto, user.get(), fewer, true, false, "auto, not a cell table"}})
    EXPECT_EQ(st::stamp::recalibration_due(c.policy, *c.snapshot, c.before, c.router_missing), c.due) << c.what;
}

}  // namespace
}  // namespace korvel::stamptest
