/*
 * Tests the accounting that holds memory use under a limit. A connection budget hands out
 * reservations that count against nine tenths of its size and return their bytes when destroyed.
 * The process side parses usage and limits from proc and cgroup text, written here into temporary
 * directories, and derives a resident limit from them. Sampled usage is then held against a limit,
 * at a start check and through a watch.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "memory/connection_memory_budget.h"
#include "memory/resident.h"
#include "runtime_metrics/rss.h"
#include "support/temp_dir.h"
#include "utils/int128.h"

namespace fs = std::filesystem;
using korvel::memory::ConnectionMemoryBudget;
namespace rss = korvel::runtime_metrics::rss;
namespace resident = korvel::memory::resident;

TEST(MemoryBudget, EnforcesNineTenths) {
  auto b = ConnectionMemoryBudget::from_budget_bytes(10);
  EXPECT_EQ(b->limit(), 9u);
  auto r9 = b->try_reserve(9);
  ASSERT_TRUE(r9);
  auto r1 = b->try_reserve(1);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().requested, 1u);
  EXPECT_EQ(r1.error().in_use, 9u);
  EXPECT_EQ(r1.error().limit, 9u);
  EXPECT_EQ(r1.error().to_string(),
            "over connection memory budget: requested 1 B with 9 B in use of a 9 B limit");
  EXPECT_EQ(b->denials(), 1u);
  { auto moved = std::move(*r9); }
  // The reservation was moved into a local that died with its block, so all 9 bytes came back
  // although r9 is still in scope. The peak does not fall with it.
  EXPECT_EQ(b->used(), 0u);
  EXPECT_EQ(b->peak_used(), 9u);
}

TEST(MemoryBudget, EdgeLimits) {
  auto one = ConnectionMemoryBudget::from_budget_bytes(1);
  // Nine tenths of 1 byte rounds down to 0, so one byte is refused while a request for zero still
  // fits.
  EXPECT_EQ(one->limit(), 0u);
  EXPECT_FALSE(one->try_reserve(1));
  EXPECT_TRUE(one->try_reserve(0));

  auto max = ConnectionMemoryBudget::from_budget_bytes(UINT64_MAX);
  EXPECT_EQ(max->limit(), static_cast<uint64_t>(static_cast<korvel::UInt128>(UINT64_MAX) * 9 / 10));
  auto a = max->try_reserve(*max->limit());
  ASSERT_TRUE(a);
  EXPECT_FALSE(max->try_reserve(UINT64_MAX));  // would overflow: refused, not wrapped

  auto m = ConnectionMemoryBudget::measured();
  auto big = m->try_reserve(1ull << 62);
  ASSERT_TRUE(big);
  EXPECT_EQ(m->used(), 1ull << 62);
}

// grow_unchecked can take use past the limit. With 200 bytes in use against a limit of 90, even a
// zero-byte request fails, until shrinking by the same 200 opens the budget again.
TEST(MemoryBudget, UnlimitedGrowthAboveLimitRefusesEvenZero) {
  auto b = ConnectionMemoryBudget::from_budget_bytes(100);
  b->grow_unchecked(200);
  EXPECT_FALSE(b->try_reserve(0));
  EXPECT_FALSE(b->try_grow(0));
  b->shrink(200);
  EXPECT_TRUE(b->try_reserve(0));
}

TEST(MemoryBudget, ConcurrentReservationsNeverPassLimit) {
  auto b = ConnectionMemoryBudget::from_budget_bytes(1000);  // limit 900
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  // Reservations are held until all threads have joined, so nothing is returned midway: 800
  // attempts of 10 bytes compete for 900, and exactly 90 succeed. Each thread fills its own slot,
  // so no lock is needed.
  std::vector<std::vector<korvel::memory::Reservation>> all(8);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      auto& held = all[t];
      for (int i = 0; i < 100; ++i)
        if (auto r = b->try_reserve(10)) {
          held.push_back(std::move(*r));
          ++ok;
        }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 90);
  all.clear();
  EXPECT_EQ(b->used(), 0u);
  EXPECT_EQ(b->peak_used(), 900u);
}


TEST(MemoryRss, FieldParsers) {
  korvel::testing::TempDir t;
  t.write("status", "Name:\tx\nRssAnon:\t    1234 kB\nRssFile: 5 kB\n");
  EXPECT_EQ(rss::status_field_bytes("RssAnon:", t.path() / "status"), 1234u * 1024);
  EXPECT_EQ(rss::status_field_bytes("VmSwap:", t.path() / "status"), std::nullopt);
  EXPECT_EQ(rss::status_field_bytes("RssAnon:", t.path() / "missing"), std::nullopt);
  EXPECT_EQ(rss::memory_stat_field("anon 5\ninactive_file 300\n", "inactive_file"), 300u);
  EXPECT_EQ(rss::memory_stat_field("inactive_file_x 1\n", "inactive_file"), std::nullopt);
  EXPECT_EQ(rss::parse_cgroup_limit(" max\n"), std::nullopt);
  EXPECT_EQ(rss::parse_cgroup_limit(""), std::nullopt);
  EXPECT_EQ(rss::parse_cgroup_limit("+42\n"), 42u);
  EXPECT_EQ(rss::parse_cgroup_limit("4x"), std::nullopt);
}

TEST(MemoryRss, CgroupHierarchy) {
  korvel::testing::TempDir t;
  t.write("proc_cgroup", "1:name=x:/\r\n0::/a/b\n");
  t.write("cg/memory.max", "max\n");
  t.write("cg/a/memory.max", "2147483648\n");
  t.write("cg/a/b/memory.high", "4294967296\n");
  t.write("cg/a/b/memory.max", "8589934592\n");
  EXPECT_EQ(rss::cgroup_dir(t.path() / "proc_cgroup", t.path() / "cg"), t.path() / "cg/a/b");
  // The smallest limit on the path up to the root wins: 2147483648 on the parent is below both
  // values of a/b, and "max" on the root sets no limit.
  EXPECT_EQ(rss::cgroup_memory_limit_bytes(t.path() / "proc_cgroup", t.path() / "cg"), 2147483648u);
  EXPECT_EQ(resident::limit_from(std::nullopt, 2147483648u), 2147483648ull * 90 / 100);

  korvel::testing::TempDir u;
  u.write("proc_cgroup", "0::/\n");
  u.write("cg/memory.max", "max\n");
  EXPECT_EQ(rss::cgroup_memory_limit_bytes(u.path() / "proc_cgroup", u.path() / "cg"), std::nullopt);
}

TEST(MemoryRss, MemoryBudgetOfCgroup) {
  korvel::testing::TempDir t;
  t.write("pc", "0::/x\n");
  t.write("cg/x/memory.max", "1000\n");
  t.write("cg/x/memory.current", "800\n");
  t.write("cg/x/memory.stat", "inactive_file 200\nslab_reclaimable 100\n");
  // The pair is available and total. Reclaimable memory does not count as used: 800 - 200 - 100
  // leaves 500 in use, so 500 of 1000 remain.
  EXPECT_EQ(rss::memory_budget(t.path() / "pc", t.path() / "cg", t.path() / "none"), std::make_pair(uint64_t{500}, uint64_t{1000}));
  t.write("cg/x/memory.current", "1200\n");
  t.write("cg/x/memory.stat", "anon 1\n");
  EXPECT_EQ(rss::memory_budget(t.path() / "pc", t.path() / "cg", t.path() / "none"), std::make_pair(uint64_t{0}, uint64_t{1000}));
  t.write("mi", "MemTotal: 10 kB\nMemAvailable: 4 kB\n");
  EXPECT_EQ(rss::memory_budget(t.path() / "nopc", t.path() / "nocg", t.path() / "mi"),
            std::make_pair(uint64_t{4096}, uint64_t{10240}));
}

TEST(MemoryResident, LimitResolution) {
  // An explicit 0 turns the limit off even though a cgroup limit is present, while the explicit 5
  // below is taken without the 90 percent cut.
  EXPECT_EQ(resident::limit_from(0, 1000), std::nullopt);
  EXPECT_EQ(resident::limit_from(5, std::nullopt), 5u);
  // 90 percent of 1 would round down to 0, so the result is held at 1.
  EXPECT_EQ(resident::limit_from(std::nullopt, 1), 1u);
  EXPECT_EQ(resident::limit_from(std::nullopt, 1000), 900u);
  // Quotient and remainder by 100 are scaled apart, because UINT64_MAX * 90 does not fit in 64
  // bits.
  EXPECT_EQ(resident::limit_from(std::nullopt, UINT64_MAX), UINT64_MAX / 100 * 90 + (UINT64_MAX % 100) * 90 / 100);
  EXPECT_EQ(resident::limit_from(std::nullopt, std::nullopt), std::nullopt);
}

namespace {
std::atomic<uint64_t> g_fake_rss{100};
std::optional<uint64_t> fake_rss() { return g_fake_rss.load(); }
}  // namespace

TEST(MemoryResident, StartCheckAndWatchdog) {
  resident::set_sample_source(fake_rss);
  g_fake_rss = 100;
  EXPECT_TRUE(resident::check_start(100));  // equal is not over
  auto refused = resident::check_start(99);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "during SQL query, process anonymous resident memory 100 B is over the 99 B process memory limit");

  resident::LimitWatch w(150);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(w.exceeded(), std::nullopt);
  g_fake_rss = 200;
  // Polls for up to about a second, since the watch may need some time to notice the jump to 200.
  for (int i = 0; i < 50 && !w.exceeded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(w.exceeded(), 200u);
  resident::set_sample_source(nullptr);
}
