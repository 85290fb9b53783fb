/*
 * Commits a batch of prepared compaction jobs in a single manifest commit and retries when it
 * loses a race. Each attempt takes the current snapshot, looks up the jobs' inputs in it, drops
 * the jobs that can no longer land, and moves the payload of the rest into one attempt guarded by
 * their seals. After a lost race the payload goes back to its jobs and the table is refreshed
 * before the next attempt. Once a commit succeeds, the new snapshot is installed and the caches
 * are brought in line with it. Spent scratch files are emptied alongside.
 */
#include "supertable/optimize/compact/batch_commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "supertable/optimize/compact/beside_thread.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/seals.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/writer/reclaim.h"
#include "supertable/writer/warm_cache.h"
#include "utils/log.h"
#include "supertable/optimize/compact/log_target.h"

namespace korvel::supertable::optimize::compact {

namespace {

using error::CommitError;

// Both ends belong to an interval: [5, 9] holds 5 and 9 but not 10.
bool in_ranges(const manifest::list::DrainedVersionRanges& ranges, uint64_t v) {
  for (const auto& [lo, hi] : ranges.intervals())
    if (lo <= v && v <= hi) return true;
  return false;
}

// Takes the jobs at `positions` (ascending) out of the batch (and `resolved`), releases
// their seals and drops them.
void drop_jobs(const wal::WalStore& store, std::vector<PreparedJob>& batch, std::vector<manifest::EntryList>& resolved,
               const std::vector<size_t>& positions) {
  std::vector<JobSealsPtr> released;
  // Goes from the highest position down, because an erase shifts everything behind it and would
  // make the later positions wrong. `batch` and `resolved` lose the same index so that they stay
  // aligned, and the seals are copied out before their job is erased.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    released.push_back(batch[*it].seals);
    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(*it));
    resolved.erase(resolved.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  unseal_jobs(store, released);
}

// The drained ranges of the companion's latest committed state; none without one.
Result<std::optional<manifest::list::DrainedVersionRanges>, CompactionError> latest_drained_ranges(
    const table::SupertableInner& table) {
  const auto& hidden = table.hidden_index();
  if (!hidden) return std::nullopt;
  // Refreshed first, so that a drain committed since the last look is seen. A failed refresh is an
  // error and not "no ranges", which would let a split job pass as unmixed.
  if (auto r = writer::refresh_inner_state(*hidden->inner()); !r)
    return unexpected(CompactionError::make(CompactionError::Kind::Refresh, r.error().to_string()));
  return hidden->current()->get_drained_ranges();
}

// Runs only after the commit has succeeded, so nothing here can fail the batch. It moves the bytes
// and readers out of the jobs, which cannot be committed again afterwards.
void publish_caches(const std::shared_ptr<table::SupertableInner>& table, std::vector<PreparedJob>& batch,
                    const manifest::EntryList& removed) {
  std::vector<writer::WarmItem> disk;
  const auto& cache = table->options()->reader_cache;
  for (auto& job : batch) {
    if (job.disk_cache_insert) disk.push_back(std::move(*job.disk_cache_insert));
    if (!job.reader_cache_insert || !cache) continue;
    // The superfile is committed; a refused insert only means its first read comes
    // from storage.
    auto& [uri, bytes] = *job.reader_cache_insert;
    // The preparation already opened and verified these bytes: no second pass over them.
    if (job.reader_cache_reader) {
      cache->adopt(uri, std::move(bytes), std::move(job.reader_cache_reader));
      continue;
    }
    if (auto r = cache->insert(uri, std::move(bytes)); !r)
      log::warn(kTarget, "compact: failed to warm reader cache for merged superfile",
                {{"superfile_id", job.output_id.to_string()}, {"error", r.error().to_string()}});
  }
  // The merged inputs are no longer in the installed manifest, so their cached readers are
  // dropped.
  if (cache)
    for (const auto& e : removed) cache->remove(e->uri);
  // The upload and the warm-up read each output whole through its mapping: its pages
  // stay in the page cache, and a later read faults them in again.
  for (auto& job : batch)
    if (job.output_map) job.output_map->release_memory();
  writer::schedule_background_storage_reclaim(table);
  writer::finalize_compaction_warmup(table, std::move(disk));
}

}  // namespace

// Hands uploads back to their jobs after a lost race, matching the upload's path with the outputs'
// storage paths. An upload that matches no output is discarded. The break is needed because `w`
// has been moved from once a job takes it.
void redistribute_pending_writes(std::vector<PreparedJob>& batch, writer::UploadList writes) {
  for (auto& w : writes)
    for (auto& job : batch) {
      auto it = std::find_if(job.outputs.begin(), job.outputs.end(),
                             [&](const auto& e) { return e->storage_path() == w.first; });
      if (it != job.outputs.end()) {
        job.pending_writes.push_back(std::move(w));
        break;
      }
    }
}

namespace {

// Fills `outcome` as it goes, so the drops recorded before an error remain visible to the caller.
Result<void, CompactionError> commit_batch(const std::shared_ptr<table::SupertableInner>& table,
                                           std::vector<PreparedJob> batch, BatchOutcome& outcome) {
  if (batch.empty()) return {};
  const auto& options = table->options();
  if (!options->storage) return unexpected(CompactionError::make(CompactionError::Kind::NoStorage));
  const wal::WalStore store(options->storage);
  // A configured value of 0 still gives one attempt.
  const uint32_t budget = std::max<uint32_t>(1, options->commit_attempts);
  size_t carried = 0;
  for (const auto& j : batch) carried += j.carried_tombstones.has_value();
  if (carried > 1)
    return unexpected(CompactionError::make(
        CompactionError::Kind::Build,
        fmt::format("{} jobs in one batch carried a tombstone sidecar; a commit can register one", carried)));

  // Ends the operation with an error and releases the seals of the jobs still in the batch at that
  // moment; it reads `batch` by reference, so jobs already taken out are not included.
  auto fail = [&](CompactionError e) -> Result<void, CompactionError> {
    std::vector<JobSealsPtr> all;
    for (const auto& j : batch) all.push_back(j.seals);
    unseal_jobs(store, all);
    return unexpected(std::move(e));
  };

  // Stays 0 until an attempt loses a race. From then on it is the least next manifest id that the
  // following base snapshot may use, and it only grows between attempts.
  uint64_t floor = 0;
  for (uint32_t attempt = 0; attempt < budget; ++attempt) {
    manifest::SnapshotPtr base = table->current();
    if (floor != 0) base = std::make_shared<const manifest::ManifestSnapshot>(base->with_next_manifest_id_floor(floor));
    auto listed = listed_superfiles(*base);
    if (!listed) return fail(std::move(listed).error());
    std::map<SuperfileId, manifest::EntryPtr> by_id;
    for (const auto& e : *listed) by_id.emplace(e->superfile_id, e);

    // Jobs whose inputs another commit removed: nothing of theirs lands. Gone before
    // the first attempt, the job was simply planned late; gone after a lost race, the
    // caller hears which input left while this batch was committing.
    std::vector<manifest::EntryList> resolved;
    std::vector<size_t> stale;
    // `resolved` gets an entry for a stale job too, so index i means the same job in both vectors
    // until the job is erased from both.
    for (size_t i = 0; i < batch.size(); ++i) {
      manifest::EntryList entries;
      std::optional<SuperfileId> missing;
      for (const auto& id : batch[i].input_ids)
        if (auto it = by_id.find(id); it != by_id.end())
          entries.push_back(it->second);
        else if (!missing)
          missing = id;
      if (missing) {
        stale.push_back(i);
        if (attempt > 0 && !outcome.not_found) outcome.not_found = *missing;
      }
      resolved.push_back(std::move(entries));
    }
    for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
      log::info(kTarget, "compact: dropping a job whose input left the manifest",
                {{"superfile_id", batch[*it].input_ids.front().to_string()}});
      outcome.dropped_jobs.push_back({batch[*it].input_ids, "an input left the manifest"});
      batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(*it));
      resolved.erase(resolved.begin() + static_cast<std::ptrdiff_t>(*it));
      ++outcome.dropped;
    }

    // Jobs whose inputs a drain has since split between drained and undrained.
    std::vector<size_t> doomed;
    // Asked again on every attempt, since a drain can commit while this one backs off.
    auto ranges = latest_drained_ranges(*table);
    if (!ranges) return fail(std::move(ranges).error());
    for (size_t i = 0; i < batch.size(); ++i) {
      bool lost;
      {
        std::lock_guard l(batch[i].seals->mu);
        lost = batch[i].seals->lost.has_value();
      }
      bool mixed = false;
      if (*ranges && !resolved[i].empty()) {
        // Compares each input with the first. With a drained range of [1, 10], births 4 and 8
        // agree, and so do 12 and 15, but 4 and 12 make the job mixed. Without a companion index
        // there are no ranges and no job is mixed.
        const bool first = in_ranges(**ranges, resolved[i].front()->birth_version);
        for (const auto& e : resolved[i]) mixed = mixed || in_ranges(**ranges, e->birth_version) != first;
        if (mixed)
          log::warn(kTarget, "compact: dropping a job whose inputs are no longer all drained or all undrained",
                    {{"superfile_id", resolved[i].front()->superfile_id.to_string()}});
      }
      if (!lost && !mixed) continue;
      doomed.push_back(i);
      outcome.dropped_jobs.push_back({batch[i].input_ids, lost ? "another compaction took over a seal"
                                                                : "a drain left its inputs partly drained"});
    }
    outcome.dropped += doomed.size();
    drop_jobs(store, batch, resolved, doomed);
    // With every job dropped there is nothing to commit, and that counts as success; the reasons
    // are in outcome.dropped_jobs.
    if (batch.empty()) return {};

    manifest::EntryList removed, added;
    writer::Contributions contributions;
    // owners[k] is the index of the job that contributions[k] came from. The batch does not change
    // until the attempt returns, so the indexes still hold when the contributions are handed back.
    std::vector<size_t> owners;
    writer::UploadList uploads, replacements;
    std::vector<JobSealsPtr> seals;
    std::optional<SuperfileId> carried_id;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto& job = batch[i];
      removed.insert(removed.end(), resolved[i].begin(), resolved[i].end());
      added.insert(added.end(), job.outputs.begin(), job.outputs.end());
      for (auto& c : job.contributions) {
        contributions.push_back(std::move(c));
        owners.push_back(i);
      }
      job.contributions.clear();
      for (auto& w : job.pending_writes) uploads.push_back(std::move(w));
      job.pending_writes.clear();
      seals.push_back(job.seals);
      // Registered only for an output this commit adds.
      if (job.carried_tombstones && !job.outputs.empty()) carried_id = job.carried_tombstones;
    }
    // The fence and the vectors that AttemptInputs points to are locals of this iteration, so they
    // must stay alive until try_commit_attempt returns.
    const SealFence fence(store, seals);
    writer::AttemptInputs in;
    in.fence = &fence;
    in.storage = options->storage;
    in.added = &added;
    in.removed = &removed;
    in.contributions = &contributions;
    in.options = options;
    in.target = base;
    in.new_uploads = &uploads;
    in.replacement_uploads = &replacements;
    in.tombstone_registration = carried_id;
    in.keep_birth_versions = true;  // drained outputs stay drained
    auto committed = writer::try_commit_attempt(in);
    if (committed) {
      table->note_superseded(*base, **committed, removed);
      table->install_snapshot(*committed);
      // Comes after install_snapshot, so the table already has the new manifest when the readers
      // of the removed inputs leave the cache.
      publish_caches(table, batch, removed);
      outcome.committed += batch.size();
      return {};
    }
    const auto& e = committed.error();
    // Only a lost race or a changed seal is worth another attempt. Any other error, a deleted
    // pointer included, ends the batch at once.
    const bool retried = e.kind() == CommitError::Kind::RetriesExhausted || e.kind() == CommitError::Kind::SealChanged;
    if (e.kind() == CommitError::Kind::PointerDeleted) table->mark_pointer_deleted();
    // The last attempt returns here without refreshing or sleeping: with a budget of 3, attempts 0
    // and 1 may retry and attempt 2 fails.
    if (!retried || attempt + 1 >= budget)
      return fail(CompactionError::make(CompactionError::Kind::Commit, e.to_string()));
    log::warn(kTarget, "compaction commit lost a race, retrying",
              {{"jobs", std::to_string(batch.size())},
               {"attempt", std::to_string(attempt)},
               {"max_retries", std::to_string(budget)},
               {"error", e.to_string()}});
    // The attempt took its uploads and contributions out of the jobs. Without these two steps the
    // next attempt would add the outputs to the manifest with neither.
    redistribute_pending_writes(batch, std::move(uploads));
    for (size_t k = 0; k < contributions.size(); ++k) batch[owners[k]].contributions.push_back(std::move(contributions[k]));
    // Also brings the table up to date, so that the next table->current() includes the commit that
    // won the race.
    auto found = writer::refresh_and_orphaned_id_floor(*table, base->next_manifest_id());
    if (!found) return fail(CompactionError::make(CompactionError::Kind::Refresh, found.error().to_string()));
    floor = std::max(floor, *found);
    std::this_thread::sleep_for(compaction_backoff(attempt, wal::SealClock::now()));
  }
  return fail(CompactionError::make(CompactionError::Kind::Commit, CommitError::make(CommitError::Kind::RetriesExhausted).to_string()));
}

}  // namespace

namespace {

// The batch's spent scratch files, removed while the commit, which mostly waits on
// storage, runs.
std::optional<BesideThread> remove_spent_scratch(const std::vector<PreparedJob>& batch) {
  // Shared pointers are copied so that the bins outlive the jobs, which are moved into the commit
  // while the thread is still working.
  std::vector<std::shared_ptr<superfile::format::ScratchBin>> bins;
  for (const auto& j : batch)
    if (j.spent_scratch) bins.push_back(j.spent_scratch);
  if (bins.empty()) return std::nullopt;
  return std::optional<BesideThread>(std::in_place, [bins = std::move(bins)] {
    for (const auto& b : bins) b->empty();
  });
}

}  // namespace

Result<BatchOutcome, CompactionError> commit_compaction_batch(const std::shared_ptr<table::SupertableInner>& table,
                                                              std::vector<PreparedJob> batch, BatchOutcome* tally) {
  BatchOutcome outcome;
  // Must come before the call below, which moves the batch away. Holding the result in a local
  // keeps the thread object until this function returns.
  const auto removal = remove_spent_scratch(batch);
  auto r = commit_batch(table, std::move(batch), outcome);
  // Written before either error return, so the caller can read the counts even when the call
  // reports a failure.
  if (tally) *tally = outcome;
  if (!r) return unexpected(std::move(r).error());
  // Reported as an error even if the other jobs of the batch were committed; `tally` then tells
  // how many landed.
  if (outcome.not_found)
    return unexpected(CompactionError::make(CompactionError::Kind::SuperfileNotFound, outcome.not_found->to_string()));
  return outcome;
}

}  // namespace korvel::supertable::optimize::compact
