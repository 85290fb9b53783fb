#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "commit_support.h"
#include "support/superfile_entries.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/reclaim.h"
#include "supertable/superseded/upload_registry.h"

namespace korvel::committest {
namespace {

using supertable::error::BuildError;
using supertable::error::CommitError;
using supertable::manifest::EntryList;
using supertable::manifest::manifest_list_key;
using supertable::superseded::Superseded;
namespace wr = supertable::writer;

wr::CommitRequest adding(std::initializer_list<uint32_t> ns) {
  wr::CommitRequest r;
  for (auto n : ns) r.added.push_back(testing::appended_entry(n));
  return r;
}

size_t listed(const Supertable& t, uint32_t n) {
  auto all = t.current()->get_all_superfiles_loaded();
  EXPECT_TRUE(all);
  size_t c = 0;
  for (const auto& e : *all) c += e->superfile_id == testing::appended_entry(n)->superfile_id;
  return c;
}

struct TableOnDisk {
  testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> disk = local(dir.path() / "t");
  std::shared_ptr<testing::FaultStorageProvider> faults = std::make_shared<testing::FaultStorageProvider>(disk);

  Supertable open(uint32_t attempts = 10, std::shared_ptr<storage::StorageProvider> via = nullptr) {
    auto t = Supertable::create(options_on(via ? via : faults, attempts));
    EXPECT_TRUE(t) << t.error().to_string();
    return *t;
  }
};


// One attempt's inputs over a table on disk, its storage the fault-injecting one.
wr::AttemptInputs attempt_inputs(TableOnDisk& d, Supertable& t, wr::CommitRequest& r) {
  wr::AttemptInputs in;
  in.storage = d.faults;
  in.added = &r.added;
  in.removed = &r.removed;
  in.contributions = &r.contributions;
  in.options = t.inner()->options();
  in.target = t.current();
  in.new_uploads = &r.new_uploads;
  in.replacement_uploads = &r.replacement_uploads;
  return in;
}
TEST(WriterCommitLoop, StaleHandleRefreshesAndBothCommitsLand) {
  TableOnDisk d;
  Supertable a = d.open(), b = d.open();
  ASSERT_TRUE(wr::persist_commit(a.inner(), adding({1})));
  // b still holds the state before a's commit: its first attempt loses and retries.
  auto r = wr::persist_commit(b.inner(), adding({2}));
  ASSERT_TRUE(r) << r.error().to_string();
  Supertable c = d.open();
  EXPECT_EQ(listed(c, 1), 1u);
  EXPECT_EQ(listed(c, 2), 1u);
  EXPECT_EQ(c.current()->version(), b.current()->version());
}

TEST(WriterCommitLoop, OrphanedListIdsAreSkipped) {
  TableOnDisk d;
  Supertable t = d.open();
  const uint64_t next = t.current()->next_manifest_id();
  // List documents left by attempts that lost their pointer write.
  for (uint64_t id : {next, next + 1})
    ASSERT_TRUE(d.disk->put_atomic(manifest_list_key(id), Bytes::copy_of(std::string("{}"))));
  auto r = wr::persist_commit(t.inner(), adding({1}));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->version(), next + 2);
  EXPECT_EQ(listed(d.open(), 1), 1u);
}

TEST(WriterCommitLoop, PointerWriteThatLandedIsReportedAsSuccessOnce) {
  TableOnDisk d;
  Supertable t = d.open();
  d.faults->lose_next_put_if_match_reply(1);
  auto r = wr::persist_commit(t.inner(), adding({1}));
  ASSERT_TRUE(r) << r.error().to_string();
  // One list document for the commit: it was not written a second time.
  Supertable fresh = d.open();
  EXPECT_EQ(listed(fresh, 1), 1u);
  EXPECT_EQ(fresh.current()->version(), (*r)->version());
  EXPECT_FALSE(d.disk->head(manifest_list_key((*r)->version() + 1)));
}

TEST(WriterCommitLoop, SpentBudgetAndVanishedPointer) {
  TableOnDisk d;
  Supertable winner = d.open(), stale = d.open(1);
  ASSERT_TRUE(wr::persist_commit(winner.inner(), adding({1})));
  // One attempt, lost: contention, and the commit is not listed.
  auto lost = wr::persist_commit(stale.inner(), adding({2}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), CommitError::Kind::RetriesExhausted);
  EXPECT_EQ(lost.error().into_build_error().kind(), BuildError::Kind::WriteContention);
  EXPECT_EQ(listed(d.open(), 2), 0u);
  // A metadata-only commit meets the same end, without a pause or a reload.
  Supertable stale2 = d.open(1);
  d.faults->lose_next_put_if_match(1);
  wr::CommitRequest meta;
  meta.metadata.drained_ranges = supertable::manifest::list::DrainedVersionRanges{};
  auto m = wr::persist_commit(stale2.inner(), std::move(meta));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CommitError::Kind::RetriesExhausted);

  ASSERT_TRUE(d.disk->delete_object(supertable::manifest::kPointerKey));
  auto gone = wr::persist_commit(winner.inner(), adding({3}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CommitError::Kind::PointerDeleted);
  EXPECT_TRUE(winner.inner()->pointer_deleted());
}

TEST(WriterCommitLoop, FailedUploadsLeaveOnlyWhatIsMissing) {
  TableOnDisk d;
  Supertable t = d.open();
  wr::CommitRequest r = adding({1});
  for (int i = 0; i < 3; ++i) r.new_uploads.emplace_back("data/obj-" + std::to_string(i), Bytes::copy_of(std::string("x")));
  d.faults->set_fail_rule([](const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
    if (q.key == "data/obj-1") return storage::StorageError::permanent(std::string(q.key), "refused");
    return std::nullopt;
  });
  wr::AttemptInputs in = attempt_inputs(d, t, r);
  auto first = wr::try_commit_attempt(in);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CommitError::Kind::Storage);
  ASSERT_EQ(r.new_uploads.size(), 1u);
  EXPECT_EQ(r.new_uploads[0].first, "data/obj-1");
  EXPECT_FALSE(d.disk->head(manifest_list_key(t.current()->next_manifest_id())));
  d.faults->set_fail_rule(nullptr);
  ASSERT_TRUE(wr::try_commit_attempt(in));
  EXPECT_TRUE(r.new_uploads.empty());
}

// However often a commit writes an object (an early write that failed, an attempt
// whose write failed before it lost the race), its registration is released exactly
// once when the commit ends: the object is not kept from a sweep beyond the linger.
TEST(WriterCommitLoop, UploadRegistrationsAreReleasedOnceHoweverOftenWritten) {
  auto& registry = supertable::superseded::UploadRegistry::instance();
  auto fail_first_data_put = [](TableOnDisk& d, std::shared_ptr<std::vector<std::string>> seen) {
    d.faults->set_fail_rule([seen, failed = std::make_shared<bool>(false)](
                                const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
      if (q.op != testing::StorageOp::PutOverwrite || !q.key.starts_with("data/")) return std::nullopt;
      seen->push_back(std::string(q.key));
      if (std::exchange(*failed, true)) return std::nullopt;
      return storage::StorageError::permanent(std::string(q.key), "refused once");
    });
  };
  {
    SCOPED_TRACE("attempt whose write failed, then lost the race");
    TableOnDisk d;
    Supertable winner = d.open(), stale = d.open();
    ASSERT_TRUE(wr::persist_commit(winner.inner(), adding({1})));
    wr::CommitRequest r = adding({2});
    const std::string key = r.added[0]->storage_path();
    r.new_uploads.emplace_back(key, Bytes::copy_of(std::string("x")));
    auto seen = std::make_shared<std::vector<std::string>>();
    fail_first_data_put(d, seen);
    auto committed = wr::persist_commit(stale.inner(), std::move(r));
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(seen->size(), 2u);
    EXPECT_EQ(registry.holders(*d.faults, key), 0u);
    EXPECT_TRUE(registry.contains(*d.faults, key));
  }
  for (bool refuse_all : {false, true}) {
    SCOPED_TRACE(refuse_all ? "every data write refused" : "early write refused, written by the commit");
    TableOnDisk d;
    Supertable t = d.open();
    auto seen = std::make_shared<std::vector<std::string>>();
    if (refuse_all) {
      d.faults->set_fail_rule([seen](const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
        if (q.op != testing::StorageOp::PutOverwrite || !q.key.starts_with("data/")) return std::nullopt;
        seen->push_back(std::string(q.key));
        return storage::StorageError::permanent(std::string(q.key), "refused");
      });
    } else {
      fail_first_data_put(d, seen);
    }
    EXPECT_EQ(static_cast<bool>(wr::append(t, rows_of({1, 2}))), !refuse_all);
    ASSERT_FALSE(seen->empty());
    for (const auto& k : *seen) EXPECT_EQ(registry.holders(*d.faults, k), 0u) << k;
  }
}

// The data object and the term-index delta are written alongside the manifest parts:
// whichever fails, the append reports it, no list document or pointer moved, and the
// next append lands with only its own rows.
TEST(WriterCommitLoop, AFailedObjectWriteLeavesNothingInTheNextAppendsWay) {
  for (std::string prefix : {"data/", "term-index/slice-", "term-index/root-"}) {
    SCOPED_TRACE(prefix);
    TableOnDisk d;
    Supertable t = d.open();
    ASSERT_TRUE(wr::append(t, rows_of({1})));
    const uint64_t version = t.current()->version();
    d.faults->set_fail_rule([prefix](const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
      const bool put = q.op == testing::StorageOp::PutAtomic || q.op == testing::StorageOp::PutOverwrite;
      if (put && q.key.starts_with(prefix)) return storage::StorageError::permanent(std::string(q.key), "refused");
      return std::nullopt;
    });
    EXPECT_FALSE(wr::append(t, rows_of({2, 3})));
    EXPECT_EQ(t.current()->version(), version);
    EXPECT_FALSE(d.disk->head(manifest_list_key(t.current()->next_manifest_id())));
    d.faults->set_fail_rule(nullptr);
    ASSERT_TRUE(wr::append(t, rows_of({4})));
    std::vector<int64_t> ns;
    for (const auto& [_, n] : committed_rows(t, *d.disk)) ns.push_back(n);
    std::sort(ns.begin(), ns.end());
    EXPECT_EQ(ns, (std::vector<int64_t>{1, 4}));
  }
}

// A storage permission refusal of any object an append writes (the superfile, a
// term-index slice, the term-index root) reaches the caller as a permission denial.
TEST(WriterCommitLoop, APermissionRefusalOfAnyObjectWriteIsAPermissionDenial) {
  for (std::string prefix : {"data/", "term-index/slice-", "term-index/root-"}) {
    SCOPED_TRACE(prefix);
    TableOnDisk d;
    Supertable t = d.open();
    ASSERT_TRUE(wr::append(t, rows_of({1})));
    d.faults->set_fail_rule([prefix](const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
      const bool put = q.op == testing::StorageOp::PutAtomic || q.op == testing::StorageOp::PutOverwrite;
      if (put && q.key.starts_with(prefix)) return storage::StorageError::permission_denied(std::string(q.key));
      return std::nullopt;
    });
    auto r = wr::append(t, rows_of({2, 3}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), KorvelError::Kind::PermissionDenied) << r.error().to_string();
  }
}

// A fence judges a commit whose objects are all written; without one they are
// written alongside the manifest, and the pointer still names only written objects.
TEST(WriterCommitLoop, FenceSeesEveryObjectWritten) {
  struct Probe final : wr::CommitFence {
    storage::StorageProvider* disk = nullptr;
    mutable bool saw_object = false;
    mutable bool saw_list = true;
    uint64_t version = 0;
    Result<void, CommitError> check() const override {
      saw_object = disk->head("data/obj-0").has_value();
      saw_list = disk->head(manifest_list_key(version)).has_value();
      return {};
    }
  };
  for (bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "unfenced");
    TableOnDisk d;
    Supertable t = d.open();
    wr::CommitRequest r = adding({1});
    r.new_uploads.emplace_back("data/obj-0", Bytes::copy_of(std::string("object bytes")));
    // A slow data write: a fence run before it finished would see no object.
    d.faults->set_fail_rule([](const testing::StorageRequest& q) -> std::optional<storage::StorageError> {
      if (q.key == "data/obj-0") std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return std::nullopt;
    });
    Probe probe;
    probe.disk = d.disk.get();
    probe.version = t.current()->next_manifest_id();
    wr::AttemptInputs in = attempt_inputs(d, t, r);
    in.fence = fenced ? &probe : nullptr;
    auto done = wr::try_commit_attempt(in);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(r.new_uploads.empty());
    EXPECT_TRUE(d.disk->head("data/obj-0"));
    if (fenced) {
      EXPECT_TRUE(probe.saw_object);
      EXPECT_FALSE(probe.saw_list);
    }
  }
}

TEST(WriterCommitLoop, RetryPauses) {
  using namespace std::chrono;
  const auto at = [](int64_t nanos) { return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(nanos))); };
  struct Case {
    uint32_t attempt;
    int64_t nanos;
    int64_t ms;
  } cases[] = {
      {0, 0, 7},          // jitter -30 %
      {0, 60, 13},        // +30 %
      {1, 30, 20},        // no jitter
      {6, 0, 448},        // the base stops growing at 640
      {9, 60, 832},
      {0, -1'000'000'000, 7},  // a clock before 1970 takes the lowest pause
  };
  for (const auto& c : cases) EXPECT_EQ(wr::retry_pause(c.attempt, at(c.nanos)).count(), c.ms) << c.attempt << " " << c.nanos;
}

TEST(WriterCommitMetadata, ChecksAgainstTheStateItLandsOn) {
  TableOnDisk d;
  Supertable t = d.open();
  auto empty = t.current();
  ASSERT_TRUE(wr::persist_commit(t.inner(), adding({1})));
  auto listed_one = t.current();
  const uint32_t id = listed_one->table_schema()->schema_id;

  auto strict = std::make_shared<supertable::schema::TableSchema>(*listed_one->table_schema());
  strict->fields[0].nullable = false;
  auto relaxed = std::make_shared<supertable::schema::TableSchema>(*listed_one->table_schema());

  struct Case {
    const char* name;
    std::optional<uint32_t> expected;
    std::shared_ptr<const supertable::schema::TableSchema> schema;
    supertable::manifest::SnapshotPtr on;
    std::optional<CommitError::Kind> fails;
  } cases[] = {
      {"schema moved, nothing else set", id + 1, nullptr, listed_one, CommitError::Kind::SchemaMoved},
      {"non-nullable while rows are listed", id, strict, listed_one, CommitError::Kind::Build},
      {"non-nullable on an empty table", id, strict, empty, std::nullopt},
      {"all nullable", id, relaxed, listed_one, std::nullopt},
  };
  for (const auto& c : cases) {
    wr::CommitListMetadata m;
    m.expected_schema_id = c.expected;
    m.schema = c.schema;
    auto r = m.check_schema(*c.on);
    EXPECT_EQ(r.has_value(), !c.fails) << c.name;
    if (!r && c.fails) EXPECT_EQ(r.error().kind(), *c.fails) << c.name;
  }
  wr::CommitListMetadata only_id;
  only_id.expected_schema_id = id;
  EXPECT_TRUE(only_id.empty());

  // The graph reference: set, left alone when unset, cleared on request.
  wr::CommitListMetadata set;
  set.slow_vector_state_graphs = supertable::manifest::list::RoutingRef{"g", {}};
  auto with = set.apply(*listed_one);
  ASSERT_TRUE(with.manifest()->slow_vector_state_graphs);
  EXPECT_TRUE(wr::CommitListMetadata{}.apply(with).manifest()->slow_vector_state_graphs);
  wr::CommitListMetadata clear;
  clear.slow_vector_state_graphs = wr::ClearGraphs{};
  EXPECT_FALSE(clear.apply(with).manifest()->slow_vector_state_graphs);
}

TEST(WriterCommitMetadata, MetadataOnlyCommitsReapplyOnTheWinnersState) {
  TableOnDisk d;
  Supertable a = d.open(), b = d.open();
  wr::CommitRequest first;
  first.metadata.superseded_cells = std::map<supertable::manifest::Uuid, std::set<uint32_t>>{
      {testing::appended_entry(1)->superfile_id.value, {1}}};
  ASSERT_TRUE(wr::persist_commit(a.inner(), std::move(first)));
  wr::CommitRequest second;
  second.metadata.superseded_cells = std::map<supertable::manifest::Uuid, std::set<uint32_t>>{
      {testing::appended_entry(2)->superfile_id.value, {2}}};
  ASSERT_TRUE(wr::persist_commit(b.inner(), std::move(second)));
  EXPECT_EQ(d.open().current()->manifest()->superseded_cells.size(), 2u);
}

// ---- superseded objects and their reclaim

TEST(WriterCommitSuperseded, CommitHoldsWhatItMadeUnreachable) {
  TableOnDisk d;
  Supertable t = d.open();
  const uint64_t before = t.current()->version();
  ASSERT_TRUE(wr::persist_commit(t.inner(), adding({1})));
  Superseded held = t.inner()->take_superseded();
  ASSERT_FALSE(held.objects.empty());
  EXPECT_EQ(held.objects[0], manifest_list_key(before));
  EXPECT_EQ(t.inner()->pending_superseded_size(), 0u);

  // A removed entry gives its data key and its sidecar key, stem or not.
  auto plain = testing::appended_entry(7);
  auto stemmed = std::make_shared<supertable::manifest::SuperfileEntry>(*testing::appended_entry(8));
  stemmed->stem = "docs";
  auto snap = t.current();
  Superseded s = Superseded::between(*snap, *snap, {plain, stemmed});
  ASSERT_EQ(s.objects.size(), 4u);
  EXPECT_EQ(s.objects[0], "data/seg-" + plain->uri.to_string() + ".sf.parquet");
  EXPECT_EQ(s.objects[1], "superfiles/" + plain->superfile_id.to_string() + ".tombstones");
  EXPECT_EQ(s.objects[2], "data/docs-" + stemmed->uri.to_string() + ".sf.parquet");
  EXPECT_TRUE(s.term_index_roots.empty());
}

TEST(WriterCommitSuperseded, HoldingStopsAtTheCap) {
  TableOnDisk d;
  Supertable t = d.open();
  constexpr size_t cap = supertable::table::SupertableInner::kSupersededCap;
  Superseded most;
  most.objects.assign(cap - 1, "k");
  t.inner()->hold_superseded(std::move(most));
  Superseded one;
  one.objects = {"fits"};
  t.inner()->hold_superseded(one);
  EXPECT_EQ(t.inner()->pending_superseded_size(), cap);
  one.objects = {"dropped"};
  t.inner()->hold_superseded(one);
  Superseded held = t.inner()->take_superseded();
  EXPECT_EQ(held.size(), cap);
  EXPECT_EQ(held.objects.back(), "fits");
}

// Sets the local file's modification time of `key` to `t`.
void age(storage::StorageProvider& disk, const std::string& key, std::filesystem::file_time_type t) {
  auto p = disk.local_path(key);
  ASSERT_TRUE(p);
  std::filesystem::last_write_time(*p, t);
}

TEST(WriterCommitReclaim, DeletesOnlyWhatStaysUnreferencedAndUntouched) {
  TableOnDisk d;
  Supertable t = d.open();
  ASSERT_TRUE(wr::persist_commit(t.inner(), adding({1})));
  const uint64_t live = t.current()->version();
  Superseded set = t.inner()->take_superseded();
  const std::string old_list = set.objects.at(0);
  // A reused object was rewritten after the set was superseded; the live list is named
  // again by the current state; a stale object is neither.
  for (const char* k : {"term-index/root-reused.bin", "term-index/root-stale.bin"})
    ASSERT_TRUE(d.disk->put_overwrite(k, Bytes::copy_of(std::string("r"))));
  set.objects.push_back("term-index/root-reused.bin");
  set.objects.push_back("term-index/root-stale.bin");
  set.objects.push_back(manifest_list_key(live));
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  age(*d.disk, old_list, past);
  age(*d.disk, "term-index/root-stale.bin", past);
  set.superseded_at = std::chrono::system_clock::now() - std::chrono::minutes(30);

  ASSERT_TRUE(wr::reclaim(set, *t.inner()));
  EXPECT_FALSE(d.disk->head(old_list));
  EXPECT_FALSE(d.disk->head("term-index/root-stale.bin"));
  EXPECT_TRUE(d.disk->head("term-index/root-reused.bin"));
  EXPECT_TRUE(d.disk->head(manifest_list_key(live)));
  EXPECT_EQ(listed(d.open(), 1), 1u);

  // A dropped table (pointer gone) is left to the drop.
  ASSERT_TRUE(d.disk->delete_object(supertable::manifest::kPointerKey));
  Superseded after;
  after.objects = {"term-index/root-reused.bin"};
  ASSERT_TRUE(wr::reclaim(after, *t.inner()));
  EXPECT_TRUE(d.disk->head("term-index/root-reused.bin"));
}

}  // namespace
}  // namespace korvel::committest
