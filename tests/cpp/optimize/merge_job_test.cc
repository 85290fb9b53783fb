// One compaction job by hand: sealing, the merged output's entry, the upload registry's
// hold on its data object until the commit ends, the batched commit, and the benign race
// of a job whose input another commit removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

#include "mutations/mutations_support.h"
#include "support/child_process.h"
#include "runtime_bridge.h"
#include "supertable/pools.h"
#include "supertable/reader_cache/reader_cache.h"
#include "superfile/format/scratch_file.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/optimize/compact/batch_commit.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/scheduler.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/commit_list_metadata.h"

namespace optimizetest {
namespace {

using namespace mutationstest;
namespace oc = korvel::supertable::optimize::compact;
namespace st = korvel::supertable;

// A job over every listed superfile of a snapshot, in listed order; empty when the
// listing fails.
template <class Snapshot>
oc::plan::CompactionJob job_over_all(const Snapshot& snapshot) {
  oc::plan::CompactionJob job;
  auto listed = oc::listed_superfiles(snapshot);
  EXPECT_TRUE(listed);
  if (listed)
    for (const auto& e : *listed) job.superfile_ids.push_back(e->superfile_id);
  return job;
}

// The "docs" table of the catalog at `uri`, opened through a new connection; none when
// either step fails.
std::optional<catalog::Handle> open_docs(const std::string& uri) {
  auto conn = catalog::connect(uri);
  EXPECT_TRUE(conn);
  if (!conn) return std::nullopt;
  auto h = conn->open_table_handle("docs");
  EXPECT_TRUE(h);
  if (!h) return std::nullopt;
  return std::move(*h);
}

TEST(OptimizeMergeJob, PreparesSealsHoldsAndCommits) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto t = make_docs(uri, {range(0, 10), range(10, 20), range(20, 30)});
  ASSERT_TRUE(t.delete_where("k = 12"));
  auto h = open_docs(uri);
  ASSERT_TRUE(h);
  const auto& inner = h->inner();
  auto listed = oc::listed_superfiles(*h->current());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  oc::plan::CompactionJob job;
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) job.superfile_ids.push_back((*it)->superfile_id);
  uint64_t min_birth = UINT64_MAX;
  for (const auto& e : *listed) min_birth = std::min(min_birth, e->birth_version);

  oc::JobRequest req{&job, std::chrono::milliseconds(120000), std::make_shared<const oc::CompactionMerge>(), nullptr};
  auto prepared = oc::prepare_compaction_job_with(inner, req);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_EQ(prepared->outputs.size(), 1u);
  const auto& out = *prepared->outputs.front();
  EXPECT_EQ(out.n_docs, 29u);
  EXPECT_EQ(out.birth_version, min_birth);
  EXPECT_TRUE(out.partition_key.empty());
  EXPECT_EQ(out.id_min, listed->front()->id_min);  // inputs merged in stable-id order
  EXPECT_EQ(prepared->output_id, out.superfile_id);
  const auto& storage = *inner->options()->storage;
  EXPECT_TRUE(st::superseded::UploadRegistry::instance().contains(storage, out.storage_path()));
  const st::wal::WalStore store(inner->options()->storage);
  for (const auto& id : job.superfile_ids) {
    auto sc = store.get_tombstones(id);
    ASSERT_TRUE(sc && *sc && (*sc)->sidecar.seal);
    EXPECT_EQ((*sc)->sidecar.seal->compaction_id, prepared->seals->compaction_id);
  }

  // A second job over the same inputs is refused by the live seals: a benign race.
  auto second = oc::prepare_compaction_job_with(inner, req);
  ASSERT_FALSE(second);
  EXPECT_TRUE(oc::is_benign_race(second.error())) << second.error().to_string();

  // The reader the preparation opened and verified is the one the cache keeps: the
  // output's bytes are not checksummed a second time at the commit.
  const auto& cache = inner->options()->reader_cache;
  ASSERT_TRUE(cache && prepared->reader_cache_insert && prepared->reader_cache_reader);
  const auto cached_uri = prepared->reader_cache_insert->first;
  const auto verified = prepared->reader_cache_reader;

  std::vector<oc::PreparedJob> batch;
  batch.push_back(std::move(*prepared));
  auto committed = oc::commit_compaction_batch(inner, std::move(batch));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(committed->committed, 1u);
  auto cached = cache->reader(cached_uri);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, verified);
  auto after = oc::listed_superfiles(*h->current());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(live_keys(uri).size(), 29u);

  // Inputs gone: a job planned on the old snapshot is dropped, not failed.
  auto stale = oc::prepare_compaction_job_with(inner, req);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), st::error::CompactionError::Kind::SuperfileNotFound);
  EXPECT_TRUE(oc::is_benign_race(stale.error()));
}

// A stable id as its high and low 64 bits (ids of one table share their low bits).
std::pair<uint64_t, uint64_t> id_halves(korvel::StableId v) {
  const auto u = static_cast<korvel::UInt128>(v);
  return {static_cast<uint64_t>(u >> 64), static_cast<uint64_t>(u)};
}

// Records the order its request names the inputs in and the order of the readers it is
// handed to build from (each by its first row's stable id), then builds as the ordinary
// merge.
struct InputOrderRecorder : oc::SuperfileMerge {
  mutable decltype(oc::plan::CompactionJob::superfile_ids) seen;
  mutable std::vector<std::pair<uint64_t, uint64_t>> readers;
  korvel::Result<korvel::superfile::stats::SuperfileStats, st::error::BuildError> build(
      const oc::MergeRequest& request, korvel::utils::ByteSink& sink) const override {
    for (const auto& e : request.entries) seen.push_back(e->superfile_id);
    for (const auto& in : request.inputs) {
      const korvel::superfile::reader::RowId first_row = 0;
      auto ids = in.reader->stable_ids_at(std::span(&first_row, 1));
      readers.push_back(ids && *ids && (*ids)->size() == 1 ? id_halves((*ids)->front()) : std::pair<uint64_t, uint64_t>{});
    }
    return oc::CompactionMerge().build(request, sink);
  }
  bool preserves_tombstones() const override { return false; }
};

// The strategy is handed the inputs, entries and the readers it builds from, in the
// plan's order, so the planned first input decides the build: here one that is neither
// the lowest in id order nor in superfile-id order. The output still holds its rows in
// stable-id order.
TEST(OptimizeMergeJob, TheRequestKeepsJobOrderAndTheRowsKeepIdOrder) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  make_docs(uri, {range(0, 10), range(10, 20), range(20, 30)});
  auto h = open_docs(uri);
  ASSERT_TRUE(h);
  auto listed = oc::listed_superfiles(*h->current());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  auto entries = *listed;
  const auto lowest = [&](auto key) {
    return std::min_element(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return key(*a) < key(*b); })
        ->get();
  };
  const auto* lowest_id = lowest([](const auto& e) { return e.id_min; });
  const auto* lowest_uuid = lowest([](const auto& e) { return e.superfile_id; });
  // The first: neither of those; then the others in descending id order.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.get() != lowest_id && e.get() != lowest_uuid; });
  std::sort(entries.begin() + 1, entries.end(), [](const auto& a, const auto& b) { return a->id_min > b->id_min; });
  oc::plan::CompactionJob job;
  std::vector<std::pair<uint64_t, uint64_t>> planned_ids;
  for (const auto& e : entries) {
    job.superfile_ids.push_back(e->superfile_id);
    planned_ids.push_back(id_halves(e->id_min));
  }
  ASSERT_NE(entries.front().get(), lowest_id);
  ASSERT_NE(entries.front().get(), lowest_uuid);
  auto strategy = std::make_shared<const InputOrderRecorder>();
  oc::JobRequest req{&job, std::chrono::milliseconds(120000), strategy, nullptr};
  auto prepared = oc::prepare_compaction_job_with(h->inner(), req);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_EQ(strategy->seen, job.superfile_ids);
  EXPECT_EQ(strategy->readers, planned_ids) << "the build was handed its readers in another order";
  ASSERT_EQ(prepared->outputs.size(), 1u);
  EXPECT_EQ(prepared->outputs.front()->partition_hint, entries.front()->partition_hint);
  EXPECT_EQ(prepared->outputs.front()->vector_layout, entries.front()->vector_layout);
  std::vector<oc::PreparedJob> batch;
  batch.push_back(std::move(*prepared));
  ASSERT_TRUE(oc::commit_compaction_batch(h->inner(), std::move(batch)));
  std::vector<int64_t> expected(30);
  std::iota(expected.begin(), expected.end(), int64_t{0});
  EXPECT_EQ(live_keys(uri), expected);  // one superfile of 30 rows: one batch, in stored order
}

// Hands scratch files to the bin a merge's finish leaves its spent regions in, then
// builds as the ordinary merge or fails.
struct ScratchLeaver : oc::SuperfileMerge {
  std::filesystem::path dir;
  bool fail = false;
  mutable std::vector<std::string> left;
  korvel::Result<korvel::superfile::stats::SuperfileStats, st::error::BuildError> build(
      const oc::MergeRequest& request, korvel::utils::ByteSink& sink) const override {
    if (!request.options.scratch_bin) return korvel::unexpected(st::error::BuildError::store("no scratch bin"));
    for (const char* prefix : {"korvel-fts", "korvel-vec"}) {
      auto f = korvel::superfile::format::ScratchFile::create(prefix, dir);
      if (!f) return korvel::unexpected(st::error::BuildError::store(f.error().to_string()));
      left.push_back(f->path());
      request.options.scratch_bin->keep(std::move(*f));
    }
    if (fail) return korvel::unexpected(st::error::BuildError::store("the build broke"));
    return oc::CompactionMerge().build(request, sink);
  }
  bool preserves_tombstones() const override { return false; }
};

// The regions a merge leaves in its bin are gone once the job has failed, and once a
// prepared job has been committed.
TEST(OptimizeMergeJob, SpentScratchFilesAreGoneWhenTheJobReturns) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  make_docs(uri, {range(0, 10), range(10, 20)});
  auto h = open_docs(uri);
  ASSERT_TRUE(h);
  const oc::plan::CompactionJob job = job_over_all(*h->current());
  ASSERT_FALSE(job.superfile_ids.empty());
  korvel::testing::TempDir scratch;
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failed" : "prepared");
    auto strategy = std::make_shared<ScratchLeaver>();
    strategy->dir = scratch.path();
    strategy->fail = fail;
    oc::JobRequest req{&job, std::chrono::milliseconds(120000), strategy, nullptr};
    auto prepared = oc::prepare_compaction_job_with(h->inner(), req);
    EXPECT_EQ(prepared.has_value(), !fail);
    ASSERT_EQ(strategy->left.size(), 2u);
    if (prepared) {
      std::vector<oc::PreparedJob> batch;
      batch.push_back(std::move(*prepared));
      ASSERT_TRUE(oc::commit_compaction_batch(h->inner(), std::move(batch)));
    }
    for (const auto& p : strategy->left) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  EXPECT_EQ(live_keys(uri).size(), 20u);
}

// The maintenance pool is made once per process, by whichever job needs it first; a
// compaction that comes first sizes it as configured. Run in a fresh child process.
TEST(OptimizeMergeJobChild, FirstCompactionSizesTheMaintenancePool) {
  auto args = korvel::testing::child_args();
  if (!args) GTEST_SKIP() << "runs only as a child process";
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  make_docs(uri, {range(0, 10), range(10, 20)});
  auto h = open_docs(uri);
  ASSERT_TRUE(h);
  auto opts = *h->inner()->options();
  opts.vector_settings.maintenance_threads.count = 3;
  auto mine = st::table::Supertable::open(opts);
  ASSERT_TRUE(mine) << mine.error().to_string();
  const oc::plan::CompactionJob job = job_over_all(*mine->current());
  ASSERT_FALSE(job.superfile_ids.empty());
  oc::JobRequest req{&job, std::chrono::milliseconds(120000), std::make_shared<const oc::CompactionMerge>(), nullptr};
  ASSERT_TRUE(oc::prepare_compaction_job_with(mine->inner(), req));
  auto pool = st::writer::maint_pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->threads(), 3u);
}

TEST(OptimizeMergeJob, TheFirstCompactionSizesTheMaintenancePoolAsConfigured) {
  const pid_t pid = korvel::testing::spawn_child("OptimizeMergeJobChild.FirstCompactionSizesTheMaintenancePool", "go");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(korvel::testing::wait_child_for(pid, std::chrono::seconds(120)));
}

TEST(OptimizeMergeJob, CommitDropsAJobADrainSplitBetweenDrainedAndUndrained) {
  korvel::testing::TempDir dir;
  const std::string uri = catalog_uri(dir);
  auto conn = catalog::connect(uri);
  ASSERT_TRUE(conn);
  auto t = create_vecs(*conn);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append(vec_rows(range(0, 20))));
  ASSERT_TRUE(t->append(vec_rows(range(20, 40))));
  auto h = conn->open_table_handle("vecs");
  ASSERT_TRUE(h);
  const auto& inner = h->inner();
  auto listed = oc::listed_superfiles(*h->current());
  ASSERT_TRUE(listed);
  oc::plan::CompactionJob job;
  std::set<uint64_t> births;
  for (const auto& e : *listed) {
    job.superfile_ids.push_back(e->superfile_id);
    births.insert(e->birth_version);
  }
  ASSERT_GE(births.size(), 2u);
  oc::JobRequest req{&job, std::chrono::milliseconds(120000), std::make_shared<const oc::CompactionMerge>(), nullptr};
  auto prepared = oc::prepare_compaction_job_with(inner, req);
  ASSERT_TRUE(prepared) << prepared.error().to_string();

  st::writer::CommitListMetadata drained;
  drained.drained_ranges.emplace();
  drained.drained_ranges->insert_range(*births.begin(), *births.begin());
  ASSERT_TRUE(st::writer::persist_list_metadata(inner->hidden_index()->inner(), std::move(drained)));

  std::vector<oc::PreparedJob> batch;
  batch.push_back(std::move(*prepared));
  auto committed = oc::commit_compaction_batch(inner, std::move(batch));
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(committed->committed, 0u);
  EXPECT_EQ(committed->dropped, 1u);
  auto after = oc::listed_superfiles(*h->current());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), listed->size());
  const st::wal::WalStore store(inner->options()->storage);
  for (const auto& id : job.superfile_ids) {
    auto sc = store.get_tombstones(id);
    ASSERT_TRUE(sc && *sc);
    EXPECT_FALSE((*sc)->sidecar.seal.has_value());  // released
  }
}

}  // namespace
}  // namespace optimizetest
