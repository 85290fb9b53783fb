// The resident graph a drain publishes: built for every metric a table can declare,
// calibrated over the base degrees 32..256, walked on the configured plane, probed on a
// strided sample above the probe cap, capped by vector.hnsw_max_docs, and named by the
// drain's own commit.
#include <gtest/gtest.h>

#include "stamp_support.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/part/content_hash.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/slow_vector_state/resident_index.h"
#include "supertable/split/split_pass.h"
#include "supertable/stamp/resident_build.h"
#include "supertable/stamp/resident_rows.h"

namespace korvel::stamptest {
namespace {

using config::IvfRouter;
using config::VectorHnswPlane;
using config::VectorSearchMode;
namespace sv = superfile::vector;

// A hidden-index table under hnsw_ivf whose column carries the codec its metric's graph
// is fitted from.
VecTable::Adjust graph_table(sv::Metric metric, std::function<void(config::VectorSettings&)> more = {}) {
  return [metric, more](st::options::SupertableOptions& o) {
    auto v = o.vector_columns.front();
    v.rerank_codec = metric == sv::Metric::Cosine ? sv::RerankCodec::Sq16 : sv::RerankCodec::Sq16Adaptive;
    auto made = st::options::SupertableOptions::make(o.schema, {}, {v});
    ASSERT_TRUE(made.has_value());
    made->storage = o.storage;
    made->refresh_policy = o.refresh_policy;
    made->hidden_cell_count = o.hidden_cell_count;
    made->user_cell_count = o.user_cell_count;
    o = std::move(*made);
    settings(VectorSearchMode::HnswIvf, IvfRouter::Auto)(o);
    if (more) more(o.vector_settings);
  };
}

// A graph of degree 2 cannot reach a register floor of 1.0: its drain refuses it.
VecTable::Adjust refused_graph(std::function<void(config::VectorSettings&)> more = {}) {
  return graph_table(sv::Metric::Cosine, [more](auto& v) {
    v.hnsw_m0 = 2;
    v.hnsw_ef_ceil = 128;
    v.hnsw_register_floor = 1.0;
    if (more) more(v);
  });
}

std::shared_ptr<const svs::ResidentVectorIndex> published_graph(VecTable& t) {
  auto m = hidden_list(t);
  if (!m || !m->slow_vector_state_graphs) return nullptr;
  auto g = svs::hydrate_resident_index(*t.hidden().inner()->options()->storage, *m->slow_vector_state_graphs,
                                       svs::kKeepStoredWalkPlane);
  EXPECT_TRUE(g) << (g ? "" : g.error().to_string());
  if (!g || !(*g)->index || !std::holds_alternative<sv::HnswIndex>(*(*g)->index)) return nullptr;
  return *g;
}
const sv::HnswIndex& graph_in(const svs::ResidentVectorIndex& r) { return std::get<sv::HnswIndex>(*r.index); }

std::vector<UInt128> sorted(std::vector<UInt128> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What a graph built from `snap` holds: the live stable ids of its current subsections.
std::vector<UInt128> live_ids(VecTable& t, const mf::ManifestSnapshot& snap) {
  const auto& column = snap.superfile_list().options->vector_columns.front();
  auto g = st::stamp::gather_sq16_rows(*t.hidden().inner(), uint64_t{0}, snap, column.column, column.dim, 0, false);
  EXPECT_TRUE(g) << (g ? "" : g.error().to_string());
  if (!g || !*g) return {};
  return sorted(std::move((*g)->ids));
}

class ResidentGraphMetric : public ::testing::TestWithParam<sv::Metric> {};

// Every metric gets a graph at the defaults, rebuilt (or extended) by the next drain,
// and search through it finds the brute-force neighbours.
TEST_P(ResidentGraphMetric, DrainsPublishAGraphThatFindsTheNeighbours) {
  const auto metric = GetParam();
  VecTable t(8, metric, graph_table(metric));
  t.append(0, 500);
  drain(t);
  auto first = published_graph(t);
  ASSERT_TRUE(first) << "no graph for " << sv::metric_name(metric);
  EXPECT_EQ(graph_in(*first).graph.node_count, 500u);
  EXPECT_EQ(graph_in(*first).rerank.ruler().has_value(), metric != sv::Metric::Cosine);
  EXPECT_GE(t.recall(t.queries(25, 19), 10), 0.95);

  t.append(500, 250);
  drain(t);
  auto second = published_graph(t);
  ASSERT_TRUE(second);
  EXPECT_EQ(graph_in(*second).graph.node_count, 750u);
  EXPECT_GE(t.recall(t.queries(25, 29), 10), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Metrics, ResidentGraphMetric,
                         ::testing::Values(sv::Metric::Cosine, sv::Metric::L2Sq, sv::Metric::NegDot),
                         [](const auto& info) { return std::string(sv::metric_name(info.param)); });

// The calibrated base degree is one of 32, 64, 128, 256 unless one is configured.
TEST(ResidentGraph, BaseDegreeComesFromTheCandidates) {
  VecTable t(8, sv::Metric::Cosine, graph_table(sv::Metric::Cosine));
  t.append(0, 500);
  drain(t);
  auto g = published_graph(t);
  ASSERT_TRUE(g);
  EXPECT_EQ(graph_in(*g).graph.m0, 32u) << "the smallest candidate reaches the target on this mixture";

  VecTable pinned(8, sv::Metric::Cosine, graph_table(sv::Metric::Cosine, [](auto& v) { v.hnsw_m0 = 48; }));
  pinned.append(0, 500);
  drain(pinned);
  auto p = published_graph(pinned);
  ASSERT_TRUE(p);
  EXPECT_EQ(graph_in(*p).graph.m0, 48u);
}

struct PlaneCase {
  sv::Metric metric;
  VectorHnswPlane plane;
  uint8_t walk_kind;
  bool ruler_line;  // the non-cosine walk falls back to SQ16
};

// 4-bit codes of these 16-dimensional rows walk far below the default floor (their
// refusal is the gate working); the cases that check a 4-bit bundle lower it.
constexpr double kFourBitFloor = 0.3;

class ResidentGraphPlane : public ::testing::TestWithParam<PlaneCase> {};

// The bundle walks the configured plane; a fitted-ruler column walks SQ16 and says so.
TEST_P(ResidentGraphPlane, BundleCarriesTheConfiguredWalkPlane) {
  const auto c = GetParam();
  Captured logs;
  const bool four_bit = c.walk_kind >= 2;
  VecTable t(8, c.metric, graph_table(c.metric, [&](auto& v) {
               v.hnsw_plane = c.plane;
               if (four_bit) v.hnsw_register_floor = kFourBitFloor;
             }));
  t.append(0, 500);
  drain(t);
  auto g = published_graph(t);
  ASSERT_TRUE(g) << logs.all();
  const auto& graph = graph_in(*g);
  EXPECT_EQ(graph.walk_kind, c.walk_kind);
  EXPECT_EQ(graph.sq4.has_value(), four_bit);
  if (graph.sq4) EXPECT_EQ(graph.sq4->residual_plane().has_value(), c.walk_kind == 3);
  EXPECT_EQ(logs.has("hnsw: non-cosine column walks the ruler-aware Sq16 plane"), c.ruler_line);
  if (!four_bit) EXPECT_GE(t.recall(t.queries(25, 19), 10), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Planes, ResidentGraphPlane,
                         ::testing::Values(PlaneCase{sv::Metric::Cosine, VectorHnswPlane::Sq16, 0, false},
                                           PlaneCase{sv::Metric::Cosine, VectorHnswPlane::Sq8, 1, false},
                                           PlaneCase{sv::Metric::Cosine, VectorHnswPlane::Sq4, 2, false},
                                           PlaneCase{sv::Metric::Cosine, VectorHnswPlane::Sq4Residual, 3, false},
                                           PlaneCase{sv::Metric::L2Sq, VectorHnswPlane::Sq4, 0, true},
                                           PlaneCase{sv::Metric::NegDot, VectorHnswPlane::Sq16, 0, false}));

// Above the probe cap a strided sample is calibrated first; the graph still holds
// every row.
TEST(ResidentGraph, ColumnAboveTheProbeCapIsProbedFirst) {
  Captured logs;
  VecTable t(8, sv::Metric::Cosine, graph_table(sv::Metric::Cosine, [](auto& v) { v.hnsw_probe_max_docs = 200; }));
  t.append(0, 500);
  drain(t);
  EXPECT_TRUE(logs.has("hnsw probe: registrable — proceeding to full-corpus build"));
  EXPECT_TRUE(logs.has("sampled=250"));
  auto g = published_graph(t);
  ASSERT_TRUE(g);
  EXPECT_EQ(graph_in(*g).graph.node_count, 500u);

  Captured at_cap;
  VecTable equal(8, sv::Metric::Cosine, graph_table(sv::Metric::Cosine, [](auto& v) { v.hnsw_probe_max_docs = 500; }));
  equal.append(0, 500);
  drain(equal);
  EXPECT_FALSE(at_cap.has("hnsw probe:")) << "a column of exactly the cap is not probed";
  EXPECT_TRUE(published_graph(equal));

  // A sample that cannot reach the floor refuses before any full-corpus build, and the
  // warning says what can be changed.
  Captured hostile;
  VecTable thin(8, sv::Metric::Cosine, refused_graph([](auto& v) { v.hnsw_probe_max_docs = 200; }));
  thin.append(0, 500);
  drain(thin);
  EXPECT_FALSE(published_graph(thin));
  EXPECT_TRUE(hostile.has("graph-hostile distribution, skipping the full build")) << hostile.all();
  EXPECT_FALSE(hostile.has("hnsw calibrate:"));
  EXPECT_TRUE(hostile.has("is below the register floor 1.0000; the rows hold too little structure for a graph at "
                          "these settings: raise vector.hnsw_ef_construction (now "))
      << hostile.all();
}

// The commits after a drain ask for the graph of the same rows again: a refusal already
// measured under the same settings is not built twice, unless asked to retry.
TEST(ResidentGraph, ARefusedGraphIsNotRebuiltForTheSameRows) {
  for (bool retry : {false, true}) {
    VecTable t(8, sv::Metric::Cosine, refused_graph([retry](auto& v) { v.hnsw_retry_refused = retry; }));
    t.append(0, 500);
    drain(t);
    ASSERT_FALSE(published_graph(t));
    const auto& hidden = *t.hidden().inner();
    Captured again;
    EXPECT_FALSE(st::stamp::resident_index_for_commit(hidden, *hidden.current()));
    EXPECT_EQ(again.has("hnsw calibrate: best recall below floor"), retry) << again.all();
    EXPECT_EQ(again.has("these rows were refused under these settings before"), !retry) << again.all();
  }
}

// A remembered refusal holds only for the rows it measured: after an append or a delete
// of graph rows, the next commit builds and measures the graph again.
TEST(ResidentGraph, ARefusalIsForgottenWhenTheRowsChange) {
  for (const char* change : {"append", "delete"}) {
    VecTable t(8, sv::Metric::Cosine, refused_graph());
    t.append(0, 500);
    drain(t);
    ASSERT_FALSE(published_graph(t));
    Captured again;
    if (std::string(change) == "append") {
      t.append(500, 100);
      drain(t);
    } else {
      t.remove({3, 40, 41, 499});
      auto hidden_table = t.hidden();
      (void)hidden_table.inner()->refresh();
      const auto& hidden = *hidden_table.inner();
      EXPECT_FALSE(st::stamp::resident_index_for_commit(hidden, *hidden.current()));
    }
    EXPECT_TRUE(again.has("hnsw calibrate: best recall below floor")) << change << "\n" << again.all();
    EXPECT_FALSE(again.has("these rows were refused under these settings before")) << change << "\n" << again.all();
  }
}

// vector.hnsw_max_docs admits a table of exactly that many rows and skips one more.
TEST(ResidentGraph, RowCapAdmitsEqualAndSkipsOneMore) {
  for (uint64_t cap : {500u, 499u}) {
    Captured logs;
    VecTable t(8, sv::Metric::Cosine, graph_table(sv::Metric::Cosine, [cap](auto& v) { v.hnsw_max_docs = cap; }));
    t.append(0, 500);
    drain(t);
    const bool built = cap == 500;
    EXPECT_EQ(published_graph(t) != nullptr, built) << "cap " << cap;
    EXPECT_EQ(logs.has("hnsw: build skipped — docs exceed hnsw_max_docs (data graph would exceed RAM)"), !built);
    if (!built) EXPECT_TRUE(logs.has("total_docs=500 max_docs=499"));
  }
}

// Every list document the drain writes names a graph that holds its rows: there is no
// commit between the drain's and a later stamp in which queries serve IVF, or a graph
// that misses the rows just drained.
TEST(ResidentGraph, TheDrainsOwnCommitNamesTheGraph) {
  VecTable t(8, sv::Metric::Cosine, graph_table(sv::Metric::Cosine));
  t.append(0, 500);
  drain(t);
  ASSERT_TRUE(published_graph(t));
  const uint64_t before = t.hidden().current()->superfile_list().manifest_id;
  t.append(500, 250);
  drain(t);
  auto after = published_graph(t);
  ASSERT_TRUE(after);
  EXPECT_EQ(graph_in(*after).graph.node_count, 750u);
  const uint64_t last = t.hidden().current()->superfile_list().manifest_id;
  const auto& storage = t.hidden().inner()->options()->storage;
  ASSERT_GT(last, before);
  for (uint64_t id = before + 1; id <= last; ++id) {
    const std::string key = mf::manifest_list_key(id);
    auto doc = storage->get(key);
    // An id a commit skipped, or a list reclaimed since; the drain's last commit is current.
    if (!doc) {
      ASSERT_LT(id, last) << "the current list document " << key << " does not read";
      continue;
    }
    mf::PointerFile pointer{id, key, mf::part::ContentHash::of(doc->bytes.view())};
    auto snap = mf::ManifestSnapshot::load_with_pointer(pointer, storage, nullptr, t.hidden().inner()->options());
    ASSERT_TRUE(snap) << snap.error().to_string();
    const auto& m = (*snap)->manifest();
    ASSERT_TRUE(m && m->slow_vector_state_graphs) << "manifest " << id << " names no graph";
    auto g = svs::hydrate_resident_index(*storage, *m->slow_vector_state_graphs, svs::kKeepStoredWalkPlane);
    ASSERT_TRUE(g && (*g)->index) << "manifest " << id;
    EXPECT_EQ(sorted(graph_in(**g).ids), live_ids(t, **snap)) << "manifest " << id << " names a graph of other rows";
  }
}

// Boundary replicas and subsections a split superseded are no rows of the graph: a
// restamp over them keeps the published graph (no build, no commit), while a graph
// that misses rows is built again.
TEST(ResidentGraph, RestampKeepsAGraphThatHoldsEveryLiveRow) {
  VecTable t(8, sv::Metric::Cosine,
             graph_table(sv::Metric::Cosine, [](auto& v) { v.drain_replica_target_factor = 1.5f; }));
  t.append(0, 500);
  drain(t);
  auto first = published_graph(t);
  ASSERT_TRUE(first);
  EXPECT_EQ(graph_in(*first).graph.node_count, 500u);
  const auto ref = hidden_list(t)->slow_vector_state_graphs;
  ASSERT_TRUE(ref);
  auto restamp_keeps = [&](const char* stage) {
    const uint64_t id = t.hidden().current()->superfile_list().manifest_id;
    Captured logs;
    bool published = true;
    auto changed = st::stamp::stamp_resident_index(t.hidden().inner(), ref, &published);
    ASSERT_TRUE(changed) << changed.error().to_string();
    EXPECT_FALSE(*changed) << stage;
    EXPECT_FALSE(published) << stage;
    EXPECT_FALSE(logs.has("hnsw: built graph (full)")) << stage << "\n" << logs.all();
    EXPECT_EQ(hidden_list(t)->slow_vector_state_graphs, ref) << stage;
    EXPECT_EQ(t.hidden().current()->superfile_list().manifest_id, id) << stage;
  };
  restamp_keeps("replicas");

  auto split = st::split::split_overflow_cells(t.hidden(), draintest::cap_at(40));
  ASSERT_TRUE(split) << split.error().to_string();
  ASSERT_GT(split->splits, 0u);
  ASSERT_FALSE(hidden_list(t)->superseded_cells.empty());
  restamp_keeps("split cells");

  // Rows the first graph lacks: a restamp that holds it as the prior builds anew.
  t.append(500, 100);
  drain(t);
  Captured logs;
  bool published = false;
  auto changed = st::stamp::stamp_resident_index(t.hidden().inner(), ref, &published);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(published);
  EXPECT_TRUE(logs.has("hnsw: built graph (full)")) << logs.all();
  auto rebuilt = published_graph(t);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(sorted(graph_in(*rebuilt).ids), live_ids(t, *t.hidden().current()));
}

}  // namespace
}  // namespace korvel::stamptest
