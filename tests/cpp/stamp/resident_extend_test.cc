/*
 * Follows one graph through two drains, of 500 and then 250 rows, and then calls the incremental
 * assembly directly on the graph of the first drain. That direct call works because the current
 * snapshot already holds all 750 rows while the first graph and its highest id still describe 500.
 * The same pair, altered one way at a time, then drives most of the refusals.
 */
#include <gtest/gtest.h>

#include "stamp_support.h"
#include "supertable/slow_vector_state/resident_index.h"
#include "supertable/stamp/resident_build.h"
#include "utils/int128.h"

namespace korvel::stamptest {
namespace {

using config::IvfRouter;
using config::VectorSearchMode;
namespace sv = superfile::vector;

// Reads the graph the current manifest names back from storage. Null means none was named or it
// did not load, so callers assert on the result before using it.
std::shared_ptr<const svs::ResidentVectorIndex> named_graph(VecTable& t) {
  auto m = hidden_list(t);
  EXPECT_TRUE(m && m->slow_vector_state_graphs);
  if (!m || !m->slow_vector_state_graphs) return nullptr;
  auto g = svs::hydrate_resident_index(*t.hidden().inner()->options()->storage, *m->slow_vector_state_graphs,
                                       svs::kKeepStoredWalkPlane);
  EXPECT_TRUE(g) << (g ? "" : g.error().to_string());
  EXPECT_TRUE(g && (*g)->index && std::holds_alternative<sv::HnswIndex>(*(*g)->index));
  return g ? *g : nullptr;
}
// The reference points into the index, so the shared pointer it came from must outlive it.
const sv::HnswIndex& graph_of(const svs::ResidentVectorIndex& r) { return std::get<sv::HnswIndex>(*r.index); }

// Takes the prior by value, so every case works on its own copy and g1 stays intact. A refusal is
// a successful result that is not ready; an error or a ready graph yields an empty string, which
// matches no expected reason.
std::string reason(VecTable& t, sv::HnswIndex prior, StableId high_water) {
  auto r = st::stamp::assemble_hnsw_incremental(*t.hidden().inner(), std::move(prior), high_water,
                                                *t.hidden().current());
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  if (!r) return "";
  EXPECT_FALSE(r->is_ready());
  return r->is_ready() ? "" : r->reason().to_string();
}

// A drain that only appends rows extends the graph named before it: the prior settings
// carry over and the extended graph serves every row.
TEST(ResidentExtend, DrainExtendsThePriorGraphWithAppendedRows) {
  VecTable t(8, sv::Metric::Cosine, settings(VectorSearchMode::HnswIvf, IvfRouter::Auto));
  t.append(0, 500);
  drain(t);
  auto first = named_graph(t);
  ASSERT_TRUE(first);
  const auto& g1 = graph_of(*first);
  EXPECT_EQ(g1.graph.node_count, 500u);

  t.append(500, 250);
  drain(t);
  auto second = named_graph(t);
  ASSERT_TRUE(second);
  const auto& g2 = graph_of(*second);
  EXPECT_EQ(g2.graph.node_count, 750u);
  EXPECT_EQ(g2.ef, g1.ef);
  EXPECT_EQ(g2.ef_by_k, g1.ef_by_k);
  EXPECT_EQ(g2.walk_kind, g1.walk_kind);
  EXPECT_EQ(g2.graph.m0, g1.graph.m0);
  StableId top = 0;
  for (const auto& [id, n] : t.ids()) top = std::max(top, id);
  EXPECT_EQ(second->max_id, top);
  EXPECT_GE(t.recall(t.queries(25, 41), 10), 0.95);

  // The stamp after it keeps the graph that already covers every row.
  auto stamped = st::stamp::stamp_table(t.table(), {});
  ASSERT_TRUE(stamped) << stamped.error().to_string();
  EXPECT_FALSE(stamped->resident_committed);

  // The extension itself: the prior rows first, in their order, then the new ones.
  auto extended = st::stamp::assemble_hnsw_incremental(*t.hidden().inner(), g1, first->max_id, *t.hidden().current());
  ASSERT_TRUE(extended && extended->is_ready()) << (extended ? extended->reason().to_string() : extended.error().to_string());
  // Only ids above the first graph's highest id count as new, which gives 750 - 500 = 250.
  EXPECT_EQ(extended->value().inserted, 250u);
  EXPECT_EQ(extended->value().high_water, top);
  auto decoded = sv::decode_hnsw(sv::SharedBytes(extended->value().bytes), svs::kKeepStoredWalkPlane);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->ids.size(), 750u);
  // This form of std::equal takes its length from g1.ids, so the size assertion above must come
  // first to keep the read in bounds.
  EXPECT_TRUE(std::equal(g1.ids.begin(), g1.ids.end(), decoded->ids.begin()));
  EXPECT_EQ(decoded->ef, g1.ef);

  // What the extension refuses, against the snapshot holding both drains.
  const std::string all = "!= 750 current rows";
  EXPECT_EQ(reason(t, g2, second->max_id), "no rows past the prior high water");
  // With the high water lowered by 5, at least the row with the highest prior id counts as new
  // too, so the sum passes 750. The new-row count in the message is left unchecked.
  auto below = reason(t, g1, first->max_id - 5);
  EXPECT_TRUE(below.starts_with("not a pure append: 500 prior + ") && below.ends_with(all)) << below;
  auto other_dim = g1;
  other_dim.dim = 8;
  EXPECT_EQ(reason(t, other_dim, first->max_id), "the resident index has dim 8, the query has dim 16");
  auto unknown = g1;
  unknown.column = "nope";
  // Searching backwards from position 0 makes this a prefix test, so the message may go on after
  // the manifest part.
  EXPECT_EQ(reason(t, unknown, first->max_id).rfind("no vector column `nope` on this manifest", 0), 0u);
  auto dropped_plane = g1;
  dropped_plane.walk_kind = 2;
  // Both fields have to change: the kind still claims a 4-bit plane while the plane itself is
  // gone.
  dropped_plane.sq4.reset();
  EXPECT_EQ(reason(t, dropped_plane, first->max_id),
            "the stored codec names a 4-bit plane that is not resident, so an extend would drop it");
}

}  // namespace
}  // namespace korvel::stamptest
