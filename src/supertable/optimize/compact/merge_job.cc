/*
 * Turns one planned compaction job into a PreparedJob. prepare_compaction_job_with resolves the
 * planned ids, seals the sidecars, drops inputs held by unfinished updates, then hands the sealed
 * bitmaps to merge_superfiles_with, which opens the readers, runs the strategy on the maintenance
 * pool into a mapped scratch file and prepares the entry. Sealing has to come before the merge,
 * since rows are left out according to the bitmaps as sealed. JobSeals is shared with the
 * heartbeat and its input list changes under its mutex; from the first seal on, each error return
 * first releases the seals still listed there.
 */
#include "supertable/optimize/compact/merge_job.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <semaphore>
#include <set>

#include "runtime_bridge.h"
#include "superfile/builder/compaction.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/format/scratch_file.h"
#include "superfile/reader/physical_columns.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/optimize/compact/beside_thread.h"
#include "supertable/optimize/compact/carry_over.h"
#include "supertable/optimize/compact/seals.h"
#include "supertable/optimize/compact/unsettled_marks.h"
#include "supertable/pools.h"
#include "supertable/query/fanout/tiered_open.h"
#include "supertable/stamp/fresh_term_shares.h"
#include "supertable/reader_cache/disk/mmap_file.h"
#include "utils/free_memory.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/prepared_superfile.h"
#include "utils/buffered_file.h"
#include "utils/log.h"
#include "supertable/optimize/compact/log_target.h"

namespace korvel::supertable::optimize::compact {

namespace {

namespace sb = superfile::builder;
using ReaderPtr = std::shared_ptr<const superfile::reader::SuperfileReader>;
constexpr size_t kWriteBuffer = 1 << 20;  // a merged superfile runs to hundreds of MB

// Every input open of every merge in the process holds one of these.
std::counting_semaphore<>& input_open_permits() {
  // One function-local static serves every caller, so the bound of 64 is shared by all merges
  // running at once, not granted to each.
  static std::counting_semaphore<> permits(64);
  return permits;
}

// Tells CompactionMerge::build whether the first vector column can go through a cluster merge; a
// codec not named here leads to a rebuild from the rows.
bool quantised(superfile::vector::RerankCodec c) {
  using superfile::vector::RerankCodec;
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16 ||
         c == RerankCodec::Sq16Adaptive;
}

// Changes only the error type, so that every branch of CompactionMerge::build can return a
// builder's result directly.
Result<superfile::stats::SuperfileStats, BuildError> superfile_result(
    Result<superfile::stats::SuperfileStats, superfile::error::BuildError> r) {
  if (!r) return unexpected(BuildError::superfile(error::to_lower(r.error())));
  return std::move(*r);
}

// The inputs' readers, opened concurrently under the process-wide permits, in job order.
Result<std::vector<ReaderPtr>, BuildError> open_inputs(const table::SupertableInner& table,
                                                       const manifest::EntryList& entries) {
  const auto& options = *table.options();
  const query::fanout::OpenTiers tiers{options.reader_cache, options.disk_cache, options.storage};
  // Sized before any task starts, so each task writes its own slot by index without a lock and no
  // slot moves.
  std::vector<std::optional<Result<ReaderPtr, error::QueryError>>> opened(entries.size());
  std::vector<runtime_bridge::JoinHandle<void>> tasks;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Taken on the calling thread, before the spawn: with 64 opens under way this loop waits
    // instead of queuing more tasks. The task gives the permit back.
    input_open_permits().acquire();
    tasks.push_back(runtime_bridge::spawn([&, i] {
      opened[i] = query::fanout::open_compaction_input(tiers, *entries[i]);
      input_open_permits().release();
    }));
  }
  std::optional<std::string> fault;
  // Every task is joined before any return, since the tasks refer to locals of this function; only
  // the first fault's message is kept.
  for (auto& t : tasks)
    if (auto r = t.join(); !r && !fault) fault = r.error().message;
  if (fault) return unexpected(BuildError::store(*fault));
  std::vector<ReaderPtr> readers;
  // With no fault from the joins each slot is filled. Scanning by index reports the earliest
  // failing input in job order, not the one that failed first.
  for (auto& o : opened) {
    if (!*o) return unexpected(BuildError::from_query(o->error()));
    readers.push_back(std::move(**o));
  }
  return readers;
}

// Builds into a temporary file in `dir` and maps it (the name is gone once mapped).
struct MappedOutput {
  Bytes bytes;
  superfile::stats::SuperfileStats stats;
  reader_cache::disk::sources::MapHandle map;  // none for an empty output
  std::shared_ptr<const superfile::format::ScratchFile> file;  // the name, kept for the upload
};

// The writer is flushed and closed before the length is read and the file mapped, so no buffered
// bytes can be missing from the mapping.
Result<MappedOutput, BuildError> build_mapped(const SuperfileMerge& strategy, const MergeRequest& request,
                                              const std::filesystem::path& dir) {
  auto tmp = superfile::format::ScratchFile::create("merge", dir);
  if (!tmp) return unexpected(BuildError::store(fmt::format("merge temp create: {}", tmp.error().to_string())));
  auto file = utils::BufferedFileWriter::create(tmp->path(), kWriteBuffer);
  if (!file) return unexpected(BuildError::store(fmt::format("merge temp create: {}", file.error().to_string())));
  KORVEL_TRY_ASSIGN(auto stats, strategy.build(request, *file));
  if (auto r = file->flush(); !r)
    return unexpected(BuildError::store(fmt::format("merge temp flush: {}", r.error().to_string())));
  if (auto r = file->close(); !r)
    return unexpected(BuildError::store(fmt::format("merge temp flush: {}", r.error().to_string())));
  auto len = utils::file_length(tmp->path());
  if (!len) return unexpected(BuildError::store(fmt::format("merge mmap: {}", len.error().to_string())));
  // A mapping of length zero is an error under POSIX, so an empty output returns without a handle
  // or a file; callers test file before using its path.
  if (*len == 0) return MappedOutput{Bytes{}, std::move(stats), nullptr, nullptr};
  auto mapped = reader_cache::disk::sources::mmap_readonly_with_handle(tmp->path());
  if (!mapped) return unexpected(BuildError::store(fmt::format("merge mmap: {}", mapped.error().to_string())));
  // Ownership of the scratch file passes to the result, so its path outlives this function for the
  // sync beside the prepare and for the upload.
  return MappedOutput{std::move(mapped->second), std::move(stats), std::move(mapped->first),
                      std::make_shared<const superfile::format::ScratchFile>(std::move(*tmp))};
}

// The output's data forced to disk beside the prepare: the upload's own sync then finds
// nothing left to write. Joined on every path; the sync's failure is the job's, since a
// later sync of the file may not see it.
class SyncBeside {
 public:
  // The thread reads path_ as soon as it starts here; this works because path_ and synced_ are
  // declared, and so constructed, before thread_.
  explicit SyncBeside(std::string path)
      : path_(std::move(path)), thread_([this] { synced_ = utils::sync_file(path_); }) {}

  // The result may be read only after the thread has ended, hence the join first.
  Result<void, BuildError> join() {
    thread_.join();
    if (!synced_) return unexpected(BuildError::store(fmt::format("merge temp sync: {}", synced_.error().to_string())));
    return {};
  }

 private:
  std::string path_;
  Result<void, utils::IoError> synced_ = {};
  BesideThread thread_;  // last: joined before the fields it writes go
};

// Whether the store can take the output's file itself (a store on local disk, on the
// file's own file system), whose sync is then the upload's; elsewhere the file's pages
// need never reach the device.
bool store_takes_file(const options::SupertableOptions& options, const manifest::EntryList& entries,
                      const std::string& file) {
  // The first input's stored object shows which file system the store uses, so without entries
  // there is nothing to probe.
  if (!options.storage || entries.empty()) return false;
  const auto stored = options.storage->local_path(entries.front()->storage_path());
  struct stat a, b;
  // Equal device numbers mean one file system. A store without a local path, or a failed stat on
  // either side, gives false and merely skips the early sync.
  return stored && ::stat(stored->c_str(), &a) == 0 && ::stat(file.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// What merge_superfiles_with hands back. map and file are null when the build wrote nothing;
// spent_scratch is set in every result.
struct Merged {
  std::optional<writer::PreparedSuperfile> prepared;  // none: no rows survived
  reader_cache::disk::sources::MapHandle map;
  std::shared_ptr<const superfile::format::ScratchFile> file;
  std::shared_ptr<superfile::format::ScratchBin> spent_scratch;
};

// Opens the inputs, builds the output and prepares its entry. deny holds the sealed rows by input,
// and term_shares may be null. The request's readers live only until the build ends, so the
// prepare doesn't hold them beside the output.
Result<Merged, BuildError> merge_superfiles_with(const std::shared_ptr<table::SupertableInner>& table,
                                                 const manifest::EntryList& entries, const SuperfileMerge& strategy,
                                                 const std::map<SuperfileId, std::shared_ptr<const ::Roaring>>& deny,
                                                 stamp::FreshTermShares* term_shares) {
  const auto snapshot = table->current();
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  auto secs_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  utils::return_free_memory();  // what the phases before the merge freed (the drain's rows)
  KORVEL_TRY_ASSIGN(auto readers, open_inputs(*table, entries));
  const double open_s = secs_since(started);
  const bool preserves = strategy.preserves_tombstones();
  const auto schema = snapshot->table_schema();
  const auto& options = *table->options();
  const auto legacy = options.legacy_names();
  std::set<SuperfileId> ids;
  for (const auto& e : entries) ids.insert(e->superfile_id);
  // Kept in an optional so that held.reset() can end the request, and with it the readers, in
  // mid-function. request is a reference into it and must not be used after that.
  std::optional<MergeRequest> held(MergeRequest{
      snapshot->builder_options().with_fts_corpus_stats(snapshot->fts_corpus_stats(ids)), {}, entries, {}});
  MergeRequest& request = *held;
  // Shared with the builder options and returned in Merged, so the bin outlives the request.
  auto scratch_bin = std::make_shared<superfile::format::ScratchBin>();
  request.options.scratch_bin = scratch_bin;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = *entries[i];
    // A strategy that keeps deleted rows gets no deny bitmap, as their local row numbers must stay
    // as they are. Otherwise an input without an entry in deny is merged whole.
    std::shared_ptr<const ::Roaring> denied;
    if (!preserves)
      if (auto it = deny.find(e.superfile_id); it != deny.end()) denied = it->second;
    // Pushed for every input, empty when the manifest lists no cells for it, so superseded stays
    // parallel to inputs.
    std::vector<uint32_t> superseded;
    if (snapshot->manifest())
      if (auto it = snapshot->manifest()->superseded_cells.find(e.superfile_id.value);
          it != snapshot->manifest()->superseded_cells.end())
        superseded.assign(it->second.begin(), it->second.end());
    auto physical = schema::PhysicalSchema::of_reader(superfile::reader::reader_columns(*readers[i]), legacy);
    auto map = schema::FileSchemaMap::make(*schema, options.id_column, physical);
    std::optional<schema::FileSchemaMap> mapped;
    // An identity mapping is passed as none; only a mapping that changes something travels with
    // its input.
    if (!map.identity) mapped = std::move(map);
    request.inputs.push_back(sb::MergeInput{std::move(mapped), readers[i], denied});
    request.superseded.push_back(std::move(superseded));
  }
  // Drops this function's own references, so that held.reset() below really lets the readers go.
  readers.clear();

  const auto build_start = Clock::now();
  auto pool = writer::maint_pool(options.vector_settings.maintenance_threads.count);
  if (!pool) return unexpected(BuildError::store(pool.error()));
  // The result is nested: the outer error is the pool's, the inner one the build's. Both are
  // checked further down, after the request has been released, so a failed build gives its inputs
  // back too.
  auto built = runtime_bridge::run_on_pool(*pool, "compaction merge",
                                           [&] { return build_mapped(strategy, request, options.scratch_root); });
  // Taken before the release: with 10.0 s here and 10.4 s in build_s below, the log shows 0.4 s
  // spent letting the inputs go.
  const double built_s = secs_since(build_start);
  // Started before the inputs are let go, which takes a while of its own.
  std::optional<SyncBeside> beside;
  if (built && *built && (*built)->file && store_takes_file(options, entries, (*built)->file->path()))
    beside.emplace((*built)->file->path());
  held.reset();  // the readers go with the request
  utils::return_free_memory();  // the inputs and the build's buffers
  if (!built) return unexpected(BuildError::store(built.error().label));
  if (!*built) return unexpected(std::move(*built).error());
  auto& [bytes, stats, map, file] = **built;

  // The output keeps a stem only when every input has the same one: a, a gives a, while a, b or a,
  // none gives none. The reset before the break matters, since stem still holds the earlier value.
  std::optional<std::string> stem;
  for (const auto& e : entries) {
    if (!e->stem || (stem && *stem != *e->stem)) {
      stem.reset();
      break;
    }
    stem = e->stem;
  }
  // An output without rows has no smallest or largest id, so both are given as 0 whatever the
  // statistics hold. Only scalar is moved out; the other fields of stats are still read here.
  writer::ShardOutput shard{std::move(bytes), std::move(stats.scalar), stats.row_count ? stats.min_id : 0,
                            stats.row_count ? stats.max_id : 0, stats.row_count, nullptr};
  const double build_s = secs_since(build_start);
  const auto prepare_start = Clock::now();
  // The output's term walk is the one step left after the build: it takes the build's CPUs.
  KORVEL_TRY_ASSIGN(auto prepared, writer::prepare_superfile_named(*table, *snapshot, std::move(shard), stem,
                                                                   std::nullopt, (*pool)->threads()));
  // An early return from the prepare above is covered as well, because destroying beside joins its
  // thread.
  if (beside) KORVEL_TRY(beside->join());
  // The run's stamp after the pass would walk this output again for the same share.
  if (term_shares && prepared && prepared->contribution && snapshot->superfile_list().options)
    term_shares->keep(*prepared->contribution, schema::LegacyNames{snapshot->superfile_list().options->id_column,
                                                                   snapshot->table_schema()});
  // The build figure already contains the release shown in brackets, so the two must not be added
  // up; prepare includes the wait for the sync.
  if (options.optimize_phase_timers)
    std::fputs(fmt::format("[optmerge] job: open {:.3f}s build {:.3f}s (release {:.3f}s) prepare {:.3f}s\n", open_s,
                           build_s, build_s - built_s, secs_since(prepare_start))
                   .c_str(),
               stderr);
  return Merged{std::move(prepared), std::move(map), std::move(file), std::move(scratch_bin)};
}

// The output's entry: the prepared one with the inputs' smallest birth version and the
// first input's partition hint and vector layout.
manifest::EntryPtr output_entry(const manifest::SuperfileEntry& prepared, const manifest::EntryList& inputs) {
  auto e = std::make_shared<manifest::SuperfileEntry>(prepared);
  // Birth versions 7, 3 and 5 give 3. The minimum starts from the front input, since a start at 0
  // would stay at 0.
  uint64_t birth = inputs.empty() ? 0 : inputs.front()->birth_version;
  for (const auto& in : inputs) birth = std::min(birth, in->birth_version);
  e->birth_version = birth;
  if (!inputs.empty()) {
    e->partition_hint = inputs.front()->partition_hint;
    e->vector_layout = inputs.front()->vector_layout;
  }
  // The output carries no partition key of its own here, only the hint copied above.
  e->partition_key.clear();
  return e;
}

// Empties the list under the lock and returns it, so each seal is handed out for release once and
// another holder of the seals finds no inputs left to re-stamp.
std::vector<SealedInput> take_inputs(JobSeals& seals) {
  std::lock_guard l(seals.mu);
  return std::exchange(seals.inputs, {});
}

// Leaves out of the job, with their seals released, the inputs an unfinished update
// holds: its marks there may still be undone, so a merge must not drop those rows. A
// later pass takes them once the update has settled. UnsettledMarks when no input is
// left.
Result<void, CompactionError> leave_out_held_inputs(const wal::WalStore& store, manifest::EntryList& inputs,
                                                    JobSeals& seals) {
  std::set<SuperfileId> ids;
  for (const auto& e : inputs) ids.insert(e->superfile_id);
  // A failed lookup returns before anything is released; the caller then unseals the whole job.
  KORVEL_TRY_ASSIGN(auto held, inputs_held_by_unfinished_updates(store, ids));
  if (held.empty()) return {};
  // The seals are collected under the lock but released after it, so the store calls don't keep a
  // re-stamp waiting on mu.
  std::vector<SealedInput> released;
  {
    std::lock_guard l(seals.mu);
    for (auto& s : seals.inputs)
      if (held.contains(s.superfile_id)) released.push_back(std::move(s));
    std::erase_if(seals.inputs, [&](const SealedInput& s) { return held.contains(s.superfile_id); });
  }
  unseal_all(store, std::move(released));
  // inputs shrinks in step with seals.inputs: both must name the same superfiles for the merge and
  // the carry-over.
  std::erase_if(inputs, [&](const auto& e) { return held.contains(e->superfile_id); });
  // One held pair stands for all of them in the log line and in the error; the count tells how
  // many there were.
  const auto& [first, update] = *held.begin();
  log::info(kTarget, "compact: leaving out inputs an unfinished update holds",
            {{"superfile_id", first.to_string()}, {"wal_id", update.to_hex()}, {"held", std::to_string(held.size())}});
  // Only an empty list is an error. With three inputs and one held, the job goes on with the other
  // two.
  if (inputs.empty())
    return unexpected(CompactionError::unsettled_marks(first.to_string(), update.to_hex()));
  return {};
}

}  // namespace

namespace {

// The request's inputs (and their superseded cells) in ascending stable-id order: the
// output keeps its rows in id order, as the writer's shards do and as hit resolution's id
// spans assume, whatever order the plan put the inputs in.
struct IdOrderedInputs {
  // Parallel lists: superseded[i] belongs to inputs[i].
  std::vector<sb::MergeInput> inputs;
  std::vector<std::vector<uint32_t>> superseded;
};

IdOrderedInputs in_id_order(const MergeRequest& request) {
  // Positions are sorted, not inputs, so both lists are read through one permutation: id_min 40,
  // 10, 25 gives positions 1, 2, 0. Equal id_min values keep the plan's order.
  std::vector<size_t> order(request.inputs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Without one entry per input there are no ids to compare, and the request's order stands.
  if (request.entries.size() == order.size())
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return request.entries[a]->id_min < request.entries[b]->id_min; });
  IdOrderedInputs out;
  for (size_t i : order) {
    out.inputs.push_back(request.inputs[i]);
    // A request with fewer superseded lists than inputs gets empty ones for the rest.
    out.superseded.push_back(i < request.superseded.size() ? request.superseded[i] : std::vector<uint32_t>{});
  }
  return out;
}

}  // namespace

// The plan's first input decides the build; the rows are laid out in id order.
Result<superfile::stats::SuperfileStats, BuildError> CompactionMerge::build(const MergeRequest& request,
                                                                            utils::ByteSink& sink) const {
  // Read from the request, not from the sorted list: sorting may put another input at the front,
  // and the choice below must follow the plan's first.
  const auto& first = request.inputs.empty() ? nullptr : request.inputs.front().reader;
  const auto ordered = in_id_order(request);
  const auto& inputs = ordered.inputs;
  const auto* vectors = first ? first->vector_reader().get() : nullptr;
  if (!first || !vectors) {
    // The recorded analysis can be carried over only if each input is compatible with the
    // request's options; a single one that isn't sends all inputs to the rebuild.
    bool carry = true;
    for (const auto& in : inputs)
      if (!request.options.fts_carry_compatible(sb::recorded_fts_columns(*in.reader))) {
        carry = false;
        break;
      }
    if (carry) return superfile_result(sb::build_from_readers_fts_merge_to(inputs, request.options, sink));
    return superfile_result(sb::build_from_readers_to(inputs, request.options, sink));
  }
  // A vector region without columns, or with an unquantised first column, is rebuilt from the
  // rows. No codec but the first column's is looked at.
  if (vectors->columns().empty() || !quantised(vectors->columns().front()->codec))
    return superfile_result(sb::build_from_readers_to(inputs, request.options, sink));
  // Only this build receives the superseded cells, which in_id_order has put in the same order as
  // the inputs.
  if (vectors->is_multi_cell())
    return superfile_result(
        sb::build_from_multi_cell_sq8_ivf_readers_to(inputs, ordered.superseded, request.options, sink));
  return superfile_result(sb::build_from_sq8_ivf_readers_to(inputs, request.options, sink));
}

Result<manifest::EntryList, CompactionError> listed_superfiles(const manifest::ManifestSnapshot& snapshot) {
  // A complete flat list is returned as a copy; otherwise the entries are loaded, and a failed
  // load surfaces as Refresh.
  if (const auto* flat = snapshot.complete_flat_superfiles()) return *flat;
  auto all = snapshot.get_all_superfiles_loaded();
  if (!all) return unexpected(CompactionError::make(CompactionError::Kind::Refresh, all.error().to_string()));
  return std::move(*all);
}

Result<PreparedJob, CompactionError> prepare_compaction_job_with(const std::shared_ptr<table::SupertableInner>& table,
                                                                 const JobRequest& request) {
  const auto snapshot = table->current();
  const auto& options = *table->options();
  // Seals are written to storage, so a table without it stops here, before anything has been
  // changed.
  if (!options.storage) return unexpected(CompactionError::make(CompactionError::Kind::NoStorage));
  const wal::WalStore store(options.storage);

  // All ids are resolved before the first seal is written, so SuperfileNotFound leaves nothing to
  // undo. inputs follows the plan's order, not the list's.
  KORVEL_TRY_ASSIGN(auto listed, listed_superfiles(*snapshot));
  manifest::EntryList inputs;
  for (const auto& id : request.job->superfile_ids) {
    auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e->superfile_id == id; });
    if (it == listed.end()) return unexpected(CompactionError::make(CompactionError::Kind::SuperfileNotFound, id.to_string()));
    inputs.push_back(*it);
  }

  using Clock = std::chrono::steady_clock;
  const auto seal_start = Clock::now();
  auto seals = std::make_shared<JobSeals>();
  seals->compaction_id = Uuid::new_v4();
  seals->sealed_at = wal::SealClock::now();
  // At least one try is made, even with commit_attempts at 0.
  const uint32_t attempts = std::max<uint32_t>(1, options.commit_attempts);
  // Seals are taken one by one; when the third of five fails, the two already recorded are
  // released before the error goes out.
  for (const auto& e : inputs) {
    auto sealed = seal_with_bounded_retry(store, e->superfile_id, seals->compaction_id, seals->sealed_at,
                                          request.stale_seal_timeout, attempts);
    if (!sealed) {
      unseal_all(store, take_inputs(*seals));
      return unexpected(std::move(sealed).error());
    }
    std::lock_guard l(seals->mu);
    seals->inputs.push_back(std::move(*sealed));
  }
  // The held inputs have been released by the call itself. This releases what is still listed: the
  // whole job if the lookup failed, nothing if every input was held.
  if (auto left = leave_out_held_inputs(store, inputs, *seals); !left) {
    unseal_all(store, take_inputs(*seals));
    return unexpected(std::move(left).error());
  }
  // Added only now, so the heartbeat never sees the inputs just left out. A successful return
  // leaves the seals with it, as they must last until the commit.
  if (request.heartbeat) request.heartbeat->add(seals);
  // The error exit for every later failure. The heartbeat lets go first, so that it isn't
  // re-stamping seals that are being released.
  auto fail = [&](CompactionError e) -> Result<PreparedJob, CompactionError> {
    if (request.heartbeat) request.heartbeat->remove(seals);
    unseal_all(store, take_inputs(*seals));
    return unexpected(std::move(e));
  };

  std::map<SuperfileId, std::shared_ptr<const ::Roaring>> deny;
  {
    // The bitmaps are copied, so the merge can read them without holding mu while the heartbeat
    // works on the seals.
    std::lock_guard l(seals->mu);
    for (const auto& s : seals->inputs) deny[s.superfile_id] = std::make_shared<const ::Roaring>(s.tombstones);
  }
  // Job order throughout: the plan's first input decides the build, partition hint and
  // layout; the strategy lays the rows out in id order itself.
  const auto merge_start = Clock::now();
  auto merged = merge_superfiles_with(table, inputs, *request.strategy, deny, request.term_shares);
  PreparedJob job;
  job.timings.seal = std::chrono::duration<double>(merge_start - seal_start).count();
  job.timings.merge = std::chrono::duration<double>(Clock::now() - merge_start).count();
  for (const auto& e : inputs)
    job.timings.input_bytes += e->subsection_offsets ? e->subsection_offsets->total_size : 0;
  for (const auto& e : inputs) job.input_ids.push_back(e->superfile_id);
  job.seals = seals;
  if (merged) job.spent_scratch = std::move(merged->spent_scratch);
  // NoDocuments means no row was left to write, which is a valid outcome: the job goes on without
  // an output, and input_ids still names its inputs.
  if (!merged && merged.error().kind() != BuildError::Kind::NoDocuments)
    return fail(CompactionError::from_build(merged.error()));
  if (merged && merged->prepared) {
    auto& p = *merged->prepared;
    if (!p.upload) return fail(CompactionError::make(CompactionError::Kind::EmptyMerge));
    auto entry = output_entry(*p.entry, inputs);
    job.output_id = entry->superfile_id;
    job.outputs.push_back(entry);
    // The size is read before the next line moves the upload away.
    job.timings.output_bytes = p.upload->second.size();
    job.pending_writes.push_back(std::move(*p.upload));
    if (p.contribution) job.contributions.push_back(std::move(*p.contribution));
    job.reader_cache_insert = std::move(p.pending_store_insert);
    job.reader_cache_reader = std::move(p.verified_reader);
    job.disk_cache_insert = std::move(p.disk_cache_insert);
    job.output_map = std::move(merged->map);
    job.output_file = std::move(merged->file);
  }
  // Called for a job without an output too. The result names the output whose sidecar was written,
  // or none.
  auto carried = carry_tombstones_to_output(*request.strategy, store, inputs, job.outputs, *seals);
  if (!carried) return fail(std::move(carried).error());
  job.carried_tombstones = *carried;
  // The hold covers the output object and a carried sidecar, which no manifest names yet. A job
  // with neither gets no hold.
  std::vector<std::string> keys;
  for (const auto& e : job.outputs) keys.push_back(e->storage_path());
  if (job.carried_tombstones) keys.push_back(wal::sidecar_key(*job.carried_tombstones));
  if (!keys.empty()) job.upload_hold = std::make_shared<UploadHold>(options.storage, std::move(keys));
  return job;
}

UploadHold::UploadHold(std::shared_ptr<storage::StorageProvider> storage, std::vector<std::string> keys)
    : storage_(std::move(storage)), keys_(std::move(keys)) {
  // The destructor releases the same storage and key pairs, so keys_ must not change in between.
  // The class can't be copied, which keeps it to one release per added key.
  for (const auto& k : keys_) superseded::UploadRegistry::instance().add(*storage_, k);
}

UploadHold::~UploadHold() {
  for (const auto& k : keys_) superseded::UploadRegistry::instance().release(*storage_, k);
}

}  // namespace korvel::supertable::optimize::compact
