// An optimize killed while it holds its seals leaves them live until they go stale. The
// next optimize cannot merge what they hold, and must say so: its report counts the
// held superfiles and gives the time the seals go stale, and a warning is logged. The
// superfiles have no deletes, so the planner sees no seal and the job it plans is
// dropped at its first seal: the report still counts every input the seals hold.
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "mutations/mutations_support.h"
#include "support/child_process.h"
#include "support/fault_storage_provider.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/optimize.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"
#include "utils/log.h"

namespace heldsealstest {
namespace {

using namespace mutationstest;
namespace st = korvel::supertable;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;
using korvel::testing::StorageRequest;

constexpr size_t kSuperfiles = 3;

st::optimize::CompactOptions merge_any_two() {
  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  o.settings.target_superfile_size_mb = 64;
  return o;
}

std::vector<st::manifest::SuperfileId> listed_ids(const st::table::Supertable& t) {
  std::vector<st::manifest::SuperfileId> ids;
  auto listed = st::optimize::compact::listed_superfiles(*t.current());
  EXPECT_TRUE(listed);
  if (listed)
    for (const auto& e : *listed) ids.push_back(e->superfile_id);
  return ids;
}

bool sidecar_put(const StorageRequest& r) {
  const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch || r.op == StorageOp::PutOverwrite;
  return put && r.key.ends_with(".tombstones");
}

// The optimize of the test below, in a process of its own: once its job has written a
// seal on every input it announces that in `marker` and waits there to be killed.
TEST(OptimizeHeldSealsChild, OptimizeUntilKilled) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string root, marker;
  in >> root >> marker;
  auto fault = std::make_shared<FaultStorageProvider>(local_provider(root));
  std::atomic<size_t> sealed{0};
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (sidecar_put(r)) {
      ++sealed;
    } else if (sealed.load() >= kSuperfiles) {
      std::ofstream(marker).put('x');
      std::this_thread::sleep_for(std::chrono::minutes(10));
    }
    return std::nullopt;
  });
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();
  (void)st::optimize::optimize(*t, merge_any_two());
}

std::mutex g_mu;
std::vector<std::string> g_warnings;

void keep_warning(korvel::log::Level level, std::string_view, std::string_view line) {
  if (level != korvel::log::Level::Warn) return;
  std::lock_guard l(g_mu);
  g_warnings.emplace_back(line);
}

std::string utc_millis(st::wal::SealClock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", fmt::gmtime(static_cast<std::time_t>(ms / 1000)), ms % 1000);
}

TEST(OptimizeHeldSeals, TheRunAfterAKilledOneReportsWhatItsSealsHoldAndWhenTheyGoStale) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  std::vector<st::manifest::SuperfileId> ids;
  {
    auto seed = open_docs_table(local_provider(root), true);
    ASSERT_TRUE(seed) << seed.error();
    for (int64_t i = 0; i < static_cast<int64_t>(kSuperfiles); ++i)
      ASSERT_TRUE(st::writer::append(*seed, docs_rows(range(10 * i, 10 * i + 10))));
    ids = listed_ids(*seed);
    ASSERT_EQ(ids.size(), kSuperfiles);
  }
  const auto marker = dir.path() / "sealed";
  const pid_t kid = korvel::testing::spawn_child("OptimizeHeldSealsChild.OptimizeUntilKilled",
                                                 fmt::format("{} {}", root.string(), marker.string()));
  ASSERT_GT(kid, 0);
  ASSERT_TRUE(korvel::testing::kill_when_marked(kid, marker, std::chrono::seconds(60))) << "the child never sealed its inputs";

  // Every input carries the dead job's seal, all of one time.
  const st::wal::WalStore store(local_provider(root));
  std::optional<st::wal::SealRecord> seal;
  for (const auto& id : ids) {
    auto got = store.get_tombstones(id);
    ASSERT_TRUE(got && *got && (*got)->sidecar.seal) << id.to_string();
    if (!seal) seal = (*got)->sidecar.seal;
    EXPECT_EQ(*(*got)->sidecar.seal, *seal);
  }
  const auto stale_at = seal->sealed_at + std::chrono::milliseconds(120000);

  auto t = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(t) << t.error();
  g_warnings.clear();
  korvel::log::set_capture(&keep_warning);
  auto held = st::optimize::optimize(*t, merge_any_two());
  korvel::log::set_capture(nullptr);
  ASSERT_TRUE(held) << held.error().to_string();  // the seals still hold: nothing to merge is no failure
  EXPECT_EQ(listed_ids(*t).size(), kSuperfiles);
  EXPECT_EQ(held->table.committed, 0u);
  EXPECT_EQ(held->table.held_by_another_run, kSuperfiles);
  ASSERT_TRUE(held->table.held_until) << "the report does not say when the seals go stale";
  EXPECT_EQ(*held->table.held_until, stale_at);
  size_t warned = 0;
  for (const auto& line : g_warnings)
    if (line.find("compact: leaving out superfiles that another run's live seals hold") != std::string::npos) {
      ++warned;
      EXPECT_NE(line.find("role=user held=3 stale_at=" + utc_millis(stale_at) + " stale_in_ms="), std::string::npos)
          << line;
    }
  EXPECT_EQ(warned, 1u) << fmt::format("{}", fmt::join(g_warnings, "\n"));

  // Once the seals are past the stale time the same call merges what they held.
  for (const auto& id : ids) {
    auto got = store.get_tombstones(id);
    ASSERT_TRUE(got && *got);
    auto aged = (*got)->sidecar;
    aged.seal->sealed_at -= std::chrono::milliseconds(120000);
    ASSERT_TRUE(store.put_tombstones(id, aged, (*got)->etag));
  }
  auto merged = st::optimize::optimize(*t, merge_any_two());
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->table.held_by_another_run, 0u);
  EXPECT_FALSE(merged->table.held_until);
  EXPECT_EQ(merged->table.committed, 1u);
  EXPECT_EQ(listed_ids(*t).size(), 1u);
  EXPECT_EQ(count_matching(*t, "1 = 1"), 10 * kSuperfiles);
}

}  // namespace
}  // namespace heldsealstest
