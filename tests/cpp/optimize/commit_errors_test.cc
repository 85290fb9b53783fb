// The error paths of merging and committing jobs, on a table over a storage provider
// that can fail or interleave requests: an input that leaves the manifest while a batch
// is committing, a job whose input another live compaction holds, and a commit that
// fails for good.
#include <gtest/gtest.h>

#include <atomic>

#include "mutations/mutations_support.h"
#include "support/fault_storage_provider.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/optimize/compact/batch_commit.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/scheduler.h"
#include "supertable/optimize/compact/seals.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace optimizetest {
namespace {

using namespace mutationstest;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;
using korvel::testing::StorageRequest;
namespace oc = korvel::supertable::optimize::compact;
namespace st = korvel::supertable;
using Kind = st::error::CompactionError::Kind;

// Four one-batch superfiles of "docs" behind a fault provider, and a second handle that
// reaches the same storage around it.
struct Fixture {
  korvel::testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> local = local_provider(dir.path());
  std::shared_ptr<FaultStorageProvider> fault = std::make_shared<FaultStorageProvider>(local);
  std::optional<st::table::Supertable> table, other;
  std::vector<st::manifest::SuperfileId> ids;

  Fixture() {
    auto t = open_docs_table(fault, true);
    EXPECT_TRUE(t) << t.error();
    table.emplace(std::move(*t));
    for (int64_t i = 0; i < 4; ++i) EXPECT_TRUE(st::writer::append(*table, docs_rows(range(i * 10, i * 10 + 10))));
    auto o = open_docs_table(local, false);
    EXPECT_TRUE(o) << o.error();
    other.emplace(std::move(*o));
    auto listed = oc::listed_superfiles(*table->current());
    EXPECT_TRUE(listed && listed->size() == 4);
    if (listed)
      for (const auto& e : *listed) ids.push_back(e->superfile_id);
  }

  oc::plan::CompactionJob job(std::vector<size_t> which) const {
    oc::plan::CompactionJob j;
    for (size_t i : which) j.superfile_ids.push_back(ids[i]);
    return j;
  }

  Result<oc::PreparedJob, st::error::CompactionError> prepare(const st::table::Supertable& on,
                                                             const oc::plan::CompactionJob& j,
                                                             std::chrono::milliseconds timeout) const {
    return oc::prepare_compaction_job_with(on.inner(),
                                           {&j, timeout, std::make_shared<const oc::CompactionMerge>(), nullptr});
  }

  bool sealed(const st::manifest::SuperfileId& id) const {
    auto sc = st::wal::WalStore(local).get_tombstones(id);
    return sc && *sc && (*sc)->sidecar.seal.has_value();
  }

  size_t listed() const {
    auto l = oc::listed_superfiles(*table->current());
    return l ? l->size() : 0;
  }
};

bool pointer_write(const StorageRequest& r) {
  return (r.op == StorageOp::PutIfMatch || r.op == StorageOp::PutAtomic) && r.key.ends_with(st::manifest::kPointerKey);
}

// An input that leaves the manifest between a lost first attempt and the next: the rest
// of the batch commits and the caller hears which input went.
TEST(OptimizeCommitErrors, AnInputGoneAfterALostRaceIsNotFoundAndTheRestCommits) {
  Fixture f;
  const auto first = f.job({0, 1}), second = f.job({2, 3});
  std::vector<oc::PreparedJob> batch;
  for (const auto* j : {&first, &second}) {
    auto p = f.prepare(*f.table, *j, std::chrono::milliseconds(120000));
    ASSERT_TRUE(p) << p.error().to_string();
    batch.push_back(std::move(*p));
  }
  // Just before this batch's first pointer write, another run rewrites input 2 alone
  // (judging the batch's seal stale), so that write loses its race.
  std::atomic<bool> once{false};
  std::optional<std::string> interloper;
  f.fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<storage::StorageError> {
    if (!pointer_write(r) || once.exchange(true)) return std::nullopt;
    const auto lone = f.job({2});
    auto p = f.prepare(*f.other, lone, std::chrono::milliseconds(0));
    if (!p) {
      interloper = p.error().to_string();
      return std::nullopt;
    }
    std::vector<oc::PreparedJob> b;
    b.push_back(std::move(*p));
    if (auto c = oc::commit_compaction_batch(f.other->inner(), std::move(b)); !c) interloper = c.error().to_string();
    return std::nullopt;
  });

  oc::BatchOutcome tally;
  auto committed = oc::commit_compaction_batch(f.table->inner(), std::move(batch), &tally);
  f.fault->set_fail_rule(nullptr);
  ASSERT_FALSE(interloper) << *interloper;
  ASSERT_FALSE(committed) << "the input that left after the lost race is reported";
  EXPECT_EQ(committed.error().kind(), Kind::SuperfileNotFound);
  EXPECT_NE(committed.error().to_string().find(f.ids[2].to_string()), std::string::npos) << committed.error().to_string();
  EXPECT_EQ(tally.committed, 1u);
  ASSERT_EQ(tally.dropped_jobs.size(), 1u);
  EXPECT_EQ(tally.dropped_jobs[0].inputs, second.superfile_ids);
  // The first job's output, the rewrite of input 2, and input 3 untouched.
  EXPECT_EQ(f.listed(), 3u);
  EXPECT_EQ(count_matching(*f.table, "1 = 1"), 40u);
}

// A job whose input another live compaction holds is dropped, and the report says
// which job and why; the other job commits.
TEST(OptimizeCommitErrors, ASealedInputDropsItsJobWithTheReason) {
  Fixture f;
  const auto held = f.job({2});
  auto foreign = f.prepare(*f.other, held, std::chrono::milliseconds(120000));
  ASSERT_TRUE(foreign) << foreign.error().to_string();

  auto ran = oc::run_compaction_jobs(f.table->inner(), {{f.job({0, 1}), f.job({2, 3})}, 1, std::chrono::milliseconds(120000)});
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->committed, 1u);
  ASSERT_EQ(ran->dropped_jobs.size(), 1u);
  EXPECT_EQ(ran->dropped_jobs[0].inputs, f.job({2, 3}).superfile_ids);
  EXPECT_NE(ran->dropped_jobs[0].reason.find("already sealed by compaction " + foreign->seals->compaction_id.to_string()),
            std::string::npos)
      << ran->dropped_jobs[0].reason;
  EXPECT_TRUE(f.sealed(f.ids[2])) << "the foreign seal stays";
  EXPECT_FALSE(f.sealed(f.ids[3])) << "the dropped job released what it sealed";
  EXPECT_EQ(f.listed(), 3u);
}

// A commit that fails for good: the run returns the commit error, every seal the run
// took is released and the manifest is as it was.
TEST(OptimizeCommitErrors, AFailedCommitReleasesEverySeal) {
  Fixture f;
  f.fault->set_fail_rule([](const StorageRequest& r) -> std::optional<storage::StorageError> {
    if (pointer_write(r)) return storage::StorageError::permanent(std::string(r.key), "refused");
    return std::nullopt;
  });
  auto ran = oc::run_compaction_jobs(f.table->inner(), {{f.job({0, 1}), f.job({2, 3})}, 2, std::chrono::milliseconds(120000)});
  f.fault->set_fail_rule(nullptr);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind(), Kind::Commit) << ran.error().to_string();
  for (const auto& id : f.ids) EXPECT_FALSE(f.sealed(id)) << id.to_string();
  EXPECT_EQ(f.listed(), 4u);
  EXPECT_EQ(count_matching(*f.table, "1 = 1"), 40u);
}

}  // namespace
}  // namespace optimizetest
