#include <gtest/gtest.h>

#include <atomic>

#include "stamp_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/writer/commit_list_metadata.h"

namespace korvel::stamptest {
namespace {

using st::stamp::stamp_slow_vector_state;

svs::PendingDrainState pin(std::string doc) {
  svs::PendingDrainState p;
  p.metadata.assign(doc.begin(), doc.end());
  return p;
}

TEST(StampSlowState, EmptyHiddenTableRecordsAPinAndClearsIt) {
  VecTable t;
  auto hidden = t.hidden().inner();
  const uint64_t before = hidden->current()->version();
  // Nothing listed, nothing pending, no state named: nothing to write.
  auto none = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->committed);
  EXPECT_EQ(hidden->current()->version(), before);

  auto pinned = stamp_slow_vector_state(hidden, pin(R"({"pin":1})"), false);
  ASSERT_TRUE(pinned) << pinned.error().to_string();
  EXPECT_TRUE(pinned->committed);
  auto state = named_state(t);
  ASSERT_TRUE(state.pending);
  EXPECT_EQ(std::string(state.pending->metadata.begin(), state.pending->metadata.end()), R"({"pin":1})");

  // Without superfiles the stamp still writes the empty state, so the pin goes.
  auto cleared = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_TRUE(cleared->committed);
  EXPECT_FALSE(named_state(t).pending);
  auto again = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->committed);
}

TEST(StampSlowState, DrainedTableIsStampedOnceAndServesFromTheState) {
  VecTable t;
  t.append(0, 300);
  t.append(300, 200);
  drain(t);
  auto hidden = t.hidden().inner();
  auto first = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->committed);
  auto m = hidden_list(t);
  ASSERT_TRUE(m->slow_vector_state_uri && m->slow_vector_state_centroids);
  EXPECT_FALSE(m->slow_vector_state_centroid_graph);
  EXPECT_EQ(named_state(t).entries.size(), hidden->current()->superfile_list().superfiles.size());

  auto second = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->committed) << "an unchanged state commits nothing";

  // Another connection loads its hidden entries from the state blob and still searches
  // every row.
  auto other = t.reopen();
  EXPECT_EQ(other.inner()->hidden_index()->current()->superfile_list().superfiles.size(),
            hidden->current()->superfile_list().superfiles.size());
  EXPECT_GE(t.recall(t.queries(20, 23), 10), 0.95);
}

TEST(StampSlowState, RouterIsKeptOnlyOverTheSectionItWasBuiltFrom) {
  VecTable t(8, superfile::vector::Metric::L2Sq, settings(config::VectorSearchMode::Ivf, config::IvfRouter::CentroidGraph));
  t.append(0, 400);
  drain(t);
  auto hidden = t.hidden().inner();
  auto published = stamp_slow_vector_state(hidden, std::nullopt, true);
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_TRUE(published->router_published);
  const auto m1 = hidden_list(t);
  ASSERT_TRUE(m1->slow_vector_state_centroid_graph);
  const auto router = *m1->slow_vector_state_centroid_graph;
  const auto old_section = *m1->slow_vector_state_centroids;

  // Unchanged section: the router stays, whatever the flag says, and nothing commits.
  for (bool republish : {true, false}) {
    auto same = stamp_slow_vector_state(hidden, std::nullopt, republish);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->committed);
    EXPECT_FALSE(same->router_published);
  }

  // New rows drained, and a list that still names the old router over the old section.
  t.append(400, 300);
  drain(t);
  auto base = hidden->current();
  auto stale = base->with_slow_vector_state_refs(*m1->slow_vector_state_uri, *m1->slow_vector_state_content_hash,
                                                 old_section, std::nullopt, router);
  auto tag = mf::get_current_manifest_etag(*hidden->options()->storage, *base);
  ASSERT_TRUE(tag);
  ASSERT_TRUE(stale.write(*hidden->options()->storage, *tag, {}).has_value());
  ASSERT_TRUE(hidden->refresh().has_value());

  auto dropped = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(dropped) << dropped.error().to_string();
  EXPECT_TRUE(dropped->committed);
  const auto m2 = hidden_list(t);
  EXPECT_NE(m2->slow_vector_state_centroids, old_section);
  EXPECT_FALSE(m2->slow_vector_state_centroid_graph) << "a router over the old section would miss the new cells";

  auto rebuilt = stamp_slow_vector_state(hidden, std::nullopt, true);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(rebuilt->router_published);
  const auto m3 = hidden_list(t);
  ASSERT_TRUE(m3->slow_vector_state_centroid_graph);
  EXPECT_NE(m3->slow_vector_state_centroid_graph->uri, router.uri);
  EXPECT_GE(t.recall(t.queries(20, 29), 10), 0.95);
}

// A commit that lands on the hidden table while the stamp writes its blobs: a lost
// race, stamped again over the winner's state when the attempt budget allows.
TEST(StampSlowState, CommitLandingDuringTheBuildIsALostRace) {
  for (uint32_t attempts : {1u, 10u}) {
    SCOPED_TRACE(attempts);
    auto fault = std::make_shared<std::shared_ptr<testing::FaultStorageProvider>>();
    VecTable t(8, superfile::vector::Metric::L2Sq, [fault, attempts](st::options::SupertableOptions& o) {
      if (!*fault) *fault = std::make_shared<testing::FaultStorageProvider>(o.storage);
      o.storage = *fault;
      o.commit_attempts = attempts;
    });
    t.append(0, 300);
    drain(t);
    auto hidden = t.hidden().inner();
    std::atomic<bool> fired{false};
    (*fault)->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
      if (r.key.find("slow-vector-state/") == std::string_view::npos || fired.exchange(true)) return std::nullopt;
      st::writer::CommitListMetadata m;
      m.deleted_user_ids_added = {static_cast<__int128>(12345)};
      auto landed = st::writer::persist_list_metadata(hidden, std::move(m));
      EXPECT_TRUE(landed.has_value());
      return std::nullopt;
    });
    auto r = stamp_slow_vector_state(hidden, std::nullopt, false);
    (*fault)->set_fail_rule(nullptr);
    EXPECT_TRUE(fired.load());
    if (attempts == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), st::error::BuildError::Kind::WriteContention);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->committed);
    const auto m = hidden_list(t);
    EXPECT_TRUE(m->slow_vector_state_uri);
    EXPECT_TRUE(m->deleted_user_ids_inline) << "the winner's change is kept under the stamp";
  }
}

}  // namespace
}  // namespace korvel::stamptest
