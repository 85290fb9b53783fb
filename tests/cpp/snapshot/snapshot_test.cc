/*
 * Takes manifest snapshots through commit, reload and failure on a local provider in a temporary
 * directory, behind a fault provider that counts gets and can fail them. The fixture publishes an
 * empty manifest first; a test then loads a snapshot, derives the next one by update or by a
 * stamp, fetches the pointer's etag, writes, and reloads to see what was published. Stored bytes
 * are altered to show that digests are checked. The last two tests run the same commit loop from
 * two child processes on one table.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "snapshot_support.h"
#include "support/superfile_entries.h"
#include "supertable/hidden_deleted.h"
#include "supertable/manifest/centroid_summaries.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/slow_vector_state/slow_vector_state.h"
#include "supertable/tombstones/sidecar_cache.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest {
namespace {

using error::CommitError;

// Tests name superfiles by number. Equal numbers must give equal ids and uris, because removals
// and lookups pass a fresh entry(n) instead of the one that was committed.
EntryPtr entry(uint32_t n) { return testing::appended_entry(n); }

// Reads the number back from the last four id bytes, highest first: 0, 0, 3, 232 gives 1000. The
// set drops duplicates, so a test that cares about them must also compare sizes.
std::set<uint32_t> numbers(const EntryList& l) {
  std::set<uint32_t> out;
  for (const auto& e : l) {
    const auto& b = e->superfile_id.value.bytes;
    out.insert((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
  }
  return out;
}

// Flattens the parts into the blob list that write takes, with each part's routing bytes, if it
// has them, right after its own bytes.
std::vector<std::string> encodings(const std::vector<EncodedPart>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    out.push_back(p.bytes);
    if (p.routing_bytes) out.push_back(*p.routing_bytes);
  }
  return out;
}

// Commits `added`/`removed` on top of `snap`; returns the commit error, if any.
Result<void, CommitError> commit(storage::StorageProvider& storage, const ManifestSnapshot& snap, const EntryList& added,
                                 const EntryList& removed = {}) {
  auto next = snap.update(added, removed);
  if (!next) return unexpected(CommitError::make(CommitError::Kind::Manifest, next.error().to_string()));
  // Fetching the etag also checks that the pointer still names `snap`, so a commit that landed
  // earlier ends the attempt here, before anything is written.
  auto etag = get_current_manifest_etag(storage, snap);
  if (!etag) return unexpected(etag.error());
  // The write depends on that etag: if the pointer moves after the fetch, this still fails as a
  // lost race.
  return next->first.write(storage, *etag, encodings(next->second));
}

class SnapshotTable : public ::testing::Test {
 protected:
  // There is no pointer yet, so the first write passes no etag, and an empty table has no part
  // blobs. Every load in the tests relies on this manifest, which has id 0.
  void SetUp() override {
    auto o = std::make_shared<options::SupertableOptions>();
    o->storage = wrapped;
    opts = o;
    auto empty = ManifestSnapshot::materialized_empty_with_vector_index_prefix(opts, std::nullopt);
    ASSERT_TRUE(empty.write(*wrapped, std::nullopt, {}));
  }
  // `o` replaces the fixture's options for this load, and `current` is a snapshot to build on. A
  // failure is recorded and gives null, so tests that expect an error call ManifestSnapshot::load
  // themselves.
  SnapshotPtr load(OptionsPtr o = nullptr, SnapshotPtr current = nullptr) {
    auto s = ManifestSnapshot::load(wrapped, current, o ? o : opts);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? *s : nullptr;
  }
  // `eager` is the number of parts up to which a load fetches them at once: three parts under a
  // limit of 2 stay unloaded. `per_part` caps the entries in one part. The options are copied, so
  // `opts` keeps its values.
  OptionsPtr with_limits(uint32_t eager, uint64_t per_part) {
    auto o = std::make_shared<options::SupertableOptions>(*opts);
    o->eager_part_load_limit = eager;
    o->manifest_part_max_entries = per_part;
    return o;
  }

  // The order of these members matters: `local` is built on the directory's path and `wrapped` on
  // `local`. Both reach the same files, but only requests through `wrapped` are counted or made to
  // fail.
  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> local = testing::local_provider(dir.path() / "t");
  std::shared_ptr<testing::FaultStorageProvider> wrapped = std::make_shared<testing::FaultStorageProvider>(local);
  OptionsPtr opts;
};

TEST_F(SnapshotTable, CommitAndLoadRoundTrip) {
  auto s0 = load();
  EXPECT_EQ(s0->version(), 0u);
  EXPECT_TRUE(s0->superfile_list().superfiles.empty());
  ASSERT_TRUE(commit(*wrapped, *s0, {entry(1), entry(2), entry(3)}));
  auto s1 = load();
  EXPECT_EQ(s1->version(), 1u);
  EXPECT_EQ(numbers(s1->superfile_list().superfiles), (std::set<uint32_t>{1, 2, 3}));
  // The birth version is the id of the manifest that first listed the superfile.
  EXPECT_EQ(s1->superfile_list().superfiles[0]->birth_version, 1u);
  ASSERT_EQ(s1->manifest()->parts.size(), 1u);
  // The range runs from the lowest id_min to the highest id_max: entry 1 starts at 100 and entry 3
  // ends at 309.
  EXPECT_EQ(s1->manifest()->parts[0].id_range, (std::pair<StableId, StableId>{100, 309}));
  auto pointer = local->get(kPointerKey);
  EXPECT_NE(pointer->bytes.to_string().find("manifest_uri=manifest/manifest-000001.json\n"), std::string::npos);
  // Loading with a current snapshot at that id does no request at all.
  const int before = testing::gets(*wrapped);
  // Id 1 equals the version of `s1`, so the call returns before the meaningless uri "x" and the
  // empty hash could matter.
  auto again = ManifestSnapshot::load_with_pointer(PointerFile{1, "x", {}}, wrapped, s1, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "already loaded");
  EXPECT_EQ(testing::gets(*wrapped), before);
  // Appending to a part that has room extends it under a new part id.
  ASSERT_TRUE(commit(*wrapped, *s1, {entry(4)}, {entry(2)}));
  auto s2 = load();
  EXPECT_EQ(numbers(s2->superfile_list().superfiles), (std::set<uint32_t>{1, 3, 4}));
  ASSERT_EQ(s2->manifest()->parts.size(), 1u);
  EXPECT_NE(s2->manifest()->parts[0].part_id, s1->manifest()->parts[0].part_id);
}

TEST_F(SnapshotTable, ListDocumentIsCheckedAgainstPointerDigest) {
  ASSERT_TRUE(commit(*wrapped, *load(), {entry(1)}));
  auto list = local->get("manifest/manifest-000001.json");
  std::string text = list->bytes.to_string();
  // A space before the last character leaves the JSON's meaning alone, so the digest is what has
  // to refuse the document.
  text.insert(text.size() - 1, " ");
  ASSERT_TRUE(local->put_overwrite("manifest/manifest-000001.json", Bytes::copy_of(text)));
  auto s = ManifestSnapshot::load(wrapped, nullptr, opts);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ManifestLoadError::Kind::ContentHashMismatch);
  // The pointer still exists, so a missing list is reported as a storage failure and not as a
  // table that is absent.
  ASSERT_TRUE(local->delete_object("manifest/manifest-000001.json"));
  s = ManifestSnapshot::load(wrapped, nullptr, opts);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().to_string().starts_with("storage error during part load: not found")) << s.error().to_string();
  EXPECT_EQ(to_korvel(s.error()).kind(), KorvelError::Kind::Io);
}

TEST_F(SnapshotTable, LazyPartsLoadFlattenAndCommit) {
  auto small = with_limits(4294967295u, 2);
  auto s = load(small);
  // Commits the pairs 1-2, 3-4 and 5-6. With two entries per part each pair fills one, so every
  // commit opens another.
  for (uint32_t n = 1; n <= 6; n += 2) {
    ASSERT_TRUE(commit(*wrapped, *s, {entry(n), entry(n + 1)}));
    s = load(small);
  }
  ASSERT_EQ(s->manifest()->parts.size(), 3u);
  auto lazy_opts = with_limits(2, 2);
  auto lazy = load(lazy_opts);
  EXPECT_TRUE(lazy->superfile_list().superfiles.empty());
  // Null says the flat list is incomplete. The empty superfile list above must therefore not be
  // taken for an empty table.
  EXPECT_EQ(lazy->complete_flat_superfiles(), nullptr);
  for (const auto& pe : lazy->manifest()->parts) EXPECT_FALSE(lazy->parts()->find(pe.part_id)->get());

  // Concurrent first uses of one part fetch it once.
  const int before = testing::gets(*wrapped);
  std::vector<std::thread> threads;
  std::vector<PartPtr> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = *lazy->get_part_by_id(lazy->manifest()->parts[1].part_id); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(testing::gets(*wrapped) - before, 1);
  // Equal pointers show that all four threads got the same part object, not equal copies.
  for (auto& p : got) EXPECT_EQ(p, got[0]);

  auto all = lazy->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  std::vector<uint32_t> order;
  for (auto n : numbers(*all)) order.push_back(n);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  auto found = lazy->lookup_superfile_entry(entry(5)->superfile_id);
  // Two checks in one: the lookup itself succeeded, and it found an entry.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->uri, entry(5)->uri);

  // A superfile listed only in an unloaded part is still found as already listed.
  auto lazy2 = load(lazy_opts);
  auto dup = lazy2->update({entry(3)}, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "superfile " + entry(3)->superfile_id.to_string() + " is already listed in the manifest");

  // Removing 1 and 2 leaves nothing of the first part, and 7 needs a new one because the others
  // are full. All of this starts from a snapshot loaded lazily.
  ASSERT_TRUE(commit(*wrapped, *lazy2, {entry(7)}, {entry(1), entry(2)}));
  auto eager = load(small);
  EXPECT_EQ(numbers(eager->superfile_list().superfiles), (std::set<uint32_t>{3, 4, 5, 6, 7}));
  ASSERT_NE(eager->complete_flat_superfiles(), nullptr);
}

// An inherited part cell left unfilled by a lazy load is fetched on the eager route.
TEST_F(SnapshotTable, EagerLoadFillsInheritedUnfilledCells) {
  auto o = with_limits(4294967295u, 1);
  auto s = load(o);
  ASSERT_TRUE(commit(*wrapped, *s, {entry(1)}));
  // Needs a fresh load: `s` still stands at the manifest before the first commit, so its etag
  // check would report a lost race.
  ASSERT_TRUE(commit(*wrapped, *load(o), {entry(2)}));
  // A limit of 0 leaves even a single part unloaded.
  auto lazy = load(with_limits(0, 1));
  ASSERT_TRUE(commit(*wrapped, *lazy, {entry(3)}));
  // Passing `lazy` as the current snapshot makes `next` inherit its cells, yet the eager limit
  // must still deliver the entries of all three parts.
  auto next = load(o, lazy);
  EXPECT_EQ(numbers(next->superfile_list().superfiles), (std::set<uint32_t>{1, 2, 3}));
}

TEST_F(SnapshotTable, PartLoadFailuresAreNotRemembered) {
  ASSERT_TRUE(commit(*wrapped, *load(), {entry(1)}));
  auto lazy = load(with_limits(0, 10));
  const auto& pe = lazy->manifest()->parts[0];
  auto original = local->get(pe.uri);
  ASSERT_TRUE(local->put_overwrite(pe.uri, Bytes::copy_of(std::string("tampered"))));
  auto bad = lazy->get_part_by_id(pe.part_id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ManifestLoadError::Kind::ContentHashMismatch);
  testing::fail_gets(*wrapped, true);
  // The error changes from a hash mismatch to a storage failure, which shows that the second call
  // went back to storage instead of repeating the first result.
  bad = lazy->get_part_by_id(pe.part_id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ManifestLoadError::Kind::Storage);
  EXPECT_EQ(bad.error().storage_error()->kind(), storage::StorageError::Kind::TransientExhausted);
  testing::fail_gets(*wrapped, false);
  ASSERT_TRUE(local->put_overwrite(pe.uri, original->bytes));
  // With the bytes restored, the same snapshot loads the part, so neither failure stuck to its
  // cell.
  EXPECT_TRUE(lazy->get_part_by_id(pe.part_id));
  auto unknown = lazy->get_part_by_id(Uuid::new_v4());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("part_id not in manifest list: "));
}

// The summary preparation of a load runs as a task; a task that does not complete fails
// the load, on the eager and the lazy route alike, instead of handing out a list whose
// summaries were never readied.
TEST_F(SnapshotTable, SummaryTaskFailureFailsTheLoad) {
  ASSERT_TRUE(commit(*wrapped, *load(), {entry(1)}));
  // The hook is global to the process. It is cleared below, both for the final load and for the
  // tests that run later.
  test_hooks::set_summary_task_hook([] { throw std::runtime_error("worker lost"); });
  // With one part in the table, the first limit takes the eager route and 0 the lazy one.
  for (uint32_t eager : {4294967295u, 0u}) {
    auto s = ManifestSnapshot::load(wrapped, nullptr, with_limits(eager, 10));
    ASSERT_FALSE(s) << eager;
    EXPECT_EQ(s.error().kind(), ManifestLoadError::Kind::SlowStateHydration);
    EXPECT_TRUE(s.error().to_string().starts_with(
        "slow vector-state hydration failed: admit slab prewarm task failed: "))
        << s.error().to_string();
    EXPECT_NE(s.error().to_string().find("worker lost"), std::string::npos);
  }
  test_hooks::set_summary_task_hook(nullptr);
  EXPECT_TRUE(ManifestSnapshot::load(wrapped, nullptr, opts));
}

// The full-form join returns every part in list order, or the error of a failing load.
TEST_F(SnapshotTable, FullFormJoinReturnsPartsInOrderOrAFailure) {
  auto one_per_part = with_limits(4294967295u, 1);
  // Each round reloads because the previous commit moved the pointer. One entry per part makes
  // four commits give four parts.
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_TRUE(commit(*wrapped, *load(one_per_part), {entry(n)}));
  auto s = load(one_per_part);
  ASSERT_EQ(s->manifest()->parts.size(), 4u);
  auto full = s->load_all_parts_full();
  ASSERT_TRUE(full) << full.error().to_string();
  ASSERT_EQ(full->size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*full)[i]->part_id, s->manifest()->parts[i].part_id);
  const auto& third = s->manifest()->parts[2];
  ASSERT_TRUE(local->put_overwrite(third.uri, Bytes::copy_of(std::string("tampered"))));
  // `s` was loaded eagerly and already holds its parts, yet the altered third one is noticed: the
  // full form reads the part objects again.
  auto bad = s->load_all_parts_full();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ManifestLoadError::Kind::ContentHashMismatch);
}

TEST_F(SnapshotTable, CommitRaces) {
  auto s0 = load();
  // Both updates start from `s0`, so both claim manifest id 1, and the one etag is fetched before
  // either is written.
  auto a = s0->update({entry(1)}, {});
  auto b = s0->update({entry(2)}, {});
  auto etag = get_current_manifest_etag(*wrapped, *s0);
  ASSERT_TRUE(etag);
  ASSERT_TRUE(a->first.write(*wrapped, *etag, encodings(a->second)));
  // Same manifest id: the list document exists already.
  auto lost = b->first.write(*wrapped, *etag, encodings(b->second));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "write contention exhausted retries");
  // The older snapshot learns of the move before writing anything.
  auto moved = get_current_manifest_etag(*wrapped, *s0);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), CommitError::Kind::RetriesExhausted);
  // A stale etag at a fresh id loses at the pointer.
  auto c = s0->with_next_manifest_id_floor(50).update({entry(3)}, {});
  auto stale = c->first.write(*wrapped, *etag, encodings(c->second));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), CommitError::Kind::RetriesExhausted);
  // Storage failures keep their kind.
  auto s1 = load();
  // An outage must not look like a lost race: a caller may reload and retry after a race, as the
  // child committer below does.
  testing::fail_gets(*wrapped, true);
  auto outage = get_current_manifest_etag(*wrapped, *s1);
  testing::fail_gets(*wrapped, false);
  ASSERT_FALSE(outage);
  EXPECT_EQ(outage.error().kind(), CommitError::Kind::Storage);
  ASSERT_TRUE(local->delete_object(kPointerKey));
  auto deleted = get_current_manifest_etag(*wrapped, *s1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().to_string(), "manifest pointer was deleted while this handle was open");
}

// Pruning skips whole parts on their aggregates: after every kind of rebuild (new part,
// extension, removal) a part's aggregates must cover every superfile it lists.
TEST_F(SnapshotTable, PartAggregatesCoverEveryListedSuperfile) {
  // Builds entry(n) with values that follow from n. For n = 2 the scalar range is 20 to 25, the
  // length totals are 14 and 2, and the terms run from 'c' to 'o'.
  auto stats_entry = [](uint32_t n) {
    auto e = std::make_shared<SuperfileEntry>(*entry(n));
    list::ScalarStatsAgg s;
    s.min = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(n * 10), 1);
    s.max = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(n * 10 + 5), 1);
    e->scalar_stats.emplace(1, std::move(s));
    list::FtsSummaryAgg f;
    f.length_totals = list::LengthTotals{n * 7ull, n * 1ull};
    f.term_range = list::TermRange{{uint8_t('a' + n)}, {uint8_t('m' + n)}};
    e->fts_summary.emplace(2, std::move(f));
    return EntryPtr(e);
  };
  // Reads the first value of an array without checking its type, so it suits only the Int64 bounds
  // made above.
  auto int_at = [](const std::shared_ptr<arrow::Array>& a) {
    return static_cast<const arrow::Int64Array&>(*a).Value(0);
  };
  auto check_covers = [&](const ManifestSnapshot& snap) {
    for (const auto& pe : snap.manifest()->parts) {
      auto part = snap.get_part_by_id(pe.part_id);
      ASSERT_TRUE(part);
      const auto& agg = pe.scalar_stats_agg.at(1);
      const auto& fts = pe.fts_summary_agg.at(2);
      const auto births = pe.birth_version_range();
      ASSERT_TRUE(births);
      for (const auto& e : (*part)->superfiles) {
        const auto& s = e->scalar_stats.at(1);
        // These bounds may be wider than needed but never narrower, since a narrow one would let
        // pruning skip a part that holds a match. Exact values are checked separately below.
        EXPECT_LE(int_at(agg.min), int_at(s.min));
        EXPECT_GE(int_at(agg.max), int_at(s.max));
        EXPECT_LE(pe.id_range.first, e->id_min);
        EXPECT_GE(pe.id_range.second, e->id_max);
        EXPECT_LE(births->first, e->birth_version);
        EXPECT_GE(births->second, e->birth_version);
        const auto& term = e->fts_summary.at(2).term_range->min_term;
        EXPECT_TRUE(fts.may_match_prefix(std::span<const uint8_t>(term)));
      }
    }
  };
  ASSERT_TRUE(commit(*wrapped, *load(), {stats_entry(1), stats_entry(2)}));
  auto s1 = load();
  check_covers(*s1);
  // Extension merges the new superfile into the recorded aggregates.
  ASSERT_TRUE(commit(*wrapped, *s1, {stats_entry(5)}));
  auto s2 = load();
  ASSERT_EQ(s2->manifest()->parts.size(), 1u);
  check_covers(*s2);
  // Entry 5 raises the maximum to 5 * 10 + 5 = 55. Entries 1 and 2 were born at version 1 and
  // entry 5 at version 2, and the length totals add up to 7 * (1 + 2 + 5) = 56 and 1 + 2 + 5 = 8.
  EXPECT_EQ(int_at(s2->manifest()->parts[0].scalar_stats_agg.at(1).max), 55);
  EXPECT_EQ(s2->manifest()->parts[0].birth_version_range(), (std::pair<uint64_t, uint64_t>{1, 2}));
  EXPECT_EQ(s2->manifest()->parts[0].fts_summary_agg.at(2).length_totals, (list::LengthTotals{56, 8}));
  // Removal computes them afresh from what is kept.
  ASSERT_TRUE(commit(*wrapped, *s2, {}, {stats_entry(1)}));
  auto s3 = load();
  check_covers(*s3);
  // Entry 1 held the minimum of 10. A merged minimum cannot be undone by subtraction, so it has to
  // be recomputed from entries 2 and 5, giving 20 and the id range 200 to 509.
  EXPECT_EQ(int_at(s3->manifest()->parts[0].scalar_stats_agg.at(1).min), 20);
  EXPECT_EQ(s3->manifest()->parts[0].id_range, (std::pair<StableId, StableId>{200, 509}));
}

TEST_F(SnapshotTable, StampsTakeNextIdsAndTokens) {
  auto s = load();
  auto a = s->with_deleted_user_ids(hidden_deleted::encode_deleted_ids(std::vector<StableId>{5, -1}));
  auto b = a.with_tombstone_seqs_bumped({entry(1)->superfile_id, entry(1)->superfile_id});
  ASSERT_TRUE(b);
  EXPECT_EQ(a.version(), 1u);
  EXPECT_EQ(b->version(), 2u);
  EXPECT_EQ(b->manifest()->manifest_id, 2u);
  EXPECT_NE(a.manifest()->commit_token, b->manifest()->commit_token);
  EXPECT_EQ(b->manifest()->tombstone_seqs.at(entry(1)->superfile_id.value), 2u);
  // The floor only rises: asking for 40 after 100 keeps 100. The next stamp then takes id 100
  // instead of 3.
  auto floor = b->with_next_manifest_id_floor(100).with_next_manifest_id_floor(40);
  EXPECT_EQ(floor.superfile_list().next_manifest_id_floor, 100u);
  EXPECT_EQ(floor.with_term_stats({"ts", {}}).version(), 100u);
  // Appending changes only the list in memory: the version moves to 1 while the manifest keeps id
  // 0 and no part is made.
  auto appended = s->with_appended({entry(9)});
  EXPECT_EQ(appended.version(), 1u);
  EXPECT_EQ(appended.manifest()->manifest_id, 0u);
  EXPECT_EQ(appended.parts()->size(), 0u);
  // Committing a stamp publishes it; the deleted ids travel in the list document.
  ASSERT_TRUE(b->write(*wrapped, *get_current_manifest_etag(*wrapped, *s), {}));
  auto loaded = load();
  auto ids = hidden_deleted::deleted_user_ids(*loaded);
  ASSERT_TRUE(ids);
  // The ids went in as 5, -1 and come back in ascending order.
  EXPECT_EQ(**ids, (std::vector<StableId>{-1, 5}));
  auto view = loaded->tombstone_seq_view();
  EXPECT_EQ(view->version, 2u);
  EXPECT_EQ(view->seqs.at(entry(1)->superfile_id), 2u);
  // Stamps return new snapshots and leave their source alone, so `s` still has no deleted ids.
  EXPECT_TRUE((*hidden_deleted::deleted_user_ids(*s))->empty());
  EXPECT_EQ(s->stamp_vector_index_storage_prefix(true), "_vector_index");
  EXPECT_EQ(s->stamp_vector_index_storage_prefix(false), std::nullopt);
}

// A list naming a slow vector state is read from that one blob, checked against its
// digest: a tampered blob is refused, never read as a table without superfiles.
TEST_F(SnapshotTable, SlowVectorStateListReadsTheVerifiedBlob) {
  auto s = load();
  // The blob is stored first, so the list published below never names a state that does not exist
  // yet.
  auto written = slow_vector_state::write_state(wrapped, {entry(1), entry(2)}, nullptr);
  ASSERT_TRUE(written) << written.error().to_string();
  auto stamped = s->with_slow_vector_state(written->key, written->hash, written->section, {"g", {}}, {"cg", {}});
  ASSERT_TRUE(stamped.write(*wrapped, *get_current_manifest_etag(*wrapped, *s), {}));
  auto fresh = load(opts, nullptr);
  ASSERT_TRUE(fresh);
  // No part blobs were written, so both superfiles must come from the state blob.
  EXPECT_EQ(numbers(fresh->superfile_list().superfiles), (std::set<uint32_t>{1, 2}));

  auto blob = wrapped->get(written->key);
  ASSERT_TRUE(blob);
  std::string bytes = blob->bytes.to_string();
  // Flips one bit in the middle, which leaves the blob's length as it was.
  bytes[bytes.size() / 2] ^= 0x01;
  ASSERT_TRUE(wrapped->put_overwrite(written->key, Bytes::copy_of(bytes)));
  auto r = ManifestSnapshot::load(wrapped, nullptr, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ManifestLoadError::Kind::SlowStateHydration);
  EXPECT_EQ(r.error().to_string(), "slow vector-state hydration failed: content hash mismatch");
}

// ---- two processes committing to one table ----

// Child: commits `count` new superfiles numbered from `first`, one per commit,
// reloading and retrying after a lost race; writes "<superfile> <manifest id>" per
// landed commit to `out`, and fails if a loaded snapshot ever went backwards.
// The full parts' centroids load once per manifest id, whoever asks and however many
// ask at once; a snapshot derived from another shares its cache, and a failed load
// keeps the cache the slot held.
TEST_F(SnapshotTable, FullPartCentroidsLoadOncePerManifestId) {
  ASSERT_TRUE(commit(*wrapped, *load(), {entry(1), entry(2)}));
  auto s1 = load();
  const int parts = int(s1->manifest()->parts.size());
  int before = testing::gets(*wrapped);
  std::vector<std::shared_ptr<const UserCentroidCache>> got(8);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < got.size(); ++i)
    askers.emplace_back([&, i] {
      // Each thread writes only its own element, so no lock is needed. A failed call leaves null
      // there, which the comparison after the joins catches.
      auto r = s1->user_centroids_for_rescore();
      if (r) got[i] = *r;
    });
  for (auto& t : askers) t.join();
  ASSERT_TRUE(got[0]);
  for (const auto& g : got) EXPECT_EQ(g.get(), got[0].get());
  EXPECT_EQ(got[0]->version(), s1->version());
  EXPECT_EQ(testing::gets(*wrapped) - before, parts);

  // `s2` shares the slot with `s1` but has a newer manifest id, so the cache in the slot cannot
  // answer for it and a load is needed.
  auto s2 = s1->with_tombstone_seqs_bumped({s1->superfile_list().superfiles[0]->superfile_id});
  ASSERT_TRUE(s2);
  ASSERT_NE(s2->version(), s1->version());
  testing::fail_gets(*wrapped, true);
  EXPECT_FALSE(s2->user_centroids_for_rescore()) << "the failed load is reported";
  testing::fail_gets(*wrapped, false);
  before = testing::gets(*wrapped);
  auto kept = s1->user_centroids_for_rescore();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), got[0].get()) << "the failure left the older cache in the slot";
  // The older cache is served from the slot without a single get.
  EXPECT_EQ(testing::gets(*wrapped), before);

  auto fresh = s2->user_centroids_for_rescore();
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->version(), s2->version());
  EXPECT_EQ(s2->user_centroids_for_rescore()->get(), fresh->get());
  // The first call for `s2` reads each part once, and the repeated call adds nothing.
  EXPECT_EQ(testing::gets(*wrapped) - before, parts);
}

TEST(SnapshotChild, Committer) {
  // In an ordinary run there are no child arguments and the test is skipped. The parent starts it
  // by name and passes root, first number, count and output path, separated by spaces.
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as a child process";
  std::istringstream in(*args);
  std::string root, out_path;
  uint32_t first = 0, count = 0;
  in >> root >> first >> count >> out_path;
  auto storage = testing::local_provider(root);
  auto o = std::make_shared<options::SupertableOptions>();
  o->storage = storage;
  std::ofstream out(out_path);
  uint64_t last_seen = 0;
  // `n` advances only when its commit lands. After a lost race the same number is tried again on a
  // freshly loaded snapshot.
  for (uint32_t n = first; n < first + count;) {
    auto snap = ManifestSnapshot::load(storage, nullptr, o);
    ASSERT_TRUE(snap) << snap.error().to_string();
    ASSERT_GE((*snap)->version(), last_seen);
    last_seen = (*snap)->version();
    auto r = commit(*storage, **snap, {entry(n)});
    if (r) {
      // The snapshot's next id is the one this commit has just taken, which lets the parent look
      // for ids used twice.
      out << n << " " << (*snap)->next_manifest_id() << "\n";
      ++n;
      continue;
    }
    // A lost race is the one failure that leads to a retry. Anything else ends the child with a
    // failed test.
    ASSERT_EQ(r.error().kind(), CommitError::Kind::RetriesExhausted) << r.error().to_string();
  }
}

TEST_F(SnapshotTable, TwoProcessesCommitWithoutLoss) {
  constexpr uint32_t kPerChild = 25;
  // The same directory the fixture's providers use, so both children and the parent work on one
  // table.
  const std::string root = (dir.path() / "t").string();
  const std::string out_a = (dir.path() / "a.txt").string(), out_b = (dir.path() / "b.txt").string();
  // The children number their superfiles 1000 to 1024 and 2000 to 2024, so the two ranges never
  // collide.
  pid_t a = testing::spawn_child("SnapshotChild.Committer", root + " 1000 " + std::to_string(kPerChild) + " " + out_a);
  pid_t b = testing::spawn_child("SnapshotChild.Committer", root + " 2000 " + std::to_string(kPerChild) + " " + out_b);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Both children must have exited before their output files are read.
  EXPECT_TRUE(testing::wait_child(a));
  EXPECT_TRUE(testing::wait_child(b));
  std::set<uint64_t> ids;
  std::set<uint32_t> landed;
  for (const auto& path : {out_a, out_b}) {
    std::ifstream in(path);
    uint32_t n;
    uint64_t id;
    while (in >> n >> id) {
      // An id seen twice would mean that two commits both believed they had published the same
      // manifest.
      EXPECT_TRUE(ids.insert(id).second) << "manifest id " << id << " reported twice";
      landed.insert(n);
    }
  }
  EXPECT_EQ(landed.size(), 2 * kPerChild);
  auto final_snap = load();
  // The table starts at version 0 and each landed commit takes one id, so 50 commits end at
  // version 50 and lost attempts use up none.
  EXPECT_EQ(final_snap->version(), 2 * kPerChild);
  auto all = final_snap->get_all_superfiles_loaded();
  ASSERT_TRUE(all);
  // The size is compared as well because the set below would hide a superfile listed twice.
  EXPECT_EQ(all->size(), 2 * kPerChild);
  EXPECT_EQ(numbers(*all), landed);
}

}  // namespace
}  // namespace korvel::supertable::manifest
