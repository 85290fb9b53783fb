// Drains and split passes in real processes: killed at random points and resumed, and
// run by two processes at once on one table.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <thread>

#include "drain_support.h"
#include "support/child_process.h"
#include "supertable/optimize/optimize.h"

namespace korvel::draintest {
namespace {

constexpr uint64_t kCells = 4;

st::split::SplitSettings small_cells() {
  st::split::SplitSettings s;
  s.rule.doc_cap = 100;
  s.rule.modality_d = 0.0;
  return s;
}

// One optimize as the table's maintenance runs it: the drain, then the split pass.
std::string optimize(const Supertable& t) {
  st::drain::DrainOptions o;
  o.batch_superfiles = 1;  // many batches: more places to be killed in
  auto d = st::drain::drain_user_superfiles_to_hidden_cells(t, o);
  if (!d) return "drain: " + d.error().to_string();
  auto s = st::split::split_overflow_cells(*t.inner()->hidden_index(), small_cells());
  if (!s) return "split: " + s.error().to_string();
  return "";
}

bool lost_race(const std::string& e) {
  return e.find("concurrent") != std::string::npos || e.find("changed under") != std::string::npos ||
         e.find("contention") != std::string::npos || e.find("no longer listed") != std::string::npos;
}

// The child: opens the table under KORVEL_CHILD_ARGS and runs optimize (killed or not).
TEST(DrainProcess, Child) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  auto t = Supertable::open(table_options(committest::local(*arg), kCells));
  ASSERT_TRUE(t) << t.error().to_string();
  const auto e = optimize(*t);
  EXPECT_TRUE(e.empty() || lost_race(e)) << e;
}

// The child of the split test: opens the table and runs only the split pass.
TEST(DrainProcess, SplitChild) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  auto t = Supertable::open(table_options(committest::local(*arg), kCells));
  ASSERT_TRUE(t) << t.error().to_string();
  auto s = st::split::split_overflow_cells(*t->inner()->hidden_index(), small_cells());
  EXPECT_TRUE(s || lost_race(s.error().to_string())) << s.error().to_string();
}

// The child of the table-optimize tests: the table's own optimize (recovery, drain,
// compaction with its split pass, stamps, sweeps), killed or not.
TEST(DrainProcess, OptimizeChild) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  auto t = Supertable::open(table_options(committest::local(*arg), kCells));
  ASSERT_TRUE(t) << t.error().to_string();
  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  auto r = st::optimize::optimize(*t, o);
  EXPECT_TRUE(r || lost_race(r.error().to_string()) ||
              r.error().to_string().find("already") != std::string::npos)
      << r.error().to_string();
}

void expect_consistent(VecTable& t) {
  auto fresh = t.reopen();
  ASSERT_EQ(optimize(fresh), "");
  auto copies = hidden_row_copies(*fresh.inner()->hidden_index());
  EXPECT_EQ(copies.size(), t.ids().size());
  for (const auto& [id, n] : copies) ASSERT_EQ(n, 1) << "a row stored twice";
  (void)t.table().inner()->hidden_index()->inner()->refresh();
  EXPECT_GE(t.recall(t.queries(15, 23), 10), 0.95);
}

TEST(DrainProcess, KilledAtRandomPointsThenRerunLosesAndRepeatsNothing) {
  VecTable t(kCells);
  std::mt19937 rng(4242);
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    for (int a = 0; a < 3; ++a) t.append(round * 1000 + a * 150, 150);
    const pid_t pid = testing::spawn_child("DrainProcess.Child", (t.root() / "t").string());
    ASSERT_GT(pid, 0);
    // A random point of the drain or the split pass (or after it: then nothing is left).
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 900)(rng)));
    ::kill(pid, SIGKILL);
    (void)testing::wait_child(pid);
    expect_consistent(t);
  }
}

// The split pass alone, killed while it splits cells the drain filled past their cap.
TEST(DrainProcess, SplitKilledAtRandomPointsThenRerunLosesAndRepeatsNothing) {
  VecTable t(kCells);
  std::mt19937 rng(977);
  // The first round runs to the end and sets the window the later kills fall in.
  std::chrono::milliseconds whole{0};
  for (int round = 0; round < 4; ++round) {
    t.append(round * 1000, 400);
    st::drain::DrainOptions all;
    all.batch_superfiles = -1;
    ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), all));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = testing::spawn_child("DrainProcess.SplitChild", (t.root() / "t").string());
    ASSERT_GT(pid, 0);
    if (round == 0) {
      EXPECT_TRUE(testing::wait_child(pid));
      whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    } else {
      const auto at = std::uniform_int_distribution<int64_t>(whole.count() / 10, whole.count() * 9 / 10)(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(at));
      ::kill(pid, SIGKILL);
      (void)testing::wait_child(pid);
    }
    expect_consistent(t);
  }
}

// Two processes run `child` on the table at once; the table ends consistent.
void two_at_once(VecTable& t, const char* child) {
  const auto path = (t.root() / "t").string();
  const pid_t a = testing::spawn_child(child, path);
  const pid_t b = testing::spawn_child(child, path);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(testing::wait_child(a));
  EXPECT_TRUE(testing::wait_child(b));
  expect_consistent(t);
}

TEST(DrainProcess, TwoProcessesOptimizingAtOnceEndConsistent) {
  VecTable t(kCells);
  for (int a = 0; a < 4; ++a) t.append(a * 200, 200);
  two_at_once(t, "DrainProcess.Child");
}

// The same through the table's optimize: two processes at once, then one killed at
// random points and run again.
TEST(DrainProcess, TwoProcessesRunningTableOptimizeEndConsistent) {
  VecTable t(kCells);
  std::mt19937 rng(31);
  for (int a = 0; a < 4; ++a) t.append(a * 200, 200);
  two_at_once(t, "DrainProcess.OptimizeChild");
  const auto path = (t.root() / "t").string();
  for (int round = 1; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) t.append(round * 1000 + k * 150, 150);
    const pid_t pid = testing::spawn_child("DrainProcess.OptimizeChild", path);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 900)(rng)));
    ::kill(pid, SIGKILL);
    (void)testing::wait_child(pid);
    expect_consistent(t);
  }
}

}  // namespace
}  // namespace korvel::draintest
