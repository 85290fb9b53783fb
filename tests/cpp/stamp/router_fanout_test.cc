// The centroid router as the fan-out laws see it: the ranks a recalibration records
// are those of the walks queries are served with, over the graph that is published.
#include <gtest/gtest.h>

#include <random>

#include "config/config.h"
#include "supertable/query/vector/centroid_router.h"

namespace korvel::stamptest {
namespace {

namespace qv = supertable::query::vector;
namespace sv = superfile::vector;

// Eight nodes linked as one chain 0-1-...-7 from the entry node 0; the query (the
// origin) is nearest node 7 at the far end, behind nodes that move away from it first.
// A beam of 2 or 4 stops before the chain turns back; a beam of 8 reaches node 7.
qv::CentroidRouterGraph chain_router() {
  const std::vector<std::vector<float>> nodes = {{5, 0},  {0, 6},  {-7, 0}, {0, -8},
                                                 {8, 1}, {1, 7}, {-6, 1}, {0.1f, 0}};
  qv::CentroidRouterGraph r{sv::Fp32Scorer::from_vectors(nodes, 2, sv::Metric::L2Sq), {}, {}, sv::Metric::L2Sq};
  const uint32_t n = uint32_t(nodes.size());
  r.graph.m = 16;
  r.graph.m0 = 32;
  r.graph.ef_construction = 200;
  r.graph.node_count = n;
  r.graph.entry_point = 0;
  r.graph.levels.assign(n, 0);
  r.graph.neighbours.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint32_t> links;
    if (i > 0) links.push_back(i - 1);
    if (i + 1 < n) links.push_back(i + 1);
    r.graph.neighbours[i] = {links};
  }
  r.graph.finalize_layout();
  for (uint32_t i = 0; i < n; ++i) r.entries.emplace_back(0, 100 + i);
  return r;
}

TEST(StampRouterFanout, RanksAreThoseOfTheServedWalk) {
  const auto router = chain_router();
  const std::vector<float> query = {0, 0};  // a zero query is not jittered
  struct Case {
    uint64_t graph_ef;
    uint32_t nearest_rank;  // the rank of node 7, the query's nearest cluster
    const char* why;
  };
  for (const auto& c : {Case{0, 2, "served at fan-out 1 and 2 (beams 2 and 4) the walk stops at node 0"},
                        Case{64, 0, "a configured beam of 64 walks the whole chain at every fan-out"}}) {
    config::VectorSettings settings;
    settings.global_fine_graph_ef = c.graph_ef;
    const auto sel = qv::build_router_fanout_selection(router, query, 2, 1, settings);
    ASSERT_EQ(sel.selections.size(), 1u);
    const auto& ranks = sel.selections[0][0];
    ASSERT_EQ(ranks.size(), 8u) << "the widest walk reaches every node";
    EXPECT_EQ(ranks.at(107), c.nearest_rank) << c.why;
    if (c.graph_ef == 0) {
      EXPECT_EQ(ranks.at(100), 0u) << "what a fan-out of 1 is served";
      EXPECT_EQ(ranks.at(101), 1u);
    }
  }
}

// Routers of a few hundred centroids build the same graph every time, so the router a
// recalibration measures is the one the stamp publishes and readers rebuild.
TEST(StampRouterFanout, SmallRoutersBuildOneGraph) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<qv::ClusterVector> input;
  for (uint32_t i = 0; i < 300; ++i) {
    std::vector<float> v(16);
    for (float& x : v) x = g(rng);
    input.push_back({i % 3, i, std::move(v)});
  }
  const auto first = qv::build_centroid_router_from_cluster_vectors(input, 16, sv::Metric::Cosine);
  ASSERT_EQ(first.graph.node_count, 300u);
  for (int run = 0; run < 8; ++run) {
    const auto again = qv::build_centroid_router_from_cluster_vectors(input, 16, sv::Metric::Cosine);
    ASSERT_TRUE(again.graph == first.graph) << "build " << run << " linked the nodes differently";
  }
}

}  // namespace
}  // namespace korvel::stamptest
