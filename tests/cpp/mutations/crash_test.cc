// Real processes killed (SIGKILL) at random points of a stream of deletes and updates,
// then the table reopened: no acknowledged mutation is lost, no row is duplicated, the
// one mutation in flight is either wholly applied or not at all, and every write-ahead
// document is finished. A killed handle's lease is made to lapse by hand (the test
// does not wait the lease out), exactly as sixty seconds passing would.
//
// KORVEL_CRASH_REPEATS sets the number of repetitions of two kills each (default 8).
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "mutations_support.h"
#include "support/child_process.h"
#include "supertable/wal/wal_store.h"

namespace mutationstest {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kCrashRows = 60;

struct Op {
  char kind = 'D';  // D: delete k; U: update k to v
  int64_t k = 0, v = 0;
};

std::string text(const Op& op) { return fmt::format("{} {} {}", op.kind, op.k, op.v); }

void append_line(const std::string& path, const std::string& line) {
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr);
  std::fputs((line + "\n").c_str(), f);
  std::fflush(f);
  ::fsync(fileno(f));
  std::fclose(f);
}

void apply_op(std::set<int64_t>& live, const Op& op) {
  live.erase(op.k);
  if (op.kind == 'U') live.insert(op.v);
}

// The child: deletes and updates rows it knows to be live, logging "B op" before and
// "A" after each acknowledged mutation.
TEST(MutationsCrashChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string uri, log;
  uint64_t seed = 0;
  in >> uri >> seed >> log;
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto t = conn->open_table("docs");
  ASSERT_TRUE(t) << t.error().to_string();
  std::set<int64_t> live;
  for (auto k : live_keys(uri)) live.insert(k);
  std::mt19937_64 rng(seed);
  int64_t next_value = 100000 + static_cast<int64_t>(seed % 1000) * 1000;
  while (!live.empty()) {
    auto it = live.begin();
    std::advance(it, static_cast<long>(rng() % live.size()));
    Op op{(rng() % 2) ? 'U' : 'D', *it, 0};
    if (op.kind == 'U') op.v = next_value++;
    append_line(log, "B " + text(op));
    auto r = op.kind == 'D' ? t->delete_where(fmt::format("k = {}", op.k))
                            : t->update_where(fmt::format("k = {}", op.k), docs_rows({op.v}, "upd"));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->n_tombstoned, 1u);
    append_line(log, "A");
    apply_op(live, op);
  }
}

// Reads the log: the acknowledged operations and the one in flight, if any.
std::pair<std::vector<Op>, std::optional<Op>> read_log(const std::string& path) {
  std::ifstream in(path);
  std::vector<Op> acked;
  std::optional<Op> open;
  std::string line;
  while (std::getline(in, line)) {
    if (line == "A") {
      if (open) acked.push_back(*open);
      open.reset();
      continue;
    }
    std::istringstream l(line);
    std::string b;
    Op op;
    l >> b >> op.kind >> op.k >> op.v;
    if (b == "B" && l) open = op;  // a torn last line is no operation
  }
  return {acked, open};
}

TEST(MutationsCrash, KilledMutationsAreFinishedOrUndoneOnReopen) {
  const char* env = std::getenv("KORVEL_CRASH_REPEATS");
  const int repeats = env ? std::max(1, std::atoi(env)) : 8;
  std::mt19937_64 rng(0x5eed);
  for (int rep = 0; rep < repeats; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    korvel::testing::TempDir dir;
    const std::string uri = catalog_uri(dir);
    make_docs(uri, {range(0, 20), range(20, 40), range(40, kCrashRows)});
    const std::string log = (dir.path() / "ops.log").string();
    std::set<int64_t> live;
    for (auto k : range(0, kCrashRows)) live.insert(k);

    // Two kills per repetition: the second lands on a table the first left half-done.
    for (int round = 0; round < 2; ++round) {
      const uint64_t seed = rng();
      pid_t pid = korvel::testing::spawn_child("MutationsCrashChild.Run", uri + " " + std::to_string(seed) + " " + log);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1500));
      ::kill(pid, SIGKILL);
      korvel::testing::wait_child(pid);
      lapse_leases(table_dir(uri));

      auto [acked, open] = read_log(log);
      std::remove(log.c_str());
      auto conn = catalog::connect(uri);
      ASSERT_TRUE(conn);
      auto t = conn->open_table("docs");  // recovery runs here
      ASSERT_TRUE(t) << t.error().to_string();

      korvel::supertable::wal::WalStore store(local_provider(table_dir(uri)));
      auto ids = store.list_wal_ids();
      ASSERT_TRUE(ids);
      for (const auto& id : *ids) {
        auto read = store.read(id);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(read->first.state, korvel::supertable::wal::state_doc::WalState::Complete);
      }
      for (const auto& op : acked) apply_op(live, op);
      const auto keys = query_ints(uri, "SELECT k FROM docs");
      const std::set<int64_t> got(keys.begin(), keys.end());
      EXPECT_EQ(got.size(), keys.size()) << "a row is duplicated";
      std::set<int64_t> with_open = live;
      if (open) apply_op(with_open, *open);
      EXPECT_TRUE(got == live || got == with_open)
          << "acked " << acked.size() << (open ? ", in flight " + text(*open) : ", none in flight");
      if (got == with_open) live = with_open;
      // Full-text search agrees with SQL.
      auto hits = t->token_match(
          {"body", "orig upd", korvel::supertable::query::fts::MatchMode::Or, std::vector<std::string>{"k"}});
      ASSERT_TRUE(hits) << hits.error().to_string();
      std::set<int64_t> searched;
      for (const auto& b : *hits) {
        auto col = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("k"));
        for (int64_t i = 0; i < col->length(); ++i) searched.insert(col->Value(i));
      }
      EXPECT_EQ(searched, got);
    }
  }
}

}  // namespace
}  // namespace mutationstest
