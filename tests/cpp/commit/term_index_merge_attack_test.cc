// A term index merged as it grows, met by a writer killed mid-commit, a reader pinned
// across merges and the reclaim, and every merge factor: each leaves an index that
// answers as the full rebuild does and storage that keeps no slice past its use.
#include <gtest/gtest.h>

#include <bit>
#include <csignal>
#include <set>

#include "commit_support.h"
#include "term_index_support.h"
#include "support/child_process.h"
#include "support/fault_storage_provider.h"
#include "supertable/gc/sweep.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/stamp/stamp_step.h"
#include "supertable/stamp/term_index_stamp.h"
#include "supertable/writer/append.h"
#include "supertable/superseded/superseded.h"
#include "supertable/writer/reclaim.h"

namespace korvel::committest::merge_attack {
namespace {

namespace st = supertable;
namespace mf = supertable::manifest;
namespace ti = supertable::manifest::term_index;
namespace fts = supertable::query::fts;

const std::vector<std::string> kWords = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove",
                                         "heath", "inlet", "juniper", "kestrel", "lagoon", "meadow"};

supertable::options::SupertableOptions merging(std::shared_ptr<storage::StorageProvider> storage, uint32_t factor = 4) {
  auto o = options_on(std::move(storage), 60);
  o.term_index_merge_factor = factor;
  return o;
}

std::shared_ptr<arrow::RecordBatch> titled(int64_t first, int count) {
  return titled_batch(first, count, [](int64_t n) {
    return kWords[n % 5] + " " + kWords[(n * 7 + 2) % 13] + " " + kWords[(n / 4) % 11];
  });
}

const std::vector<std::string> kQueries = {"amber", "meadow", "cedar juniper", "+birch +kestrel", "absentword"};

Answers answers_of(const st::table::SupertableReader& reader) { return answers_at(reader, kQueries, {50}); }

Answers answers(const Supertable& t) {
  auto reader = t.reader();
  EXPECT_TRUE(reader.has_value());
  return reader ? answers_of(*reader) : Answers{};
}

std::set<std::string> slices_on_disk(const std::filesystem::path& dir) {
  std::set<std::string> out;
  if (!std::filesystem::exists(dir / "term-index")) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir / "term-index"))
    if (e.path().filename().string().starts_with("slice-")) out.insert("term-index/" + e.path().filename().string());
  return out;
}

std::set<std::string> slices_named(const Supertable& t) {
  std::set<std::string> out;
  for (const auto& seg : t.current()->term_index()->root().segments)
    for (const auto& s : seg.slices) out.insert(ti::object_key("slice", s.hash));
  return out;
}

void age_everything(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(24));
}

// "<table dir>": three appends, then a fourth whose merge stores its slices and dies
// (SIGKILL) at the pointer write.
TEST(TermIndexMergeAttackChild, MergeThenDie) {
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  auto faults = std::make_shared<testing::FaultStorageProvider>(local(*args));
  auto t = Supertable::open(merging(faults));
  ASSERT_TRUE(t) << t.error().to_string();
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(st::writer::append(*t, titled(b * 100, 30 + b)));
  faults->set_fail_rule([](const testing::StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op == testing::StorageOp::PutIfMatch && r.key.starts_with("_supertable/current")) ::raise(SIGKILL);
    return std::nullopt;
  });
  (void)st::writer::append(*t, titled(300, 33));
  ADD_FAILURE() << "the pointer write was never reached";
}

TEST(TermIndexMergeAttack, AWriterKilledAfterStoringMergedSlicesLeavesAnIndexThatStillAnswers) {
  testing::TempDir d;
  const auto dir = d.path() / "t";
  ASSERT_TRUE(Supertable::create(merging(local(dir))));
  pid_t pid = testing::spawn_child("TermIndexMergeAttackChild.MergeThenDie", dir.string());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child did not die at the pointer write";

  auto t = Supertable::open(merging(local(dir)));
  ASSERT_TRUE(t) << t.error().to_string();
  ASSERT_EQ(t->current()->term_index()->root().segments.size(), 3u) << "the killed commit published nothing";
  EXPECT_GT(slices_on_disk(dir).size(), slices_named(*t).size()) << "the killed merge had stored its slices";
  const auto before = answers(*t);
  ASSERT_FALSE(before.front().empty());

  // The interrupted append, retried, merges; the table answers as the rebuilt index.
  ASSERT_TRUE(st::writer::append(*t, titled(300, 33)));
  ASSERT_EQ(t->current()->term_index()->root().segments.size(), 1u);
  const auto merged = answers(*t);
  EXPECT_NE(merged, before);
  rebuild_index(*t);
  EXPECT_EQ(answers(*t), merged);

  // Once old enough, a sweep leaves exactly the slices the current root names.
  auto reopened = Supertable::open(merging(local(dir)));
  ASSERT_TRUE(reopened);
  age_everything(dir);
  auto report = st::gc::gc(*reopened, std::chrono::seconds(0));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(slices_on_disk(dir), slices_named(*reopened));
  EXPECT_EQ(answers(*reopened), merged);
}

// A reader pinned before a merge, which has read no slice yet, searches after the merge
// and the reclaim of the replaced root exactly as it did before them.
TEST(TermIndexMergeAttack, AReaderPinnedAcrossAMergeAndTheReclaimAnswersAsBefore) {
  testing::TempDir d;
  const auto dir = d.path() / "t";
  auto t = Supertable::create(merging(local(dir)));
  ASSERT_TRUE(t.has_value());
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(st::writer::append(*t, titled(b * 100, 30 + b)));
  auto pinned = std::make_optional(t->pinned_reader());
  Answers before;
  {
    auto other = Supertable::open(merging(local(dir)));
    ASSERT_TRUE(other);
    before = answers(*other);
  }
  ASSERT_FALSE(before.front().empty());
  const auto old_slices = slices_named(*t);

  ASSERT_TRUE(st::writer::append(*t, titled(300, 33)));
  ASSERT_EQ(t->current()->term_index()->root().segments.size(), 1u);
  // The append handed its replaced root to the delayed reclaim; run that reclaim now.
  st::superseded::Superseded set;
  set.term_index_roots = {*pinned->snapshot()->manifest()->term_index};
  set.superseded_at = std::chrono::system_clock::now() - std::chrono::hours(1);
  age_everything(dir);
  ASSERT_TRUE(st::writer::reclaim(set, *t->inner()));
  // A listing sweep with no grace, too, keeps what the pinned snapshot names.
  auto swept = st::gc::gc(*t, std::chrono::seconds(0));
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_EQ(answers_of(*pinned), before);

  // Let go, the replaced slices go with the next reclaim.
  pinned.reset();
  ASSERT_TRUE(st::writer::reclaim(set, *t->inner()));
  for (const auto& k : old_slices) EXPECT_FALSE(slices_on_disk(dir).contains(k)) << k;
  EXPECT_EQ(slices_on_disk(dir), slices_named(*t));
}

// A merge that meets a slice gone from storage leaves the segments as they were and the
// commit adds its own; with the slice back, the next commit merges them all.
TEST(TermIndexMergeAttack, AMergeMeetingAMissingSliceStillCommits) {
  testing::TempDir d;
  const auto dir = d.path() / "t";
  auto t = Supertable::create(merging(local(dir)));
  ASSERT_TRUE(t.has_value());
  for (int b = 0; b < 3; ++b) ASSERT_TRUE(st::writer::append(*t, titled(b * 100, 30 + b)));
  const auto victim = dir / ti::object_key("slice", t->current()->term_index()->root().segments[1].slices.front().hash);
  const auto aside = d.path() / "aside";
  std::filesystem::rename(victim, aside);

  auto fresh = Supertable::open(merging(local(dir)));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(st::writer::append(*fresh, titled(300, 33)));
  EXPECT_EQ(fresh->current()->term_index()->root().segments.size(), 4u);
  EXPECT_EQ(fresh->current()->term_index()->root().superfile_ids.size(), 4u);

  std::filesystem::rename(aside, victim);
  ASSERT_TRUE(st::writer::append(*fresh, titled(400, 34)));
  EXPECT_EQ(fresh->current()->term_index()->root().segments.size(), 1u);
  const auto merged = answers(*fresh);
  rebuild_index(*fresh);
  EXPECT_EQ(answers(*fresh), merged);
}

// "<table dir> <child>": six appends with every commit merging all segments.
TEST(TermIndexMergeAttackChild, AppendMergingAll) {
  auto args = testing::child_args();
  if (!args) GTEST_SKIP() << "runs as a child process only";
  append_child_batches(*args, [](const std::string& where) { return merging(local(where), 2); }, titled, 15);
}

// Four processes whose every commit rewrites the whole index race for the pointer: the
// root names each superfile once, in one segment, and answers as the rebuilt index.
TEST(TermIndexMergeAttack, ProcessesThatEachMergeEverythingLeaveOneSoundSegment) {
  testing::TempDir d;
  const auto where = (d.path() / "t").string();
  ASSERT_TRUE(Supertable::create(merging(local(where), 2)));
  ASSERT_NO_FATAL_FAILURE(run_children_on("TermIndexMergeAttackChild.AppendMergingAll", where, 4));
  auto t = Supertable::open(merging(local(where), 2));
  ASSERT_TRUE(t);
  auto snap = t->current();
  ASSERT_EQ(snap->superfile_list().superfiles.size(), 24u);
  ASSERT_TRUE(snap->manifest()->term_index_complete);
  const auto& root = snap->term_index()->root();
  EXPECT_EQ(root.segments.size(), 1u);
  std::multiset<std::string> named, listed;
  for (const auto& id : root.superfile_ids) named.insert(id.to_string());
  for (const auto& e : snap->superfile_list().superfiles) listed.insert(e->superfile_id.to_string());
  EXPECT_EQ(named, listed);
  const auto merged = answers(*t);
  rebuild_index(*t);
  EXPECT_EQ(answers(*t), merged);
}

TEST(TermIndexMergeAttack, EveryMergeFactorAnswersAsTheRebuiltIndex) {
  struct Case {
    uint32_t factor;
    size_t most_segments;  // never more after any commit
    size_t final_segments;
  } cases[] = {
      // Small segments share the lowest tier; past sixteen segments all are merged.
      {0, 20, 20}, {1, 20, 20}, {2, 1, 1}, {3, 2, 2}, {4, 3, 2}, {1000000, 16, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    testing::TempDir d;
    auto t = Supertable::create(merging(local(d.path() / "t"), c.factor));
    ASSERT_TRUE(t.has_value());
    size_t most = 0;
    for (int b = 0; b < 20; ++b) {
      ASSERT_TRUE(st::writer::append(*t, titled(b * 100, 20 + b)));
      most = std::max(most, t->current()->term_index()->root().segments.size());
      ASSERT_EQ(t->current()->term_index()->root().superfile_ids.size(), size_t(b + 1));
    }
    EXPECT_LE(most, c.most_segments);
    EXPECT_EQ(t->current()->term_index()->root().segments.size(), c.final_segments);
    const auto merged = answers(*t);
    rebuild_index(*t);
    EXPECT_EQ(answers(*t), merged);
  }
}

}  // namespace
}  // namespace korvel::committest::merge_attack
