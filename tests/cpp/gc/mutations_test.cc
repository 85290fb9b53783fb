// The sweep against what appends, deletes, updates and optimize runs of another process
// left behind: afterwards storage holds exactly the objects the committed state names
// (derived here from a freshly opened table, not from the sweep's own live set), and
// sweeps with grace 0 running beside such a process, and beside a process optimizing
// the same table, never break a commit or a later read.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "gc_support.h"
#include "support/child_process.h"
#include "supertable/gc/live_set.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/mutations/requests.h"
#include "supertable/optimize/optimize.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/superseded/superseded.h"
#include "supertable/wal/wal_store.h"

namespace korvel::gctest {
namespace {

namespace mu = supertable::mutations;
namespace fts = supertable::query::fts;

constexpr int kRounds = 12;

// One step of the writer's script.
struct Op {
  enum Kind { Append, Delete, Update, Optimize } kind;
  std::string predicate;      // Delete and Update
  std::vector<int64_t> rows;  // Append and Update (the new rows)
};

// Each round appends two rows, then deletes one row of the round before, replaces one
// by a new row, or deletes the whole superfile it was appended as. Two rounds end with an
// optimize, so later deletes and updates land on merged superfiles and the merged
// inputs are left for the sweep.
std::vector<Op> script() {
  std::vector<Op> ops;
  for (int b = 0; b < kRounds; ++b) {
    ops.push_back({Op::Append, "", {b * 10, b * 10 + 1}});
    const int p = (b - 1) * 10;
    switch (b % 4) {
      case 1: ops.push_back({Op::Delete, "n = " + std::to_string(p), {}}); break;
      case 2: ops.push_back({Op::Update, "n = " + std::to_string(p + 1), {1000 + b}}); break;
      case 3: ops.push_back({Op::Delete, "n >= " + std::to_string(p) + " AND n <= " + std::to_string(p + 1), {}}); break;
      default: break;
    }
    if (b == 5 || b == 8) ops.push_back({Op::Optimize, "", {}});
  }
  return ops;
}

// Merges from two superfiles up, so the tiny superfiles of these scripts merge.
supertable::optimize::CompactOptions small_merges() {
  supertable::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  o.settings.target_superfile_size_mb = 64;
  return o;
}

// The n values live after the script.
std::set<int64_t> expected_live() {
  std::set<int64_t> live;
  for (int b = 0; b < kRounds; ++b) {
    live.insert({b * 10, b * 10 + 1});
    const int p = (b - 1) * 10;
    if (b % 4 == 1) live.erase(p);
    if (b % 4 == 2) {
      live.erase(p + 1);
      live.insert(1000 + b);
    }
    if (b % 4 == 3) {
      live.erase(p);
      live.erase(p + 1);
    }
  }
  return live;
}

// "<table dir> <ack file>": runs the script, recording each step once it succeeded.
TEST(GcChild, AppendDeleteUpdate) {
  auto args = child_dir_and_ack();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  auto t = Supertable::open(options_on(local(args->first)));
  ASSERT_TRUE(t) << t.error().to_string();
  std::ofstream out(args->second, std::ios::app);
  size_t step = 0;
  for (const Op& op : script()) {
    switch (op.kind) {
      case Op::Append: {
        auto r = supertable::writer::append(*t, rows_of(op.rows));
        ASSERT_TRUE(r) << step << ": " << r.error().to_string();
        break;
      }
      case Op::Delete: {
        auto r = mu::delete_where(*t, op.predicate);
        ASSERT_TRUE(r) << op.predicate << ": " << r.error().to_string();
        ASSERT_GT(r->n_tombstoned, 0u) << op.predicate;
        break;
      }
      case Op::Update: {
        auto r = mu::update_where(*t, op.predicate, rows_of(op.rows));
        ASSERT_TRUE(r) << op.predicate << ": " << r.error().to_string();
        ASSERT_EQ(r->n_tombstoned, 1u) << op.predicate;
        break;
      }
      case Op::Optimize: {
        auto r = supertable::optimize::optimize(*t, small_merges());
        ASSERT_TRUE(r) << step << ": " << r.error().to_string();
        break;
      }
    }
    out << step++ << std::endl;
  }
}

size_t acknowledged(const std::filesystem::path& ack) {
  std::ifstream in(ack);
  size_t n = 0;
  for (size_t s; in >> s;) ++n;
  return n;
}

pid_t run_writer(const std::filesystem::path& dir, const std::filesystem::path& ack) {
  return testing::spawn_child("GcChild.AppendDeleteUpdate", dir.string() + " " + ack.string());
}

// "<table dir> <ack file of the writer>": optimizes the table over and over until the
// writer has acknowledged its whole script, then once more.
TEST(GcChild, OptimizeUntilTheWriterIsDone) {
  auto args = child_dir_and_ack();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  auto t = Supertable::open(options_on(local(args->first)));
  ASSERT_TRUE(t) << t.error().to_string();
  const size_t steps = script().size();
  for (bool last = false; !last;) {
    last = acknowledged(args->second) == steps;
    auto r = supertable::optimize::optimize(*t, small_merges());
    ASSERT_TRUE(r) << r.error().to_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Every live value is found once and every removed one not at all, through full-text
// counts that apply the tombstones.
void expect_live_rows(const Supertable& t) {
  const auto live = expected_live();
  auto total = fts::count(t, {"title", "commit", fts::MatchMode::Or});
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, live.size());
  for (int64_t v = 0; v < 1000 + kRounds; v = v == kRounds * 10 ? 1000 : v + 1) {
    auto n = fts::count(t, {"title", std::to_string(v), fts::MatchMode::Or});
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, live.contains(v) ? 1u : 0u) << v;
  }
}

std::set<std::string> under(const std::set<std::string>& keys, std::string_view prefix) {
  std::set<std::string> out;
  for (const auto& k : keys)
    if (k.starts_with(prefix)) out.insert(k);
  return out;
}

TEST(GcSweep, AfterAnotherProcessDeletesAndUpdatesOnlyTheCommittedStateStays) {
  TableOnDisk d;
  d.create();
  const auto ack = d.dir.path() / "ack";
  const pid_t writer = run_writer(d.root, ack);
  ASSERT_GT(writer, 0);
  ASSERT_TRUE(testing::wait_child(writer));
  ASSERT_EQ(acknowledged(ack), script().size());

  // The writer is gone: nothing is in flight, and everything is old enough.
  d.age_all();
  const auto before = d.keys();
  Supertable t = d.open();
  const gc::GcReport report = sweep(t);
  EXPECT_EQ(report.delete_errors, 0u);
  EXPECT_EQ(report.objects_skipped_too_new, 0u);
  const auto after = d.keys();
  EXPECT_EQ(report.objects_deleted, before.size() - after.size());

  // What the committed state names, from a fresh handle.
  Supertable fresh = d.open();
  auto snap = fresh.current();
  auto entries = snap->get_all_superfiles_loaded();
  ASSERT_TRUE(entries);
  std::set<std::string> data, sidecars;
  supertable::wal::WalStore wal(d.disk);
  size_t with_deletions = 0;
  for (const auto& e : *entries) {
    data.insert(e->storage_path());
    sidecars.insert(supertable::wal::sidecar_key(e->superfile_id));
    auto held = wal.get_tombstones(e->superfile_id);
    ASSERT_TRUE(held);
    if (*held) ++with_deletions;
  }
  ASSERT_GT(with_deletions, 0u);
  // The optimize runs merged: without them every append and update left a superfile.
  EXPECT_LT(entries->size(), size_t{kRounds});
  EXPECT_EQ(under(after, "data/"), data);
  // A sidecar of every superfile that has deletions, and of no superfile gone.
  const auto kept_sidecars = under(after, "superfiles/");
  EXPECT_EQ(kept_sidecars.size(), with_deletions);
  for (const auto& k : kept_sidecars) EXPECT_TRUE(sidecars.contains(k)) << k;
  EXPECT_EQ(under(after, "manifest/"), std::set<std::string>{supertable::manifest::manifest_list_key(snap->version())});
  std::set<std::string> listed;
  for (auto k : supertable::superseded::list_refs(*snap)) listed.insert(std::string(k));
  for (const auto& k : listed) EXPECT_TRUE(after.contains(k)) << "listed object deleted: " << k;
  for (const char* prefix : {"manifest-parts/", "term-stats/"})
    for (const auto& k : under(after, prefix)) EXPECT_TRUE(listed.contains(k)) << "unreferenced object kept: " << k;
  // Term-index slices are named only through their root; the live set reads them.
  auto live = gc::live_set(*fresh.inner());
  ASSERT_TRUE(live) << live.error().to_string();
  for (const auto& k : under(after, "term-index/")) EXPECT_TRUE(live->contains(k)) << k;
  // Superseded list documents and the data of the wholly deleted superfiles went.
  EXPECT_GT(before.size(), after.size());

  expect_live_rows(fresh);
  // The table takes every kind of commit again.
  ASSERT_TRUE(supertable::writer::append(fresh, rows_of({5000})));
  ASSERT_TRUE(mu::delete_where(fresh, "n = 5000"));
  expect_live_rows(fresh);
}

// Sweeps with grace 0 over and over until the writer acknowledged its whole script.
void sweep_until_written(const Supertable& t, const std::filesystem::path& ack) {
  const size_t steps = script().size();
  for (int sweeps = 0; sweeps < 400 && acknowledged(ack) < steps; ++sweeps) {
    auto r = gc::gc(t, gc::Grace{0});
    ASSERT_TRUE(r) << r.error().to_string();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(GcSweepConcurrency, SweepsBesideADeletingAndUpdatingProcessBreakNothing) {
  TableOnDisk d;
  Supertable t = d.create();
  const auto ack = d.dir.path() / "ack";
  const pid_t writer = run_writer(d.root, ack);
  ASSERT_GT(writer, 0);
  sweep_until_written(t, ack);
  const size_t steps = script().size();
  ASSERT_TRUE(testing::wait_child(writer));
  ASSERT_EQ(acknowledged(ack), steps);
  ASSERT_TRUE(gc::gc(t, gc::Grace{0}));
  expect_live_rows(d.open());
}

TEST(GcSweepConcurrency, SweepsBesideAWriterAndAnOptimizingProcessBreakNothing) {
  TableOnDisk d;
  Supertable t = d.create();
  const auto ack = d.dir.path() / "ack";
  const pid_t writer = run_writer(d.root, ack);
  ASSERT_GT(writer, 0);
  const pid_t optimizer = testing::spawn_child("GcChild.OptimizeUntilTheWriterIsDone", d.root.string() + " " + ack.string());
  ASSERT_GT(optimizer, 0);
  sweep_until_written(t, ack);
  const size_t steps = script().size();
  ASSERT_TRUE(testing::wait_child(writer));
  ASSERT_TRUE(testing::wait_child(optimizer));
  ASSERT_EQ(acknowledged(ack), steps);
  ASSERT_TRUE(gc::gc(t, gc::Grace{0}));
  Supertable fresh = d.open();
  expect_live_rows(fresh);
  // Every kind of commit still lands after the sweeps, on merged superfiles too.
  ASSERT_TRUE(supertable::writer::append(fresh, rows_of({5000})));
  ASSERT_TRUE(mu::delete_where(fresh, "n = 41 OR n = 5000"));  // 41 was merged by the first optimize
  ASSERT_TRUE(supertable::optimize::optimize(fresh, small_merges()));
  ASSERT_TRUE(gc::gc(fresh, gc::Grace{0}));
  auto total = fts::count(d.open(), {"title", "commit", fts::MatchMode::Or});
  ASSERT_TRUE(total) << total.error().to_string();
  ASSERT_TRUE(expected_live().contains(41));
  EXPECT_EQ(*total, expected_live().size() - 1);
}

}  // namespace
}  // namespace korvel::gctest
