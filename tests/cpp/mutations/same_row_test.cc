// Two processes updating the same rows over and over, on the local provider and on S3
// (moto answering one request at a time, so conditional puts are decided atomically as
// S3 decides them): each update rewrites key k with a tag of its own. Whatever the interleaving,
// every key ends with exactly one row, and its tag is the last acknowledged update of
// one of the two processes for that key (the serial order that runs that process's
// updates of k last). A loser that finds its row already replaced either moves onto the
// winner's row or undoes itself and is tried again; it never leaves a second copy.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "mutations_support.h"
#include "support/child_process.h"
#include "support/moto_storage.h"
#include "supertable/mutations/requests.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/table/supertable.h"
#include "supertable/table/supertable_reader.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/append.h"

namespace mutationstest {
namespace {

namespace st = korvel::supertable;

constexpr int64_t kKeys = 3;
constexpr int kUpdates = 9;

std::string body_of(int64_t k, const std::string& tag) { return fmt::format("word{} {} row{}", k % 7, tag, k); }

TEST(MutationsSameRowChild, Run) {
  auto arg = korvel::testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child";
  std::istringstream in(*arg);
  std::string kind, where, log;
  int role = 0;
  in >> kind >> where >> role >> log;
  std::ofstream out(log);
  auto t = open_docs_table(provider_for(kind, where), false);
  ASSERT_TRUE(t) << t.error();
  for (int i = 0; i < kUpdates; ++i) {
    const int64_t k = i % kKeys;
    const std::string tag = fmt::format("p{}i{}", role, i);
    // A lost race is not acknowledged and changes nothing: try again, as a user would.
    auto r = st::mutations::update_where(*t, fmt::format("k = {}", k), docs_rows({k}, tag));
    for (int retry = 0; !r && r.error().kind() == korvel::error::KorvelError::Kind::Conflict &&
                        r.error().message().find("is pending") == std::string::npos && retry < 50;
         ++retry)
      r = st::mutations::update_where(*t, fmt::format("k = {}", k), docs_rows({k}, tag));
    if (r) {
      EXPECT_EQ(r->matched, 1u);
      out << "U " << k << " " << tag << "\n";
    } else if (r.error().message().find("is pending") != std::string::npos) {
      out << "P " << k << " " << tag << "\n";  // finished or undone by a later run; either is serial
    } else {
      out << "F " << k << " " << r.error().to_string() << "\n";
    }
    out.flush();
  }
}

void run_two_updaters(const std::string& kind, const std::string& where,
                      const std::shared_ptr<storage::StorageProvider>& storage, const korvel::testing::TempDir& dir) {
  {
    auto t = open_docs_table(storage, true);
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(st::writer::append(*t, docs_rows(range(0, kKeys))));
  }
  std::vector<pid_t> kids;
  std::vector<std::string> logs;
  for (int role = 0; role < 2; ++role) {
    logs.push_back((dir.path() / fmt::format("same-{}-{}.log", kind, role)).string());
    kids.push_back(korvel::testing::spawn_child("MutationsSameRowChild.Run",
                                                fmt::format("{} {} {} {}", kind, where, role, logs.back())));
    ASSERT_GT(kids.back(), 0);
  }
  for (auto pid : kids) EXPECT_TRUE(korvel::testing::wait_child(pid));

  // Per key, the tags the final row may carry: each process's last acknowledged update
  // of it, and any update left pending.
  std::map<int64_t, std::set<std::string>> allowed;
  for (const auto& path : logs) {
    std::map<int64_t, std::string> last;
    for (const auto& e : log_lines(path)) {
      EXPECT_NE(e.op, "F") << e.text;
      if (e.op == "U") last[e.n] = e.word;
      if (e.op == "P") allowed[e.n].insert(e.word);
    }
    for (const auto& [k, tag] : last) allowed[k].insert(tag);
  }
  auto t = open_docs_table(storage, false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(count_matching(*t, "1 = 1"), static_cast<size_t>(kKeys)) << "a row is duplicated or lost";
  for (int64_t k = 0; k < kKeys; ++k) {
    EXPECT_EQ(count_matching(*t, fmt::format("k = {}", k)), 1u) << "key " << k;
    ASSERT_FALSE(allowed[k].empty()) << "no update of key " << k << " was acknowledged";
    size_t hits = 0;
    for (const auto& tag : allowed[k]) hits += count_matching(*t, fmt::format("k = {} AND body = '{}'", k, body_of(k, tag)));
    EXPECT_EQ(hits, 1u) << "key " << k << " does not end with a last acknowledged update";
  }
  // Every mutation finished: a document still listed is a finished one whose removal
  // failed (left for the sweep), never one recovery would still have to drive.
  const st::wal::WalStore store(storage);
  auto listed = store.list_wal_ids();
  ASSERT_TRUE(listed) << listed.error().to_string();
  for (const auto& id : *listed) {
    auto doc = store.read(id);
    // Removed after the listing: a finished document, which is what the check wants.
    if (!doc && doc.error().kind() == st::wal::WalStoreError::Kind::NotFound) continue;
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->first.state, st::wal::state_doc::WalState::Complete) << st::wal::state_doc::serialize(doc->first);
  }
}

TEST(MutationsSameRow, TwoProcessesUpdatingTheSameRowsSerializeLocal) {
  korvel::testing::TempDir dir;
  const auto root = dir.path() / "table";
  std::filesystem::create_directories(root);
  run_two_updaters("local", root.string(), local_provider(root), dir);
}

TEST(MutationsSameRow, TwoProcessesUpdatingTheSameRowsSerializeOnMoto) {
  const std::string prefix = "same-row-" + st::manifest::Uuid::new_v4().to_string();
  auto storage = korvel::testing::serial_moto_storage(prefix);
  if (!storage) GTEST_SKIP() << "moto is not available";
  korvel::testing::TempDir dir;
  run_two_updaters("moto", prefix, storage, dir);
}

}  // namespace
}  // namespace mutationstest
