// An update marks its two target rows, one superfile after the other, before it knows
// whether it keeps them: if it loses one to a delete it undoes itself and clears the
// mark it set on the other. A compaction running in another process between the two
// marks must not take the first for a deletion, or it merges that row away and the
// undo finds nothing left to clear: the row is lost, and its replacement too.
//
// The table holds three superfiles: X with row A, Y with row B (the update marks X
// first) and Z. A compaction would merge all three.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "mutations_support.h"
#include "support/child_process.h"
#include "support/fault_storage_provider.h"
#include "supertable/mutations/requests.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/optimize.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace mutationstest {
namespace {

namespace st = korvel::supertable;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;
using korvel::testing::StorageRequest;

constexpr int64_t kNewKey = 100000;  // the update moves its two rows to kNewKey, kNewKey + 1
constexpr size_t kOtherRows = 10;    // rows no mutation touches: 1000..1004 beside A, 2..6 in Z

st::optimize::CompactOptions merge_all() {
  st::optimize::CompactOptions o;
  o.settings.min_superfiles_for_merge = 2;
  o.settings.target_superfile_size_mb = 64;
  return o;
}

size_t listed_count(const st::table::Supertable& t) {
  auto listed = st::optimize::compact::listed_superfiles(*t.current());
  EXPECT_TRUE(listed);
  return listed ? listed->size() : 0;
}

// Keys 0 and 1 in two superfiles and the untouched rows; `a` is the key the update
// marks first (its superfile sorts first), `b` the other, `b_sidecar` the key of the
// sidecar the update writes second.
struct Seeded {
  int64_t a = 0, b = 0;
  std::string b_sidecar;
};

Seeded seed_marked_table(const std::filesystem::path& root) {
  Seeded s;
  auto t = open_docs_table(local_provider(root), true);
  EXPECT_TRUE(t) << t.error();
  if (!t) return s;
  std::map<int64_t, st::manifest::SuperfileId> holder;
  for (const auto& keys : {std::vector<int64_t>{0, 1000, 1001, 1002, 1003, 1004}, {1}, range(2, 7)}) {
    EXPECT_TRUE(st::writer::append(*t, docs_rows(keys)));
    auto listed = t->current()->get_all_superfiles_loaded();
    EXPECT_TRUE(listed);
    if (!listed) return s;
    std::set<st::manifest::SuperfileId> known;
    for (const auto& [_, id] : holder) known.insert(id);
    for (const auto& e : *listed)
      if (!known.contains(e->superfile_id)) holder[keys.front()] = e->superfile_id;
  }
  const bool zero_first = holder[0] < holder[1];
  s.a = zero_first ? 0 : 1;
  s.b = 1 - s.a;
  s.b_sidecar = st::wal::sidecar_key(holder[s.b]);
  return s;
}

TEST(MutationsUpdateCompactionChild, Delete) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string root;
  int64_t key = 0;
  in >> root >> key;
  auto t = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(t) << t.error();
  auto r = st::mutations::delete_where(*t, fmt::format("k = {}", key));
  ASSERT_TRUE(r) << r.error().to_string();
}

TEST(MutationsUpdateCompactionChild, Optimize) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  auto t = open_docs_table(local_provider(*arg), false);
  ASSERT_TRUE(t) << t.error();
  auto r = st::optimize::optimize(*t, merge_all());
  ASSERT_TRUE(r) << r.error().to_string();
}

// The update, held between its marks. With `lose_b` a delete of B from another process
// lands between the update's scan and its marks (while the update stores its new rows),
// so the update loses B and undoes itself; without it the update completes. Either way
// an optimize in another process runs while only A is marked.
struct Case {
  const char* name;
  bool lose_b;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MutationsUpdateCompaction : public ::testing::TestWithParam<Case> {};

TEST_P(MutationsUpdateCompaction, ACompactionBetweenAnUpdatesMarksKeepsEveryRow) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  const Seeded seeded = seed_marked_table(root);
  ASSERT_FALSE(seeded.b_sidecar.empty());
  auto fault = std::make_shared<FaultStorageProvider>(local_provider(root));
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();

  std::atomic<bool> deleted{false}, optimized{false};
  std::atomic<int> children_ok{0};
  const auto run_child = [&](const std::string& test, const std::string& arg) {
    const pid_t kid = korvel::testing::spawn_child(test, arg);
    if (kid > 0 && korvel::testing::wait_child_for(kid, std::chrono::seconds(120))) ++children_ok;
  };
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
    if (!put) return std::nullopt;
    if (GetParam().lose_b && r.key.ends_with(".arrow") && !deleted.exchange(true))
      run_child("MutationsUpdateCompactionChild.Delete", fmt::format("{} {}", root.string(), seeded.b));
    if (r.key == seeded.b_sidecar && !optimized.exchange(true))
      run_child("MutationsUpdateCompactionChild.Optimize", root.string());
    return std::nullopt;
  });
  auto updated = st::mutations::update_where(*t, "k IN (0, 1)", docs_rows({kNewKey, kNewKey + 1}, "upd"));
  fault->set_fail_rule(nullptr);
  ASSERT_TRUE(optimized.load());
  EXPECT_EQ(children_ok.load(), GetParam().lose_b ? 2 : 1) << "a child failed";

  auto fresh = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(fresh) << fresh.error();
  const auto check_rows = [&] {
    if (GetParam().lose_b) {
      ASSERT_FALSE(updated);
      EXPECT_NE(updated.error().message().find("was undone"), std::string::npos) << updated.error().to_string();
      EXPECT_EQ(count_matching(*fresh, fmt::format("k = {}", seeded.a)), 1u) << "the row the undone update marked";
      EXPECT_EQ(count_matching(*fresh, fmt::format("k = {}", seeded.b)), 0u);
      EXPECT_EQ(count_matching(*fresh, fmt::format("k >= {}", kNewKey)), 0u);
      EXPECT_EQ(count_matching(*fresh, "1 = 1"), kOtherRows + 1);
    } else {
      ASSERT_TRUE(updated) << updated.error().to_string();
      EXPECT_EQ(count_matching(*fresh, "k IN (0, 1)"), 0u);
      EXPECT_EQ(count_matching(*fresh, fmt::format("k >= {}", kNewKey)), 2u);
      EXPECT_EQ(count_matching(*fresh, "1 = 1"), kOtherRows + 2);
    }
  };
  check_rows();
  // Once the update has settled its marks are final, and a compaction merges them away.
  auto r = st::optimize::optimize(*fresh, merge_all());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(listed_count(*fresh), 1u);
  check_rows();
}

INSTANTIATE_TEST_SUITE_P(, MutationsUpdateCompaction,
                         ::testing::Values(Case{"UndoneUpdate", true}, Case{"CommittedUpdate", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The update of the test below, in a process of its own that is killed between the
// update's marks: it announces the second mark in `marker` and waits there.
TEST(MutationsUpdateCompactionChild, UpdateUntilKilled) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string root, b_sidecar, marker;
  in >> root >> b_sidecar >> marker;
  auto fault = std::make_shared<FaultStorageProvider>(local_provider(root));
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (r.op != StorageOp::PutIfMatch || r.key != b_sidecar) return std::nullopt;
    std::ofstream(marker).put('x');
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return std::nullopt;
  });
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();
  (void)st::mutations::update_where(*t, "k IN (0, 1)", docs_rows({kNewKey, kNewKey + 1}, "upd"));
}

// An update whose process died between its marks, once its lease has lapsed, is
// finished by optimize as recovery finishes it; its marks are then final and the
// compaction merges them away.
TEST(MutationsLapsedUpdateCompaction, ALapsedUpdateBetweenItsMarksIsFinishedBeforeTheMerge) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  const Seeded seeded = seed_marked_table(root);
  ASSERT_FALSE(seeded.b_sidecar.empty());
  const auto marker = dir.path() / "marked";
  const pid_t kid = korvel::testing::spawn_child(
      "MutationsUpdateCompactionChild.UpdateUntilKilled",
      fmt::format("{} {} {}", root.string(), seeded.b_sidecar, marker.string()));
  ASSERT_GT(kid, 0);
  ASSERT_TRUE(korvel::testing::kill_when_marked(kid, marker, std::chrono::seconds(60)));

  // Opened while the lease is live, so the open leaves the update alone.
  auto t = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(t) << t.error();
  const st::wal::WalStore store(local_provider(root));
  auto ids = store.list_wal_ids();
  ASSERT_TRUE(ids && ids->size() == 1u);
  auto doc = store.read(ids->front());
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->first.state, st::wal::state_doc::WalState::Appended);
  ASSERT_TRUE(doc->first.lease);
  doc->first.lease->expires_at = st::wal::state_doc::utc_now() - std::chrono::seconds(1);
  ASSERT_TRUE(store.update_with_etag(ids->front(), doc->first, doc->second));

  auto r = st::optimize::optimize(*t, merge_all());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(listed_count(*t), 1u);
  EXPECT_EQ(count_matching(*t, "k IN (0, 1)"), 0u);
  EXPECT_EQ(count_matching(*t, fmt::format("k >= {}", kNewKey)), 2u);
  EXPECT_EQ(count_matching(*t, "1 = 1"), kOtherRows + 2);
}

}  // namespace
}  // namespace mutationstest
