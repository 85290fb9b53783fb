// The storage sweep on a real table on local storage: what it deletes, what it must
// keep whatever the grace, and how it fails.
#include <gtest/gtest.h>

#include <cmath>

#include "gc_support.h"
#include "supertable/gc/live_set.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::gctest {
namespace {

using supertable::manifest::manifest_list_key;
using supertable::superseded::UploadRegistry;

const std::string kOrphanData = "data/seg-0b7c0d1e-0000-4000-8000-000000000001.sf.parquet";
const std::string kOrphanSidecar = "superfiles/0b7c0d1e-0000-4000-8000-000000000001.tombstones";
const std::string kOrphanPart = "manifest-parts/orphan.part";
const std::string kOrphanStats = "term-stats/orphan.bin";
const std::string kYoungData = "data/seg-0b7c0d1e-0000-4000-8000-000000000002.sf.parquet";
const std::string kInFlightData = "data/seg-0b7c0d1e-0000-4000-8000-000000000003.sf.parquet";
const std::string kWalDocument = "_supertable/wal/old.json";

bool in_swept_prefix(const std::string& key) {
  for (const char* p : {"manifest/", "manifest-parts/", "slow-vector-state/", "term-stats/", "term-index/",
                        "superfiles/", "data/"})
    if (key.starts_with(p)) return true;
  return false;
}

uint64_t fox_count(const Supertable& t) {
  auto n = supertable::query::fts::count(t, {"title", "commit", supertable::query::fts::MatchMode::Or});
  EXPECT_TRUE(n) << n.error().to_string();
  return n ? *n : 0;
}

// After appends the storage holds superseded list documents and planted orphans of
// every swept kind; a sweep with grace 0 leaves exactly the live objects plus what it
// must keep: a young data object, an upload this process has in flight, a list
// document above the committed id, and anything outside the swept prefixes.
TEST(GcSweep, LeavesExactlyTheLiveObjectsAndWhatMustBeKept) {
  TableOnDisk d;
  Supertable t = d.create();
  append_n(t, 4);
  const uint64_t live_id = t.current()->version();
  const std::string future_list = manifest_list_key(live_id + 3);
  for (const auto& k : {kOrphanData, kOrphanSidecar, kOrphanPart, kOrphanStats, kYoungData, kInFlightData,
                        kWalDocument, future_list})
    d.put(k);
  UploadRegistry::instance().add(*d.faults, kInFlightData);
  d.age_all();
  d.age(kYoungData, std::chrono::seconds(60));  // a cross-process upload not yet committed

  auto live = gc::live_set(*t.inner());
  ASSERT_TRUE(live) << live.error().to_string();
  ASSERT_TRUE(live->superfiles_complete);
  // Kept besides the live set: what this process uploaded moments ago (parts of the
  // appends' commits, the planted in-flight upload), the young object, the future list.
  auto kept = [&](const std::string& k) {
    return live->contains(k) || UploadRegistry::instance().contains(*d.faults, k) || k == kYoungData ||
           k == future_list;
  };
  std::set<std::string> garbage;
  for (const auto& k : d.keys())
    if (in_swept_prefix(k) && !kept(k)) garbage.insert(k);
  // Superseded list documents of the appends, plus the four planted orphans.
  ASSERT_GE(garbage.size(), 4u + 4u);

  const gc::GcReport report = sweep(t);
  EXPECT_EQ(report.objects_deleted, garbage.size());
  EXPECT_EQ(report.delete_errors, 0u);
  EXPECT_EQ(report.objects_skipped_too_new, 2u);  // the young object and the future list document
  EXPECT_GT(report.bytes_freed, 0u);
  for (const auto& k : d.keys())
    if (in_swept_prefix(k)) EXPECT_TRUE(kept(k)) << k;
  EXPECT_TRUE(d.disk->head(kInFlightData));
  // Sidecars are live whether or not a delete ever wrote one.
  for (const auto& k : live->keys)
    if (!k.ends_with(".tombstones")) EXPECT_TRUE(d.disk->head(k)) << "live object deleted: " << k;
  EXPECT_TRUE(d.disk->head(kWalDocument));
  EXPECT_TRUE(d.disk->head(std::string(supertable::manifest::kPointerKey)));

  // The table reads and commits as before, through a fresh handle too.
  EXPECT_EQ(fox_count(t), 8u);
  Supertable again = d.open();
  append_n(again, 1, 10);
  EXPECT_EQ(fox_count(again), 10u);

  // Once the upload's commit has ended and the linger passed it is an orphan like any.
  UploadRegistry::instance().release(*d.faults, kInFlightData);
  EXPECT_TRUE(UploadRegistry::instance().contains(*d.faults, kInFlightData));
}

// A snapshot a reader of this process holds keeps its list document and parts; once
// the reader is gone they go.
TEST(GcSweep, SnapshotsPinnedByReadersStayUntilReleased) {
  TableOnDisk d;
  Supertable t = d.create();
  append_n(t, 1);
  const std::string pinned_list = manifest_list_key(t.current()->version());
  std::optional<supertable::table::SupertableReader> reader = t.pinned_reader();
  append_n(t, 1, 1);
  d.age_all();
  sweep(t);
  EXPECT_TRUE(d.disk->head(pinned_list));
  reader.reset();
  sweep(t);
  EXPECT_FALSE(d.disk->head(pinned_list));
  EXPECT_EQ(fox_count(t), 4u);
}

// The grace: refused when negative or not finite, 0 allowed; a grace beyond the epoch
// deletes nothing and counts every unreferenced object as too new.
TEST(GcSweep, GraceBoundsWhatIsOldEnough) {
  struct Case {
    double seconds;
    bool ok;
  };
  for (const Case& c : {Case{-1.0, false}, Case{std::nan(""), false}, Case{INFINITY, false}, Case{-INFINITY, false},
                        Case{0.0, true}, Case{1.5, true}, Case{1e300, true}}) {
    auto g = gc::grace_from_seconds(c.seconds);
    EXPECT_EQ(g.has_value(), c.ok) << c.seconds;
    if (!g) EXPECT_EQ(g.error().kind(), error::KorvelError::Kind::Config);
  }
  EXPECT_EQ(*gc::grace_from_seconds(1.5), std::chrono::milliseconds(1500));

  TableOnDisk d;
  Supertable t = d.create();
  append_n(t, 2);
  d.put(kOrphanPart);
  d.age_all(std::chrono::hours(5));
  const auto before = d.keys();
  const gc::GcReport huge = sweep(t, *gc::grace_from_seconds(1e300));
  EXPECT_EQ(huge.objects_deleted, 0u);
  EXPECT_GE(huge.objects_skipped_too_new, 2u);  // the orphan and the first list document
  EXPECT_EQ(d.keys(), before);
  // Three hours: the five-hour-old orphan goes.
  const gc::GcReport hours = sweep(t, std::chrono::hours(3));
  EXPECT_GE(hours.objects_deleted, 2u);
  EXPECT_FALSE(d.disk->head(kOrphanPart));
}

// Failures come before any delete: a table without storage, a failing listing of any
// prefix. A failed delete only counts.
TEST(GcSweep, ErrorsDeleteNothingAndFailedDeletesOnlyCount) {
  auto mem = supertable::options::SupertableOptions::make(committest::user_schema(), {}, {});
  ASSERT_TRUE(mem);
  auto in_memory = Supertable::create(*mem);
  ASSERT_TRUE(in_memory);
  auto none = gc::gc(*in_memory, gc::Grace{0});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "gc requires a storage backend");

  TableOnDisk d;
  Supertable t = d.create();
  append_n(t, 2);
  d.put(kOrphanData);
  d.age_all();
  for (uint64_t nth : {1u, 4u, 7u}) {  // "manifest", "term-stats/", "data"
    const auto before = d.keys();
    d.faults->reset_counts();
    d.faults->fail_nth(testing::StorageOp::List, nth, storage::StorageError::permanent("list", "refused"));
    auto r = gc::gc(t, gc::Grace{0});
    ASSERT_FALSE(r) << nth;
    EXPECT_TRUE(r.error().to_string().starts_with("storage error during gc: ")) << r.error().to_string();
    EXPECT_EQ(d.keys(), before) << nth;
  }
  d.faults->reset_counts();
  d.faults->fail_nth(testing::StorageOp::Delete, 1, storage::StorageError::permanent(kOrphanData, "refused"));
  const gc::GcReport r = sweep(t);
  EXPECT_EQ(r.delete_errors, 1u);
  EXPECT_GE(r.objects_deleted, 1u);
}

}  // namespace
}  // namespace korvel::gctest

namespace korvel::gctest {
namespace {

// A table with vector columns has a companion under its own prefix: swept with its own
// live set, so its orphans go and its live objects stay.
TEST(GcSweep, SweepsTheCompanionWithItsOwnLiveSet) {
  TableOnDisk d;
  auto created = Supertable::create(committest::vector_options_on(d.faults));
  ASSERT_TRUE(created) << created.error().to_string();
  Supertable t = *created;
  for (int b = 0; b < 2; ++b)
    ASSERT_TRUE(supertable::writer::append(t, committest::vector_rows_of({b * 10, b * 10 + 1})));
  const auto& companion = t.inner()->hidden_index();
  ASSERT_TRUE(companion);
  const auto& cstore = companion->inner()->options()->storage;
  ASSERT_TRUE(cstore->put_overwrite(kOrphanData, Bytes::copy_of(std::string("x"))));
  // Companion trees no manifest names: one settled, one with a young object.
  const std::string lost = "_korvel_2a000000-0000-4000-8000-000000000001_vector_index";
  const std::string creating = "_korvel_2a000000-0000-4000-8000-000000000002_vector_index";
  for (const auto& k : {lost + "/_supertable/current", lost + "/data/x", creating + "/_supertable/current",
                        creating + "/data/x"})
    d.put(k);
  d.age_all();
  d.age(creating + "/data/x", std::chrono::seconds(10));
  auto clive = gc::live_set(*companion->inner());
  ASSERT_TRUE(clive) << clive.error().to_string();

  sweep(t);
  EXPECT_FALSE(cstore->head(kOrphanData));
  EXPECT_FALSE(d.disk->head(lost + "/_supertable/current"));
  EXPECT_FALSE(d.disk->head(lost + "/data/x"));
  EXPECT_TRUE(d.disk->head(creating + "/_supertable/current"));
  for (const auto& k : clive->keys)
    if (k.ends_with(".sf.parquet")) EXPECT_TRUE(cstore->head(k)) << k;
  auto fresh = Supertable::open(committest::vector_options_on(d.faults));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(committest::committed_rows(*fresh, *d.faults).size(), 4u);
}

}  // namespace
}  // namespace korvel::gctest
