// The deferred reclaim against what the sweep also protects: uploads in flight, and a
// failed refresh that must not lose the set.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "gc_support.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/writer/delete_objects.h"
#include "supertable/writer/reclaim.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"

namespace korvel::gctest {
namespace {

using supertable::superseded::Superseded;
using supertable::superseded::UploadRegistry;
namespace wr = supertable::writer;

TEST(GcReclaim, KeepsUploadsInFlightAndGivesTheSetBackWhenTheRefreshFails) {
  TableOnDisk d;
  Supertable t = d.create();
  append_n(t, 1);
  const std::string in_flight = "data/seg-1c2d3e4f-0000-4000-8000-000000000001.sf.parquet";
  const std::string stale = "data/seg-1c2d3e4f-0000-4000-8000-000000000002.sf.parquet";
  d.put(in_flight);
  d.put(stale);
  d.age_all();
  UploadRegistry::instance().add(*d.faults, in_flight);
  (void)t.inner()->take_superseded();

  Superseded set;
  set.objects = {in_flight, stale};
  set.superseded_at = std::chrono::system_clock::now() - std::chrono::minutes(30);

  // A storage outage on the pointer: nothing deleted, the set waits on the handle.
  d.faults->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.key == "_supertable/current") return storage::StorageError::permanent("_supertable/current", "outage");
    return std::nullopt;
  });
  auto failed = wr::reclaim(set, *t.inner());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("_supertable/current"), std::string::npos) << failed.error();
  EXPECT_EQ(t.inner()->take_superseded().objects, set.objects);
  EXPECT_TRUE(d.disk->head(stale));
  d.faults->set_fail_rule(nullptr);

  ASSERT_TRUE(wr::reclaim(set, *t.inner()));
  EXPECT_TRUE(d.disk->head(in_flight));
  EXPECT_FALSE(d.disk->head(stale));
  UploadRegistry::instance().release(*d.faults, in_flight);
}

// Four commits merge the index's segments into one, replacing the slices of the three
// before: a reader pinned before the merge may still look them up, so the reclaim keeps
// them until that reader lets its snapshot go.
TEST(GcReclaim, KeepsTheSlicesOfATermIndexRootAReaderPins) {
  TableOnDisk d;
  Supertable t = d.create();
  append_n(t, 3);
  auto reader = std::make_optional(t.pinned_reader());
  const auto& old_ref = *reader->snapshot()->manifest()->term_index;
  auto old_root = supertable::manifest::term_index::load_root(d.disk, {old_ref.uri, old_ref.content_hash});
  ASSERT_TRUE(old_root);
  ASSERT_EQ(old_root->segments.size(), 3u);
  append_n(t, 1, 3);
  ASSERT_EQ(t.current()->term_index()->root().segments.size(), 1u);
  (void)t.inner()->take_superseded();

  Superseded set;
  set.term_index_roots = {old_ref};
  set.superseded_at = std::chrono::system_clock::now() + std::chrono::minutes(1);
  auto held = [&] {
    size_t n = 0;
    for (const auto& seg : old_root->segments)
      for (const auto& s : seg.slices) n += d.disk->head(supertable::manifest::term_index::object_key("slice", s.hash)).has_value();
    return n;
  };
  ASSERT_TRUE(wr::reclaim(set, *t.inner()));
  EXPECT_EQ(held(), 3u) << "the pinned root's slices stay";
  reader.reset();
  ASSERT_TRUE(wr::reclaim(set, *t.inner()));
  EXPECT_EQ(held(), 0u) << "unpinned, only the replaced root named them";
}

}  // namespace
}  // namespace korvel::gctest

namespace korvel::gctest {
namespace {

// Forty deletes: never more than 32 at once, each failure handed to the handler with
// its key, every key handled once.
TEST(GcReclaim, DeletesRunBoundedAndReportEachOutcome) {
  TableOnDisk d;
  Supertable t = d.create();
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) {
    keys.push_back("term-stats/orphan-" + std::to_string(i));
    d.put(keys.back());
  }
  d.faults->reset_counts();
  d.faults->set_latency(std::chrono::milliseconds(20));
  d.faults->fail_nth(testing::StorageOp::Delete, 5, storage::StorageError::permanent("x", "refused"));
  std::map<std::string, bool> outcomes;
  supertable::writer::delete_objects(*t.inner(), keys, [&](const std::string& k, const auto& r) {
    EXPECT_TRUE(outcomes.emplace(k, r.has_value()).second) << k;
  });
  d.faults->set_latency(std::chrono::microseconds(0));
  EXPECT_EQ(outcomes.size(), 40u);
  EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) { return !o.second; }), 1);
  EXPECT_LE(d.faults->max_concurrent_requests(), supertable::writer::kDeletesInFlight);
  EXPECT_GT(d.faults->max_concurrent_requests(), 1u);
  for (const auto& [k, ok] : outcomes) EXPECT_EQ(d.disk->head(k).has_value(), !ok) << k;
}

}  // namespace
}  // namespace korvel::gctest
