// Default-width recall of a writer-built table: rows appended over several commits (the
// writer packs cells at each commit), searched with no width pinned while the index
// carries no stamped width law. A single served cell loses most true neighbours here.
#include <gtest/gtest.h>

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

// Beside the grid prefix, a query without a width law admits the best fifth of the
// cells by their 1-bit estimates, and never fewer than 48 (all of them, when fewer).
TEST(TableVectorDefaultWidth, UnpinnedQueriesAdmitAFifthOfTheCellsAndAtLeast48) {
  VecTable t(64, superfile::vector::Metric::Cosine);
  t.append(0, 4096);
  t.append(4096, 200);
  auto reader = t.table().reader_strong();
  ASSERT_TRUE(reader);
  // The cells the estimates rank: those holding rows.
  const auto field = reader->snapshot()->field_id("emb");
  ASSERT_TRUE(field);
  std::set<uint32_t> held;
  for (const auto& e : reader->snapshot()->superfile_list().superfiles)
    for (const auto& c : e->vector_summary.at(*field).cells)
      if (c.cell_id) held.insert(*c.cell_id);
  const uint64_t cells = held.size();
  ASSERT_GT(cells, 16u);
  namespace trace = korvel::test_helpers::admit_trace;
  trace::enable(true);
  for (const auto& q : t.queries(5, 19))
    ASSERT_TRUE(st::query::vector::vector_search_global_index(*reader, "emb", q, 10, {}));
  const auto admits = trace::take_admits();
  trace::enable(false);
  ASSERT_EQ(admits.size(), 5u);
  const uint64_t want = std::min<uint64_t>(cells, std::max<uint64_t>((cells + 4) / 5, 48));
  for (const auto& a : admits) EXPECT_GE(a.size(), want) << cells << " cells";
}

}  // namespace
}  // namespace korvel::draintest
