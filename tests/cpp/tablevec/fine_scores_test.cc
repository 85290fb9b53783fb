// The fine-score kernels over hand-made manifest summaries: cluster numbering across
// skipped and deferred summaries, superseded cells, the allow map, the malformed-build
// refusals, NaN in the rankings, and the rescore of stripped cells.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <limits>

#include "supertable/query/vector/fine_scores.h"
#include "supertable/query/vector/score_order.h"

namespace {

namespace qv = korvel::supertable::query::vector;
namespace mf = korvel::supertable::manifest;
using korvel::supertable::error::QueryError;

// Wraps one cell's clusters as a manifest summary. The centroids are flat, one after another, so
// there are cluster count times dim floats: with dim 2, {0, 0, 9, 9} is two centroids and needs
// two counts. A count is the number of rows in that cluster and may be zero. A summary may also
// carry no cell id.
mf::CellVectorSummary summary(std::optional<uint32_t> cell, std::vector<float> centroids, std::vector<uint32_t> counts,
                              uint32_t dim = 2) {
  auto cc = korvel::superfile::vector::ClusterCentroids::make(std::move(centroids), std::move(counts), dim);
  EXPECT_TRUE(cc.has_value());
  return {cell, std::move(*cc)};
}

// Makes a superfile entry with one vector column under field id 7, the id the tests below pass to
// the kernels. Each entry gets a new superfile id, so a superseded-cells map or an error text can
// single it out.
mf::EntryPtr entry(std::vector<mf::CellVectorSummary> cells) {
  auto e = std::make_shared<mf::SuperfileEntry>();
  e->superfile_id.value = mf::Uuid::new_v4();
  e->vector_summary[7].cells = std::move(cells);
  return e;
}

// The four summaries take cluster numbers 0-1, 2, 3 and 4-6. The allowed set holds just cell 6,
// yet cluster 3 comes back as well: a summary without a cell id is not held back by that set. Cell
// 4 (not allowed) and cell 5 (superseded) yield no candidates but still use up their numbers.
TEST(VectorFineScores, NumberingSupersededAndAllowedCells) {
  // Cell 4 (2 clusters, one empty), cell 5 (superseded), no cell, cell 6 (3 clusters).
  auto a = entry({summary(4, {0, 0, 9, 9}, {3, 0}), summary(5, {1, 1}, {2}), summary(std::nullopt, {2, 2}, {1}),
                  summary(6, {5, 5, 1, 0, 0, 1}, {1, 1, 1})});
  mf::EntryList list{a};
  qv::SupersededCells superseded{{a->superfile_id.value, {5}}};
  std::set<uint32_t> only6{6};
  auto s = qv::score_fine_candidates(list, "emb", 7, std::vector<float>{1, 0}, qv::Metric::L2Sq, &only6, true,
                                     nullptr, superseded);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  std::vector<uint32_t> clusters;
  for (const auto& c : s->candidates) clusters.push_back(c.cluster);
  EXPECT_EQ(clusters, (std::vector<uint32_t>{3, 4, 5, 6})) << "numbers count every summary before";
  auto ranked = qv::cells_ranked_by_fine_score(s->candidates);
  ASSERT_EQ(ranked.size(), 1u);
  // The query (1, 0) equals the second centroid of cell 6, so that cell's best squared distance is
  // 0. Cluster 3 belongs to no cell and therefore gets no place in the ranking.
  EXPECT_EQ(ranked[0], (qv::CellRank{6, 0.0f}));

  auto [rows, counted] = qv::postings_by_cell_from_summaries(list, 7, nullptr, superseded);
  EXPECT_TRUE(counted);
  // Rows are summed per cell: 3 + 0 for cell 4 and 1 + 1 + 1 for cell 6. The superseded cell 5 is
  // left out, and so is the row of the summary without a cell.
  EXPECT_EQ(rows, (qv::CellRows{{4, 3}, {6, 3}}));
  // A null allow map means no filter, whereas a map that is present but empty lets no superfile's
  // rows count, which turns the flag false.
  qv::AllowMap nobody;
  auto none = qv::postings_by_cell_from_summaries(list, 7, &nobody, superseded);
  EXPECT_FALSE(none.second);
}

// Enough clusters to split the scoring across threads: the candidates come back in the
// serial order, with the same numbers and bit-equal scores.
TEST(VectorFineScores, ThreadedScoringMatchesSerial) {
  // Four superfiles of 8 cells with 40 clusters each give 1,280 candidates of 64 dimensions.
  constexpr uint32_t dim = 64, per_cell = 40;
  std::mt19937 g(5);
  std::normal_distribution<float> n;
  mf::EntryList list;
  for (int f = 0; f < 4; ++f) {
    std::vector<mf::CellVectorSummary> cells;
    for (uint32_t cell = 0; cell < 8; ++cell) {
      std::vector<float> c(per_cell * dim);
      for (auto& x : c) x = n(g);
      cells.push_back(summary(cell, std::move(c), std::vector<uint32_t>(per_cell, 1), dim));
    }
    list.push_back(entry(std::move(cells)));
  }
  std::vector<float> q(dim);
  for (auto& x : q) x = n(g);
  // The last argument is the thread count: 1 gives the serial reference, 4 the split run.
  auto serial = qv::score_fine_candidates(list, "emb", 7, q, qv::Metric::L2Sq, nullptr, true, nullptr, {}, 1);
  auto threaded = qv::score_fine_candidates(list, "emb", 7, q, qv::Metric::L2Sq, nullptr, true, nullptr, {}, 4);
  ASSERT_TRUE(serial && threaded);
  ASSERT_EQ(serial->candidates.size(), size_t{4 * 8 * per_cell});
  ASSERT_EQ(threaded->candidates.size(), serial->candidates.size());
  for (size_t i = 0; i < serial->candidates.size(); ++i) {
    const auto &a = serial->candidates[i], &b = threaded->candidates[i];
    EXPECT_TRUE(a.superfile_pos == b.superfile_pos && a.cluster == b.cluster && a.cell == b.cell) << i;
    // Comparing bits catches differences that a tolerance would hide, such as a sum added up in
    // another order, and it tells 0 from -0.
    EXPECT_EQ(std::bit_cast<uint32_t>(a.score), std::bit_cast<uint32_t>(b.score)) << i;
  }
}

// Cells of a cluster or two are scored together, sixteen clusters to a block: every
// candidate keeps the number, rows and bit-equal score its summary gives scored alone,
// under each metric, whichever cells are allowed. A summary stripped after a query has
// been served is deferred, not scored from the table built before.
TEST(VectorFineScores, CellsScoredTogetherScoreAsAlone) {
  // 37 is not a multiple of 4, 8 or 16, so a kernel working in such widths has leftover values to
  // handle.
  constexpr uint32_t dim = 37;
  std::mt19937 g(11);
  std::normal_distribution<float> n;
  std::vector<mf::CellVectorSummary> cells;
  for (uint32_t cell = 0; cell < 70; ++cell) {
    // Each ninth cell gets 20 clusters, more than one block of sixteen holds; the rest get one to
    // three, so that several cells share a block.
    const uint32_t k = cell % 9 == 0 ? 20 : 1 + cell % 3;
    std::vector<float> c(k * dim);
    for (auto& x : c) x = n(g);
    std::vector<uint32_t> counts(k, 1);
    // Empties the first cluster of every fifth cell. Cell 15 has a single cluster, so it ends up
    // with no rows at all.
    if (cell % 5 == 0) counts[0] = 0;
    cells.push_back(summary(cell, std::move(c), std::move(counts), dim));
  }
  auto shared = entry(std::move(cells));
  mf::EntryList list{shared};
  std::vector<float> q(dim);
  for (auto& x : q) x = n(g);
  std::set<uint32_t> scattered;
  // The step depends on the cell, giving 0, 1, 3, 7, 11 and then every fourth up to 67. Allowed
  // cells thus sit between disallowed ones, and both small cells and 20-cluster ones (0, 27, 63)
  // are among them.
  for (uint32_t cell = 0; cell < 70; cell += 1 + cell % 4) scattered.insert(cell);
  for (auto metric : {qv::Metric::L2Sq, qv::Metric::Cosine, qv::Metric::NegDot})
    for (const std::set<uint32_t>* allowed : std::vector<const std::set<uint32_t>*>{nullptr, &scattered}) {
      std::vector<qv::FineCandidate> alone;
      uint32_t base = 0;
      for (const auto& s : shared->vector_summary.at(7).cells) {
        std::vector<korvel::superfile::vector::CellCandidate> one;
        if (!allowed || allowed->contains(*s.cell_id))
          ASSERT_TRUE(s.clusters.score_clusters_into(metric, q, 0, 0, base, one).has_value());
        // Here the `cell` of a per-summary candidate is its cluster number, already offset by
        // `base`; the cell id has to come from the summary itself.
        for (const auto& c : one) alone.push_back({0, c.cell, c.score, s.cell_id, c.rows});
        // The offset grows for disallowed summaries and empty clusters too. Cell 0 has 20
        // clusters, so cell 1 starts at number 20 whether or not cell 0 was scored.
        base += s.clusters.n_cent();
      }
      auto together = qv::score_fine_candidates(list, "emb", 7, q, metric, allowed, true, nullptr, {});
      ASSERT_TRUE(together.has_value());
      ASSERT_EQ(together->candidates.size(), alone.size());
      for (size_t i = 0; i < alone.size(); ++i) {
        const auto &a = alone[i], &b = together->candidates[i];
        EXPECT_TRUE(a.cluster == b.cluster && a.cell == b.cell && a.rows == b.rows) << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(a.score), std::bit_cast<uint32_t>(b.score)) << i;
      }
    }

  // The sole owner strips cell 3 once the table is built: it is deferred from then on.
  korvel::superfile::vector::RabitqAdmitContext ctx(dim, 1);
  // Cells were added in id order, so index 3 is cell 3. The strip changes the very entry that
  // `list` points to, which is why the next query must notice it.
  auto& owned = const_cast<mf::SuperfileEntry&>(*shared).vector_summary.at(7).cells[3].clusters;
  ASSERT_TRUE(owned.strip_to_admit_codes(ctx).has_value());
  auto after = qv::score_fine_candidates(list, "emb", 7, q, qv::Metric::L2Sq, nullptr, true, nullptr, {});
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->deferred.size(), 1u);
  EXPECT_EQ(after->deferred[0].cell, 3u);
  for (const auto& c : after->candidates) EXPECT_NE(c.cell, 3u);
}

TEST(VectorFineScores, MalformedSummariesFailTheQuery) {
  auto empty_list = entry({});
  // The first cell has the expected dimension 2 and the second has 3, so checking the first cell
  // alone would let this entry through.
  auto wrong_dim = entry({summary(1, {0, 0}, {1}), summary(2, {0, 0, 0}, {1}, 3)});
  auto no_column = std::make_shared<mf::SuperfileEntry>();
  struct Case {
    mf::EntryPtr e;
    std::optional<uint32_t> field;
    std::string starts;
  };
  for (const auto& c : std::vector<Case>{
           {empty_list, 7, "superfile " + empty_list->superfile_id.to_string() + " has no cluster centroids"},
           {wrong_dim, 7, "vector summary dimension 3 for column `emb`"},
           {no_column, 7, "superfile " + no_column->superfile_id.to_string() + " has no vector summary"},
           {wrong_dim, std::nullopt, "superfile " + wrong_dim->superfile_id.to_string() + " has no vector summary"}}) {
    auto r = qv::eligible_summary(*c.e, "emb", c.field, 2);
    ASSERT_FALSE(r.has_value()) << c.starts;
    EXPECT_EQ(r.error().kind(), QueryError::Kind::Internal);
    EXPECT_TRUE(r.error().text().starts_with(c.starts)) << r.error().text();
  }
}

// Cells rank by their best score in the shared distance order: negatives, both zeros
// (tied, so by cell), infinities, NaN of either sign last and tied, cell ids far past a
// grid's; as a sort by distance_before then cell gives them.
TEST(VectorFineScores, CellRankingFollowsTheDistanceOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<uint32_t, float>> best{{7, 0.0f},    {3, -0.0f},      {100000, -0.0f}, {9, -2.5f},
                                                     {4, inf},     {5, -inf},       {6, -nan},       {2, nan},
                                                     {70000, 1.0f}, {8, 1.0f},      {1, 1e-30f},     {0, -1e-30f}};
  std::vector<qv::FineCandidate> c;
  for (auto [cell, score] : best) {
    // The real score comes first and the NaN second. For cells 2 and 6 both are NaN, which tie, so
    // the first one seen has to stay: cell 6 keeps its negative NaN.
    c.push_back({0, cell, score, cell, 1});
    c.push_back({1, cell, nan, cell, 1});  // never better than the cell's number
  }
  auto want = std::vector<qv::CellRank>{};
  for (auto [cell, score] : best) want.push_back({cell, score});
  // The expected order of cells is 5, 9, 0, then 3, 7 and 100000 tied at zero, then 1, then 8 and
  // 70000 tied at 1, then 4, and last the NaN cells 2 and 6.
  std::sort(want.begin(), want.end(), [](const qv::CellRank& a, const qv::CellRank& b) {
    if (qv::distance_before(a.score, b.score)) return true;
    if (qv::distance_before(b.score, a.score)) return false;
    return a.cell < b.cell;
  });
  auto got = qv::cells_ranked_by_fine_score(c);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].cell, want[i].cell) << i;
    // NaN never equals itself and -0 equals 0, so a plain float comparison would fail on the first
    // and miss a swap of the second.
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << i;
  }
}

TEST(VectorFineScores, NaNRanksLastAndStrippedCellsRescore) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Cells 0 and 2 tie at 2.0, so the lower id goes first. Cell 1 has nothing but a NaN and still
  // keeps a place, at the end.
  std::vector<qv::FineCandidate> c{{0, 0, nan, 1, 1}, {0, 1, 2.0f, 2, 1}, {0, 2, nan, 2, 1}, {0, 3, 2.0f, 0, 1}};
  auto r = qv::cells_ranked_by_fine_score(c);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].cell, 0u);
  EXPECT_EQ(r[1], (qv::CellRank{2, 2.0f})) << "a number beats a NaN of the same cell";
  EXPECT_EQ(r[2].cell, 1u);
  EXPECT_TRUE(std::isnan(r[2].score));

  auto e = entry({summary(3, {0, 0, 1, 1}, {2, 0})});
  mf::EntryList list{e};
  std::vector<qv::FineCandidate> out;
  // Names cell 3 of the superfile at position 0, whose first cluster has number 10.
  qv::DeferredCellRescore d{3, 0, 10};
  EXPECT_FALSE(qv::score_cell_fp32(list, 7, d, std::vector<float>{0, 0, 1}, std::vector<float>{1, 0},
                                   qv::Metric::L2Sq, out))
      << "a block of the wrong size does not cover the cell";
  ASSERT_TRUE(qv::score_cell_fp32(list, 7, d, std::vector<float>{0, 0, 1, 1}, std::vector<float>{1, 0},
                                  qv::Metric::L2Sq, out));
  ASSERT_EQ(out.size(), 1u) << "an empty cluster gets no candidate";
  // Cluster 10 has centroid (0, 0), at squared distance 1 from the query (1, 0). The centroids
  // come from the block passed in, the 2 rows from the summary's counts; cluster 11 has a count of
  // 0.
  EXPECT_EQ(out[0], (qv::FineCandidate{0, 10, 1.0f, 3, 2}));
}

}  // namespace
