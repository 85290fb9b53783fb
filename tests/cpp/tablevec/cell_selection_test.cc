// The small decisions of vector cell choice: width pin and laws, cover-k cut, replica
// widths, admission extension, the three served-cell rules, fragment gating and the
// fine budget cut, with the boundary cases where an off-by-one or a NaN would show.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "supertable/query/vector/cell_selection.h"
#include "supertable/query/vector/fragment_gating.h"
#include "supertable/query/vector/ivf_plan.h"

namespace {

namespace qv = korvel::supertable::query::vector;
using qv::CellRank;
using V = std::vector<uint32_t>;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// apply_width_pin edits its routing argument in place and returns an optional width, so each case
// works on its own copy of r and checks both. With the flag set to true, a pin of 5 still fixes
// nprobe_max, but it returns nothing and leaves fine_nprobe at 9.
TEST(VectorCellSelection, WidthPinAndLaw) {
  korvel::supertable::manifest::list::CellRoutingParams r;
  r.fine_nprobe = 9;
  auto pinned = r;
  EXPECT_EQ(qv::apply_width_pin(pinned, 5, std::nullopt, false, 3), 3u);
  EXPECT_EQ(pinned.nprobe_min, 5u);
  EXPECT_EQ(pinned.nprobe_max, 5u);
  EXPECT_EQ(pinned.fine_nprobe, kMax);
  auto filtered = r;
  EXPECT_EQ(qv::apply_width_pin(filtered, 5, std::nullopt, true, 3), std::nullopt);
  EXPECT_EQ(filtered.nprobe_max, 5u);
  EXPECT_EQ(filtered.fine_nprobe, 9u);
  auto law = r;
  // With no pin, the law's width still returns the last argument and lifts fine_nprobe to kMax,
  // even though the flag is true.
  EXPECT_EQ(qv::apply_width_pin(law, std::nullopt, 7, true, 4), 4u);
  EXPECT_EQ(law.fine_nprobe, kMax);
  auto none = r;
  EXPECT_EQ(qv::apply_width_pin(none, std::nullopt, std::nullopt, false, 4), std::nullopt);
  EXPECT_EQ(none, r);
}

TEST(VectorCellSelection, GridWidthAndCoverK) {
  std::vector<CellRank> grid{{1, 1.0f}, {2, 1.2f}, {3, 1.5f}, {4, 9.0f}};
  korvel::supertable::manifest::list::CellRoutingParams r;
  r.nprobe_min = 1;
  r.nprobe_max = 4;
  r.slack = 0.3f;
  EXPECT_EQ(qv::grid_width_by_slack(grid, r), 2u);  // 1.5 lies past 1.3
  // A NaN slack must not widen the probe: the width falls to nprobe_min. A minimum of 9 is then
  // capped at the four cells that exist.
  r.slack = kNaN;
  EXPECT_EQ(qv::grid_width_by_slack(grid, r), 1u);
  r.nprobe_min = 9;
  EXPECT_EQ(qv::grid_width_by_slack(grid, r), 4u);

  std::vector<CellRank> list{{1, 0}, {2, 0}, {3, 0}};
  qv::CellRows rows{{1, 10}, {3, 30}};  // cell 2 unknown: 0 rows
  // Cell 1 alone covers k = 10. For 25, cell 2 adds nothing and cell 3 brings the total to 40,
  // hence 3. For 100 the rows run out and the cut stops at the list's end.
  EXPECT_EQ(qv::cover_k_cell_cutoff(1, list, rows, 10), 1u);
  EXPECT_EQ(qv::cover_k_cell_cutoff(1, list, rows, 25), 3u);
  EXPECT_EQ(qv::cover_k_cell_cutoff(1, list, rows, 100), 3u);
}

TEST(VectorCellSelection, ReplicaWidthsKeepPrecisionAndNeverShrink) {
  struct Case { uint64_t n; float f; uint64_t want; };
  // A factor below one or NaN counts as one. 2^24 + 1 has no exact float, so multiplying in float
  // would lose a row, and doubling kMax must saturate instead of wrapping.
  for (auto c : std::vector<Case>{{10, 1.5f, 15}, {10, 0.5f, 10}, {10, kNaN, 10}, {0, 2.0f, 0},
                                  {(1u << 24) + 1, 1.0f, (1u << 24) + 1}, {kMax, 2.0f, kMax}})
    EXPECT_EQ(qv::replica_fetch_width(c.n, c.f), c.want) << c.n << " x " << c.f;
}

TEST(VectorCellSelection, AdmitExtensionRound) {
  std::vector<CellRank> est{{1, 0.10f}, {2, 0.20f}, {3, 0.30f}};
  EXPECT_EQ(qv::admit_extension_round(est, {1}, {{1, 0.15f}}, 0.28f), V{2});
  // A measured score for a cell absent from the estimates, or a NaN one, admits nothing.
  EXPECT_EQ(qv::admit_extension_round(est, {1}, {{9, 0.15f}}, 0.28f), V{});
  EXPECT_EQ(qv::admit_extension_round(est, {1}, {{1, kNaN}}, 0.28f), V{});
}

TEST(VectorCellSelection, ServedCellRules) {
  // The named cell joins the best one only when its score is near enough: 1.15 against 1.0 passes,
  // 1.25 does not. The margin follows the magnitude of the best score, so with negative scores
  // -8.5 still passes against -10 while -7 fails.
  EXPECT_EQ(qv::fine_first_cell_selection(std::vector<CellRank>{{7, 1.0f}, {3, 1.15f}}, 3u), (V{7, 3}));
  EXPECT_EQ(qv::fine_first_cell_selection(std::vector<CellRank>{{7, 1.0f}, {3, 1.25f}}, 3u), V{7});
  EXPECT_EQ(qv::fine_first_cell_selection(std::vector<CellRank>{{7, 1.0f}, {3, 1.15f}}, 7u), V{7});
  EXPECT_EQ(qv::fine_first_cell_selection({}, 3u), V{3});
  EXPECT_EQ(qv::fine_first_cell_selection(std::vector<CellRank>{{7, -10.0f}, {3, -8.5f}}, 3u), (V{7, 3}));
  EXPECT_EQ(qv::fine_first_cell_selection(std::vector<CellRank>{{7, -10.0f}, {3, -7.0f}}, 3u), V{7});

  std::vector<CellRank> fine{{5, 1.0f}, {6, 1.1f}, {7, 1.2f}, {8, 2.0f}};
  // The floor of 2 brings in cells 5 and 6, and cell 7 at 1.2 is within the limit of 1.3, so it
  // alone is an extension. Cell 4 stays served without a fine score. A floor of 4 takes even cell
  // 8 at 2.0, leaving nothing to extend.
  auto a = qv::law_floor_serve_selection(fine, V{5, 4}, 2, 1.3f);
  EXPECT_EQ(a.served, (V{5, 4, 6, 7}));
  EXPECT_EQ(a.extension, (std::set<uint32_t>{7}));
  auto b = qv::law_floor_serve_selection(fine, V{5, 4}, 4, 1.3f);
  EXPECT_EQ(b.served, (V{5, 4, 6, 7, 8}));
  EXPECT_TRUE(b.extension.empty());
  EXPECT_TRUE(qv::law_floor_serve_selection(fine, V{5, 7}, 2, 1.3f).extension.empty());

  EXPECT_EQ(qv::union_cell_selection(V{3, 1, 3}, V{1, 2}), (V{3, 1, 2}));

  std::vector<float> q{3, 4}, zero{0, 0};
  qv::gfc_prepare_for_metric(qv::Metric::Cosine, q);
  EXPECT_EQ(q, (std::vector<float>{0.6f, 0.8f}));
  // A zero vector has no norm to divide by and must come back unchanged, not as NaN.
  qv::gfc_prepare_for_metric(qv::Metric::Cosine, zero);
  EXPECT_EQ(zero, (std::vector<float>{0, 0}));
  std::vector<float> huge{3e38f, 3e38f};  // the squared sum overflows: no direction to keep
  qv::gfc_prepare_for_metric(qv::Metric::Cosine, huge);
  EXPECT_EQ(huge[0], 3e38f);
}

// The parameter order differs from the field order of the aggregate, where the cell comes after
// the score.
qv::FineCandidate cand(std::optional<uint32_t> cell, uint64_t pos, uint32_t cluster, float score, uint64_t rows = 1) {
  return {pos, cluster, score, cell, rows};
}

TEST(VectorFragmentGating, FloorsFractionsTopUpAndNaN) {
  qv::GatingParams p;
  p.selected_cells = {1, 2};
  p.cell_order = {2, 1};
  p.fragment_floor = 2;
  p.fragment_fraction = 0.25;
  std::vector<qv::FineCandidate> c;
  // Cell 1 gets twenty candidates, so the fraction outweighs the floor of 2; cell 2 gets two,
  // where a quarter is less than one and the floor keeps both.
  for (uint32_t i = 0; i < 20; ++i) c.push_back(cand(1, 0, i, float(i)));
  c.push_back(cand(2, 1, 0, kNaN));
  c.push_back(cand(2, 1, 1, 0.5f));
  c.push_back(cand(std::nullopt, 3, 9, 0.1f));
  c.push_back(cand(3, 0, 99, 0.0f));  // not selected
  std::vector<qv::ProbeEntry> cellless;
  auto kept = qv::gate_fine_candidates_by_fragment(c, p, {}, cellless);
  ASSERT_EQ(cellless.size(), 1u);
  // Cell 2 first (cell order), NaN after the number; cell 1 keeps 20 × 0.25 = 5.
  ASSERT_EQ(kept.size(), 7u);
  EXPECT_EQ(kept[0].cluster, 1u);
  EXPECT_EQ(kept[1].cluster, 0u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(kept[2 + i].cluster, i);

  // A row target past every row appends the whole overflow, best first.
  qv::ProbeRows rows;
  // Each candidate holds one row, so 1000 is out of reach: all 20 + 2 candidates of the selected
  // cells return, while the cell-less and unselected ones stay out.
  for (const auto& x : c) rows[{x.superfile_pos, x.cluster}] = x.rows;
  p.row_target = 1000;
  cellless.clear();
  auto all = qv::gate_fine_candidates_by_fragment(c, p, rows, cellless);
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.back().cluster, 19u);

  // A fragment table merges superfiles; positions past it fall into fragment 0.
  p.row_target = 0;
  p.fragment_floor = 0;
  p.fragment_fraction = kNaN;
  // The one-entry table covers position 0 only, so cell 2's candidates at position 1 join cell
  // 1's. Score 0.0 then beats 0.5 although cell 2 comes first in the cell order.
  p.fragment_table = std::vector<uint64_t>{0};
  auto merged = qv::gate_fine_candidates_by_fragment(c, p, rows, cellless);
  ASSERT_EQ(merged.size(), 1u);  // one fragment, keep = max(1, 0)
  EXPECT_EQ(merged[0].cluster, 0u);
  EXPECT_EQ(merged[0].superfile_pos, 0u);
}

TEST(VectorFragmentGating, FineBudgetCutExtendsToK) {
  // By score the order is 1.0, 2.0, 3.0, NaN. A budget of one entry yields 2 rows, and the next
  // raises that to 4, enough for k = 3.
  std::vector<qv::ProbeEntry> budgeted{{0, 0, 3.0f}, {0, 1, 1.0f}, {1, 0, kNaN}, {1, 1, 2.0f}};
  qv::ProbeRows rows{{{0, 1}, 2}, {{1, 1}, 2}, {{0, 0}, 5}};
  auto cut = qv::cut_to_fine_budget(budgeted, {}, 1, 3, rows);
  ASSERT_EQ(cut.size(), 2u);  // 2 rows < 3: one more, in score order
  EXPECT_EQ(cut[1].cluster, 1u);
  EXPECT_EQ(cut[1].superfile_pos, 1u);
  // When k exceeds the known rows, the cut ends with the entries; the NaN one is kept although the
  // map has no row count for it.
  EXPECT_EQ(qv::cut_to_fine_budget(budgeted, {}, 4, 100, rows).size(), 4u);
}

}  // namespace
