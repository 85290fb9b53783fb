/*
 * Runs the slow-state stamp on hidden tables and checks when it commits, when it leaves the list
 * alone, and what the committed list then names. Within a case the stamps build on one another:
 * each is compared with the state left by the previous one, so their order matters. Results are
 * read back from storage through the support helpers, not taken from the stamp's return value
 * alone. The choice of router reference is tested apart from any table, with a callback that
 * counts builds. The last case uses the storage fault hook to land a rival commit in the middle of
 * a stamp.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "stamp_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/stamp/slow_state_stamp.h"
#include "supertable/writer/commit_list_metadata.h"
#include "utils/int128.h"

namespace korvel::stamptest {
namespace {

using st::stamp::stamp_slow_vector_state;

// Wraps the text as raw bytes. The cases compare or count on the bytes alone, so the JSON inside
// has no meaning to them.
svs::PendingDrainState pin(std::string doc) {
  svs::PendingDrainState p;
  p.metadata.assign(doc.begin(), doc.end());
  return p;
}

TEST(StampSlowState, EmptyHiddenTableRecordsAPinAndClearsIt) {
  VecTable t;
  auto hidden = t.hidden().inner();
  // Taken before the first stamp, so that a commit which changed nothing would still show up as a
  // new version.
  const uint64_t before = hidden->current()->version();
  // Nothing listed, nothing pending, no state named: nothing to write.
  auto none = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->committed);
  EXPECT_EQ(hidden->current()->version(), before);

  // The pin alone is reason to commit, even with no superfile listed.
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
  // Unlike at the first call, a state is named by now. It already has no pin, so writing it again
  // would change nothing and the stamp stays idle.
  auto again = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->committed);
}

TEST(StampSlowState, DrainedTableIsRestampedOnlyWhenSomethingChanged) {
  VecTable t;
  t.append(0, 300);
  t.append(300, 200);
  drain(t);
  auto hidden = t.hidden().inner();
  // The drain's commit wrote the state of its entries already.
  auto unchanged = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(unchanged) << unchanged.error().to_string();
  EXPECT_FALSE(unchanged->committed);

  // The entries are unchanged since the drain, so the pin is the sole difference that makes this
  // stamp commit.
  auto pinned = stamp_slow_vector_state(hidden, pin(R"({"checkpoint":7})"), false);
  ASSERT_TRUE(pinned) << pinned.error().to_string();
  EXPECT_TRUE(pinned->committed);
  auto state = named_state(t);
  EXPECT_TRUE(state.pending);
  // The blob replaces the earlier one as a whole: a stamp made for the pin must still carry an
  // entry for every listed superfile.
  EXPECT_EQ(state.entries.size(), hidden->current()->superfile_list().superfiles.size());

  // Passing no pending state means that there is none, not that the recorded one is to be kept.
  // This is how a finished drain's pin is removed.
  auto cleared = stamp_slow_vector_state(hidden, std::nullopt, false);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->committed);
  EXPECT_FALSE(named_state(t).pending);

  // Another connection loads its hidden entries from the state blob and still searches
  // every row.
  auto other = t.reopen();
  EXPECT_EQ(other.inner()->hidden_index()->current()->superfile_list().superfiles.size(),
            hidden->current()->superfile_list().superfiles.size());
  EXPECT_GE(t.recall(t.queries(20, 23), 10), 0.95);
}

TEST(StampSlowState, RouterDecision) {
  // The hashes are all left at their default, so in this test the references differ by uri alone.
  const mf::list::RoutingRef s1{"slow-vector-state/state-s1.bin", {}}, s2{"slow-vector-state/state-s2.bin", {}};
  const mf::list::RoutingRef r1{"slow-vector-state/state-r1.bin", {}}, fresh{"slow-vector-state/state-r2.bin", {}};
  // The router r1 belongs to section s1. It may be carried over only while the section just
  // written is s1 again.
  mf::list::Manifest with_router;
  with_router.slow_vector_state_centroids = s1;
  with_router.slow_vector_state_centroid_graph = r1;
  mf::list::Manifest without;
  without.slow_vector_state_centroids = s1;
  struct Case {
    const char* name;
    const mf::list::Manifest* base;
    // The section written by the current attempt, compared with the one the base list names. With
    // s1 in the base and s2 written, r1 describes outdated cells: it is dropped, or replaced by
    // `fresh` when republishing is asked for.
    mf::list::RoutingRef written;
    bool republish;
    std::optional<mf::list::RoutingRef> expected;
    int builds;
  } cases[] = {
      {"same section keeps the router", &with_router, s1, false, r1, 0},
      {"same section keeps it when asked to republish", &with_router, s1, true, r1, 0},
      {"another section drops a stale router", &with_router, s2, false, std::nullopt, 0},
      {"another section republishes", &with_router, s2, true, fresh, 1},
      {"no router and no request", &without, s1, false, std::nullopt, 0},
      {"no router, republish", &without, s1, true, fresh, 1},
      {"no list document", nullptr, s1, true, fresh, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, since a remembered decision would otherwise leak into the next one.
    std::optional<st::stamp::RouterMemo> memo;
    int builds = 0;
    auto publish = [&]() -> std::optional<mf::list::RoutingRef> {
      ++builds;
      return fresh;
    };
    EXPECT_EQ(st::stamp::decide_router(memo, c.base, c.written, c.republish, publish), c.expected);
    // A retried attempt over the same section takes the memo, building nothing more.
    EXPECT_EQ(st::stamp::decide_router(memo, c.base, c.written, c.republish, publish), c.expected);
    // Checked after both calls, so an expected 1 means that the second call was answered from the
    // memo.
    EXPECT_EQ(builds, c.builds);
  }
  // A failed build is remembered too.
  std::optional<st::stamp::RouterMemo> memo;
  // The memo has to tell "not tried yet" from "tried, no router". If a failure left it empty, the
  // second call below would build again and the count would be 2.
  int builds = 0;
  auto failing = [&]() -> std::optional<mf::list::RoutingRef> {
    ++builds;
    return std::nullopt;
  };
  EXPECT_FALSE(st::stamp::decide_router(memo, &without, s2, true, failing));
  EXPECT_FALSE(st::stamp::decide_router(memo, &without, s2, true, failing));
  EXPECT_EQ(builds, 1);
}

TEST(StampSlowState, RouterIsPublishedOverTheCurrentSectionAndServesNewRows) {
  VecTable t(8, superfile::vector::Metric::L2Sq, settings(config::VectorSearchMode::Ivf, config::IvfRouter::CentroidGraph));
  t.append(0, 400);
  drain(t);
  auto hidden = t.hidden().inner();
  // The drain has already written the state of these entries, so what is left to commit is the
  // router reference.
  auto published = stamp_slow_vector_state(hidden, std::nullopt, true);
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_TRUE(published->committed);
  EXPECT_TRUE(published->router_published);
  const auto m1 = hidden_list(t);
  ASSERT_TRUE(m1->slow_vector_state_centroid_graph);
  // The router matches the current section, so even an explicit request to republish must neither
  // build nor commit.
  for (bool republish : {true, false}) {
    auto same = stamp_slow_vector_state(hidden, std::nullopt, republish);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->committed);
    EXPECT_FALSE(same->router_published);
  }

  // Rows drained after the router: the drain's commit names none, so readers build one
  // over every cell until the next stamp publishes it.
  t.append(400, 300);
  drain(t);
  EXPECT_FALSE(hidden_list(t)->slow_vector_state_centroid_graph);
  EXPECT_GE(t.recall(t.queries(20, 29), 10), 0.95);
  auto rebuilt = stamp_slow_vector_state(hidden, std::nullopt, true);
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  EXPECT_TRUE(rebuilt->router_published);
  // The list fetched earlier is still held in m1, so the two router references can be compared.
  // The new router covers other cells, and its object name must change with its content.
  const auto m2 = hidden_list(t);
  ASSERT_TRUE(m2->slow_vector_state_centroid_graph);
  EXPECT_NE(m2->slow_vector_state_centroid_graph->uri, m1->slow_vector_state_centroid_graph->uri);
  auto other = t.reopen();
  EXPECT_GE(t.recall(t.queries(20, 31), 10), 0.95);
}

// A commit that lands on the hidden table while the stamp writes its blobs: a lost
// race, stamped again over the winner's state when the attempt budget allows.
TEST(StampSlowState, CommitLandingDuringTheBuildIsALostRace) {
  // One attempt leaves no room for a retry and must surface the lost race; ten let the stamp start
  // over.
  for (uint32_t attempts : {1u, 10u}) {
    SCOPED_TRACE(attempts);
    // The storage to wrap is known only inside the options callback, so the provider is created
    // there and handed out through this shared slot. Later calls of the callback reuse it, which
    // keeps the rule set below in force for them too.
    auto fault = std::make_shared<std::shared_ptr<testing::FaultStorageProvider>>();
    VecTable t(8, superfile::vector::Metric::L2Sq, [fault, attempts](st::options::SupertableOptions& o) {
      if (!*fault) *fault = std::make_shared<testing::FaultStorageProvider>(o.storage);
      o.storage = *fault;
      o.commit_attempts = attempts;
    });
    t.append(0, 300);
    drain(t);
    auto hidden = t.hidden().inner();
    // Once the blobs are written, the stamp's pointer read finds another commit landed.
    std::atomic<bool> armed{false}, fired{false};
    (*fault)->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
      // The rule is used as a hook and fails no request. It is installed after the drain, so the
      // drain's own blob writes cannot arm it.
      if (r.key.find("slow-vector-state/") != std::string_view::npos) armed = true;
      // The order of the tests matters: `fired` is set only by a pointer request that comes after
      // arming, so earlier requests do not use up the single shot. It is set before the rival
      // commit starts, because that commit touches the pointer as well and would otherwise enter
      // this branch again without end.
      if (!armed || r.key.find(mf::kPointerKey) == std::string_view::npos || fired.exchange(true)) return std::nullopt;
      st::writer::CommitListMetadata m;
      m.deleted_user_ids_added = {static_cast<StableId>(12345)};
      auto landed = st::writer::persist_list_metadata(hidden, std::move(m));
      EXPECT_TRUE(landed.has_value());
      return std::nullopt;
    });
    // The pin gives the stamp something to write. Over a freshly drained table it would otherwise
    // find nothing changed, write no blob and never arm the rule.
    auto r = stamp_slow_vector_state(hidden, pin(R"({"pin":2})"), false);
    (*fault)->set_fail_rule(nullptr);
    // Confirms that the race took place; without it the ten-attempt run could pass undisturbed.
    EXPECT_TRUE(fired.load());
    if (attempts == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), st::error::BuildError::Kind::WriteContention);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->committed);
    // Read again from storage, so both changes must be in the one list that was finally committed:
    // the stamp's state and the rival's deleted id.
    const auto m = hidden_list(t);
    EXPECT_TRUE(m->slow_vector_state_uri);
    EXPECT_TRUE(m->deleted_user_ids_inline) << "the winner's change is kept under the stamp";
  }
}

}  // namespace
}  // namespace korvel::stamptest
