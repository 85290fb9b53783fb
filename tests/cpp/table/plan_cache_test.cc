// The handle's plan cache: a plan is found only by the snapshot it was kept for, never
// by a later snapshot at the same address, and the cache keeps a bounded number of
// snapshots and plans.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "supertable/table/plan_cache.h"

namespace korvel::supertable::table {
namespace {

using manifest::ManifestSnapshot;
using manifest::SnapshotPtr;

SnapshotPtr fresh_snapshot() {
  return std::make_shared<const ManifestSnapshot>(ManifestSnapshot::empty_with_vector_index_prefix(nullptr, std::nullopt));
}

std::shared_ptr<const void> plan(int v) { return std::make_shared<const int>(v); }

TEST(TablePlanCache, APlanServesOnlyItsOwnSnapshotEvenAtAReusedAddress) {
  PlanCache cache;
  // Both snapshots are built in one place, so the second takes the first one's address.
  alignas(ManifestSnapshot) unsigned char place[sizeof(ManifestSnapshot)];
  auto at_place = [&] {
    return SnapshotPtr(new (place) ManifestSnapshot(ManifestSnapshot::empty_with_vector_index_prefix(nullptr, std::nullopt)),
                       [](const ManifestSnapshot* s) { s->~ManifestSnapshot(); });
  };
  auto first = at_place();
  const auto kept = plan(1);
  cache.keep(first, "q", kept);
  EXPECT_EQ(cache.find(first, "q"), kept);
  EXPECT_EQ(cache.find(first, "other"), nullptr);
  EXPECT_EQ(cache.find(fresh_snapshot(), "q"), nullptr);
  first.reset();
  auto second = at_place();
  ASSERT_EQ(static_cast<const void*>(second.get()), static_cast<const void*>(place));
  EXPECT_EQ(cache.find(second, "q"), nullptr) << "a gone snapshot's plan served its successor at the same address";
  cache.keep(second, "q", plan(2));
  EXPECT_EQ(*std::static_pointer_cast<const int>(cache.find(second, "q")), 2);
  EXPECT_EQ(cache.size(), 1u) << "the gone snapshot's plans are dropped";
  second.reset();
}

TEST(TablePlanCache, KeepsTheLatestSnapshotsAndDropsAFullOnesOldestPlan) {
  PlanCache cache;
  std::vector<SnapshotPtr> snaps;
  for (int i = 0; i < 3; ++i) {
    snaps.push_back(fresh_snapshot());
    cache.keep(snaps.back(), "q", plan(i));
  }
  static_assert(PlanCache::kSnapshots == 2);
  EXPECT_EQ(cache.find(snaps[0], "q"), nullptr);
  EXPECT_NE(cache.find(snaps[1], "q"), nullptr);
  EXPECT_NE(cache.find(snaps[2], "q"), nullptr);
  // A snapshot still held keeps its plans while a newer one adds more.
  cache.keep(snaps[1], "r", plan(7));
  EXPECT_NE(cache.find(snaps[1], "r"), nullptr);

  PlanCache full;
  auto s = fresh_snapshot();
  for (size_t i = 0; i < PlanCache::kPlansPerSnapshot; ++i) full.keep(s, std::to_string(i), plan(0));
  EXPECT_EQ(full.size(), PlanCache::kPlansPerSnapshot);
  // Kept again, a key's plan is replaced in its place: nothing else leaves.
  full.keep(s, "5", plan(5));
  EXPECT_EQ(full.size(), PlanCache::kPlansPerSnapshot);
  EXPECT_EQ(*std::static_pointer_cast<const int>(full.find(s, "5")), 5);
  EXPECT_NE(full.find(s, "0"), nullptr);
  // A new key takes the oldest plan's place, one plan per new key; the rest stay.
  full.keep(s, "one more", plan(1));
  full.keep(s, "two more", plan(2));
  EXPECT_EQ(full.size(), PlanCache::kPlansPerSnapshot);
  EXPECT_EQ(full.find(s, "0"), nullptr);
  EXPECT_EQ(full.find(s, "1"), nullptr);
  for (const std::string& kept : {std::string("2"), std::string("5"), std::to_string(PlanCache::kPlansPerSnapshot - 1), std::string("one more"),
                                 std::string("two more")})
    EXPECT_NE(full.find(s, kept), nullptr) << kept;
}

}  // namespace
}  // namespace korvel::supertable::table
