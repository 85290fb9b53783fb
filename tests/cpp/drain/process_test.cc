// Drains and split passes in real processes: killed at random points and resumed, and
// run by two processes at once on one table.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <random>
#include <thread>

#include "drain_support.h"
#include "support/fault_storage_provider.h"
#include "support/moto_storage.h"
#include "supertable/drain/remote_checkpoint.h"
#include "supertable/gc/sweep.h"
#include "supertable/slow_vector_state/pending_set.h"
#include "support/child_process.h"
#include "supertable/optimize/optimize.h"
#include "utils/log.h"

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

// A table location of these tests: "s3:<prefix>" on moto, else a local directory.
std::shared_ptr<storage::StorageProvider> storage_at(const std::string& where) {
  return where.rfind("s3:", 0) == 0 ? testing::moto_storage(where.substr(3)) : committest::local(where);
}

// The child: opens the table under KORVEL_CHILD_ARGS and runs optimize (killed or not).
TEST(DrainProcess, Child) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  auto t = Supertable::open(table_options(storage_at(*arg), kCells));
  ASSERT_TRUE(t) << t.error().to_string();
  const auto e = optimize(*t);
  EXPECT_TRUE(e.empty() || lost_race(e)) << e;
}

void splicing(st::options::SupertableOptions& o) { o.vector_settings.drain_consolidate = config::DrainConsolidate::Splice; }

// The same with splice consolidation.
TEST(DrainProcess, SpliceChild) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  auto o = table_options(storage_at(*arg), kCells);
  splicing(o);
  auto t = Supertable::open(o);
  ASSERT_TRUE(t) << t.error().to_string();
  const auto e = optimize(*t);
  EXPECT_TRUE(e.empty() || lost_race(e)) << e;
}

// The child of the split test: opens the table and runs only the split pass.
TEST(DrainProcess, SplitChild) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  auto t = Supertable::open(table_options(storage_at(*arg), kCells));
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

// The child of the slowed-upload tests: KORVEL_CHILD_ARGS is "<table>|<scratch root>".
// Its n-th data upload into the hidden index waits n * 700 ms, so shards land one by
// one, far apart.
TEST(DrainProcess, SlowUploadChild) {
  auto arg = testing::child_args();
  if (!arg) GTEST_SKIP() << "runs only as a child process";
  const auto bar = arg->find('|');
  auto disk = std::make_shared<testing::FaultStorageProvider>(storage_at(arg->substr(0, bar)));
  auto uploads = std::make_shared<std::atomic<int>>(0);
  disk->set_fail_rule([uploads](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutOverwrite ||
                     r.op == testing::StorageOp::PutMultipart;
    if (put && r.key.find("_vector_index/data/") != std::string_view::npos)
      std::this_thread::sleep_for(std::chrono::milliseconds(700) * (uploads->fetch_add(1) + 1));
    return std::nullopt;
  });
  auto t = Supertable::open(table_options(disk, 8));
  ASSERT_TRUE(t) << t.error().to_string();
  st::drain::DrainOptions o;
  o.batch_superfiles = 1;
  o.scratch_root = arg->substr(bar + 1);
  auto d = st::drain::drain_user_superfiles_to_hidden_cells(*t, o);
  ASSERT_TRUE(d) << d.error().to_string();
}

// The data objects of the hidden index: key -> local path.
std::map<std::string, std::filesystem::path> hidden_data_objects(const Supertable& t) {
  const auto& disk = t.inner()->hidden_index()->inner()->options()->storage;
  std::map<std::string, std::filesystem::path> out;
  auto listed = disk->list_with_prefix_metadata("data/");
  EXPECT_TRUE(listed);
  if (!listed) return out;
  for (const auto& [key, meta] : *listed)
    if (key.ends_with(".sf.parquet")) out.emplace(key, *disk->local_path(key));
  return out;
}

// The shards the hidden index's remote checkpoint records.
size_t recorded_shards(const Supertable& t) {
  auto hidden = t.inner()->hidden_index()->inner();
  if (!hidden->refresh()) return 0;
  auto c = st::drain::load_drain_remote_checkpoint(*hidden);
  return c && *c ? (*c)->checkpoint.completed_shards.size() : 0;
}

// Waits (up to a minute) until `ready` holds.
bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Kills the child if it is still running; true when the kill interrupted it (it had not
// exited by itself first).
bool kill_running(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  ::kill(pid, SIGKILL);
  return ::waitpid(pid, &status, 0) == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// True once the hidden index's pending part holds a drain checkpoint.
bool plan_saved(const Supertable& t) {
  auto hidden = t.inner()->hidden_index()->inner();
  if (!hidden->refresh()) return false;
  auto c = st::drain::load_drain_remote_checkpoint(*hidden);
  return c && *c;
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

// A splicing drain (and the split pass after it), killed at random points and run again.
TEST(DrainProcess, SpliceKilledAtRandomPointsThenRerunLosesAndRepeatsNothing) {
  VecTable t(kCells, superfile::vector::Metric::L2Sq, splicing);
  std::mt19937 rng(5151);
  for (int round = 0; round < 3; ++round) {
    for (int a = 0; a < 3; ++a) t.append(round * 2000 + a * 500, 500);
    const pid_t pid = testing::spawn_child("DrainProcess.SpliceChild", (t.root() / "t").string());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 900)(rng)));
    ::kill(pid, SIGKILL);
    (void)testing::wait_child(pid);
    expect_consistent(t);
  }
}

// The same kills on S3 (moto): the drain with its split pass, and a splicing drain.
TEST(DrainProcess, KilledAtRandomPointsOnS3ThenRerunLosesAndRepeatsNothing) {
  std::mt19937 rng(6262);
  for (bool splice : {false, true}) {
    SCOPED_TRACE(splice ? "splice" : "kmeans");
    const std::string prefix = "drain-kill-" + mf::Uuid::new_v4().to_string();
    auto disk = testing::moto_storage(prefix);
    if (!disk) GTEST_SKIP() << "moto is not available";
    VecTable t(kCells, superfile::vector::Metric::L2Sq, splice ? VecTable::Adjust(splicing) : VecTable::Adjust{}, disk);
    auto watcher = t.reopen();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      for (int a = 0; a < 3; ++a) t.append(round * 2000 + a * 300, 300);
      const pid_t pid = testing::spawn_child(splice ? "DrainProcess.SpliceChild" : "DrainProcess.Child", "s3:" + prefix);
      ASSERT_GT(pid, 0);
      // A random point after the child has saved its plan: in its batches, its uploads or
      // its split pass.
      const bool planned = wait_until([&] { return plan_saved(watcher); });
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
      ASSERT_TRUE(kill_running(pid)) << "the child was not running any more when it was killed";
      ASSERT_TRUE(planned) << "the child never saved its plan";
      expect_consistent(t);
    }
  }
}

// The split pass alone (a bulk repack when a quarter of the grid is over its cap, then
// batches), killed while it splits cells the drain filled past their cap; `where` names
// the table for the child.
void split_killed_at_random_points(VecTable& t, const std::string& where, unsigned seed) {
  std::mt19937 rng(seed);
  // The first round runs to the end and sets the window the later kills fall in.
  std::chrono::milliseconds whole{0};
  for (int round = 0; round < 4; ++round) {
    t.append(round * 1000, 400);
    st::drain::DrainOptions all;
    all.batch_superfiles = -1;
    ASSERT_TRUE(st::drain::drain_user_superfiles_to_hidden_cells(t.table(), all));
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = testing::spawn_child("DrainProcess.SplitChild", where);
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

TEST(DrainProcess, SplitKilledAtRandomPointsThenRerunLosesAndRepeatsNothing) {
  VecTable t(kCells);
  split_killed_at_random_points(t, (t.root() / "t").string(), 977);
}

TEST(DrainProcess, SplitKilledAtRandomPointsOnS3ThenRerunLosesAndRepeatsNothing) {
  const std::string prefix = "split-kill-" + mf::Uuid::new_v4().to_string();
  auto disk = testing::moto_storage(prefix);
  if (!disk) GTEST_SKIP() << "moto is not available";
  VecTable t(kCells, superfile::vector::Metric::L2Sq, VecTable::Adjust{}, disk);
  split_killed_at_random_points(t, "s3:" + prefix, 978);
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

// A drain killed after some of its shards were uploaded resumes in another process,
// with another scratch directory, from the checkpoint in storage: it uploads only the
// shards the killed drain did not record. `where`: the table's location (storage_at).
// `same_scratch`: the resume finds the killed drain's scratch directory, and takes back
// the cells it had finished instead of building them again.
// `resumer_pool`: the resuming handle's writer pool, when it differs from the killed
// drain's.
void resume_elsewhere(VecTable& t, const std::string& where, bool same_scratch = false,
                      runtime_bridge::CpuPool* resumer_pool = nullptr) {
  for (int a = 0; a < 4; ++a) t.append(a * 200, 200);
  testing::TempDir first, second;
  const pid_t pid = testing::spawn_child("DrainProcess.SlowUploadChild", where + "|" + first.path().string());
  ASSERT_GT(pid, 0);
  auto watcher = t.reopen();
  const bool some = wait_until([&] { return recorded_shards(watcher) >= 1; });
  ::kill(pid, SIGKILL);
  (void)testing::wait_child(pid);
  ASSERT_TRUE(some) << "no shard was recorded";
  const size_t recorded = recorded_shards(watcher);

  auto disk = std::make_shared<testing::FaultStorageProvider>(storage_at(where));
  std::atomic<int> uploads{0};
  disk->set_fail_rule([&](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    const bool put = r.op == testing::StorageOp::PutAtomic || r.op == testing::StorageOp::PutOverwrite ||
                     r.op == testing::StorageOp::PutMultipart;
    if (put && r.key.find("_vector_index/data/") != std::string_view::npos) ++uploads;
    return std::nullopt;
  });
  auto resumer_options = table_options(disk, 8);
  if (resumer_pool) resumer_options.writer_pool = resumer_pool;
  auto resumer = Supertable::open(resumer_options);
  ASSERT_TRUE(resumer) << resumer.error().to_string();
  st::drain::DrainOptions o;
  o.batch_superfiles = 1;
  o.scratch_root = same_scratch ? first.path() : second.path();
  auto d = st::drain::drain_user_superfiles_to_hidden_cells(*resumer, o);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->resumed_shards, recorded);
  if (same_scratch) {
    EXPECT_GT(d->restored_cells, 0u) << "every finished cell was built again";
  } else {
    EXPECT_EQ(d->restored_cells, 0u);
  }
  EXPECT_GT(d->shards, recorded) << "the kill came after the last upload";
  EXPECT_EQ(uint64_t(uploads.load()), d->shards - recorded);
  EXPECT_EQ(d->rows, 800u);
  EXPECT_EQ(recorded_shards(watcher), 0u);  // cleared by the commit's settle
  expect_consistent(t);
}

TEST(DrainProcess, KilledAfterSomeUploadsResumesElsewhereAndUploadsOnlyMissingShards) {
  VecTable t(8);
  resume_elsewhere(t, (t.root() / "t").string());
}

std::mutex g_warned_mutex;
std::vector<std::string> g_warned;
void keep_warning(log::Level level, std::string_view, std::string_view line) {
  if (level != log::Level::Warn) return;
  std::lock_guard lock(g_warned_mutex);
  g_warned.emplace_back(line);
}

// The process that resumes a killed drain has another writer width (another CPU count):
// it resumes the plan with the width the plan was made with, uploading only the shards
// the killed drain did not record, and sets nothing aside.
TEST(DrainProcess, KilledAfterSomeUploadsResumesInAProcessOfAnotherWriterWidth) {
  runtime_bridge::CpuPool three("drain-test-three-{}", 3);
  ASSERT_NE(three.threads(), drain_test_writer_pool().threads());
  VecTable t(8);
  g_warned.clear();
  log::set_capture(keep_warning);
  resume_elsewhere(t, (t.root() / "t").string(), false, &three);
  log::set_capture(nullptr);
  std::lock_guard lock(g_warned_mutex);
  for (const auto& line : g_warned) EXPECT_EQ(line.find("cannot be resumed"), std::string::npos) << line;
}

TEST(DrainProcess, KilledAfterSomeUploadsResumesHereFromItsFinishedCells) {
  VecTable t(8);
  resume_elsewhere(t, (t.root() / "t").string(), true);
}

TEST(DrainProcess, KilledAfterSomeUploadsOnS3ResumesElsewhereAndUploadsOnlyMissingShards) {
  const std::string prefix = "drain-" + mf::Uuid::new_v4().to_string();
  auto disk = testing::moto_storage(prefix);
  if (!disk) GTEST_SKIP() << "moto is not available";
  VecTable t(8, superfile::vector::Metric::L2Sq, {}, disk);
  resume_elsewhere(t, "s3:" + prefix);
}

// A sweep with no grace in another process, while a drain uploads slowly, deletes none
// of the shards the drain has uploaded but not committed, even once they are older than
// the young-object floor (their times are set back here).
TEST(DrainProcess, SweepDuringASlowDrainKeepsItsUploadedShards) {
  VecTable t(8);
  for (int a = 0; a < 4; ++a) t.append(a * 200, 200);
  testing::TempDir scratch;
  auto sweeper = t.reopen();
  const size_t before = hidden_data_objects(sweeper).size();
  const pid_t pid = testing::spawn_child("DrainProcess.SlowUploadChild", (t.root() / "t").string() + "|" +
                                                                          scratch.path().string());
  ASSERT_GT(pid, 0);
  const bool landed = wait_until([&] { return hidden_data_objects(sweeper).size() > before; });
  // Long enough for the drain to record what it uploaded; the next upload is far off.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto uploaded = hidden_data_objects(sweeper);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& [key, path] : uploaded) std::filesystem::last_write_time(path, old);
  auto swept = st::gc::gc(sweeper, st::gc::Grace{0});
  ASSERT_TRUE(swept) << swept.error().to_string();
  for (const auto& [key, path] : uploaded) EXPECT_TRUE(std::filesystem::exists(path)) << key << " was deleted";
  EXPECT_TRUE(testing::wait_child_for(pid, std::chrono::minutes(2)));
  ASSERT_TRUE(landed);
  expect_consistent(t);
}


// Sets every hidden data object's time a day back, past the sweep's young-object floor.
std::map<std::string, std::filesystem::path> age_hidden_objects(const Supertable& t) {
  auto objects = hidden_data_objects(t);
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& [key, path] : objects) std::filesystem::last_write_time(path, old);
  return objects;
}

// The documents of the hidden index's pending part.
std::vector<st::slow_vector_state::PendingDocument> pending_documents(const Supertable& t) {
  auto hidden = t.inner()->hidden_index()->inner();
  EXPECT_TRUE(hidden->refresh());
  const auto& m = hidden->current()->manifest();
  if (!m || !m->slow_vector_state_uri) return {};
  const auto legacy = hidden->options()->legacy_names();
  auto state = st::slow_vector_state::load_full_state(*hidden->options()->storage, *m->slow_vector_state_uri,
                                                      *m->slow_vector_state_content_hash, &legacy);
  EXPECT_TRUE(state);
  if (!state) return {};
  auto docs = st::slow_vector_state::pending_documents(state->pending);
  EXPECT_TRUE(docs) << docs.error();
  return docs ? std::move(*docs) : std::vector<st::slow_vector_state::PendingDocument>{};
}

// A split in this process pins its upload while a drain in another process has uploaded
// shards it has not committed: a sweep with no grace right after the pin keeps the
// drain's shards, and one after the drain's next recorded shard keeps the split's upload.
// The pin stays until its owner removes it, and the table ends consistent.
TEST(DrainProcess, ASplitPinAndARunningDrainKeepEachOthersUploads) {
  VecTable t(8);
  for (int a = 0; a < 4; ++a) t.append(a * 200, 200);
  testing::TempDir scratch;
  auto other = t.reopen();
  auto hidden = other.inner()->hidden_index()->inner();
  const pid_t pid = testing::spawn_child("DrainProcess.SlowUploadChild", (t.root() / "t").string() + "|" +
                                                                          scratch.path().string());
  ASSERT_GT(pid, 0);
  const bool recorded = wait_until([&] { return recorded_shards(other) >= 1; });
  if (!recorded) (void)testing::wait_child_for(pid, std::chrono::milliseconds(0));
  ASSERT_TRUE(recorded) << "no shard was recorded";
  auto drain_state = st::drain::load_drain_remote_checkpoint(*hidden);
  ASSERT_TRUE(drain_state && *drain_state);
  const auto drain_shards = (*drain_state)->entries;

  // The split's upload: a copy of the drain's first shard under a new name, pinned.
  const auto& disk = hidden->options()->storage;
  auto upload = std::make_shared<mf::SuperfileEntry>(*drain_shards.front());
  upload->superfile_id.value = mf::Uuid::new_v4();
  upload->uri.value = mf::Uuid::new_v4();
  auto bytes = disk->get(drain_shards.front()->storage_path());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(disk->put_overwrite(upload->storage_path(), bytes->bytes));
  const auto upload_path = *disk->local_path(upload->storage_path());
  ASSERT_TRUE(st::drain::pin_uploaded_superfiles(hidden, {upload}));

  age_hidden_objects(other);
  ASSERT_TRUE(st::gc::gc(other, st::gc::Grace{0}));
  for (const auto& e : drain_shards)
    EXPECT_TRUE(disk->head(e->storage_path())) << "the drain's uploaded shard " << e->storage_path() << " was swept";

  const bool more = wait_until([&] { return recorded_shards(other) > drain_shards.size(); });
  age_hidden_objects(other);
  ASSERT_TRUE(st::gc::gc(other, st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(upload_path)) << "the split's pinned upload was swept";
  EXPECT_TRUE(more) << "the drain recorded no further shard";

  EXPECT_TRUE(testing::wait_child_for(pid, std::chrono::minutes(2)));
  age_hidden_objects(other);
  ASSERT_TRUE(st::gc::gc(other, st::gc::Grace{0}));
  EXPECT_TRUE(std::filesystem::exists(upload_path)) << "the drain's settle dropped the split's pin";
  (void)st::drain::unpin_after_failed_publish(st::error::BuildError::store("publish failed"), hidden, {upload});
  ASSERT_TRUE(st::gc::gc(other, st::gc::Grace{0}));
  EXPECT_FALSE(std::filesystem::exists(upload_path)) << "the unpinned upload was kept";
  expect_consistent(t);
  // The drain dropped its checkpoint, and the split pass's pins went with their commits.
  EXPECT_TRUE(pending_documents(other).empty());
}

}  // namespace
}  // namespace korvel::draintest
