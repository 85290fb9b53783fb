// Sweeps with grace 0 beside an appending process: no commit of the writer breaks and
// every acknowledged row stays readable.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "gc_support.h"
#include "support/child_process.h"
#include "supertable/query/fts/table_ops.h"

namespace korvel::gctest {
namespace {

constexpr int kBatches = 12;

// "<table dir> <ack file>": appends kBatches batches of two rows, recording each one
// the table acknowledged.
TEST(GcChild, AppendBatches) {
  auto args = child_dir_and_ack();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  auto t = Supertable::open(options_on(local(args->first)));
  ASSERT_TRUE(t) << t.error().to_string();
  std::ofstream out(args->second, std::ios::app);
  for (int b = 0; b < kBatches; ++b) {
    auto r = supertable::writer::append(*t, rows_of({b * 10, b * 10 + 1}));
    ASSERT_TRUE(r) << r.error().to_string();
    out << b << std::endl;
  }
}

TEST(GcSweepConcurrency, SweepsBesideAnAppendingProcessBreakNothing) {
  testing::TempDir d;
  const auto dir = d.path() / "t";
  auto created = Supertable::create(options_on(local(dir)));
  ASSERT_TRUE(created);
  const auto ack = d.path() / "ack";
  const pid_t child = testing::spawn_child("GcChild.AppendBatches", dir.string() + " " + ack.string());
  ASSERT_GT(child, 0);
  // Sweep repeatedly while the child commits; the objects of its earlier commits age
  // past nothing, so only superseded list documents are ever candidates.
  Supertable t = *created;
  int sweeps = 0;
  for (; sweeps < 200; ++sweeps) {
    auto r = gc::gc(t, gc::Grace{0});
    ASSERT_TRUE(r) << r.error().to_string();
    std::ifstream in(ack);
    int n = 0;
    for (int b; in >> b;) ++n;
    if (n == kBatches) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(testing::wait_child(child));
  ASSERT_TRUE(gc::gc(t, gc::Grace{0}));

  auto fresh = Supertable::open(options_on(local(dir)));
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  std::multiset<int64_t> values;
  auto disk = local(dir);
  for (const auto& [id, n] : committest::committed_rows(*fresh, *disk)) values.insert(n);
  EXPECT_EQ(values.size(), size_t{2} * kBatches);
  auto counted = supertable::query::fts::count(*fresh, {"title", "commit", supertable::query::fts::MatchMode::Or});
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(*counted, size_t{2} * kBatches);
  // The writer's handle commits again after all those sweeps.
  ASSERT_TRUE(supertable::writer::append(*fresh, rows_of({999})));
}

}  // namespace
}  // namespace korvel::gctest
