#include <gtest/gtest.h>

#include "stamp_support.h"
#include "supertable/query/vector/resident_serving.h"

namespace korvel::stamptest {
namespace {

using config::IvfRouter;
using config::VectorSearchMode;
using st::stamp::StampOptions;

struct Setting {
  VectorSearchMode mode;
  IvfRouter router;
  const char* name;
};

class StampTableSetting : public ::testing::TestWithParam<Setting> {};

// Vector search equals brute force after stamping under every router and resident
// setting, also for rows drained after the router or resident index was published.
TEST_P(StampTableSetting, SearchMatchesBruteForceAcrossDrains) {
  const auto s = GetParam();
  VecTable t(8, superfile::vector::Metric::Cosine, settings(s.mode, s.router));
  const bool graph = s.mode == VectorSearchMode::HnswIvf;
  t.append(0, 500);
  drain(t);
  // The drain publishes the resident index: the graph passes its gate, while the flat
  // index of these 16-dimensional rows stays below the target (flat_ivf serves IVF).
  EXPECT_EQ(hidden_list(t)->slow_vector_state_graphs.has_value(), graph);
  auto first = st::stamp::stamp_table(t.table(), StampOptions{});
  ASSERT_TRUE(first) << first.error().to_string();
  // The drain's commit wrote the state; only a router changes it here.
  EXPECT_EQ(first->slow_state_committed, s.router == IvfRouter::CentroidGraph);
  EXPECT_EQ(first->router_published, s.router == IvfRouter::CentroidGraph);
  EXPECT_FALSE(first->resident_published) << "the drain's index already covers every row";
  EXPECT_EQ(hidden_list(t)->slow_vector_state_graphs.has_value(), graph);
  EXPECT_GE(t.recall(t.queries(25, 19), 10), 0.95);

  t.append(500, 250);
  t.remove({3, 7, 501});
  drain(t);
  EXPECT_EQ(hidden_list(t)->slow_vector_state_graphs.has_value(), graph) << "the drain names an index holding its rows";
  EXPECT_GE(t.recall(t.queries(25, 29), 10), 0.95);

  auto second = st::stamp::stamp_table(t.table(), StampOptions{});
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->router_published, s.router == IvfRouter::CentroidGraph);
  EXPECT_GE(t.recall(t.queries(25, 31), 10), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Settings, StampTableSetting,
                         ::testing::Values(Setting{VectorSearchMode::Ivf, IvfRouter::Stamped, "ivf"},
                                           Setting{VectorSearchMode::Ivf, IvfRouter::CentroidGraph, "centroid_graph"},
                                           Setting{VectorSearchMode::HnswIvf, IvfRouter::Auto, "hnsw_ivf"},
                                           Setting{VectorSearchMode::FlatIvf, IvfRouter::Auto, "flat_ivf"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A resident blob changed after publication fails its hash check; search serves IVF.
TEST(StampTable, CorruptedResidentIndexIsRefusedAndSearchFallsBack) {
  for (auto mode : {VectorSearchMode::FlatIvf, VectorSearchMode::HnswIvf}) {
    // A lower target, which the flat index of these 16-dimensional rows reaches with its
    // residual plane (0.98 held out), so it is published.
    VecTable t(8, superfile::vector::Metric::Cosine, settings(mode, IvfRouter::Auto, 0.5, 0.97));
    t.append(0, 400);
    drain(t);
    auto r = st::stamp::stamp_table(t.table(), StampOptions{});
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(hidden_list(t)->slow_vector_state_graphs);
    const auto ref = *hidden_list(t)->slow_vector_state_graphs;
    auto storage = t.hidden().inner()->options()->storage;
    auto blob = storage->get(ref.uri);
    ASSERT_TRUE(blob);
    std::vector<uint8_t> bytes(blob->bytes.data(), blob->bytes.data() + blob->bytes.size());
    bytes[bytes.size() / 2] ^= 0x5a;
    ASSERT_TRUE(storage->put_overwrite(ref.uri, Bytes::from_vector(std::move(bytes))).has_value());

    // A fresh connection, so no index hydrated before the damage is held.
    auto other = t.reopen();
    auto reader = other.inner()->hidden_index()->reader();
    ASSERT_TRUE(reader);
    EXPECT_FALSE(st::query::vector::resident_vector_index(*reader));
    EXPECT_GE(t.recall(t.queries(20, 17), 10), 0.95);
  }
}

}  // namespace
}  // namespace korvel::stamptest
