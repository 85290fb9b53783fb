// Two processes deleting and updating overlapping rows of one table while a third
// appends: the final table equals the serial result of the acknowledged operations.
// Both mutators update and delete any key. An update whose row another process deleted
// or replaced first either is refused (cardinality) or, when that happens after its scan,
// undoes itself (a conflict that is not pending); neither changes anything. A mutation
// that lost too many commit races is reported as a pending conflict: it is finished by
// the next mutation or open, so it counts as applied.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "mutations_support.h"
#include "support/child_process.h"

namespace mutationstest {
namespace {

constexpr int64_t kRows = 60;
constexpr int kOps = 14;

void log_line(std::ofstream& out, const std::string& line) {
  out << line << "\n";
  out.flush();
}

bool pending(const korvel::error::KorvelError& e) {
  return e.kind() == korvel::error::KorvelError::Kind::Conflict && e.message().find("is pending") != std::string::npos;
}

TEST(MutationsConcurrentChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string uri, log;
  int role = 0;
  uint64_t seed = 0;
  in >> uri >> role >> seed >> log;
  std::ofstream out(log);
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto t = conn->open_table("docs");
  ASSERT_TRUE(t) << t.error().to_string();
  if (role == 2) {  // the appender
    for (int i = 0; i < 5; ++i) {
      auto ks = range(20000 + 10 * i, 20010 + 10 * i);
      // Under heavy contention a commit may run out of attempts; that append is not
      // acknowledged (nothing of it is committed) and is simply tried again.
      auto r = t->append(docs_rows(ks));
      for (int retry = 0; !r && r.error().kind() == korvel::error::KorvelError::Kind::Conflict && retry < 20; ++retry)
        r = t->append(docs_rows(ks));
      if (!r && r.error().kind() == korvel::error::KorvelError::Kind::Conflict) continue;
      ASSERT_TRUE(r) << r.error().to_string();
      for (auto k : ks) log_line(out, fmt::format("N {}", k));
    }
    return;
  }
  std::mt19937_64 rng(seed);
  for (int i = 0; i < kOps; ++i) {
    const auto live = live_keys(uri);
    std::vector<int64_t> mine;
    for (auto k : live)
      if (k < 20000) mine.push_back(k);
    const bool update = rng() % 2 == 0 && !mine.empty();
    if (update) {
      const int64_t k = mine[rng() % mine.size()];
      const int64_t v = 100000 * (role + 1) + i;
      auto r = t->update_where(fmt::format("k = {}", k), docs_rows({v}, "upd"));
      const auto not_applied = [](const korvel::error::KorvelError& e) {
        return e.kind() == korvel::error::KorvelError::Kind::Cardinality ||
               (e.kind() == korvel::error::KorvelError::Kind::Conflict && !pending(e));
      };
      if (r || pending(r.error())) log_line(out, fmt::format("U {} {}", k, v));
      else if (!not_applied(r.error()))
        log_line(out, fmt::format("F update {}: {}", k, r.error().to_string()));
    } else if (!live.empty()) {
      const int64_t k = live[rng() % live.size()];
      auto r = t->delete_where(fmt::format("k = {}", k));
      if (r || pending(r.error())) log_line(out, fmt::format("D {}", k));
      else log_line(out, fmt::format("F delete {}: {}", k, r.error().to_string()));
    }
  }
}

TEST(MutationsConcurrent, TwoMutatorsAndAnAppenderSerialize) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  make_docs(uri, {range(0, 30), range(30, kRows)});
  std::vector<pid_t> kids;
  std::vector<std::string> logs;
  for (int role = 0; role < 3; ++role) {
    logs.push_back((dir.path() / ("ops-" + std::to_string(role) + ".log")).string());
    kids.push_back(korvel::testing::spawn_child("MutationsConcurrentChild.Run",
                                                fmt::format("{} {} {} {}", uri, role, 1000 + role, logs.back())));
    ASSERT_GT(kids.back(), 0);
  }
  for (auto pid : kids) EXPECT_TRUE(korvel::testing::wait_child(pid));

  const auto initial = range(0, kRows);
  std::set<int64_t> expected(initial.begin(), initial.end());
  std::set<int64_t> gone;
  for (const auto& path : logs) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      char op = 0;
      int64_t k = 0, v = 0;
      l >> op >> k;
      if (op == 'N') expected.insert(k);
      if (op == 'D') gone.insert(k);
      if (op == 'U') {
        l >> v;
        gone.insert(k);
        expected.insert(v);
      }
      EXPECT_NE(op, 'F') << line;
    }
  }
  for (auto k : gone) expected.erase(k);
  const auto keys = live_keys(uri);
  EXPECT_EQ(std::set<int64_t>(keys.begin(), keys.end()).size(), keys.size()) << "a row is duplicated";
  EXPECT_EQ(std::set<int64_t>(keys.begin(), keys.end()), expected);
}

}  // namespace
}  // namespace mutationstest
