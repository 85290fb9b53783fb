/*
 * Exercises a table handle from creation and open through refresh to the readers it gives out, on
 * local directories and, for one round, on S3 served by moto. Commits are written straight to
 * storage behind an open handle, which then learns of them by refreshing or by having a loaded
 * snapshot installed. Tables with a vector index also have a hidden companion table in the same
 * storage, under a prefix recorded in the manifest; several tests delete, damage or enlarge that
 * companion and open the table again. The two-process rounds start one of the tests here as a
 * child, which commits while the parent's handle stays open.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "cloud/cloud_test_util.h"
#include "snapshot/snapshot_support.h"
#include "support/moto_storage.h"
#include "support/superfile_entries.h"
#include "supertable/hidden_deleted.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/table/companion_options.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
namespace {

using error::OpenError;
using manifest::EntryPtr;
using manifest::ManifestSnapshot;
using manifest::SuperfileEntry;
using testing::TempDir;

// The recorded prefix is a fixed head, a version 4 UUID (the literal 4 opening the third group)
// and a fixed tail.
const std::regex kCompanionPrefix("_korvel_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}_vector_index");

// Both kinds of table have the `emb` column; `vectors` decides only whether an index is configured
// on it, and with that whether a companion is expected. `storage` may be null for tests of tables
// without storage.
SupertableOptions table_options(std::shared_ptr<storage::StorageProvider> storage, bool vectors) {
  auto schema = arrow::schema({arrow::field("title", arrow::large_utf8()),
                               arrow::field("emb", arrow::fixed_size_list(arrow::float32(), 16))});
  std::vector<superfile::builder::VectorConfig> vecs;
  if (vectors) {
    superfile::builder::VectorConfig v;
    v.column = "emb";
    // Matches the fixed list width of 16 in the schema above; change the two together.
    v.dim = 16;
    vecs.push_back(v);
  }
  auto o = SupertableOptions::make(schema, {}, vecs);
  EXPECT_TRUE(o);
  o->storage = std::move(storage);
  // Lets reader() pick up a commit made behind the handle without waiting for an interval. The
  // policy test replaces this setting.
  o->refresh_policy.kind = options::RefreshPolicy::Kind::Always;
  return std::move(*o);
}

// A manifest entry with no superfile written behind it. The ids run from n * 100 to n * 100 + 9,
// so entry 2 covers 200 to 209 and different numbers never overlap; use a new `n` for each commit
// to a table. With `bytes` at 0 the size is left unset.
EntryPtr entry(uint8_t n, uint64_t bytes = 0) {
  auto e = testing::appended_entry(n);
  if (bytes) e->subsection_offsets = manifest::SubsectionOffsets{.total_size = bytes};
  return e;
}

// Commits one new superfile (of `bytes` bytes, when given) on top of `base`.
void commit_one(storage::StorageProvider& storage, const SnapshotPtr& base, uint8_t n, uint64_t bytes = 0) {
  // Makes the next snapshot in memory from `base` plus one entry, along with the parts that must
  // be stored with it. A failed ASSERT here returns from this helper only, and the calling test
  // carries on.
  auto next = base->update({entry(n, bytes)}, {});
  ASSERT_TRUE(next) << next.error().to_string();
  // Flattens the parts for the write: each part's bytes, followed by its routing bytes when it has
  // them.
  std::vector<std::string> parts;
  for (const auto& p : next->second) {
    parts.push_back(p.bytes);
    if (p.routing_bytes) parts.push_back(*p.routing_bytes);
  }
  // The write is given the etag obtained for `base`, so `base` should be the newest stored
  // snapshot. Tests that commit several times load the stored state again before the next commit.
  auto etag = manifest::get_current_manifest_etag(storage, *base);
  ASSERT_TRUE(etag);
  ASSERT_TRUE(next->first.write(storage, *etag, parts));
}

// Sorted, so that two listings compare equal whatever order the provider returns. A failed listing
// fails the test and yields an empty list.
std::vector<std::string> keys(storage::StorageProvider& s) {
  auto l = s.list_with_prefix("");
  EXPECT_TRUE(l);
  auto out = l ? *l : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// ---- creation and open ----

TEST(TableCreate, CompanionOnlyForVectorTables) {
  TempDir plain_dir, vec_dir, other_dir;
  auto plain_storage = testing::local_provider(plain_dir.path());
  auto plain = Supertable::create(table_options(plain_storage, false));
  ASSERT_TRUE(plain) << plain.error().to_string();
  // A table without a vector index must show no trace of a companion: no handle, no recorded
  // prefix and no object key.
  EXPECT_FALSE(plain->inner()->hidden_index());
  EXPECT_FALSE(plain->current()->manifest()->vector_index_storage_prefix);
  for (const auto& k : keys(*plain_storage)) EXPECT_EQ(k.find("vector_index"), std::string::npos) << k;

  std::vector<std::string> prefixes;
  // Two separate tables are created so that their prefixes can be compared; each creation must
  // draw its own.
  for (const auto* dir : {&vec_dir, &other_dir}) {
    auto storage = testing::local_provider(dir->path());
    auto t = Supertable::create(table_options(storage, true));
    ASSERT_TRUE(t) << t.error().to_string();
    const auto& prefix = t->current()->manifest()->vector_index_storage_prefix;
    ASSERT_TRUE(prefix);
    EXPECT_TRUE(std::regex_match(*prefix, kCompanionPrefix)) << *prefix;
    // 8 characters of "_korvel_", 36 of UUID and 13 of "_vector_index" make 57.
    EXPECT_EQ(prefix->size(), 57u);
    prefixes.push_back(*prefix);
    ASSERT_TRUE(t->inner()->hidden_index());
    EXPECT_TRUE(t->inner()->hidden_index()->inner()->is_vector_index());
    // The companion has a pointer object of its own below the prefix, so it is stored as a table
    // in its own right.
    EXPECT_TRUE(storage->head(*prefix + "/_supertable/current"));
  }
  EXPECT_NE(prefixes[0], prefixes[1]);

  // Creating an existing table opens it and writes nothing.
  auto storage = testing::local_provider(vec_dir.path());
  const auto before = keys(*storage);
  auto again = Supertable::create(table_options(storage, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(keys(*storage), before);
  EXPECT_EQ(*again->current()->manifest()->vector_index_storage_prefix, prefixes[0]);
}

TEST(TableOpen, MissingTablesAndCompanions) {
  TempDir dir;
  auto storage = testing::local_provider(dir.path());
  auto missing = Supertable::open(table_options(storage, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), OpenError::Kind::ManifestLoad);
  EXPECT_TRUE(keys(*storage).empty());  // opening never creates

  // Missing storage is reported as a Build error, distinct from the ManifestLoad error for storage
  // that holds no table.
  auto no_storage = Supertable::open(table_options(nullptr, false));
  ASSERT_FALSE(no_storage);
  EXPECT_EQ(no_storage.error().kind(), OpenError::Kind::Build);

  // A table whose companion is gone: consumer memory mode opens without creating it,
  // an ordinary open bootstraps it under the recorded prefix.
  ASSERT_TRUE(Supertable::create(table_options(storage, true)));
  auto handle = Supertable::open(table_options(storage, true));
  const std::string prefix = *handle->current()->manifest()->vector_index_storage_prefix;
  // Removes the companion's objects and leaves the table's own, so the manifest goes on naming a
  // prefix with nothing below it.
  for (const auto& k : keys(*storage))
    if (k.starts_with(prefix)) {
      ASSERT_TRUE(storage->delete_object(k));
    }
  auto consumer_opts = table_options(storage, true);
  consumer_opts.summary_centroids_from_superfiles = true;
  auto consumer = Supertable::open(consumer_opts);
  ASSERT_TRUE(consumer);
  EXPECT_FALSE(consumer->inner()->hidden_index());
  // The absent companion is not reported as an error in this mode, unlike the corrupt one in the
  // next test.
  EXPECT_FALSE(consumer->inner()->hidden_index_error());
  // Has to be checked before the ordinary open below, which creates this very object.
  EXPECT_FALSE(storage->head(prefix + "/_supertable/current"));
  auto writer = Supertable::open(table_options(storage, true));
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->inner()->hidden_index());
  EXPECT_TRUE(storage->head(prefix + "/_supertable/current"));
}

TEST(TableOpen, CorruptCompanionOpensWithoutItAndKeepsTheReason) {
  TempDir dir;
  auto storage = testing::local_provider(dir.path());
  auto created = Supertable::create(table_options(storage, true));
  ASSERT_TRUE(created);
  const std::string prefix = *created->current()->manifest()->vector_index_storage_prefix;
  // Overwrites the companion's manifests but not its pointer, so the companion is still found and
  // fails while its manifest is loaded, rather than counting as absent.
  for (const auto& k : keys(*storage))
    if (k.starts_with(prefix + "/manifest/")) {
      ASSERT_TRUE(storage->put_overwrite(k, Bytes::copy_of("{broken")));
    }
  // Starts after the setup, so the count below covers the open alone.
  storage::testing::LogCapture logs;
  auto opened = Supertable::open(table_options(storage, true));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_FALSE(opened->inner()->hidden_index());
  auto reason = opened->inner()->hidden_index_error();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("supertable: hidden vector-index manifest failed to load: ")) << *reason;
  // Each matching line adds 1. The open must warn exactly once: neither silently nor again for
  // each later step.
  int warnings = 0;
  for (const auto& l : logs.take()) warnings += l.find("hidden vector-index") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

// ---- two processes ----

// Child: opens the table (local root or S3 prefix on moto), commits superfile `n`.
TEST(TableChild, OpenAndCommit) {
  // There are no arguments in an ordinary run, so the test skips itself; cross_process_round
  // starts it with them.
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as a child process";
  // Three fields separated by blanks, such as "local /tmp/dir 2": the kind, the place and the
  // superfile number. Extraction stops at whitespace, so the place must not contain any.
  std::istringstream in(*args);
  std::string kind, where;
  int n = 0;
  in >> kind >> where >> n;
  std::shared_ptr<storage::StorageProvider> storage;
  if (kind == "local") {
    storage = testing::local_provider(where);
  } else {
    storage = testing::moto_storage(where);
    ASSERT_TRUE(storage);
  }
  auto t = Supertable::open(table_options(storage, true));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(t->inner()->hidden_index());
  // The base is the snapshot this process has just opened, which already holds the parent's
  // superfile 1, so the parent should then see two.
  commit_one(*storage, t->current(), uint8_t(n));
}

// Creates a table, lets another process open it and commit, then refreshes.
void cross_process_round(const std::shared_ptr<storage::StorageProvider>& storage, const std::string& child_arg) {
  auto created = Supertable::create(table_options(storage, true));
  ASSERT_TRUE(created) << created.error().to_string();
  commit_one(*storage, created->current(), 1);
  // A second handle, opened after the first commit, so it starts with one superfile and can learn
  // of the child's commit only from storage.
  auto t = Supertable::open(table_options(storage, true));
  ASSERT_TRUE(t);
  auto before = t->reader();
  ASSERT_TRUE(before);
  ASSERT_EQ(before->snapshot()->superfile_list().superfiles.size(), 1u);

  pid_t pid = testing::spawn_child("TableChild.OpenAndCommit", child_arg);
  ASSERT_GT(pid, 0);
  // The child must have finished before the next reader is taken; otherwise its commit might not
  // be there to find.
  ASSERT_TRUE(testing::wait_child(pid));

  auto after = t->reader();
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->snapshot()->superfile_list().superfiles.size(), 2u);
  EXPECT_GT(after->snapshot()->version(), before->snapshot()->version());
  // The earlier reader keeps the snapshot it was given.
  EXPECT_EQ(before->snapshot()->superfile_list().superfiles.size(), 1u);
  // Both processes use the one companion the manifest names.
  EXPECT_EQ(t->inner()->hidden_index()->current()->manifest()->manifest_id, 0u);
}

TEST(TableRefresh, AnotherProcessCommitsLocal) {
  TempDir dir;
  // The child commits superfile 2, since the round itself has already used 1.
  cross_process_round(testing::local_provider(dir.path()), "local " + dir.path().string() + " 2");
}

TEST(TableRefresh, AnotherProcessCommitsS3) {
  // The server may be shared with other tests, so the table gets a prefix of its own. The child
  // receives the same prefix in its argument.
  const std::string prefix = storage::testing::unique_name("table");
  auto p = testing::moto_storage(prefix);
  if (!p) GTEST_SKIP() << "moto's S3 server is not available";
  cross_process_round(p, "s3 " + prefix + " 2");
}

// The open keeps an engine-sized disk cache budget at or above the footprint of the
// table and its companion plus a tenth; an explicit budget is left as set.
TEST(TableOpen, DiskCacheBudgetFloorCoversTableAndCompanion) {
  TempDir dir, cache_dir;
  auto storage = testing::local_provider(dir.path());
  auto created = Supertable::create(table_options(storage, true));
  ASSERT_TRUE(created);
  commit_one(*storage, created->current(), 1, 1000);
  // The handle has not refreshed since the first commit, so the base is loaded from storage
  // instead of taken from created->current().
  commit_one(*storage, *ManifestSnapshot::load(storage, nullptr, created->inner()->options()), 2, 2000);
  const auto& companion = *created->inner()->hidden_index()->inner();
  // Written through the companion's own storage, so these 7000 bytes count towards the companion
  // and not the table.
  commit_one(*companion.options()->storage, companion.current(), 3, 7000);
  // 1000 + 2000 in the table and 7000 in the companion make 10000; a tenth more gives a floor of
  // 11000.
  const uint64_t footprint = 10000, floor = footprint + footprint / 10;

  struct Case {
    uint64_t budget;
    bool engine_sized;
    uint64_t want;
  };
  // An engine-sized 100 is raised to 11000, an engine-sized 50000 already exceeds the floor and
  // stays, and an explicit 100 stays although it is below the floor.
  for (const Case& c : {Case{100, true, floor}, Case{50000, true, 50000}, Case{100, false, 100}}) {
    reader_cache::DiskCacheConfig cfg;
    // Each case gets its own cache directory. The last path element separates the two cases that
    // share a budget of 100: "100/1" and "100/0".
    cfg.root = cache_dir.path() / std::to_string(c.budget) / std::to_string(c.engine_sized);
    cfg.budget_bytes = c.budget;
    cfg.mmap_cold_threshold_secs = 0;
    auto store = reader_cache::disk::DiskCacheStore::new_unpinned(storage, cfg, c.engine_sized);
    ASSERT_TRUE(store);
    auto opts = table_options(storage, true);
    opts.disk_cache = *store;
    auto t = Supertable::open(opts);
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_TRUE(t->inner()->hidden_index());
    // Read from the store made before the open, because the open adjusts that store's budget in
    // place.
    EXPECT_EQ((*store)->budget_bytes(), c.want) << c.budget << " " << c.engine_sized;
  }
}

// ---- refresh, readers, derived caches ----

TEST(TableRefresh, SnapshotsOnlyMoveForward) {
  TempDir dir;
  auto storage = testing::local_provider(dir.path());
  auto t = Supertable::create(table_options(storage, false));
  ASSERT_TRUE(t);
  // Held past the later installs, so that it can be offered again as a result that arrives late.
  const SnapshotPtr old = t->current();
  commit_one(*storage, old, 1);
  auto newer = ManifestSnapshot::load(storage, nullptr, t->inner()->options());
  ASSERT_TRUE(newer);
  EXPECT_TRUE(t->inner()->install_snapshot(*newer));
  // A slow refresh or commit finishing late must not put the older state back.
  EXPECT_FALSE(t->inner()->install_snapshot(old));
  // Offering the snapshot already in place is refused too: an install needs a strictly newer one.
  EXPECT_FALSE(t->inner()->install_snapshot(*newer));
  EXPECT_EQ(t->current(), *newer);
  // The tombstone view has to move together with the snapshot, or readers would pair one version's
  // files with another's deletions.
  EXPECT_EQ(t->inner()->tombstone_cache()->view()->version, (*newer)->version());

  // Installs racing from many threads, in any order, end on the newest snapshot.
  std::vector<SnapshotPtr> versions;
  // Numbers 2 to 9 give eight versions, each built on the one loaded just before it.
  for (uint8_t n = 2; n < 10; ++n) {
    commit_one(*storage, versions.empty() ? *newer : versions.back(), n);
    versions.push_back(*ManifestSnapshot::load(storage, nullptr, t->inner()->options()));
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < versions.size(); ++i)
    threads.emplace_back([&, i] {
      // Thread i starts at version i and steps round the list, so the threads offer old and new
      // snapshots in mixed order. Fifty rounds over eight versions bring each thread past the
      // newest at least six times. The return value is ignored because it depends on timing.
      for (int round = 0; round < 50; ++round) t->inner()->install_snapshot(versions[(i + round) % versions.size()]);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t->current(), versions.back());
  // Checked apart from the snapshot, since a race could leave the newest snapshot beside an older
  // view.
  EXPECT_EQ(t->inner()->tombstone_cache()->view()->version, versions.back()->version());
}

TEST(TableRefresh, PolicyAndDroppedTables) {
  TempDir dir;
  auto storage = testing::local_provider(dir.path());
  auto opts = table_options(storage, false);
  // An hour is far longer than the test runs, so no second check falls due by the clock.
  opts.refresh_policy = {options::RefreshPolicy::Kind::Every, std::chrono::hours(1)};
  auto created = Supertable::create(opts);
  ASSERT_TRUE(created);
  // A burst within one interval checks the pointer once.
  EXPECT_TRUE(created->inner()->pointer_refresh_due());
  // Asking is what uses up the interval: the first call answered true, and no refresh took place
  // in between.
  EXPECT_FALSE(created->inner()->pointer_refresh_due());
  EXPECT_FALSE(created->inner()->pointer_refresh_due());
  // An open has just read the pointer: that read is the interval's check.
  auto t = Supertable::open(opts);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->inner()->pointer_refresh_due());

  // Unchanged pointer: nothing swapped; then the table is dropped.
  EXPECT_EQ(t->inner()->refresh(), false);
  // False is a successful result meaning that no newer snapshot was installed; an error would not
  // compare equal to it.
  EXPECT_EQ(t->inner()->refresh(), false);
  ASSERT_TRUE(storage->delete_object(manifest::kPointerKey));
  // Called directly, so the hourly policy does not hold this check back.
  auto gone = t->inner()->refresh();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "manifest pointer was deleted while this handle was open");
  // Between checks too, every later reader is refused.
  auto r = t->reader();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ManifestLoadError::Kind::PointerVanished);

  // Without storage: never due, and a strong reader touches nothing.
  auto mem = create_table(table_options(nullptr, false), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(mem);
  EXPECT_FALSE(mem->inner()->pointer_refresh_due());
  EXPECT_FALSE(mem->inner()->tombstone_cache());
  EXPECT_TRUE(mem->reader_strong());
}

TEST(TableReaders, WeakReadersAndHiddenDeletedIds) {
  TempDir dir;
  auto storage = testing::local_provider(dir.path());
  // Declared outside the block so that it outlives the handle and the readers made inside.
  std::optional<WeakReader> weak;
  {
    auto t = Supertable::create(table_options(storage, false));
    ASSERT_TRUE(t);
    const SnapshotPtr v0 = t->current();
    auto r0 = t->pinned_reader();
    weak.emplace(r0);
    EXPECT_TRUE((*r0.hidden_deleted_ids())->empty());

    // Stamp a deleted-id blob in a newer manifest.
    auto stamped = v0->with_deleted_user_ids(hidden_deleted::encode_deleted_ids(std::vector<StableId>{7, 3}));
    auto etag = manifest::get_current_manifest_etag(*storage, *v0);
    // No parts are passed, because the new manifest differs from v0 in its deleted-id blob and
    // adds no superfiles.
    ASSERT_TRUE(stamped.write(*storage, *etag, {}));
    auto r1 = t->reader();
    ASSERT_TRUE(r1);
    ASSERT_GT(r1->snapshot()->version(), v0->version());
    auto ids = r1->hidden_deleted_ids();
    ASSERT_TRUE(ids);
    // Encoded as 7, 3 and read back as 3, 7: the decoded set is in ascending order.
    EXPECT_EQ(**ids, (std::vector<StableId>{3, 7}));
    // Same manifest: the one cached set is shared.
    EXPECT_EQ(*t->reader()->hidden_deleted_ids(), *ids);
    // A reader pinned to the older manifest gets its own set and leaves the newer one.
    EXPECT_TRUE((*r0.hidden_deleted_ids())->empty());
    // Asking through the older reader must not have evicted the newer set; this compares the
    // shared pointers, not just the contents.
    EXPECT_EQ(*r1->hidden_deleted_ids(), *ids);

    auto upgraded = weak->upgrade();
    ASSERT_TRUE(upgraded);
    // The upgrade returns to the snapshot the weak reader was made from, although the handle has
    // since moved to a newer one.
    EXPECT_EQ(upgraded->snapshot(), v0);
  }
  // The handle and its strong readers ended with the block, and a weak reader does not keep the
  // table alive.
  EXPECT_FALSE(weak->upgrade());
}

}  // namespace
}  // namespace korvel::supertable::table

namespace korvel::supertable::table {
namespace {

// A process that loses the creation race settles on the winner's companion; the one it
// created first is left unreferenced, and the sweep can find it.
TEST(TableCreate, LostCreationRaceAdoptsTheWinnersCompanion) {
  TempDir dir;
  auto storage = testing::local_provider(dir.path());
  // Creating the winner first fixes the outcome of the race, so the test needs no threads.
  auto winner = Supertable::create(table_options(storage, true));
  ASSERT_TRUE(winner);
  const auto recorded = winner->current()->manifest()->vector_index_storage_prefix;

  // The loser's steps: its own companion first, then the table's first commit.
  const std::string lost = new_companion_prefix();
  auto copts = build_vector_index_options(table_options(storage, true), nullptr, lost, CompanionDefaults{});
  ASSERT_TRUE(copts);
  // The last argument is true for the companion and false for the table created below.
  auto own = create_table(*copts, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(own);
  // Offers `lost` and its companion for a table that already exists, so the create must drop both
  // and take what the stored manifest records.
  auto loser = create_table(table_options(storage, true), lost, std::move(*own), false);
  ASSERT_TRUE(loser) << loser.error().to_string();
  EXPECT_EQ(loser->current()->manifest()->vector_index_storage_prefix, recorded);
  ASSERT_TRUE(loser->inner()->hidden_index());
  // Compares the descriptions of the two storages, which shows the same location even if the
  // handles hold separate provider objects.
  EXPECT_EQ(loser->inner()->hidden_index()->inner()->options()->storage->debug_string(),
            winner->inner()->hidden_index()->inner()->options()->storage->debug_string());

  // The recorded prefix is passed as the one in use, so the winner's companion is left out and
  // just the loser's remains.
  auto found = unreferenced_companion_prefixes(*storage, recorded);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{lost});
}

}  // namespace
}  // namespace korvel::supertable::table
