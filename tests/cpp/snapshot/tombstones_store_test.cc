/*
 * Tests how tombstone sidecars are stored, cached and contended for. WalStore writes them with
 * compare-and-set on an etag; SidecarCache reads them back under a view that maps superfiles to
 * sequence numbers. The fixture puts a fault-injecting provider between both and a local
 * directory, and the cache tests count its reads to prove when storage was or was not touched.
 * Times are passed in as arguments, so no test sleeps. The last test starts two child processes
 * that run SidecarDeleter from this same binary against one sidecar.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "snapshot_support.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "supertable/wal/tombstones_admin.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable {
namespace {

using manifest::SuperfileId;
using manifest::Uuid;
using tombstones::SidecarCache;
using tombstones::TombstoneSeqView;
using wal::TombstonesSidecar;
using wal::WalStore;
using wal::WalStoreError;

// The number goes into the last byte and 0x40 into byte 6, which gives the id the form of a
// version 4 UUID: sid(1) prints as 00000000-0000-4000-0000-000000000001. Only the low 8 bits of n
// count, so sid(0) and sid(256) are equal.
SuperfileId sid(int n) {
  Uuid u;
  u.bytes[15] = static_cast<uint8_t>(n);
  u.bytes[6] = 0x40;
  return SuperfileId{u};
}
TombstonesSidecar rows(std::initializer_list<uint32_t> r) {
  TombstonesSidecar s;
  for (uint32_t v : r) s.deleted.add(v);
  return s;
}

class TombstonesStore : public ::testing::Test {
 protected:
  // The declaration order matters: each member is initialized from the one before it, and the
  // directory is destroyed last, after the providers that use it.
  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> local = testing::local_provider(dir.path() / "t");
  // Store and caches share this wrapper, so reads made through store count in testing::gets as
  // well. Tests go to local when they want to bypass it.
  std::shared_ptr<testing::FaultStorageProvider> wrapped = std::make_shared<testing::FaultStorageProvider>(local);
  WalStore store{wrapped};
};

TEST_F(TombstonesStore, KeyUsesSuperfileIdentity) {
  EXPECT_EQ(wal::sidecar_key(sid(1)), "superfiles/00000000-0000-4000-0000-000000000001.tombstones");
}

TEST_F(TombstonesStore, CompareAndSetRules) {
  // A sidecar that does not exist is a success holding an empty optional, not an error.
  auto none = store.get_tombstones(sid(1));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto etag = store.put_tombstones(sid(1), rows({3}), std::nullopt);
  ASSERT_TRUE(etag);
  auto read = store.get_tombstones(sid(1));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->etag, *etag);
  EXPECT_TRUE((*read)->sidecar.deleted.contains(3));

  // No etag and an empty etag are both create-only: an existing sidecar refuses them.
  for (std::optional<std::string_view> e : {std::optional<std::string_view>{}, std::optional<std::string_view>("")}) {
    // The loop covers both spellings of a missing etag because an empty string could otherwise be
    // taken for a real etag that merely fails to match.
    auto r = store.put_tombstones(sid(1), rows({9}), e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "CAS failed for \"superfiles/00000000-0000-4000-0000-000000000001.tombstones\": "
                                     "storage etag has advanced past expected");
  }
  // This put makes the first etag stale, which the next step relies on.
  auto next = store.put_tombstones(sid(1), rows({3, 4}), *etag);
  ASSERT_TRUE(next);
  // Stale etag: lost race, through put_sidecar with its own message.
  auto stale = wal::tombstones_admin::put_sidecar(store, sid(1), rows({5}), *etag);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(),
            "CAS race lost while sealing sidecar for 00000000-0000-4000-0000-000000000001");
  // Two rows, 3 and 4, remain: neither the refused creates with row 9 nor the stale put with row 5
  // left a trace.
  EXPECT_EQ((*store.get_tombstones(sid(1)))->sidecar.deleted.cardinality(), 2u);
}

TEST_F(TombstonesStore, CorruptObjectAndMissingEtagAreErrors) {
  // Written through local as raw bytes, since the store would encode a valid sidecar. The error
  // lists the first eight bytes of the text, where the magic belongs.
  ASSERT_TRUE(local->put_atomic(wal::sidecar_key(sid(2)), Bytes::copy_of(std::string("garbage!!"))));
  auto bad = store.get_tombstones(sid(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "sidecar codec error at \"superfiles/00000000-0000-4000-0000-000000000002.tombstones\": "
                                     "bad magic — expected [75, 82, 86, 84, 79, 77, 66, 0], got [103, 97, 114, 98, 97, 103, 101, 33]");
  ASSERT_TRUE(store.put_tombstones(sid(3), rows({1}), std::nullopt));
  // The object is intact and readable, but without an etag a caller could not make a conditional
  // update, and passing none would mean create-only. The read therefore fails.
  wrapped->set_hide_etags(true);
  auto no_etag = store.get_tombstones(sid(3));
  ASSERT_FALSE(no_etag);
  EXPECT_EQ(no_etag.error().kind(), WalStoreError::Kind::MissingEtag);
}

// ---- sidecar cache ----

std::shared_ptr<const TombstoneSeqView> view(uint64_t version, std::map<SuperfileId, uint64_t> seqs) {
  // Builds the view a cache is opened on or reconciled with. The version orders views; seqs holds
  // the sequence number of each superfile that has deletions.
  auto v = std::make_shared<TombstoneSeqView>();
  v->version = version;
  v->seqs = std::move(seqs);
  return v;
}

TEST_F(TombstonesStore, CacheServesAbsentSuperfilesWithoutReads) {
  SidecarCache cache(wrapped, std::chrono::seconds(1), view(1, {}));
  auto now = std::chrono::steady_clock::now();
  auto r = cache.fetch_sidecar(sid(1), now, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->deleted->isEmpty());
  // Compares the handles and not the contents: superfiles without deletions share the cache's one
  // empty bitmap.
  EXPECT_EQ(r->deleted, cache.empty_bitmap());
  cache.prefetch(now, {});
  cache.prefetch(now, {sid(1), sid(2)});
  // Neither the lookup nor the prefetches, one of them with an empty list, may reach storage for
  // superfiles the view does not list.
  EXPECT_EQ(testing::gets(*wrapped), 0);
}

// Until a view lists a superfile, lookups skip the view; the first view that lists one
// must still bring its deletions in, by lookup and by prefetch alike.
TEST_F(TombstonesStore, FirstListedDeletionsAreSeenAfterEmptyViews) {
  // The 60 second window keeps age out of this test, so what changes the answers is the view.
  SidecarCache cache(wrapped, std::chrono::seconds(60), view(1, {}));
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(cache.fetch_sidecar(sid(1), now, true)->deleted->isEmpty());
  cache.reconcile(view(2, {}));
  ASSERT_TRUE(cache.fetch_sidecar(sid(1), now, true)->deleted->isEmpty());
  // Both sidecars are written before the view that lists them arrives. In the other order a lookup
  // could find a sequence number with no object behind it.
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({4}), std::nullopt));
  ASSERT_TRUE(store.put_tombstones(sid(2), rows({8}), std::nullopt));
  cache.reconcile(view(3, {{sid(1), 1}, {sid(2), 1}}));
  EXPECT_TRUE(cache.fetch_sidecar(sid(1), now, true)->deleted->contains(4));
  cache.prefetch(now, {sid(2)});
  EXPECT_TRUE(cache.entry(sid(2)).has_value());
  // Once some superfiles are listed, an unlisted one must still come back empty.
  EXPECT_TRUE(cache.fetch_sidecar(sid(3), now, true)->deleted->isEmpty());
  // A cache opened on a view that lists a superfile reads it from the first lookup.
  SidecarCache listed(wrapped, std::chrono::seconds(60), view(3, {{sid(2), 1}}));
  EXPECT_TRUE(listed.fetch_sidecar(sid(2), now, true)->deleted->contains(8));
}

TEST_F(TombstonesStore, PrefetchThenLookupWithoutRead) {
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({1, 2}), std::nullopt));
  ASSERT_TRUE(store.put_tombstones(sid(2), rows({7}), std::nullopt));
  SidecarCache cache(wrapped, std::chrono::seconds(60), view(5, {{sid(1), 3}, {sid(2), 4}}));
  // A time slightly in the past differs from the moment of the read, so the fetched_at check below
  // proves that the entry carries the caller's time.
  const auto started = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
  cache.prefetch(started, {sid(1), sid(2), sid(9)});
  // Two reads for three ids: sid(9) is not in the view and is skipped.
  EXPECT_EQ(testing::gets(*wrapped), 2);
  EXPECT_EQ(cache.entry(sid(1))->fetched_at, started);
  EXPECT_EQ(cache.entry(sid(1))->seq, 3u);
  auto r = cache.fetch_sidecar(sid(2), std::chrono::steady_clock::now(), true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->deleted->contains(7));
  cache.prefetch(started, {sid(1), sid(2)});  // all current: no read
  EXPECT_EQ(testing::gets(*wrapped), 2);

  // A commit bumps sid(1): the next prefetch reads it again although it is young.
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({1, 2, 3}), cache.entry(sid(1))->etag));
  cache.reconcile(view(6, {{sid(1), 6}, {sid(2), 4}}));
  cache.prefetch(std::chrono::steady_clock::now(), {sid(1), sid(2)});
  // One more read and not two: sid(1) went from sequence 3 to 6, while sid(2) stayed at 4 and its
  // entry still counts as current.
  EXPECT_EQ(testing::gets(*wrapped), 3);
  EXPECT_EQ(cache.fetch_sidecar(sid(1), std::chrono::steady_clock::now(), true)->deleted->cardinality(), 3u);
  // An older view is ignored.
  cache.reconcile(view(2, {}));
  // Version 2 is below 6, so the view stays. Had it been accepted, its empty list would have
  // hidden every deletion.
  EXPECT_EQ(cache.view()->version, 6u);
}

TEST_F(TombstonesStore, FreshnessWindowForcesRefresh) {
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({1}), std::nullopt));
  // The sequence number stays at 1 throughout, so only the age of the entry can cause the second
  // read.
  SidecarCache cache(wrapped, std::chrono::milliseconds(100), view(1, {{sid(1), 1}}));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cache.fetch_sidecar(sid(1), t0, true));
  EXPECT_EQ(testing::gets(*wrapped), 1);
  ASSERT_TRUE(cache.fetch_sidecar(sid(1), t0, true));
  // The last argument says whether the freshness window applies. With false, an hour-old entry is
  // still served as long as its sequence number matches; with true, the same age forces a read.
  ASSERT_TRUE(cache.fetch_sidecar(sid(1), t0 + std::chrono::hours(1), false));
  EXPECT_EQ(testing::gets(*wrapped), 1);
  ASSERT_TRUE(cache.fetch_sidecar(sid(1), t0 + std::chrono::hours(1), true));
  EXPECT_EQ(testing::gets(*wrapped), 2);
}

// A sidecar the manifest says exists but storage does not have is a failure, never
// "no deletions", and nothing is cached for it.
TEST_F(TombstonesStore, MissingSidecarWithSequenceIsRefreshFailure) {
  SidecarCache cache(wrapped, std::chrono::seconds(1), view(3, {{sid(4), 2}}));
  // Prefetch returns no error for the absent object; the failure shows up in the lookup that
  // follows.
  cache.prefetch(std::chrono::steady_clock::now(), {sid(4)});
  EXPECT_FALSE(cache.entry(sid(4)));
  auto r = cache.fetch_sidecar(sid(4), std::chrono::steady_clock::now(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "tombstone sidecar refresh failed for 00000000-0000-4000-0000-000000000004: sidecar object "))
      << r.error().to_string();
  EXPECT_FALSE(cache.entry(sid(4)));
}

TEST_F(TombstonesStore, ReadFailuresAreDroppedByPrefetchAndReportedByLookup) {
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({1}), std::nullopt));
  SidecarCache cache(wrapped, std::chrono::seconds(1), view(3, {{sid(1), 2}}));
  // The sidecar exists this time and the read itself fails, so the error must carry the storage
  // failure rather than report a missing object.
  testing::fail_gets(*wrapped, true);
  cache.prefetch(std::chrono::steady_clock::now(), {sid(1)});
  EXPECT_FALSE(cache.entry(sid(1)));
  auto r = cache.fetch_sidecar(sid(1), std::chrono::steady_clock::now(), true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("storage error at \"superfiles/"), std::string::npos);
  EXPECT_NE(r.error().to_string().find("injected outage"), std::string::npos);
  testing::fail_gets(*wrapped, false);
  // The same lookup works as soon as storage recovers, which shows that the failure was not
  // remembered.
  EXPECT_TRUE(cache.fetch_sidecar(sid(1), std::chrono::steady_clock::now(), true));
}

TEST_F(TombstonesStore, CacheDropsSuperfilesThatLeftTheSnapshot) {
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({1}), std::nullopt));
  ASSERT_TRUE(store.put_tombstones(sid(2), rows({2}), std::nullopt));
  SidecarCache cache(wrapped, std::chrono::seconds(1), view(1, {{sid(1), 1}, {sid(2), 1}}));
  cache.prefetch(std::chrono::steady_clock::now(), {sid(1), sid(2)});
  EXPECT_EQ(cache.entry_count(), 2u);
  // Reconciling with a newer view evicts entries it no longer lists, and sid(2), whose sequence
  // number is unchanged, stays.
  cache.reconcile(view(2, {{sid(2), 1}}));
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_FALSE(cache.entry(sid(1)));
}

// A lookup pinned to an older snapshot answers by that snapshot's sequence numbers:
// a superfile the handle's view no longer lists keeps its deleted rows (read once, then
// kept by the pin), and an older sequence number neither serves the old bitmap to the
// current view nor pushes the current entry out of the cache.
TEST_F(TombstonesStore, PinnedLookupsFollowTheirOwnSnapshot) {
  ASSERT_TRUE(store.put_tombstones(sid(1), rows({1, 4}), std::nullopt));
  ASSERT_TRUE(store.put_tombstones(sid(2), rows({2}), std::nullopt));
  auto cache = std::make_shared<SidecarCache>(wrapped, std::chrono::seconds(1), view(1, {{sid(1), 1}, {sid(2), 1}}));
  // Pins view 1 before the cache moves on; the later reconcile must not change what this handle
  // answers.
  const tombstones::PinnedSidecars old(cache, cache->view());
  const auto now = std::chrono::steady_clock::now();
  old.prefetch(now, {sid(1), sid(2)});
  EXPECT_EQ(testing::gets(*wrapped), 2);

  // A compaction removes sid(1); a delete bumps sid(2).
  auto two = store.get_tombstones(sid(2));
  ASSERT_TRUE(two && *two);
  ASSERT_TRUE(store.put_tombstones(sid(2), rows({2, 3}), (*two)->etag));
  cache->reconcile(view(2, {{sid(2), 2}}));
  // Taken after the direct store read above, which goes through the same counter, so that only
  // reads by the pins are counted from here.
  const auto before = testing::gets(*wrapped);
  const tombstones::PinnedSidecars current(cache, cache->view());
  EXPECT_EQ(current.fetch_sidecar(sid(2), now, false)->deleted->cardinality(), 2u);
  EXPECT_TRUE(current.fetch_sidecar(sid(1), now, false)->deleted->isEmpty());
  // The one read is for sid(2), whose cached entry has sequence 1 while the view asks for 2. This
  // happens although the freshness window is off. sid(1) is not listed and costs nothing.
  EXPECT_EQ(testing::gets(*wrapped), before + 1);

  // The first round reads both superfiles for the pin and the second must be answered from what
  // the pin kept, so the total is before + 1 + 2.
  for (int round = 0; round < 2; ++round) {
    auto gone = old.fetch_sidecar(sid(1), now, false);
    ASSERT_TRUE(gone) << gone.error().to_string();
    EXPECT_EQ(gone->deleted->cardinality(), 2u);
    EXPECT_TRUE(gone->deleted->contains(4));
    auto bumped = old.fetch_sidecar(sid(2), now, false);
    ASSERT_TRUE(bumped) << bumped.error().to_string();
    EXPECT_EQ(bumped->deleted->cardinality(), 2u) << "the object holds the later deletion too";
  }
  EXPECT_EQ(testing::gets(*wrapped), before + 3) << "each read once for the pin";
  // The pin's reads stay out of the shared cache: the newer entry for sid(2) remains, and sid(1),
  // evicted by the reconcile, does not come back.
  EXPECT_EQ(cache->entry(sid(2))->seq, 2u);
  EXPECT_FALSE(cache->entry(sid(1)));
  EXPECT_EQ(cache->fetch_sidecar(sid(2), now, false)->deleted->cardinality(), 2u);
  EXPECT_EQ(testing::gets(*wrapped), before + 3);
}

// ---- two processes racing on one sidecar ----

// Child: adds rows [first, first + count) one at a time by read-modify-write with
// compare-and-set, retrying lost races.
TEST(SnapshotChild, SidecarDeleter) {
  auto args = testing::child_args();
  // In a normal run of the whole suite there are no child arguments, so the test skips itself.
  if (!args) GTEST_SKIP() << "runs only as a child process";
  std::istringstream in(*args);
  std::string root;
  // The arguments are split at whitespace, so the root path must not contain any.
  uint32_t first = 0, count = 0;
  in >> root >> first >> count;
  WalStore store(testing::local_provider(root));
  int lost = 0;
  // The row advances only after a successful put. A lost race repeats the whole cycle with a fresh
  // read, since retrying with the old contents would drop the other process's rows.
  for (uint32_t row = first; row < first + count;) {
    auto cur = store.get_tombstones(sid(7));
    ASSERT_TRUE(cur) << cur.error().to_string();
    TombstonesSidecar next = *cur ? (*cur)->sidecar : TombstonesSidecar{};
    next.deleted.add(row);
    // Stays empty while no sidecar exists, which makes the put create-only: if both children try
    // to create it, one loses and retries. The view points into cur, which must outlive the put.
    std::optional<std::string_view> etag;
    if (*cur) etag = (*cur)->etag;
    auto put = store.put_tombstones(sid(7), next, etag);
    if (put) {
      ++row;
      continue;
    }
    // A lost race is the one failure that is expected. Retrying any other error could loop
    // forever.
    ASSERT_EQ(put.error().kind(), WalStoreError::Kind::CasFailed) << put.error().to_string();
    ++lost;
  }
  std::cerr << "lost races: " << lost << "\n";
}

TEST_F(TombstonesStore, TwoProcessesLoseNoDeletion) {
  // Must be the directory the fixture's local provider uses, because the result is read back
  // through store.
  const std::string root = (dir.path() / "t").string();
  constexpr uint32_t kPerChild = 150;
  pid_t a = testing::spawn_child("SnapshotChild.SidecarDeleter", root + " 0 " + std::to_string(kPerChild));
  // The ranges 0 to 149 and 100000 to 100149 do not overlap, so a row lost to an overwrite cannot
  // be hidden by the other child writing it too.
  pid_t b = testing::spawn_child("SnapshotChild.SidecarDeleter", root + " 100000 " + std::to_string(kPerChild));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(testing::wait_child(a));
  EXPECT_TRUE(testing::wait_child(b));
  auto got = store.get_tombstones(sid(7));
  ASSERT_TRUE(got && *got);
  const auto& bm = (*got)->sidecar.deleted;
  // The exact count of 300 excludes stray rows, and the loop below checks that the right ones are
  // there.
  EXPECT_EQ(bm.cardinality(), 2u * kPerChild);
  for (uint32_t i = 0; i < kPerChild; ++i) {
    EXPECT_TRUE(bm.contains(i));
    EXPECT_TRUE(bm.contains(100000 + i));
  }
}

}  // namespace
}  // namespace korvel::supertable
