/*
 * Checks how measured probe laws are folded into stamped ones, first on plain values and then
 * through a commit to a table's hidden index. A law holds four slots, and a zero in a measured
 * slot leaves the stamped value alone. The second test needs a drained table, because the
 * measurement must carry the current shard ids and cell centroids before it can be stamped.
 */
#include <gtest/gtest.h>

#include "stamp_support.h"
#include "supertable/stamp/probe_laws.h"

namespace korvel::stamptest {
namespace {

using mf::list::CellRoutingParams;
using st::opann::CalibratedLaws;

// The fixed pool of 8 and fan-out of 5 differ from the measured 12 and 9, so an expected value
// shows which side won.
CellRoutingParams stamped(mf::list::Law width) {
  CellRoutingParams p;
  p.width_for_k = width;
  p.fine_for_k = {2, 2, 2, 2};
  p.rerank_for_k = {200, 200, 200, 200};
  p.rerank_pool_cells = {8, 8, 8, 8};
  p.fanout_for_k = {5, 5, 5, 5};
  return p;
}

TEST(StampProbeLaws, MergeRules) {
  CalibratedLaws m;
  m.width = {3, 0, 5, 0};
  m.fine_depth = {1, 3, 0, 2};
  m.rerank = {200, 150, 0, 0};
  m.fanout = {9, 9, 9, 9};
  m.pool_cells = 12;
  const auto same = st::stamp::merge_probe_laws(stamped({4, 4, 4, 4}), m, true, true);
  // Over the same shards a measured width may also shrink: 4 becomes 3 in slot 0, while the zeros
  // in slots 1 and 3 keep 4.
  EXPECT_EQ(same.width_for_k, (mf::list::Law{3, 4, 5, 4}));
  EXPECT_EQ(same.fine_for_k, (mf::list::Law{2, 3, 2, 2})) << "a measured fine depth never lowers a stamped one";
  EXPECT_EQ(same.fanout_for_k, m.fanout);
  // Equal budgets raise the pool; a smaller one keeps the stamped budget and pool.
  EXPECT_EQ(same.rerank_for_k, (mf::list::Law{200, 200, 200, 200}));
  EXPECT_EQ(same.rerank_pool_cells, (mf::list::Law{12, 8, 8, 8}));

  const auto moved = st::stamp::merge_probe_laws(stamped({4, 4, 4, 4}), m, false, true);
  EXPECT_EQ(moved.width_for_k, (mf::list::Law{4, 4, 5, 4})) << "over another shard set widths only grow";
  EXPECT_EQ(moved.fanout_for_k, (mf::list::Law{5, 5, 5, 5}));

  // A width past the pool its budget was measured over drops the budget.
  CalibratedLaws wide;
  wide.width = {16, 0, 0, 0};
  wide.pool_cells = 12;
  const auto cleared = st::stamp::merge_probe_laws(stamped({4, 4, 4, 4}), wide, true, false);
  // Width 16 exceeds both the stamped pool of 8 and the measured 12, so slot 0 loses its budget;
  // slot 1 stays at width 4 and keeps 200.
  EXPECT_EQ(cleared.rerank_for_k[0], 0u);
  EXPECT_EQ(cleared.rerank_for_k[1], 200u);
  EXPECT_EQ(cleared.fanout_for_k, (mf::list::Law{5, 5, 5, 5}));
}

TEST(StampProbeLaws, CommitsMergedLawsOnce) {
  VecTable t;
  t.append(0, 300);
  drain(t);
  auto hidden = t.hidden().inner();
  std::set<mf::SuperfileId> shards;
  for (const auto& e : hidden->current()->superfile_list().superfiles) shards.insert(e->superfile_id);
  st::stamp::ProbeLawMeasurement m;
  m.laws.width = {2, 3, 6, 8};
  m.laws.pool_cells = 64;
  m.shards = shards;
  const auto strategy_before = hidden->current()->get_partition_strategy();
  m.grid = std::get<mf::list::VectorCell>(strategy_before).clusters.centroids();
  // Laws measured over other cells are not stamped.
  auto other_grid = m;
  // One extra float is enough to make the grids differ. The mismatch comes back as a successful
  // false, not as an error.
  other_grid.grid.push_back(1.0f);
  auto refused = st::stamp::stamp_probe_laws(hidden, other_grid);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(*refused);
  auto r = st::stamp::stamp_probe_laws(hidden, m);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  // Reading through a reopened table checks what was stored, not just the state of the handle that
  // stamped it.
  auto other = t.reopen();
  const auto strategy = other.inner()->hidden_index()->current()->get_partition_strategy();
  ASSERT_TRUE(std::holds_alternative<mf::list::VectorCell>(strategy));
  EXPECT_EQ(std::get<mf::list::VectorCell>(strategy).routing.width_for_k, m.laws.width);
  auto again = st::stamp::stamp_probe_laws(hidden, m);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "laws already stamped";
  EXPECT_GE(t.recall(t.queries(20, 13), 10), 0.0);  // the stamped laws load and serve
}

}  // namespace
}  // namespace korvel::stamptest
