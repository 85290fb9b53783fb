// An update and a delete of the same two rows, raced by two processes round after round,
// on the local provider and on S3 (moto answering one request at a time, so conditional
// puts are decided atomically as S3 decides them). The two rows of a round sit in two
// superfiles, so each mutation marks them in two sidecar writes, always in the same
// order, and one can overtake the other between them: a short random pause before every
// write of the second sidecar lets that happen, and the delete's start is steered
// towards the moment the two meet. An update that loses one of its rows undoes itself
// and clears the mark it set on the other, so the delete must not have taken that mark
// as final.
//
// Whatever the interleaving: an acknowledged delete leaves no live row its predicate
// matches, an update's new rows (half the rounds move them to other keys) are there
// exactly when it was acknowledged, and the rows neither mutation targets stay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "mutations_support.h"
#include "support/child_process.h"
#include "support/fault_storage_provider.h"
#include "support/moto_storage.h"
#include "supertable/mutations/requests.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace mutationstest {
namespace {

namespace st = korvel::supertable;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;
using korvel::testing::StorageRequest;

constexpr int64_t kBystanders = 1000;  // keys 1000..1009 share the even rows' superfile
constexpr int64_t kMoved = 100000;     // an odd round's update moves its rows here

std::string round_predicate(int i) { return fmt::format("k IN ({}, {})", 2 * i, 2 * i + 1); }

// Both processes start round `i` together: each leaves a file and waits for the other's.
void meet(const std::filesystem::path& dir, int i, int role) {
  std::ofstream(dir / fmt::format("r{}-{}", i, role)).put('x');
  const auto other = dir / fmt::format("r{}-{}", i, 1 - role);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(other) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The updater's outcome of round `i` from its log.
std::string update_outcome(const std::string& dir, int i) {
  for (const auto& e : log_lines(std::filesystem::path(dir) / "log-0"))
    if (e.n == i) return e.word;
  return "";
}

// Waits until the round's update has stored its document, or is over, so the delete
// starts while the update is on its way.
void await_update(const st::wal::WalStore& store, const std::string& dir, int i) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until && update_outcome(dir, i).empty()) {
    auto ids = store.list_wal_ids();
    for (const auto& id : ids ? *ids : std::vector<st::wal::state_doc::WalId>{}) {
      auto doc = store.read(id);
      if (doc && doc->first.op_kind == st::wal::state_doc::OpKind::Update) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Moves the delete's start towards where the two mutations meet in the tombstone phase:
// later when it marked both rows before the update got to them, earlier when the update
// finished first.
struct Lead {
  double ms = 0, step = 0;
  int last = 0;  // +1 after a step later, -1 after one earlier
};
void steer(Lead& lead, const std::string& update_outcome, int pause_ms) {
  const int way = update_outcome == "undone" ? 1 : update_outcome == "ok" ? -1 : 0;
  if (way == 0) return;
  if (lead.step == 0) lead.step = 4.0 * pause_ms;
  else if (way != lead.last) lead.step = std::max(pause_ms / 4.0, lead.step / 2);
  lead.last = way;
  lead.ms = std::max(0.0, lead.ms + way * lead.step);
}

std::string outcome(const Result<st::mutations::MutationStats, korvel::error::KorvelError>& r) {
  using K = korvel::error::KorvelError::Kind;
  if (r) return "ok";
  const auto& e = r.error();
  if (e.kind() == K::Conflict && e.message().find("is pending") != std::string::npos) return "pending";
  if (e.kind() == K::Conflict && e.message().find("was undone") != std::string::npos) return "undone";
  if (e.kind() == K::Cardinality) return "refused";
  return "F " + e.to_string();
}

TEST(MutationsUpdateDeleteRaceChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string kind, where, dir, second_sidecar;
  int role = 0, rounds = 0;
  in >> kind >> where >> role >> rounds >> dir >> second_sidecar;
  auto storage = std::make_shared<FaultStorageProvider>(provider_for(kind, where));
  std::mt19937 rng(static_cast<uint32_t>(role * 7919 + rounds));
  const int pause_ms = kind == "moto" ? 50 : 30;
  storage->set_fail_rule([&, pause_ms](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
    if (put && r.key == second_sidecar) {
      thread_local std::mt19937 local(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(local() % (1000 * pause_ms)));
    }
    return std::nullopt;
  });
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  const st::wal::WalStore store(storage);
  std::ofstream out(std::filesystem::path(dir) / fmt::format("log-{}", role));
  // How long the delete lets the update go ahead, by the rounds' two kinds of update.
  std::array<Lead, 2> lead{};
  for (int i = 0; i < rounds; ++i) {
    meet(dir, i, role);
    if (role == 0) {
      const int64_t base = i % 2 == 0 ? 0 : kMoved;
      auto r = st::mutations::update_where(*t, round_predicate(i), docs_rows({base + 2 * i, base + 2 * i + 1}, "upd"));
      out << "U " << i << " " << outcome(r) << "\n";
    } else {
      if (i >= 1) steer(lead[(i - 1) % 2], update_outcome(dir, i - 1), pause_ms);
      await_update(store, dir, i);
      const double jitter = std::uniform_real_distribution<double>(-pause_ms / 2.0, pause_ms / 2.0)(rng);
      const double wait_ms = std::max(0.0, lead[i % 2].ms + jitter);
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(1000 * wait_ms)));
      auto r = st::mutations::delete_where(*t, round_predicate(i));
      out << "D " << i << " " << outcome(r) << "\n";
    }
    out.flush();
  }
}

// A table whose even keys (with the bystanders) and odd keys below 2 * `rounds` sit in
// two superfiles; the key of the sidecar a mutation writes second.
void seed_two_superfiles(const std::shared_ptr<storage::StorageProvider>& storage, int rounds,
                         std::string& second_sidecar) {
  auto t = open_docs_table(storage, true);
  ASSERT_TRUE(t) << t.error();
  std::vector<int64_t> evens = range(kBystanders, kBystanders + 10), odds;
  for (int i = 0; i < rounds; ++i) {
    evens.push_back(2 * i);
    odds.push_back(2 * i + 1);
  }
  ASSERT_TRUE(st::writer::append(*t, docs_rows(evens)));
  ASSERT_TRUE(st::writer::append(*t, docs_rows(odds)));
  auto listed = t->current()->get_all_superfiles_loaded();
  ASSERT_TRUE(listed && listed->size() == 2u);
  std::set<st::manifest::SuperfileId> ids;
  for (const auto& e : *listed) ids.insert(e->superfile_id);
  second_sidecar = st::wal::sidecar_key(*ids.rbegin());
}

void race_update_against_delete(const std::string& kind, const std::string& where,
                                const std::shared_ptr<storage::StorageProvider>& storage, int rounds) {
  korvel::testing::TempDir dir;
  std::string second_sidecar;
  seed_two_superfiles(storage, rounds, second_sidecar);
  std::vector<pid_t> kids;
  for (int role = 0; role < 2; ++role) {
    kids.push_back(korvel::testing::spawn_child(
        "MutationsUpdateDeleteRaceChild.Run",
        fmt::format("{} {} {} {} {} {}", kind, where, role, rounds, dir.path().string(), second_sidecar)));
    ASSERT_GT(kids.back(), 0);
  }
  for (auto pid : kids) EXPECT_TRUE(korvel::testing::wait_child(pid));

  std::map<int, std::string> update_of, delete_of;
  for (int role = 0; role < 2; ++role) {
    for (const auto& e : log_lines(dir.path() / fmt::format("log-{}", role))) {
      EXPECT_NE(e.word, "F") << e.text;
      (e.op == "U" ? update_of : delete_of)[static_cast<int>(e.n)] = e.word;
    }
  }
  ASSERT_EQ(update_of.size(), static_cast<size_t>(rounds));
  ASSERT_EQ(delete_of.size(), static_cast<size_t>(rounds));

  // The open finishes whatever a round left pending.
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  size_t moved_rows = 0;
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(fmt::format("round {}: update {}, delete {}", i, update_of[i], delete_of[i]));
    EXPECT_TRUE(delete_of[i] == "ok" || delete_of[i] == "pending");
    EXPECT_EQ(count_matching(*t, round_predicate(i)), 0u) << "a row the delete matched is live";
    if (i % 2 == 1) {
      const size_t moved = count_matching(*t, fmt::format("k IN ({}, {})", kMoved + 2 * i, kMoved + 2 * i + 1));
      if (update_of[i] == "ok") EXPECT_EQ(moved, 2u);
      else if (update_of[i] != "pending") EXPECT_EQ(moved, 0u);
      moved_rows += moved;
    }
  }
  EXPECT_EQ(count_matching(*t, fmt::format("k >= {} AND k < {}", kBystanders, kBystanders + 10)), 10u);
  EXPECT_EQ(count_matching(*t, "1 = 1"), 10u + moved_rows) << "a row is duplicated or lost";
}

TEST(MutationsUpdateDeleteRace, AnUndoneUpdateNeverRevivesADeletedRowLocal) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  race_update_against_delete("local", root.string(), local_provider(root), 60);
}

TEST(MutationsUpdateDeleteRace, AnUndoneUpdateNeverRevivesADeletedRowOnMoto) {
  const std::string prefix = "update-delete-race-" + st::manifest::Uuid::new_v4().to_string();
  auto storage = korvel::testing::serial_moto_storage(prefix);
  if (!storage) GTEST_SKIP() << "moto is not available";
  race_update_against_delete("moto", prefix, storage, 32);
}

}  // namespace
}  // namespace mutationstest

namespace mutationstest {
namespace {

// The delete of the test below, in a process of its own; its outcome goes to a file.
TEST(MutationsScanBetweenMarksChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string root, log;
  in >> root >> log;
  auto t = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(t) << t.error();
  auto r = st::mutations::delete_where(*t, round_predicate(0));
  std::ofstream(log) << outcome(r) << "\n";
}

// A delete that scans while an update has marked one of its two rows and not yet the
// other sees only the other row. Should the update then lose that row to the delete,
// it undoes itself and the first row is back: the delete has to wait for the update
// instead of judging its predicate on rows the update hid. The update is held just
// before its second mark while the delete runs.
TEST(MutationsUpdateDeleteRace, ADeleteScanningBetweenAnUpdatesMarksWaitsForIt) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  std::string second_sidecar;
  seed_two_superfiles(local_provider(root), 1, second_sidecar);
  auto fault = std::make_shared<FaultStorageProvider>(local_provider(root));
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();
  // A superfile with a deleted row has its sidecar read by every scan, so marks that are
  // not stamped yet hide rows from the delete's scan too.
  ASSERT_TRUE(st::mutations::delete_where(*t, fmt::format("k = {}", kBystanders)));
  const std::string log = (dir.path() / "delete.log").string();
  pid_t kid = -1;
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (kid >= 0 || r.op != StorageOp::PutIfMatch || r.key != second_sidecar) return std::nullopt;
    kid = korvel::testing::spawn_child("MutationsScanBetweenMarksChild.Run", fmt::format("{} {}", root.string(), log));
    // Long enough for a delete that does not wait to finish.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::nullopt;
  });
  // New keys, so the delete has no reason to wait for the update's new rows.
  auto updated = st::mutations::update_where(*t, round_predicate(0), docs_rows({kMoved, kMoved + 1}, "upd"));
  fault->set_fail_rule(nullptr);
  ASSERT_GT(kid, 0);
  EXPECT_TRUE(korvel::testing::wait_child_for(kid, std::chrono::seconds(60)));
  std::string deleted;
  std::ifstream(log) >> deleted;
  EXPECT_EQ(deleted, "ok");
  EXPECT_EQ(outcome(updated), "ok");
  auto fresh = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(count_matching(*fresh, round_predicate(0)), 0u) << "a row the delete matched is live";
  EXPECT_EQ(count_matching(*fresh, "1 = 1"), 11u);
}

}  // namespace
}  // namespace mutationstest

namespace mutationstest {
namespace {

// The update of the test below, in a process of its own; its outcome goes to a file.
TEST(MutationsUpdateDuringScanChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string root, log;
  in >> root >> log;
  auto t = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(t) << t.error();
  auto r = st::mutations::update_where(*t, round_predicate(0), docs_rows({0, 1}, "upd"));
  std::ofstream(log) << outcome(r) << "\n";
}

// A delete whose scan reads the sidecars after a whole update ran since it loaded the
// manifest sees the update's marks but not its new rows, which keep the keys: it must
// not conclude that nothing matches. The update runs to its end while the delete, its
// manifest loaded, is held at its first sidecar read.
TEST(MutationsUpdateDeleteRace, ADeleteScanningAcrossAWholeUpdateMatchesItsNewRows) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  std::string second_sidecar;
  seed_two_superfiles(local_provider(root), 2, second_sidecar);
  auto fault = std::make_shared<FaultStorageProvider>(local_provider(root));
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();
  // Deleted rows in both superfiles, so every scan reads both sidecars.
  ASSERT_TRUE(st::mutations::delete_where(*t, fmt::format("k IN ({}, 3)", kBystanders)));
  const std::string log = (dir.path() / "update.log").string();
  pid_t kid = -1;
  std::mutex held;  // sidecar reads on other threads wait for the update too
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool read = r.op == StorageOp::Get || r.op == StorageOp::GetIfNoneMatch || r.op == StorageOp::GetRange;
    if (!read || !r.key.ends_with(".tombstones")) return std::nullopt;
    std::lock_guard lock(held);
    if (kid >= 0) return std::nullopt;
    kid = korvel::testing::spawn_child("MutationsUpdateDuringScanChild.Run", fmt::format("{} {}", root.string(), log));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::nullopt;
  });
  auto deleted = st::mutations::delete_where(*t, round_predicate(0));
  fault->set_fail_rule(nullptr);
  ASSERT_GT(kid, 0) << "the delete's scan read no sidecar";
  EXPECT_TRUE(korvel::testing::wait_child_for(kid, std::chrono::seconds(60)));
  std::string updated;
  std::ifstream(log) >> updated;
  EXPECT_EQ(updated, "ok");
  EXPECT_EQ(outcome(deleted), "ok");
  auto fresh = open_docs_table(local_provider(root), false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(count_matching(*fresh, round_predicate(0)), 0u) << "a row the delete matched is live";
  EXPECT_EQ(count_matching(*fresh, "1 = 1"), 10u);
}

}  // namespace
}  // namespace mutationstest

namespace mutationstest {
namespace {

// The updater of the tests below, killed (SIGKILL) when its new rows are committed.
// "mark": at the moment the first sidecar it claimed has changed, when the row of the
// first sidecar is marked and the row of the second only claimed; it gets no further
// than reading the second sidecar, or renewing its document, after that first write.
// "claim": at its first sidecar request, when its claim of both sidecars is stored and
// neither has been read. "pause": as "claim", and before it stores that claim it leaves
// the file "paused" in `dir` and waits for the file "go" there.
TEST(MutationsKilledUpdaterChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string kind, where, mode, dir;
  in >> kind >> where >> mode >> dir;
  const auto base = provider_for(kind, where);
  auto storage = std::make_shared<FaultStorageProvider>(base);
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  std::atomic<bool> marked{false}, paused{false};
  // The first document write after the update's APPENDED is stored is its claim.
  auto appended = [&] {
    const st::wal::WalStore store(base);
    auto ids = store.list_wal_ids();
    for (const auto& id : ids ? *ids : std::vector<st::wal::state_doc::WalId>{}) {
      auto doc = store.read(id);
      if (doc && doc->first.state == st::wal::state_doc::WalState::Appended) return true;
    }
    return false;
  };
  storage->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool sidecar = r.key.ends_with(".tombstones");
    const bool doc_put = r.op == StorageOp::PutIfMatch && r.key.starts_with("wal/") && r.key.ends_with(".json");
    if (mode == "pause" && doc_put && !paused.load() && appended()) {
      paused.store(true);
      std::ofstream(std::filesystem::path(dir) / "paused").put('x');
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!std::filesystem::exists(std::filesystem::path(dir) / "go") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if ((mode == "claim" || mode == "pause") && sidecar) ::raise(SIGKILL);
    if (marked.load() && (sidecar || r.key.starts_with("wal/"))) ::raise(SIGKILL);
    if (sidecar && (r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch)) marked.store(true);
    return std::nullopt;
  });
  (void)st::mutations::update_where(*t, round_predicate(0), docs_rows({0, 1}, "upd"));
  ADD_FAILURE() << "the updater was not stopped at its first sidecar write";
}

// What a lapse of sixty seconds would do to every lease on the table's documents (of
// one kind of mutation, when `only` names it).
void lapse_leases(const std::shared_ptr<storage::StorageProvider>& storage,
                  std::optional<st::wal::state_doc::OpKind> only = std::nullopt) {
  const st::wal::WalStore store(storage);
  auto ids = store.list_wal_ids();
  ASSERT_TRUE(ids) << ids.error().to_string();
  for (const auto& id : *ids) {
    auto read = store.read(id);
    if (!read || !read->first.lease || (only && read->first.op_kind != *only)) continue;
    read->first.lease->expires_at = st::wal::state_doc::utc_now() - std::chrono::seconds(1);
    ASSERT_TRUE(store.update_with_etag(id, read->first, read->second));
  }
}

// The key of the round-0 row whose superfile's sidecar a mutation writes second.
int64_t key_in_second_sidecar(const std::shared_ptr<storage::StorageProvider>& storage, const std::string& second) {
  auto t = open_docs_table(storage, false);
  EXPECT_TRUE(t) << t.error();
  auto listed = t->current()->get_all_superfiles_loaded();
  EXPECT_TRUE(listed);
  for (const auto& e : *listed)
    if (st::wal::sidecar_key(e->superfile_id) == second) return e->n_docs == 1 ? 1 : 0;
  ADD_FAILURE() << "no superfile has the sidecar " << second;
  return -1;
}

// A table root of its own under a temporary directory.
struct LocalRoot {
  korvel::testing::TempDir dir;
  std::filesystem::path root = dir.path() / "table";
  LocalRoot() { std::filesystem::create_directories(root); }
};

// Waits for the child `kid`; whether a SIGKILL ended it.
bool ended_by_sigkill(pid_t kid) {
  int status = 0;
  return kid > 0 && ::waitpid(kid, &status, 0) == kid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

pid_t spawn_killed_updater(const std::string& kind, const std::string& where, const std::string& mode,
                           const std::string& dir = "-") {
  return korvel::testing::spawn_child("MutationsKilledUpdaterChild.Run",
                                      fmt::format("{} {} {} {}", kind, where, mode, dir));
}

// The one unfinished update's document.
std::optional<st::wal::state_doc::WalStateDoc> update_doc(const std::shared_ptr<storage::StorageProvider>& storage) {
  const st::wal::WalStore store(storage);
  auto ids = store.list_wal_ids();
  for (const auto& id : ids ? *ids : std::vector<st::wal::state_doc::WalId>{}) {
    auto doc = store.read(id);
    if (doc && doc->first.op_kind == st::wal::state_doc::OpKind::Update) return doc->first;
  }
  return std::nullopt;
}

// The open reruns whatever the mutations left: the delete's key `claimed` is gone, the
// other key keeps exactly one row, the bystanders stay, and every document is finished.
void expect_deleted_once(const std::shared_ptr<storage::StorageProvider>& storage, int64_t claimed, const char* revived) {
  auto fresh = open_docs_table(storage, false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(count_matching(*fresh, fmt::format("k = {}", claimed)), 0u) << revived;
  EXPECT_EQ(count_matching(*fresh, fmt::format("k = {}", 1 - claimed)), 1u);
  EXPECT_EQ(count_matching(*fresh, "1 = 1"), 11u) << "a row is duplicated or lost";
  const st::wal::WalStore store(storage);
  auto ids = store.list_wal_ids();
  ASSERT_TRUE(ids);
  for (const auto& id : *ids) {
    auto doc = store.read(id);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->first.state, st::wal::state_doc::WalState::Complete) << id.to_hex();
  }
}

// When the delete meets the updater. `AfterKill`: the delete starts after the kill, sees
// the update's new row and the claimed rows, and is waiting on them when the lease
// lapses (by hand, as sixty seconds passing would). `MarkingAfterKill`: the delete
// resolved its target before the update began and is held at its own sidecar write
// until the updater is dead. `BeforeClaim`: the delete has set its bit, and told the
// claimants it found, before the updater (which matched the row all the same) stores
// its claim; the updater dies before it reads a sidecar. In the last two the lease
// lapses only after the delete was acknowledged.
enum class Meet { AfterKill, MarkingAfterKill, BeforeClaim };

// An updater killed between its claim and its marks (or between its two marks), and a
// delete of a row it had only claimed that is acknowledged while the updater's document
// waits for recovery. Whatever recovery later makes of the update, the deleted key stays
// deleted: either the delete waits for the update's lapsed lease and finishes it first
// (then deletes its new row), or the delete's mark is not the update's own (recorded as
// such in the update's document, or never recorded unset there because it came before
// the claim), and the update, rerun, loses that row and undoes itself. In all the other
// key keeps exactly one row and the bystanders stay.
void killed_updater_then_delete(const std::string& kind, const std::string& where,
                                const std::shared_ptr<storage::StorageProvider>& storage, Meet meet) {
  const bool after_kill = meet == Meet::AfterKill;
  std::string second_sidecar;
  seed_two_superfiles(storage, 1, second_sidecar);
  const int64_t claimed = key_in_second_sidecar(storage, second_sidecar);
  ASSERT_GE(claimed, 0);
  const std::string kill_predicate = fmt::format("k = {}", claimed);
  auto fault = std::make_shared<FaultStorageProvider>(storage);
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();

  bool killed = false;
  auto run_updater = [&] {
    killed = ended_by_sigkill(spawn_killed_updater(kind, where, meet == Meet::BeforeClaim ? "claim" : "mark"));
  };
  // All outlive the rule that counts on them, which runs until the delete returns.
  std::atomic<int> lists{0};
  std::atomic<bool> once{false}, delete_marked{false};
  if (meet == Meet::BeforeClaim) {
    // The delete's first document write after its sidecar write follows its look for
    // claimants, so the updater's claim comes after both.
    fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
      if (put && r.key == second_sidecar) delete_marked.store(true);
      if (put && delete_marked.load() && r.key.starts_with("wal/") && !once.exchange(true)) run_updater();
      return std::nullopt;
    });
  } else if (after_kill) {
    run_updater();
    // The delete's first look at the running updates, after its own recovery pass.
    fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      if (r.op == StorageOp::List && r.key.starts_with("wal/") && lists.fetch_add(1) == 1) lapse_leases(storage);
      return std::nullopt;
    });
  } else {
    fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
      if (put && r.key == second_sidecar && !once.exchange(true)) run_updater();
      return std::nullopt;
    });
  }
  auto deleted = st::mutations::delete_where(*t, kill_predicate);
  fault->set_fail_rule(nullptr);
  ASSERT_TRUE(killed) << "the updater was not killed";
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  if (meet == Meet::BeforeClaim) {
    auto u = update_doc(storage);
    ASSERT_TRUE(u) << "the updater left no document";
    ASSERT_EQ(u->tombstone_progress.size(), 2u);
    for (const auto& e : u->tombstone_progress)
      EXPECT_FALSE(e.tombstoned_in_superfile.empty()) << "the updater was killed before its claim";
  }
  if (!after_kill) lapse_leases(storage);
  expect_deleted_once(storage, claimed, "the acknowledged delete was undone");
}

// The reviewer's steps: the updater has committed its new rows and is held before it
// stores its claim; a delete of one of its rows matches that row and the update's new
// row for it, waits its bound for the running update, then (the update ordered after
// it) marks the old row and is acknowledged. Released, the updater stores its claim and
// dies before it reads a sidecar.
void delete_waited_out_before_claim(const std::string& kind, const std::string& where,
                                    const std::shared_ptr<storage::StorageProvider>& storage) {
  korvel::testing::TempDir sync;
  std::string second_sidecar;
  seed_two_superfiles(storage, 1, second_sidecar);
  const int64_t claimed = key_in_second_sidecar(storage, second_sidecar);
  ASSERT_GE(claimed, 0);
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  const pid_t kid = spawn_killed_updater(kind, where, "pause", sync.path().string());
  ASSERT_GT(kid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(sync.path() / "paused") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto deleted = st::mutations::delete_where(*t, fmt::format("k = {}", claimed));
  std::ofstream(sync.path() / "go").put('x');
  ASSERT_TRUE(ended_by_sigkill(kid)) << "the updater was not killed";
  ASSERT_TRUE(std::filesystem::exists(sync.path() / "paused")) << "the updater never reached its claim";
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->matched, 1u);
  lapse_leases(storage);
  expect_deleted_once(storage, claimed, "the acknowledged delete was undone");
}

TEST(MutationsUpdateDeleteRace, AKilledUpdaterNeverUndoesADeleteThatWaitedItOutLocal) {
  LocalRoot local;
  delete_waited_out_before_claim("local", local.root.string(), local_provider(local.root));
}

TEST(MutationsUpdateDeleteRace, AKilledUpdaterNeverUndoesADeleteThatWaitedItOutOnMoto) {
  const std::string prefix = "waited-out-" + st::manifest::Uuid::new_v4().to_string();
  auto storage = korvel::testing::serial_moto_storage(prefix);
  if (!storage) GTEST_SKIP() << "moto is not available";
  delete_waited_out_before_claim("moto", prefix, storage);
}

// Waits until `file` exists, at most `limit`.
void await_file(const std::filesystem::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The open of the tests below, in a process of its own: it reruns the killed updater's
// lapsed document. Held (leaving the file "paused" in `dir` and waiting for the file
// "go" there) by `hold`: "write" at its first write of the sidecar `second_sidecar`,
// after it has read it; "tell" at its look for other claimants after that write, when
// it has judged the bit; "-" nowhere.
TEST(MutationsHeldRerunChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string kind, where, hold, dir, second_sidecar;
  in >> kind >> where >> hold >> dir >> second_sidecar;
  auto storage = std::make_shared<FaultStorageProvider>(provider_for(kind, where));
  std::atomic<bool> wrote{false}, held{false};
  storage->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
    const bool write = put && r.key == second_sidecar;
    const bool tell = wrote.load() && r.op == StorageOp::List && r.key.starts_with("wal/");
    if (write) wrote.store(true);
    if (!(hold == "write" ? write : hold == "tell" && tell) || held.exchange(true)) return std::nullopt;
    std::ofstream(std::filesystem::path(dir) / "paused").put('x');
    await_file(std::filesystem::path(dir) / "go", std::chrono::seconds(120));
    return std::nullopt;
  });
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_TRUE(held.load() || hold == "-") << "the open did not rerun the update";
}

// A rerun of a killed updater reads the claimed row's bit unset; before it writes the
// bit, a live delete of that row sets it and tells the update's document. The rerun's
// write then meets the bit set: the update's record of it as unset is no proof it is
// the update's own (this very run saw it unset), so the rerun loses the row and undoes
// itself, and the acknowledged delete stays. The updater's lease lapsed (by hand, as
// sixty seconds passing would) and the rerun holds a lease of its own throughout.
void rerun_overtaken_by_a_delete(const std::string& kind, const std::string& where,
                                 const std::shared_ptr<storage::StorageProvider>& storage) {
  korvel::testing::TempDir sync;
  std::string second_sidecar;
  seed_two_superfiles(storage, 1, second_sidecar);
  const int64_t claimed = key_in_second_sidecar(storage, second_sidecar);
  ASSERT_GE(claimed, 0);
  auto fault = std::make_shared<FaultStorageProvider>(storage);
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();
  bool killed = false;
  pid_t rerun = -1;
  std::atomic<bool> once{false};
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
    if (!put || r.key != second_sidecar || once.exchange(true)) return std::nullopt;
    killed = ended_by_sigkill(spawn_killed_updater(kind, where, "mark"));
    lapse_leases(storage, st::wal::state_doc::OpKind::Update);
    rerun = korvel::testing::spawn_child(
        "MutationsHeldRerunChild.Run", fmt::format("{} {} write {} {}", kind, where, sync.path().string(), second_sidecar));
    await_file(sync.path() / "paused", std::chrono::seconds(60));
    return std::nullopt;
  });
  auto deleted = st::mutations::delete_where(*t, fmt::format("k = {}", claimed));
  fault->set_fail_rule(nullptr);
  std::ofstream(sync.path() / "go").put('x');
  ASSERT_TRUE(killed) << "the updater was not killed";
  ASSERT_GT(rerun, 0);
  EXPECT_TRUE(korvel::testing::wait_child_for(rerun, std::chrono::seconds(120)));
  ASSERT_TRUE(std::filesystem::exists(sync.path() / "paused")) << "the rerun never reached its sidecar write";
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->matched, 1u);
  expect_deleted_once(storage, claimed, "the acknowledged delete was undone by the update's rerun");
}

TEST(MutationsUpdateDeleteRace, ARerunOvertakenBetweenItsReadAndItsWriteLosesTheRowLocal) {
  LocalRoot local;
  rerun_overtaken_by_a_delete("local", local.root.string(), local_provider(local.root));
}

TEST(MutationsUpdateDeleteRace, ARerunOvertakenBetweenItsReadAndItsWriteLosesTheRowOnMoto) {
  const std::string prefix = "overtaken-rerun-" + st::manifest::Uuid::new_v4().to_string();
  auto storage = korvel::testing::serial_moto_storage(prefix);
  if (!storage) GTEST_SKIP() << "moto is not available";
  rerun_overtaken_by_a_delete("moto", prefix, storage);
}

// A live delete sets the claimed row's bit (found unset) after the killed updater had
// recorded it unset; before the delete tells the update's document, a rerun of the
// update finds the bit set and, by its record, keeps it. Nobody can tell any more which
// of the two set the bit, so it must be kept once. `hold` "-": the rerun tells the
// delete's document and completes first; the delete then finds the bit stored as the
// update's, gives its row up and deletes the update's new row for the key instead.
// "tell": the rerun is held after judging the bit while the delete tells it and is
// acknowledged; the rerun, told before it stored the bit as its own, loses the row and
// undoes itself.
void rerun_between_a_deletes_mark_and_its_telling(const std::string& kind, const std::string& where,
                                                  const std::shared_ptr<storage::StorageProvider>& storage,
                                                  const std::string& hold) {
  korvel::testing::TempDir sync;
  std::string second_sidecar;
  seed_two_superfiles(storage, 1, second_sidecar);
  const int64_t claimed = key_in_second_sidecar(storage, second_sidecar);
  ASSERT_GE(claimed, 0);
  auto fault = std::make_shared<FaultStorageProvider>(storage);
  auto t = open_docs_table(fault, false);
  ASSERT_TRUE(t) << t.error();
  bool killed = false, rerun = false;
  pid_t held = -1;
  std::atomic<bool> marking{false}, told{false};
  fault->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
    if (put && r.key == second_sidecar && !marking.exchange(true))
      killed = ended_by_sigkill(spawn_killed_updater(kind, where, "mark"));
    // The delete's look for claimants follows its sidecar write.
    if (r.op == StorageOp::List && r.key.starts_with("wal/") && marking.load() && !told.exchange(true)) {
      lapse_leases(storage, st::wal::state_doc::OpKind::Update);
      const pid_t kid = korvel::testing::spawn_child(
          "MutationsHeldRerunChild.Run", fmt::format("{} {} {} {} {}", kind, where, hold, sync.path().string(), second_sidecar));
      if (hold == "-") {
        rerun = korvel::testing::wait_child_for(kid, std::chrono::seconds(120));
      } else {
        held = kid;
        await_file(sync.path() / "paused", std::chrono::seconds(60));
      }
    }
    return std::nullopt;
  });
  auto deleted = st::mutations::delete_where(*t, fmt::format("k = {}", claimed));
  fault->set_fail_rule(nullptr);
  std::ofstream(sync.path() / "go").put('x');
  if (held > 0) {
    rerun = korvel::testing::wait_child_for(held, std::chrono::seconds(120));
    EXPECT_TRUE(std::filesystem::exists(sync.path() / "paused")) << "the rerun was not held after judging the bit";
  }
  ASSERT_TRUE(killed) << "the updater was not killed";
  ASSERT_TRUE(rerun) << "the update's rerun did not finish";
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  expect_deleted_once(storage, claimed, "the acknowledged delete was undone by the update's rerun");
}

TEST(MutationsUpdateDeleteRace, ARerunBetweenADeletesMarkAndItsTellingKeepsTheBitOnceLocal) {
  for (const char* hold : {"-", "tell"}) {
    SCOPED_TRACE(hold);
    LocalRoot local;
    rerun_between_a_deletes_mark_and_its_telling("local", local.root.string(), local_provider(local.root), hold);
  }
}

TEST(MutationsUpdateDeleteRace, ARerunBetweenADeletesMarkAndItsTellingKeepsTheBitOnceOnMoto) {
  for (const char* hold : {"-", "tell"}) {
    SCOPED_TRACE(hold);
    const std::string prefix = "rerun-before-telling-" + st::manifest::Uuid::new_v4().to_string();
    auto storage = korvel::testing::serial_moto_storage(prefix);
    if (!storage) GTEST_SKIP() << "moto is not available";
    rerun_between_a_deletes_mark_and_its_telling("moto", prefix, storage, hold);
  }
}

const char* meet_label(Meet m) {
  switch (m) {
    case Meet::AfterKill: return "delete after the kill";
    case Meet::MarkingAfterKill: return "delete marking after the kill";
    case Meet::BeforeClaim: return "delete marking before the claim";
  }
  return "";
}

TEST(MutationsUpdateDeleteRace, AKilledUpdaterNeverUndoesADeleteOfItsClaimedRowLocal) {
  for (Meet meet : {Meet::AfterKill, Meet::MarkingAfterKill, Meet::BeforeClaim}) {
    SCOPED_TRACE(meet_label(meet));
    LocalRoot local;
    killed_updater_then_delete("local", local.root.string(), local_provider(local.root), meet);
  }
}

// The delete of the test below: held at its write of the second sidecar while the
// updater ("mark") runs and dies, then killed (SIGKILL) at its first request after that
// write, before it looks for the claimants to tell. Exits 3 when the updater was not
// killed.
TEST(MutationsKilledDeleterChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string kind, where, second_sidecar;
  int64_t claimed = -1;
  in >> kind >> where >> second_sidecar >> claimed;
  auto storage = std::make_shared<FaultStorageProvider>(provider_for(kind, where));
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  std::atomic<bool> wrote{false};
  storage->set_fail_rule([&](const StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (wrote.load()) ::raise(SIGKILL);
    const bool put = r.op == StorageOp::PutAtomic || r.op == StorageOp::PutIfMatch;
    if (!put || r.key != second_sidecar) return std::nullopt;
    if (!ended_by_sigkill(spawn_killed_updater(kind, where, "mark"))) std::_Exit(3);
    wrote.store(true);
    return std::nullopt;
  });
  (void)st::mutations::delete_where(*t, fmt::format("k = {}", claimed));
  ADD_FAILURE() << "the delete was not stopped after its sidecar write";
}

// The updater has claimed both sidecars, found both bits unset and marked the first;
// the delete, which found the same bit unset after its own claim, sets it and dies before
// it tells the updater. Both documents then hold the bit as found unset and nobody
// recorded who set it. Whichever rerun comes first keeps it and tells the other, so it
// is kept once: the update, rerun first, finishes (and the delete's rerun then deletes
// its new row), or, rerun after the delete, loses the row and undoes itself.
void killed_delete_after_its_mark(const std::string& kind, const std::string& where,
                                  const std::shared_ptr<storage::StorageProvider>& storage,
                                  st::wal::state_doc::OpKind rerun_first) {
  std::string second_sidecar;
  seed_two_superfiles(storage, 1, second_sidecar);
  const int64_t claimed = key_in_second_sidecar(storage, second_sidecar);
  ASSERT_GE(claimed, 0);
  const pid_t kid = korvel::testing::spawn_child("MutationsKilledDeleterChild.Run",
                                                 fmt::format("{} {} {} {}", kind, where, second_sidecar, claimed));
  ASSERT_TRUE(ended_by_sigkill(kid)) << "the updater or the delete was not killed";
  const st::wal::WalStore store(storage);
  auto ids = store.list_wal_ids();
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u) << "the updater and the delete each leave their document";
  std::map<st::wal::state_doc::WalId, st::wal::state_doc::OpKind> kind_of;
  for (const auto& id : *ids) {
    auto doc = store.read(id);
    ASSERT_TRUE(doc);
    kind_of[id] = doc->first.op_kind;
  }
  // An open reruns only the document whose lease lapsed.
  lapse_leases(storage, rerun_first);
  ASSERT_TRUE(open_docs_table(storage, false));
  for (const auto& [id, op] : kind_of) {
    auto doc = store.read(id);
    const bool finished = !doc || doc->first.state == st::wal::state_doc::WalState::Complete;
    EXPECT_EQ(finished, op == rerun_first) << "the open did not rerun the lapsed document alone";
  }
  lapse_leases(storage);
  expect_deleted_once(storage, claimed, "a bit set by the delete was kept by the update too");
}

// A document stored before unset bits were recorded counts every claimed bit as found
// unset, as it was written to be read: an updater killed after marking its first row
// keeps that mark when it is rerun (taking it for another's would undo the update and
// leave the row deleted).
TEST(MutationsUpdateDeleteRace, AnUpdatersDocumentWithoutTheUnsetRecordKeepsItsOwnMark) {
  LocalRoot local;
  auto storage = local_provider(local.root);
  std::string second_sidecar;
  seed_two_superfiles(storage, 1, second_sidecar);
  ASSERT_TRUE(ended_by_sigkill(spawn_killed_updater("local", local.root.string(), "mark")));
  const st::wal::WalStore store(storage);
  auto ids = store.list_wal_ids();
  ASSERT_TRUE(ids && ids->size() == 1u);
  auto read = store.read(ids->front());
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->first.found_unset && !read->first.found_unset->empty());
  read->first.found_unset.reset();
  ASSERT_TRUE(store.update_with_etag(ids->front(), read->first, read->second));
  lapse_leases(storage);
  auto fresh = open_docs_table(storage, false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(count_matching(*fresh, "k IN (0, 1) AND body LIKE '% upd %'"), 2u) << "the update was not finished";
  EXPECT_EQ(count_matching(*fresh, "1 = 1"), 12u) << "a row is duplicated or lost";
}

constexpr std::array kRerunFirst = {st::wal::state_doc::OpKind::Update, st::wal::state_doc::OpKind::Delete};

TEST(MutationsUpdateDeleteRace, ADeleteKilledBeforeTellingClaimantsKeepsItsBitOnceLocal) {
  for (auto first : kRerunFirst) {
    SCOPED_TRACE(fmt::format("{} rerun first", st::wal::state_doc::display(first)));
    LocalRoot local;
    killed_delete_after_its_mark("local", local.root.string(), local_provider(local.root), first);
  }
}

TEST(MutationsUpdateDeleteRace, ADeleteKilledBeforeTellingClaimantsKeepsItsBitOnceOnMoto) {
  for (auto first : kRerunFirst) {
    SCOPED_TRACE(fmt::format("{} rerun first", st::wal::state_doc::display(first)));
    const std::string prefix = "killed-deleter-" + st::manifest::Uuid::new_v4().to_string();
    auto storage = korvel::testing::serial_moto_storage(prefix);
    if (!storage) GTEST_SKIP() << "moto is not available";
    killed_delete_after_its_mark("moto", prefix, storage, first);
  }
}

TEST(MutationsUpdateDeleteRace, AKilledUpdaterNeverUndoesADeleteOfItsClaimedRowOnMoto) {
  for (Meet meet : {Meet::AfterKill, Meet::MarkingAfterKill, Meet::BeforeClaim}) {
    SCOPED_TRACE(meet_label(meet));
    const std::string prefix = "killed-updater-" + st::manifest::Uuid::new_v4().to_string();
    auto storage = korvel::testing::serial_moto_storage(prefix);
    if (!storage) GTEST_SKIP() << "moto is not available";
    killed_updater_then_delete("moto", prefix, storage, meet);
  }
}

}  // namespace
}  // namespace mutationstest
