// optimize end to end on a local table: many small appends with deletes and updates
// become fewer, larger superfiles while every search and SQL answer stays the same and
// deleted rows stay deleted; a compaction already running on the handle is refused; and
// a delete process racing an optimize process (on local disk and on S3 over moto) never
// loses an acknowledged delete nor loses or duplicates a row.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "mutations/mutations_support.h"
#include "support/catalog_connect.h"
#include "support/child_process.h"
#include "runtime_metrics/rss.h"
#include "supertable/manifest/uuid.h"
#include "supertable/optimize/compact/compact_pass.h"
#include "supertable/optimize/compact/compaction_slot.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/scheduler.h"
#include "supertable/optimize/optimize.h"
#include "supertable/table/supertable.h"

namespace optimizetest {
namespace {

using namespace mutationstest;
using korvel::supertable::optimize::CompactOptions;
namespace oc = korvel::supertable::optimize::compact;

CompactOptions small_merges() {
  CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  o.settings.target_superfile_size_mb = 64;
  return o;
}

size_t superfiles(const std::string& uri) {
  auto conn = catalog::connect(uri);
  EXPECT_TRUE(conn);
  auto h = conn->open_table_handle("docs");
  EXPECT_TRUE(h) << h.error().to_string();
  auto listed = oc::listed_superfiles(*h->current());
  EXPECT_TRUE(listed);
  return listed ? listed->size() : 0;
}

std::vector<int64_t> ints_of(const catalog::table::Batches& batches, const std::string& column) {
  auto out = int_column(batches, column);
  std::sort(out.begin(), out.end());
  return out;
}

// Every answer the test compares before and after: SQL, full-text search, matches and
// counts.
struct Answers {
  std::vector<int64_t> keys, filtered, bm25, matched;
  std::vector<uint64_t> counts;
  bool operator==(const Answers&) const = default;
};

Answers answers(const std::string& uri) {
  Answers a;
  a.keys = live_keys(uri);
  a.filtered = query_ints(uri, "SELECT k FROM docs WHERE k % 3 = 1 AND k < 250");
  auto conn = catalog::connect(uri);
  EXPECT_TRUE(conn);
  auto t = conn->open_table("docs");
  EXPECT_TRUE(t);
  auto bm =
      t->bm25_search({.column = "body", .query = "word3 upd", .k = 1000, .projection = std::vector<std::string>{"k"}});
  EXPECT_TRUE(bm) << bm.error().to_string();
  if (bm) a.bm25 = ints_of(*bm, "k");
  auto tm = t->token_match({"body", "word5", catalog::table::MatchMode::Or, std::vector<std::string>{"k"}});
  EXPECT_TRUE(tm) << tm.error().to_string();
  if (tm) a.matched = ints_of(*tm, "k");
  for (const char* q : {"word1", "orig", "upd", "row17"}) {
    auto c = t->count({"body", q, catalog::table::MatchMode::Or});
    EXPECT_TRUE(c) << c.error().to_string();
    a.counts.push_back(c ? *c : 0);
  }
  return a;
}

TEST(OptimizeTable, MergesSmallSuperfilesAndKeepsEveryAnswer) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  std::vector<std::vector<int64_t>> batches;
  for (int64_t i = 0; i < 24; ++i) batches.push_back(range(10 * i, 10 * i + 10));
  auto t = make_docs(uri, batches);
  ASSERT_TRUE(t.delete_where("k % 7 = 3"));
  ASSERT_TRUE(t.delete_where("k >= 100 AND k < 120"));
  ASSERT_TRUE(t.update_where("k = 5", docs_rows({5}, "upd")));
  ASSERT_TRUE(t.update_where("k = 201", docs_rows({201}, "upd")));
  const size_t before_files = superfiles(uri);
  const Answers before = answers(uri);
  ASSERT_FALSE(before.bm25.empty());

  auto r = t.optimize(small_merges());
  ASSERT_TRUE(r) << r.error().to_string();
  const size_t after_files = superfiles(uri);
  EXPECT_LT(after_files, before_files / 4) << before_files << " -> " << after_files;
  EXPECT_EQ(answers(uri), before);
  for (int64_t k : {3, 10, 100, 119}) EXPECT_FALSE(std::binary_search(before.keys.begin(), before.keys.end(), k));

  // Deletes after a compaction land on the merged superfiles; a second optimize keeps them.
  ASSERT_TRUE(t.delete_where("k = 1 OR k = 230"));
  ASSERT_TRUE(t.optimize(small_merges()));
  auto keys = live_keys(uri);
  EXPECT_FALSE(std::binary_search(keys.begin(), keys.end(), 1));
  EXPECT_FALSE(std::binary_search(keys.begin(), keys.end(), 230));
  EXPECT_EQ(keys.size(), before.keys.size() - 2);
}

TEST(OptimizeTable, FullyDeletedInputsLeaveWithoutOutput) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto t = make_docs(uri, {range(0, 5), range(5, 10), range(10, 15)});
  ASSERT_TRUE(t.delete_where("k < 10"));
  ASSERT_TRUE(t.optimize(small_merges()));
  EXPECT_EQ(live_keys(uri), range(10, 15));
  EXPECT_EQ(superfiles(uri), 1u);
}

TEST(OptimizeTable, TakenSlotRefusesAndTheSlotIsFreedAfterwards) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  make_docs(uri, {range(0, 5), range(5, 10)});
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn);
  auto h = conn->open_table_handle("docs");
  ASSERT_TRUE(h);
  {
    auto slot = oc::CompactionSlot::try_take(*h->inner());
    ASSERT_TRUE(slot);
    auto r = korvel::supertable::optimize::optimize(*h, small_merges());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "optimize already in progress on this handle");
  }
  auto r = korvel::supertable::optimize::optimize(*h, small_merges());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->table.committed, 1u);
  EXPECT_EQ(live_keys(uri), range(0, 10));
}

TEST(OptimizeTable, PassNumbers) {
  // A caller's stale-seal timeout below the configured one is raised to it.
  EXPECT_EQ(oc::pass_seal_timeout(1000, 120000).count(), 120000);
  EXPECT_EQ(oc::pass_seal_timeout(300000, 120000).count(), 300000);
  oc::CompactionSettings s;
  s.max_concurrent_jobs = 0;
  EXPECT_EQ(oc::pass_concurrency(s, 8), 1u);
  s.max_concurrent_jobs = 3;
  EXPECT_EQ(oc::pass_concurrency(s, 8), 3u);
  s.max_concurrent_jobs.reset();
  if (korvel::runtime_metrics::rss::memory_budget()) EXPECT_EQ(oc::pass_concurrency(s, 5), 5u);
  struct Case {
    uint64_t available, limit;
    bool admits;
  } cases[] = {{40, 100, true}, {399, 1000, false}, {1, 0, false}, {UINT64_MAX, UINT64_MAX / 50, true},
               {UINT64_MAX / 50, UINT64_MAX, false}};
  for (const auto& c : cases) EXPECT_EQ(oc::memory_admits(c.available, c.limit), c.admits) << c.available;
}

// Two handles of one table optimizing at once: one wins each input, the other drops
// its jobs as benign races; nothing is lost or duplicated.
TEST(OptimizeTable, TwoHandlesCompactingAtOnceLoseNothing) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  std::vector<std::vector<int64_t>> batches;
  for (int64_t i = 0; i < 16; ++i) batches.push_back(range(10 * i, 10 * i + 10));
  make_docs(uri, batches);
  auto run = [&] {
    auto conn = catalog::connect(uri);
    ASSERT_TRUE(conn);
    auto t = conn->open_table("docs");
    ASSERT_TRUE(t);
    auto r = t->optimize(small_merges());
    EXPECT_TRUE(r) << r.error().to_string();
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(query_ints(uri, "SELECT k FROM docs"), range(0, 160));
  EXPECT_LE(superfiles(uri), 2u);
}

// ---- a delete process racing an optimize process ----

TEST(OptimizeRaceChild, Delete) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string uri, log;
  int64_t from = 0, to = 0;
  in >> uri >> from >> to >> log;
  std::ofstream out(log);
  auto conn = korvel::testing::connect_catalog(uri);
  ASSERT_TRUE(conn);
  auto t = conn->open_table("docs");
  ASSERT_TRUE(t);
  for (int64_t k = from; k < to; k += 3) {
    auto r = t->delete_where(fmt::format("k = {}", k));
    if (r && r->n_tombstoned == 1) out << k << "\n" << std::flush;
    else if (!r) out << "F " << r.error().to_string() << "\n" << std::flush;
  }
}

TEST(OptimizeRaceChild, Optimize) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string uri, log;
  int64_t from = 0;
  in >> uri >> from >> log;
  std::ofstream out(log);
  auto conn = korvel::testing::connect_catalog(uri);
  ASSERT_TRUE(conn);
  auto t = conn->open_table("docs");
  ASSERT_TRUE(t);
  // A small append before each pass gives every pass something to merge.
  for (int64_t i = 0; i < 6; ++i) {
    const auto ks = range(from + 10 * i, from + 10 * i + 10);
    if (t->append(docs_rows(ks)))
      for (auto k : ks) out << k << "\n" << std::flush;
    auto r = t->optimize(small_merges());
    ASSERT_TRUE(r) << r.error().to_string();
  }
}

// Rounds of: appends, then a delete process and an optimize process on the table at
// `uri` at once; after each, every acknowledged delete holds and every other row is there
// exactly once. Logs go below `dir`.
void race_deletes_against_optimize(const std::string& uri, const korvel::testing::TempDir& dir, int rounds) {
  make_docs(uri, {});
  std::set<int64_t> expected;
  std::set<int64_t> deleted;
  for (int round = 0; round < rounds; ++round) {
    {
      auto conn = korvel::testing::connect_catalog(uri);
      ASSERT_TRUE(conn);
      auto t = conn->open_table("docs");
      ASSERT_TRUE(t);
      for (int64_t i = 0; i < 12; ++i) {
        const auto ks = range(1000 * round + 10 * i, 1000 * round + 10 * i + 10);
        ASSERT_TRUE(t->append(docs_rows(ks)));
        expected.insert(ks.begin(), ks.end());
      }
    }
    const std::string log = (dir.path() / fmt::format("deletes-{}.log", round)).string();
    const pid_t deleter =
        korvel::testing::spawn_child("OptimizeRaceChild.Delete", fmt::format("{} {} {} {}", uri, 1000 * round,
                                                                             1000 * round + 120, log));
    const std::string appended = (dir.path() / fmt::format("appends-{}.log", round)).string();
    const pid_t optimizer = korvel::testing::spawn_child("OptimizeRaceChild.Optimize",
                                                         fmt::format("{} {} {}", uri, 1000 * round + 500, appended));
    ASSERT_GT(deleter, 0);
    ASSERT_GT(optimizer, 0);
    EXPECT_TRUE(korvel::testing::wait_child(optimizer));
    EXPECT_TRUE(korvel::testing::wait_child(deleter));
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_NE(line.rfind("F ", 0), 0u) << line;
      deleted.insert(std::stoll(line));
    }
    std::ifstream added(appended);
    while (std::getline(added, line)) expected.insert(std::stoll(line));
    std::vector<int64_t> want;
    for (auto k : expected)
      if (!deleted.count(k)) want.push_back(k);
    EXPECT_EQ(query_ints(uri, "SELECT k FROM docs"), want) << "round " << round;  // sorted, duplicates kept
  }
  EXPECT_GT(deleted.size(), 20u * static_cast<size_t>(rounds));
}

TEST(OptimizeRace, DeleteProcessAgainstOptimizeProcessLocal) {
  korvel::testing::TempDir dir;
  race_deletes_against_optimize(catalog_uri(dir), dir, 3);
}

// The same race over S3: the serial moto server decides conditional puts atomically,
// as S3 does, so the commit pointer and seal fences are tested under their real protocol.
TEST(OptimizeRace, DeleteProcessAgainstOptimizeProcessOnMoto) {
  const std::string uri =
      korvel::testing::serial_moto_catalog_uri("optimize-race-" + korvel::supertable::manifest::Uuid::new_v4().to_string());
  if (uri.empty()) GTEST_SKIP() << "moto is not available";
  korvel::testing::TempDir dir;
  race_deletes_against_optimize(uri, dir, 2);
}


}  // namespace
}  // namespace optimizetest
