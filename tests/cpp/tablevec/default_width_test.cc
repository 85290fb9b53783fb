// Default-width recall of a writer-built table: rows appended over several commits (the
// writer packs cells at each commit), searched with no width pinned while the index
// carries no stamped width law. A single served cell loses most true neighbours here.
#include <gtest/gtest.h>

#include <numeric>

#include "drain/drain_support.h"
#include "supertable/query/vector/ivf_plan.h"
#include "supertable/query/vector/global_search.h"
#include "utils/recorders.h"

namespace korvel::draintest {
namespace {

TEST(TableVectorDefaultWidth, RecallOfAWriterBuiltTableOverSeveralCommits) {
  for (auto metric : {superfile::vector::Metric::L2Sq, superfile::vector::Metric::Cosine}) {
    SCOPED_TRACE(static_cast<int>(metric));
    VecTable t(64, metric);
    for (int c = 0; c < 3; ++c) t.append(c * 200, 200);
    EXPECT_GE(t.recall(t.queries(30, 19), 10), 0.95);
  }
}

// A first commit large enough to measure records the width its rows need; a handle
// opened afresh reads it back from the list document and serves it in place of the
// fixed floor, at the same recall.
TEST(TableVectorDefaultWidth, ARecordedFirstWidthReopensAndServes) {
  VecTable t(64, superfile::vector::Metric::Cosine);
  t.append(0, 4096);
  t.append(4096, 200);
  const auto* held = t.table().current()->global_vector_index_ref();
  ASSERT_TRUE(held && held->user_width_for_k);
  const auto law = *held->user_width_for_k;
  auto reopened = t.reopen();
  const auto* read_back = reopened.current()->global_vector_index_ref();
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->user_width_for_k, law);
  auto reader = reopened.reader_strong();
  ASSERT_TRUE(reader);
  for (size_t k : {1, 10, 100}) {
    const auto want = std::max<uint64_t>(*st::manifest::list::CellRoutingParams::law_at(law, k), 2);
    EXPECT_EQ(st::query::vector::user_routing_record(*reader, "emb", k).nprobe_min, want) << k;
  }
  // Twelve clear clusters need fewer cells than the floor a table without a record keeps.
  EXPECT_LT(law[1], 16u);
  EXPECT_GE(t.recall(t.queries(30, 19), 10), 0.95);
}

// One commit of `per` rows around each of `clusters` well-separated points: about one
// cell per point holds rows, and a query's grid prefix stays a few cells.
void append_clusters(VecTable& t, int clusters, int per) {
  const auto centers = testing::normal_floats(static_cast<size_t>(clusters) * kDim, 5);
  const auto noise = testing::normal_floats(static_cast<size_t>(clusters * per) * kDim, 7);
  std::vector<int64_t> ns(static_cast<size_t>(clusters * per));
  std::iota(ns.begin(), ns.end(), 0);
  arrow::FloatBuilder fb;
  for (size_t row = 0; row < ns.size(); ++row)
    for (int d = 0; d < kDim; ++d)
      ASSERT_TRUE(fb.Append(5 * centers[(row % clusters) * kDim + d] + noise[row * kDim + d] * 0.2f).ok());
  std::shared_ptr<arrow::Array> flat;
  ASSERT_TRUE(fb.Finish(&flat).ok());
  auto type = arrow::fixed_size_list(arrow::float32(), kDim);
  auto list = std::make_shared<arrow::FixedSizeListArray>(type, static_cast<int64_t>(ns.size()), flat);
  auto r = st::writer::append(t.table(), *committest::rows_of(ns)->AddColumn(2, arrow::field("emb", type), list));
  ASSERT_TRUE(r) << r.error().to_string();
}

// Beside the grid prefix, a query without a width law admits the best fifth of the
// cells by their 1-bit estimates, never fewer than 48 (all of them, when fewer), and no
// more: what it admits is those cells and the prefix.
TEST(TableVectorDefaultWidth, UnpinnedQueriesAdmitAFifthOfTheCellsAndAtLeast48) {
  struct Case {
    uint64_t grid;
    int clusters;        // 0: twelve clusters over two commits
    uint64_t min_cells;  // at least this many cells hold rows
    uint64_t max_cells;
  };
  // Fewer than 48 cells (all admitted), between 48 and 240 (the floor), more than 240
  // (the fifth).
  const std::vector<Case> cases = {{64, 0, 17, 47}, {128, 100, 49, 240}, {512, 400, 241, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid);
    VecTable t(c.grid, superfile::vector::Metric::Cosine);
    if (c.clusters) {
      append_clusters(t, c.clusters, 100);
    } else {
      t.append(0, 4096);
      t.append(4096, 200);
    }
    auto reader = t.table().reader_strong();
    ASSERT_TRUE(reader);
    // The cells the estimates rank: those holding rows.
    const auto field = reader->snapshot()->field_id("emb");
    ASSERT_TRUE(field);
    std::set<uint32_t> held;
    for (const auto& e : reader->snapshot()->superfile_list().superfiles)
      for (const auto& cell : e->vector_summary.at(*field).cells)
        if (cell.cell_id) held.insert(*cell.cell_id);
    const uint64_t cells = held.size();
    ASSERT_GE(cells, c.min_cells);
    ASSERT_LE(cells, c.max_cells);
    namespace trace = korvel::test_helpers::admit_trace;
    trace::enable(true);
    for (const auto& q : t.queries(5, 19))
      ASSERT_TRUE(st::query::vector::vector_search_global_index(*reader, "emb", q, 10, {}));
    const auto admits = trace::take_admits();
    const auto prefixes = trace::take_prefixes();
    trace::enable(false);
    ASSERT_EQ(admits.size(), 5u);
    ASSERT_EQ(prefixes.size(), 5u);
    const uint64_t want = std::min<uint64_t>(cells, std::max<uint64_t>((cells + 4) / 5, 48));
    for (size_t i = 0; i < admits.size(); ++i) {
      EXPECT_GE(admits[i].size(), want) << cells << " cells";
      EXPECT_LE(admits[i].size(), want + prefixes[i]) << cells << " cells, a prefix of " << prefixes[i];
    }
  }
}

}  // namespace
}  // namespace korvel::draintest
