#include <gtest/gtest.h>

#include "drain_support.h"
#include "supertable/optimize/optimize.h"
#include "supertable/split/bulk_repack.h"

namespace korvel::draintest {
namespace {

namespace sp = st::split;
using mf::list::CellRoutingParams;

CellRoutingParams routing_of(const Supertable& hidden) {
  auto s = hidden.current()->get_partition_strategy();
  auto* vc = std::get_if<mf::list::VectorCell>(&s);
  EXPECT_TRUE(vc);
  return vc ? vc->routing : CellRoutingParams{};
}

uint32_t cells_of(const Supertable& hidden) {
  auto s = hidden.current()->get_partition_strategy();
  auto* vc = std::get_if<mf::list::VectorCell>(&s);
  return vc ? vc->clusters.n_cent() : 0;
}

// Optimize without its recalibration step: whatever laws the index carries come from
// the drain and survive the splits.
void optimize_without_recalibration(VecTable& t) {
  st::optimize::CompactOptions o;
  o.recalibrate = st::stamp::RecalibratePolicy::Skip;
  auto r = st::optimize::optimize(t.table(), o);
  ASSERT_TRUE(r) << r.error().to_string();
}

// 1200 rows fill the depths 1 to 100 with true neighbours; none has 1000 of its own
// cluster's rows, so that depth may stay unmeasured.
void expect_measured(const CellRoutingParams& p) {
  for (size_t d = 0; d < 3; ++d) {
    EXPECT_GE(p.width_for_k[d], 1u) << "depth " << d;
    EXPECT_GE(p.fine_for_k[d], 1u) << "depth " << d;
  }
  EXPECT_LE(p.width_for_k[0], p.width_for_k[2]);
}

class DrainLaws : public ::testing::TestWithParam<superfile::vector::Metric> {};

// A drain measures probe laws over the rows it places and stamps them with its commit;
// a split and a bulk repack grow the grid and keep them; search at the defaults keeps
// finding the true neighbours throughout.
TEST_P(DrainLaws, DrainStampsLawsAndSplitsKeepThem) {
  VecTable t(8, GetParam());
  t.append(0, 600);
  t.append(600, 600);
  optimize_without_recalibration(t);
  const auto drained = routing_of(t.hidden());
  expect_measured(drained);
  EXPECT_GE(t.recall(t.queries(25, 19), 10), 0.95);

  const uint32_t before = cells_of(t.hidden());
  auto pass = sp::split_overflow_cells(t.hidden(), cap_at(120));
  ASSERT_TRUE(pass) << pass.error().to_string();
  ASSERT_GT(cells_of(t.hidden()), before);
  EXPECT_EQ(routing_of(t.hidden()), drained);
  EXPECT_GE(t.recall(t.queries(25, 23), 10), 0.95);

  // A later drain folds its measurement in: widths and fine depths never fall.
  t.append(1200, 400);
  optimize_without_recalibration(t);
  const auto again = routing_of(t.hidden());
  for (size_t d = 0; d < 4; ++d) {
    EXPECT_GE(again.width_for_k[d], drained.width_for_k[d]) << d;
    EXPECT_GE(again.fine_for_k[d], drained.fine_for_k[d]) << d;
  }

  auto hidden = t.hidden().inner();
  const auto base = hidden->current();
  const uint32_t unrepacked = cells_of(t.hidden());
  auto scanned = sp::scan_cell_parents(*hidden, *base);
  ASSERT_TRUE(scanned);
  auto settings = cap_at(60);
  settings.budget_bytes = 1;
  auto candidates = sp::split_candidates(scanned->first, {}, settings.rule);
  ASSERT_GE(candidates.size(), 2u);
  auto repacked = sp::split_repack_bulk(hidden, *base, scanned->second, candidates, settings);
  ASSERT_TRUE(repacked) << repacked.error().to_string();
  ASSERT_GT(cells_of(t.hidden()), unrepacked);
  EXPECT_EQ(routing_of(t.hidden()), again);
  EXPECT_GE(t.recall(t.queries(25, 29), 10), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Metrics, DrainLaws,
                         ::testing::Values(superfile::vector::Metric::L2Sq, superfile::vector::Metric::Cosine),
                         [](const auto& info) {
                           return std::string(info.param == superfile::vector::Metric::Cosine ? "cosine" : "l2sq");
                         });

}  // namespace
}  // namespace korvel::draintest
