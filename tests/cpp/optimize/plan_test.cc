// The compaction planner: which candidates form jobs, in which order, and when a job
// pays off.
#include <gtest/gtest.h>

#include "supertable/optimize/compact/plan.h"

namespace {

using namespace korvel::supertable;
using optimize::compact::CompactionSettings;
using optimize::compact::plan::SuperfileStats;
using optimize::compact::plan::select;

constexpr uint64_t kMiB = 1048576;

manifest::SuperfileId id(uint8_t n) {
  manifest::SuperfileId s;
  s.value.bytes[15] = n;
  return s;
}

SuperfileStats cand(uint8_t n, uint64_t mib, uint64_t rows = 100, uint64_t deleted = 0, std::string key = "") {
  SuperfileStats c;
  c.superfile_id = id(n);
  c.size_bytes = mib * kMiB;
  c.rows = rows;
  c.deleted_rows = deleted;
  c.partition_key = std::move(key);
  return c;
}

CompactionSettings settings(uint64_t floor, uint8_t fill = 80) {
  CompactionSettings s;
  s.target_superfile_size_mb = 1024;
  s.min_fill_percent = fill;
  s.min_superfiles_for_merge = floor;
  s.max_memory_mb = 3072;
  return s;
}

std::vector<size_t> sizes(const std::vector<optimize::compact::plan::CompactionJob>& jobs) {
  std::vector<size_t> out;
  for (const auto& j : jobs) out.push_back(j.superfile_ids.size());
  return out;
}

TEST(OptimizePlan, EmitRuleByMembersFillAndRewrite) {
  struct Case {
    const char* name;
    std::vector<SuperfileStats> cands;
    CompactionSettings s;
    std::vector<size_t> want;
  };
  auto many = [](int n) {
    std::vector<SuperfileStats> v;
    for (int i = 0; i < n; ++i) v.push_back(cand(static_cast<uint8_t>(i), 1));
    return v;
  };
  auto big_rewrite = cand(9, 2048);
  big_rewrite.must_rewrite = true;
  const std::vector<Case> cases = {
      {"49 small below the floor", many(49), settings(50), {}},
      {"50 small reach the floor", many(50), settings(50), {50}},
      {"two of 200 MiB below the fill", {cand(1, 200), cand(2, 200)}, settings(50), {}},
      {"two of 200 MiB with floor 2", {cand(1, 200), cand(2, 200)}, settings(2), {2}},
      {"floor 0 counts as 2", {cand(1, 1), cand(2, 1)}, settings(0), {2}},
      {"floor 1 counts as 2", {cand(1, 1)}, settings(1), {}},
      {"fill above 100 is 100", {cand(1, 500), cand(2, 500)}, settings(50, 250), {}},
      {"two of 450 MiB pass an 80 % fill", {cand(1, 450), cand(2, 450)}, settings(50), {2}},
      {"a large outdated superfile is rewritten alone", {big_rewrite}, settings(50), {1}},
      {"at or above the target is left alone", {cand(1, 1024), cand(2, 1024)}, settings(2), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sizes(select(c.cands, c.s)), c.want) << c.name;
}

TEST(OptimizePlan, SealedCandidatesStayOutAndSealAgeIsJudged) {
  auto a = cand(1, 1), b = cand(2, 1), c = cand(3, 1);
  b.live_seal = true;
  auto jobs = select({a, b, c}, settings(2));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].superfile_ids, (std::vector<manifest::SuperfileId>{id(1), id(3)}));

  // The candidate builder: a seal younger than the timeout is live, an older one (or a
  // timeout of 0) is stale, a future seal is live.
  std::vector<std::shared_ptr<const manifest::SuperfileEntry>> entries;
  for (uint8_t n : {1, 2, 3}) {
    auto e = std::make_shared<manifest::SuperfileEntry>();
    e->superfile_id = id(n);
    e->n_docs = 10;
    entries.push_back(e);
  }
  entries.push_back(entries.front());  // listed twice: planned once
  const auto now = wal::SealClock::now();
  optimize::compact::plan::TombstoneMap tombs;
  tombs[id(1)].seal = wal::SealRecord{manifest::Uuid::new_v4(), now - std::chrono::seconds(10)};
  tombs[id(2)].seal = wal::SealRecord{manifest::Uuid::new_v4(), now - std::chrono::seconds(121)};
  tombs[id(3)].seal = wal::SealRecord{manifest::Uuid::new_v4(), now + std::chrono::seconds(5)};
  optimize::compact::plan::CandidateInputs in{&entries, &tombs, now, std::chrono::milliseconds(120000), nullptr, "_id"};
  auto got = optimize::compact::plan::build_candidates(in);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].live_seal);
  EXPECT_FALSE(got[1].live_seal);
  EXPECT_TRUE(got[2].live_seal);
  in.stale_seal_timeout = std::chrono::milliseconds(0);
  got = optimize::compact::plan::build_candidates(in);
  EXPECT_FALSE(got[0].live_seal || got[1].live_seal || got[2].live_seal);
}

TEST(OptimizePlan, OrderAndPackingAcrossPartitions) {
  // Most deleted first, then smaller, then by id; a new job starts when the target
  // would be passed; partitions never share a job and come in key order.
  std::vector<SuperfileStats> cands = {cand(1, 600, 100, 0, "b"), cand(2, 600, 100, 50, "b"),
                                       cand(3, 10, 100, 0, "a"), cand(4, 10, 100, 0, "a"),
                                       cand(5, 600, 100, 10, "b")};
  auto jobs = select(cands, settings(2));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].partition_key, "a");
  EXPECT_EQ(jobs[0].superfile_ids, (std::vector<manifest::SuperfileId>{id(3), id(4)}));
  // In "b": 2 (50 % deleted, 300 MiB live) then 5 (10 %, 540 MiB live) fit; 1 starts a
  // job alone that is never emitted.
  EXPECT_EQ(jobs[1].partition_key, "b");
  EXPECT_EQ(jobs[1].superfile_ids, (std::vector<manifest::SuperfileId>{id(2), id(5)}));
  EXPECT_EQ(jobs[1].live_bytes, 300 * kMiB + 540 * kMiB);

  // Entries without recorded size join whatever job is open.
  auto jobs0 = select({cand(1, 0), cand(2, 0), cand(3, 0)}, settings(3));
  EXPECT_EQ(sizes(jobs0), (std::vector<size_t>{3}));
}

}  // namespace
