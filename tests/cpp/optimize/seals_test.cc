// Compaction seals against a real local store: sealing, refusal of a live foreign seal,
// take-over of a stale one, the commit fence proving every sealed etag, the heartbeat
// keeping seals fresh, and unsealing that leaves a newer owner's content alone.
#include <gtest/gtest.h>

#include <thread>

#include "mutations/mutations_support.h"
#include "supertable/optimize/compact/seals.h"
#include "supertable/wal/wal_store.h"

namespace {

using namespace korvel::supertable;
using namespace korvel::supertable::optimize::compact;
using korvel::supertable::error::CommitError;
using korvel::supertable::error::CompactionError;
using std::chrono::milliseconds;

struct Store {
  korvel::testing::TempDir dir;
  std::shared_ptr<korvel::storage::StorageProvider> provider = mutationstest::local_provider(dir.path());
  wal::WalStore wal{provider};
};

manifest::SuperfileId fresh_id() { return manifest::SuperfileId{manifest::Uuid::new_v4()}; }

// Writes a sidecar the way a delete does: rows added, no seal, over the etag read.
void delete_rows(const wal::WalStore& store, const manifest::SuperfileId& id, std::initializer_list<uint32_t> rows) {
  auto cur = store.get_tombstones(id);
  ASSERT_TRUE(cur);
  wal::TombstonesSidecar next;
  std::optional<std::string> etag;
  if (*cur) {
    next.deleted = (*cur)->sidecar.deleted;
    etag = (*cur)->etag;
  }
  for (auto r : rows) next.deleted.add(r);
  ASSERT_TRUE(store.put_tombstones(id, next, etag ? std::optional<std::string_view>(*etag) : std::nullopt));
}

std::shared_ptr<JobSeals> sealed_job(const Store& s, std::vector<manifest::SuperfileId> ids, wal::SealClock::time_point at) {
  auto job = std::make_shared<JobSeals>();
  job->compaction_id = manifest::Uuid::new_v4();
  job->sealed_at = at;
  for (const auto& id : ids) {
    auto r = seal_with_bounded_retry(s.wal, id, job->compaction_id, at, milliseconds(120000), 3);
    EXPECT_TRUE(r) << r.error().to_string();
    if (r) job->inputs.push_back(std::move(*r));
  }
  return job;
}

TEST(OptimizeSeals, SealFreezesDeletionsAndJudgesForeignSeals) {
  Store s;
  const auto a = fresh_id(), b = fresh_id();
  delete_rows(s.wal, a, {3, 7});
  const auto now = wal::SealClock::now();
  auto job = sealed_job(s, {a, b}, now);
  ASSERT_EQ(job->inputs.size(), 2u);
  EXPECT_EQ(job->inputs[0].tombstones.cardinality(), 2u);
  EXPECT_TRUE(job->inputs[1].tombstones.isEmpty());  // no sidecar: created sealed and empty
  auto read = s.wal.get_tombstones(b);
  ASSERT_TRUE(read && *read && (*read)->sidecar.seal);
  EXPECT_EQ((*read)->sidecar.seal->compaction_id, job->compaction_id);

  // Sealing again with the same compaction id writes nothing and keeps the etag.
  auto again = seal_with_bounded_retry(s.wal, a, job->compaction_id, now, milliseconds(120000), 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->etag, job->inputs[0].etag);

  // Another compaction: refused while the seal is live, takes it over once stale.
  const auto other = manifest::Uuid::new_v4();
  auto refused = seal_with_bounded_retry(s.wal, a, other, now + std::chrono::seconds(10), milliseconds(120000), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CompactionError::Kind::TombstoneSealed);
  EXPECT_EQ(std::get<korvel::supertable::error::SealedBy>(refused.error().payload()).compaction, job->compaction_id.to_string());
  auto taken = seal_with_bounded_retry(s.wal, a, other, now + std::chrono::milliseconds(120000), milliseconds(120000), 3);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(taken->tombstones.cardinality(), 2u);  // the bitmap is kept
}

TEST(OptimizeSeals, FenceProvesEveryEtagOnEveryAttempt) {
  Store s;
  const auto a = fresh_id(), b = fresh_id(), c = fresh_id();
  const auto now = wal::SealClock::now();
  auto j0 = sealed_job(s, {a}, now), j1 = sealed_job(s, {b, c}, now);
  {
    SealFence fence(s.wal, {j0, j1});
    ASSERT_TRUE(fence.check());  // fresh seals are proved (re-stamped) too
  }
  // A delete in a process with a shorter timeout took c over: its write moved the etag.
  delete_rows(s.wal, c, {1});
  SealFence fence(s.wal, {j0, j1});
  auto r = fence.check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommitError::Kind::SealChanged);
  EXPECT_NE(r.error().to_string().find(b.to_string()), std::string::npos);  // the lost job's first input
  ASSERT_TRUE(j1->lost);
  EXPECT_EQ(*j1->lost, c);
  // The delete's tombstone stays after the lost job is released.
  unseal_jobs(s.wal, {j0, j1});
  auto cur = s.wal.get_tombstones(c);
  ASSERT_TRUE(cur && *cur);
  EXPECT_TRUE((*cur)->sidecar.deleted.contains(1));
  EXPECT_FALSE((*cur)->sidecar.seal.has_value());
  auto released = s.wal.get_tombstones(a);
  ASSERT_TRUE(released && *released);
  EXPECT_FALSE((*released)->sidecar.seal.has_value());
}

TEST(OptimizeSeals, HeartbeatKeepsSealsFreshAndStopsOnTakeOver) {
  Store s;
  const auto a = fresh_id(), b = fresh_id();
  const auto start = wal::SealClock::now();
  auto kept = sealed_job(s, {a}, start), lost = sealed_job(s, {b}, start);
  {
    SealHeartbeat beat(s.provider, milliseconds(40));
    beat.add(kept);
    beat.add(lost);
    delete_rows(s.wal, b, {4});  // taken over before the first beat
    std::this_thread::sleep_for(milliseconds(400));
  }
  auto cur = s.wal.get_tombstones(a);
  ASSERT_TRUE(cur && *cur && (*cur)->sidecar.seal);
  EXPECT_GT((*cur)->sidecar.seal->sealed_at, start + milliseconds(100));  // re-stamped
  {
    std::lock_guard l(kept->mu);
    EXPECT_EQ((*cur)->etag, kept->inputs[0].etag);
    EXPECT_FALSE(kept->lost);
  }
  std::lock_guard l(lost->mu);
  EXPECT_TRUE(lost->lost);
  auto b_now = s.wal.get_tombstones(b);
  ASSERT_TRUE(b_now && *b_now);
  EXPECT_FALSE((*b_now)->sidecar.seal.has_value());  // the delete's write stands
}

TEST(OptimizeSeals, BackoffStaysWithinItsJitter) {
  for (uint32_t i : {0u, 3u, 6u, 9u}) {
    const int64_t base = int64_t{10} << std::min<uint32_t>(i, 6);
    for (int n = 0; n < 61; ++n) {
      const auto t = wal::SealClock::time_point(std::chrono::nanoseconds(1'000'000'000LL * 5 + n));
      const auto d = compaction_backoff(i, t).count();
      EXPECT_GE(d, base * 70 / 100);
      EXPECT_LE(d, base * 130 / 100);
    }
  }
}

}  // namespace
