// Real processes appending to one table at once, and processes killed between the
// upload, the list write and the pointer write of a commit: every acknowledged row is
// committed exactly once, and a retried append does not duplicate rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "commit_support.h"
#include "support/child_process.h"
#include "support/moto_storage.h"
#include "supertable/manifest/uuid.h"
#include "utils/int128.h"

namespace korvel::committest {
namespace {

namespace wr = supertable::writer;

constexpr int kBatches = 6;
constexpr int kRows = 25;

std::vector<int64_t> batch_values(int child, int batch) {
  std::vector<int64_t> v;
  for (int i = 0; i < kRows; ++i) v.push_back(int64_t{child} * 100000 + batch * 1000 + i);
  return v;
}

// A table's storage as the children are told it: a local directory, or "s3:<prefix>"
// on the serial moto server.
std::shared_ptr<storage::StorageProvider> storage_at(const std::string& where) {
  if (where.starts_with("s3:")) return testing::serial_moto_storage(where.substr(3));
  return local(where);
}

// "<table storage> <child> <ack file>": appends kBatches batches, recording each one
// the table acknowledged.
TEST(WriterCommitChild, AppendBatches) {
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  std::istringstream in(*args);
  std::string where, ack, kind;
  int child = 0;
  in >> where >> child >> ack >> kind;
  const bool vectors = kind == "vec";
  auto store = storage_at(where);
  ASSERT_TRUE(store);
  auto t = Supertable::open(vectors ? vector_options_on(store) : options_on(store));
  ASSERT_TRUE(t) << t.error().to_string();
  std::ofstream out(ack, std::ios::app);
  for (int b = 0; b < kBatches; ++b) {
    auto values = batch_values(child, b);
    auto r = wr::append(*t, vectors ? vector_rows_of(values) : rows_of(values));
    if (r) out << b << std::endl;
    else std::cerr << "append failed: " << r.error().to_string() << "\n";
  }
}

std::multiset<int64_t> committed_values(const std::string& where, bool vectors = false) {
  auto disk = storage_at(where);
  auto t = Supertable::open(vectors ? vector_options_on(disk) : options_on(disk));
  EXPECT_TRUE(t) << t.error().to_string();
  std::multiset<int64_t> out;
  std::set<StableId> ids;
  for (const auto& [id, n] : committed_rows(*t, *disk)) {
    out.insert(n);
    EXPECT_TRUE(ids.insert(id).second) << "row id committed twice";
  }
  return out;
}

// `where` names the table's storage as storage_at reads it; `children` processes
// append to it at once, and this process reopens the table afterwards. With
// `all_acknowledged` the commit retries must absorb the contention; otherwise an
// append may give up, and its rows must then be absent.
void run_concurrent_appenders(const std::string& where, int children, bool vectors, bool all_acknowledged = true) {
  testing::TempDir d;
  auto store = storage_at(where);
  ASSERT_TRUE(store);
  ASSERT_TRUE(Supertable::create(vectors ? vector_options_on(store) : options_on(store)));
  const int kChildren = children;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    const auto ack = d.path() / ("ack-" + std::to_string(c));
    pids.push_back(testing::spawn_child("WriterCommitChild.AppendBatches", where + " " + std::to_string(c) + " " +
                                                                               ack.string() + (vectors ? " vec" : " plain")));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t p : pids) EXPECT_TRUE(testing::wait_child(p));

  auto values = committed_values(where, vectors);
  size_t acknowledged = 0;
  for (int c = 0; c < kChildren; ++c) {
    std::ifstream in(d.path() / ("ack-" + std::to_string(c)));
    std::set<int> acked;
    for (int b; in >> b;) acked.insert(b);
    for (int b = 0; b < kBatches; ++b) {
      for (int64_t v : batch_values(c, b)) EXPECT_EQ(values.count(v), acked.contains(b) ? 1u : 0u) << v;
    }
    acknowledged += acked.size();
    EXPECT_FALSE(acked.empty()) << "child " << c << " never committed";
  }
  EXPECT_EQ(values.size(), acknowledged * kRows);
  if (all_acknowledged) EXPECT_EQ(acknowledged, size_t(kChildren) * kBatches);  // ten attempts absorb a few writers
  if (vectors) {
    auto t = Supertable::open(vector_options_on(store));
    ASSERT_TRUE(t);
    auto grid = t->current()->get_global_vector_index();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->column, "emb");
    EXPECT_EQ(grid->grid.n_cent(), 4u);
  }
}

std::string local_table(const testing::TempDir& d) { return (d.path() / "t").string(); }

TEST(WriterCommitConcurrency, ProcessesAppendingAtOnceLoseAndDuplicateNothing) {
  testing::TempDir d;
  run_concurrent_appenders(local_table(d), 3, false);
}

// Their first commits race to record the cell grid: one grid is recorded, never
// replaced, and every commit lands against it.
TEST(WriterCommitConcurrency, VectorTableFirstCommitsRace) {
  testing::TempDir d;
  run_concurrent_appenders(local_table(d), 3, true);
}

// The same races on S3 (moto, answering one request at a time so that conditional
// puts are decided atomically as S3 decides them).
TEST(WriterCommitMoto, ProcessesAppendingAtOnceLoseAndDuplicateNothing) {
  const std::string prefix = "race-" + supertable::manifest::Uuid::new_v4().to_string();
  if (!testing::serial_moto_storage(prefix)) GTEST_SKIP() << "moto is not available";
  // Four writers on a store this slow may still exhaust an append's attempts now and
  // then; its rows must then be absent.
  run_concurrent_appenders("s3:" + prefix, 4, false, /*all_acknowledged=*/false);
}

TEST(WriterCommitMoto, VectorTableFirstCommitsRace) {
  const std::string prefix = "race-vec-" + supertable::manifest::Uuid::new_v4().to_string();
  if (!testing::serial_moto_storage(prefix)) GTEST_SKIP() << "moto is not available";
  run_concurrent_appenders("s3:" + prefix, 2, true);
}

// Where a child dies: at the n-th request matching a step of the commit.
struct CrashPoint {
  const char* name;
  testing::StorageOp op;
  std::string_view key_prefix;
};
const CrashPoint kCrashPoints[] = {
    {"data-upload", testing::StorageOp::PutOverwrite, "data/"},
    {"list-write", testing::StorageOp::PutAtomic, "manifest/manifest-"},
    {"pointer-write", testing::StorageOp::PutIfMatch, "_supertable/current"},
};

// "<table dir> <crash point> <ack file>": appends batch 0, then dies (SIGKILL) at the
// crash point of batch 1's commit.
TEST(WriterCommitChild, AppendThenDie) {
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  std::istringstream in(*args);
  std::string dir, ack;
  size_t point = 0;
  in >> dir >> point >> ack;
  auto faults = std::make_shared<testing::FaultStorageProvider>(local(dir));
  auto t = Supertable::open(options_on(faults));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(wr::append(*t, rows_of(batch_values(0, 0))));
  std::ofstream(ack) << 0 << std::endl;
  const CrashPoint cp = kCrashPoints[point];
  faults->set_fail_rule([cp](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op == cp.op && r.key.starts_with(cp.key_prefix)) ::raise(SIGKILL);
    return std::nullopt;
  });
  (void)wr::append(*t, rows_of(batch_values(0, 1)));
  ADD_FAILURE() << "the crash point was never reached";
}

TEST(WriterCommitCrash, KilledMidCommitLosesNothingAcknowledgedAndRetriesOnce) {
  for (size_t p = 0; p < std::size(kCrashPoints); ++p) {
    SCOPED_TRACE(kCrashPoints[p].name);
    testing::TempDir d;
    const auto dir = d.path() / "t";
    ASSERT_TRUE(Supertable::create(options_on(local(dir))));
    const auto ack = d.path() / "ack";
    pid_t pid = testing::spawn_child("WriterCommitChild.AppendThenDie", dir.string() + " " + std::to_string(p) + " " + ack.string());
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child did not die at the crash point";
    ASSERT_TRUE(std::filesystem::exists(ack));

    // The acknowledged batch is there once; the interrupted one is not.
    auto values = committed_values(dir.string());
    EXPECT_EQ(values.size(), size_t{kRows});
    for (int64_t v : batch_values(0, 0)) EXPECT_EQ(values.count(v), 1u);

    // The user retries the interrupted append from another process's handle.
    auto t = Supertable::open(options_on(local(dir)));
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_TRUE(wr::append(*t, rows_of(batch_values(0, 1))));
    values = committed_values(dir.string());
    EXPECT_EQ(values.size(), size_t{2 * kRows});
    for (int64_t v : batch_values(0, 1)) EXPECT_EQ(values.count(v), 1u);
  }
}

// Failures the process survives: the append reports the failure (or, for a pointer
// write that landed before its reply was lost, the success) truthfully, so a retry
// never duplicates rows.
TEST(WriterCommitCrash, FailedStepsReportTruthfully) {
  struct Case {
    const char* name;
    testing::StorageOp op;
    std::string_view key_prefix;
    bool lands;  // the write takes effect although its reply is lost
  } cases[] = {
      {"upload refused", testing::StorageOp::PutOverwrite, "data/", false},
      {"list refused", testing::StorageOp::PutAtomic, "manifest/manifest-", false},
      {"pointer refused", testing::StorageOp::PutIfMatch, "_supertable/current", false},
      {"pointer landed, reply lost", testing::StorageOp::PutIfMatch, "_supertable/current", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir d;
    auto disk = local(d.path() / "t");
    auto faults = std::make_shared<testing::FaultStorageProvider>(disk);
    auto t = Supertable::create(options_on(faults));
    ASSERT_TRUE(t);
    ASSERT_TRUE(wr::append(*t, rows_of(batch_values(0, 0))));
    if (c.lands) faults->lose_next_put_if_match_reply(1);
    else
      faults->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
        if (r.op == c.op && r.key.starts_with(c.key_prefix))
          return storage::StorageError::permanent(std::string(r.key), "injected");
        return std::nullopt;
      });
    auto first = wr::append(*t, rows_of(batch_values(0, 1)));
    faults->set_fail_rule(nullptr);
    EXPECT_EQ(first.has_value(), c.lands);
    if (!first) ASSERT_TRUE(wr::append(*t, rows_of(batch_values(0, 1))));  // the user's retry
    auto values = committed_values((d.path() / "t").string());
    EXPECT_EQ(values.size(), size_t{2 * kRows});
    for (int64_t v : batch_values(0, 1)) EXPECT_EQ(values.count(v), 1u);
  }
}

// The pipelined uploads of a vector table: a refused upload fails the append after the
// uploader has drained, nothing is listed, and the retry lands once.
TEST(WriterCommitCrash, VectorTableUploadRefusedThenRetried) {
  testing::TempDir d;
  auto disk = local(d.path() / "t");
  auto faults = std::make_shared<testing::FaultStorageProvider>(disk);
  auto t = Supertable::create(vector_options_on(faults));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_TRUE(wr::append(*t, vector_rows_of(batch_values(0, 0))));
  faults->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op == testing::StorageOp::PutOverwrite && r.key.starts_with("data/"))
      return storage::StorageError::permanent(std::string(r.key), "injected");
    return std::nullopt;
  });
  EXPECT_FALSE(wr::append(*t, vector_rows_of(batch_values(0, 1))));
  faults->set_fail_rule(nullptr);
  ASSERT_TRUE(wr::append(*t, vector_rows_of(batch_values(0, 1))));
  auto values = committed_values((d.path() / "t").string(), true);
  EXPECT_EQ(values.size(), size_t{2 * kRows});
  for (int b = 0; b < 2; ++b)
    for (int64_t v : batch_values(0, b)) EXPECT_EQ(values.count(v), 1u);
}

// On S3 (moto): a stale handle's append retries past another handle's commit and both
// land; the table reopens with every row once.
TEST(WriterCommitMoto, StaleHandleAppendsLandOnce) {
  auto s3 = testing::moto_storage("commit-" + supertable::manifest::Uuid::new_v4().to_string());
  if (!s3) GTEST_SKIP() << "moto is not available";
  auto a = Supertable::create(options_on(s3));
  ASSERT_TRUE(a) << a.error().to_string();
  auto b = Supertable::open(options_on(s3));
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_TRUE(wr::append(*a, rows_of(batch_values(0, 0))));
  auto r = wr::append(*b, rows_of(batch_values(0, 1)));
  ASSERT_TRUE(r) << r.error().to_string();
  auto fresh = Supertable::open(options_on(s3));
  ASSERT_TRUE(fresh);
  std::multiset<int64_t> values;
  for (const auto& [_, n] : committed_rows(*fresh, *s3)) values.insert(n);
  EXPECT_EQ(values.size(), size_t{2 * kRows});
  for (int b2 = 0; b2 < 2; ++b2)
    for (int64_t v : batch_values(0, b2)) EXPECT_EQ(values.count(v), 1u);
}

}  // namespace
}  // namespace korvel::committest
