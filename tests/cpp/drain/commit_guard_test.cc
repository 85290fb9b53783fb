/*
 * Runs list-metadata commits against the hidden index of a real table, once with a guard that
 * fails and twice without one, then reads the result through the same handle and a reopened one.
 */
#include <gtest/gtest.h>

#include "drain_support.h"
#include "utils/int128.h"

namespace korvel::draintest {
namespace {

namespace wr = st::writer;

// Maintenance commits go through the one commit loop with a guard on the state each
// attempt builds on, and drained ranges are unioned with what is recorded.
TEST(DrainCommit, GuardRefusesBeforeWritingAndDrainedRangesUnion) {
  VecTable t(4);
  auto hidden = t.hidden().inner();
  const uint64_t before = hidden->current()->version();
  wr::CommitListMetadata m;
  m.drained_ranges = *mf::list::DrainedVersionRanges::from_intervals({{0, 5}});
  auto refused = wr::persist_list_metadata(hidden, m, [](const mf::ManifestSnapshot&) -> Result<void, st::error::CommitError> {
    return unexpected(st::error::CommitError::build(
        st::error::BuildError::make(st::error::BuildError::Kind::Store, "the grid moved")));
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("the grid moved"), std::string::npos) << refused.error().to_string();
  (void)hidden->refresh();
  // The refresh comes first so that a version published despite the refusal would show here
  // instead of being masked by a stale snapshot.
  EXPECT_EQ(hidden->current()->version(), before);
  EXPECT_TRUE(hidden->current()->get_drained_ranges().intervals().empty());

  ASSERT_TRUE(wr::persist_list_metadata(hidden, m));
  wr::CommitListMetadata later;
  // Versions 6 to 8 stay uncovered, so the union must keep two intervals: {0, 12} would claim
  // undrained versions, and {9, 12} alone would lose the first commit.
  later.drained_ranges = *mf::list::DrainedVersionRanges::from_intervals({{9, 12}});
  later.deleted_user_ids_added = std::vector<StableId>{7, -3};
  ASSERT_TRUE(wr::persist_list_metadata(hidden, later));
  using Iv = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(hidden->current()->get_drained_ranges().intervals(), (Iv{{0, 5}, {9, 12}}));
  auto fresh = t.reopen();
  // A newly opened handle shows the ranges were stored, not just held by the first one.
  EXPECT_EQ(fresh.inner()->hidden_index()->current()->get_drained_ranges().intervals(), (Iv{{0, 5}, {9, 12}}));
  auto ids = st::hidden_deleted::deleted_user_ids(*fresh.inner()->hidden_index()->current());
  ASSERT_TRUE(ids);
  // Added as 7, -3 but read back ascending by signed value.
  EXPECT_EQ(**ids, (std::vector<StableId>{-3, 7}));
}

}  // namespace
}  // namespace korvel::draintest
