/*
 * Runs a reindex from start to finish: takes the compaction slot, assesses the table, reports what
 * cannot be repaired, then works through the planned jobs one after another. Each job goes through
 * run_job, which prepares and uploads the new superfile, commits it alone and reduces the result
 * to an Outcome. Lost races become outcomes that let the loop go on, while other errors end the
 * run. The seals link the stages: preparation creates them, the heartbeat tracks them, and after
 * the commit they tell why a job was dropped.
 */
#include "supertable/reindex/run.h"

#include <fmt/format.h>

#include <optional>

#include "runtime_bridge.h"
#include "supertable/optimize/compact/batch_commit.h"
#include "supertable/optimize/compact/compaction_slot.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/seals.h"
#include "supertable/reindex/repair_merge.h"
#include "supertable/stamp/term_stats_stamp.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/commit_loop.h"
#include "utils/log.h"

namespace korvel::supertable::reindex {

namespace {

namespace oc = optimize::compact;
constexpr std::string_view kTarget = "korvel::supertable::reindex";
using error::CompactionError;
using Kind = CompactionError::Kind;

// Skipped: gone before its preparation; Gone: gone (or dropped) at its commit.
enum class Outcome { Committed, Gone, Held, Skipped };

std::string id_list(const std::vector<SuperfileId>& ids) {
  std::vector<std::string> texts;
  for (const auto& id : ids) texts.push_back(id.to_string());
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

// Lost races over a superfile's tombstones, not failures of the repair. run_job turns these kinds
// into Held, so the loop moves on; apart from SuperfileNotFound, which it tests first, a kind
// missing from this list ends the whole run.
bool held_elsewhere(const CompactionError& e) {
  return e.kind() == Kind::TombstoneSealed || e.kind() == Kind::TombstoneChanged ||
         e.kind() == Kind::SealRetriesExhausted || e.kind() == Kind::UnsettledMarks;
}

// Unsupported keeps its own kind so that a caller can tell it from a failed repair; everything
// else is wrapped with the superfile's id.
ReindexError job_failure(const SuperfileId& id, const CompactionError& e) {
  if (e.kind() == Kind::Unsupported) return ReindexError::make(ReindexError::Kind::Unsupported, e.text());
  return ReindexError::rewrite(id.to_string(), e.to_string());
}

// Prepares the job and stores its output, on korvel-io as the scheduler's merges run.
// On an upload failure the job's seals are released.
Result<oc::PreparedJob, CompactionError> prepare_and_upload(const std::shared_ptr<table::SupertableInner>& table,
                                                             const oc::JobRequest& request) {
  // The lambda captures `table` and `request` by reference, which holds only because join() below
  // waits for the task before this function returns.
  auto task = runtime_bridge::spawn([&]() -> Result<oc::PreparedJob, CompactionError> {
    KORVEL_TRY_ASSIGN(auto job, oc::prepare_compaction_job_with(table, request));
    // With nothing to upload there is nothing to store or undo, so the job goes back as prepared.
    if (job.pending_writes.empty()) return job;
    const auto& options = *table->options();
    auto stored = writer::upload_pending(options.storage, job.pending_writes, false, options.multipart_threshold_bytes, 1);
    if (!stored) {
      // The heartbeat drops the seals before they are removed from storage, so it does not go on
      // renewing seals that are being released.
      if (request.heartbeat) request.heartbeat->remove(job.seals);
      oc::unseal_jobs(wal::WalStore(options.storage), {job.seals});
      return unexpected(CompactionError::make(Kind::Commit, stored.error().to_string()));
    }
    return job;
  });
  // Two layers of failure: a join error means the task itself failed and is reported as a Build
  // error, while the inner result carries the job's own error.
  auto joined = task.join();
  if (!joined) return unexpected(CompactionError::make(Kind::Build, fmt::format("repair task failed: {}", joined.error().message)));
  return std::move(*joined);
}

// One repair job: prepared, stored and committed alone. Its outcome, or the error
// that ends the run.
Result<Outcome, ReindexError> run_job(const std::shared_ptr<table::SupertableInner>& table, const RepairJob& job,
                                      const std::shared_ptr<const RepairMerge>& merge,
                                      std::chrono::milliseconds seal_timeout, oc::SealHeartbeat* heartbeat) {
  const oc::plan::CompactionJob compaction{job.partition_key, {job.superfile_id}, job.live_bytes};
  auto prepared = prepare_and_upload(table, oc::JobRequest{&compaction, seal_timeout, merge, heartbeat});
  if (!prepared) {
    // Nothing has been committed yet, so a missing superfile is Skipped here, whereas the same
    // kind after the commit attempt below is Gone.
    if (prepared.error().kind() == Kind::SuperfileNotFound) return Outcome::Skipped;
    if (held_elsewhere(prepared.error())) return Outcome::Held;
    return unexpected(job_failure(job.superfile_id, prepared.error()));
  }
  // Kept aside because the prepared job is moved into the batch, and the seals are still needed
  // for the heartbeat and the final verdict.
  const oc::JobSealsPtr seals = prepared->seals;
  std::vector<oc::PreparedJob> batch;
  batch.push_back(std::move(*prepared));
  auto committed = oc::commit_compaction_batch(table, std::move(batch));
  if (heartbeat) heartbeat->remove(seals);
  // Done whether or not the commit succeeded, before its result is examined, so the next job
  // starts from newer table state even after a lost race. A failed refresh is only logged, as it
  // does not change what was committed.
  if (auto refreshed = writer::refresh_inner_state(*table); !refreshed)
    log::warn(kTarget, "[supertable reindex] handle refresh after a repair failed",
              {{"error", refreshed.error().to_string()}});
  if (!committed) {
    if (committed.error().kind() == Kind::SuperfileNotFound) return Outcome::Gone;
    if (held_elsewhere(committed.error())) return Outcome::Held;
    return unexpected(job_failure(job.superfile_id, committed.error()));
  }
  // The batch held one job, so 1 means this repair went in. Any other count means the commit
  // dropped it without an error: lost seals make that Held, otherwise the superfile is Gone.
  // `lost` is read under the seals' own mutex.
  if (committed->committed == 1) return Outcome::Committed;
  std::lock_guard l(seals->mu);
  return seals->lost ? Outcome::Held : Outcome::Gone;
}

// Takes the unrepairable lists from the report, so initial_report must have filled `r` first.
void log_assessment(const Assessment& a, const ReindexReport& r) {
  const auto& unrepairable = r.unrepairable_columns;
  if (!a.inconsistent_footers.empty())
    log::warn(kTarget, fmt::format("[supertable reindex] {} superfile(s) have a footer that places a blob where the "
                                   "file or its manifest entry contradicts; left untouched for inspection: {}",
                                   a.inconsistent_footers.size(), id_list(a.inconsistent_footers)));
  if (!unrepairable.empty())
    log::warn(kTarget, fmt::format("[supertable reindex] {} column(s) hold terms from an older analysis and are "
                                   "index-only, so no rewrite can repair them: {}",
                                   unrepairable.size(), fmt::join(unrepairable, ", ")));
  if (!r.unrepairable_superfiles.empty())
    log::warn(kTarget, fmt::format("[supertable reindex] {} superfile(s) need a re-analysis that would rebuild "
                                   "their rows, which the table's vector columns forbid; left as they are: {}",
                                   r.unrepairable_superfiles.size(), id_list(r.unrepairable_superfiles)));
}

// Fills in what is known before any job runs. With 10 superfiles, 3 stale and 1 with an
// inconsistent footer, already_current is 6; the comparison keeps the unsigned subtraction from
// wrapping.
ReindexReport initial_report(const Assessment& a, Mode mode) {
  ReindexReport r;
  const uint64_t behind = a.stale.size() + a.inconsistent_footers.size();
  r.already_current = a.superfiles > behind ? a.superfiles - behind : 0;
  // Only mode Rewrite leaves renewable columns behind on purpose, so the other modes leave this at
  // 0. A superfile that is also being rewritten still counts.
  if (mode == Mode::Rewrite)
    for (const auto& s : a.stale)
      if (s.has_stored_stale_column() && !s.reanalysis_refused()) ++r.awaiting_reanalysis;
  r.unrepairable_columns = unrepairable_column_names(a.stale);
  r.unrepairable_superfiles = unrepairable_superfiles(a.stale, mode);
  r.inconsistent_footers = a.inconsistent_footers;
  return r;
}

}  // namespace

void refresh_term_stats_best_effort(const table::Supertable& table) {
  // The repaired superfiles carry new postings: rebuild the term index and the
  // table-wide statistics from them (their stamp commits install the new snapshot).
  if (auto r = stamp::refresh_term_stats(table); !r)
    log::warn(kTarget, fmt::format("[supertable reindex] term-stats refresh failed, queries gather live: {}",
                                   r.error().to_string()));
}

Result<ReindexReport, ReindexError> reindex(const table::Supertable& handle, const ReindexOptions& options) {
  const auto& table = handle.inner();
  const auto& storage = table->options()->storage;
  if (!storage) return unexpected(ReindexError::make(ReindexError::Kind::NoStorage));
  const auto configured = std::chrono::milliseconds(table->options()->stale_seal_timeout_ms);
  const auto seal_timeout =
      options.stale_seal_timeout_ms ? std::chrono::milliseconds(*options.stale_seal_timeout_ms) : configured;
  // Taken before the assessment, so no optimize or reindex through this handle can change the
  // table between planning and committing. Held in a local until the function returns.
  auto slot = oc::CompactionSlot::try_take(*table);
  if (!slot) return unexpected(ReindexError::make(ReindexError::Kind::AlreadyRunning));

  auto assessed = stale_superfiles(*table);
  if (!assessed) return unexpected(ReindexError::assess(assessed.error()));
  ReindexReport report = initial_report(*assessed, options.mode);
  log_assessment(*assessed, report);

  const auto rewrite = std::make_shared<const RepairMerge>(Repair::Rewrite);
  const auto reanalyze = std::make_shared<const RepairMerge>(Repair::Reanalyze);
  const auto jobs = plan_jobs(assessed->stale, options.mode);
  // The report is already complete and the warnings logged, so an empty plan returns without
  // starting a heartbeat.
  if (jobs.empty()) return report;
  // One heartbeat serves all jobs; its period follows the configured timeout, not this run's
  // override.
  oc::SealHeartbeat heartbeat(storage, oc::heartbeat_period(configured));
  uint64_t number = 0;
  for (const auto& job : jobs) {
    const uint64_t this_job = number++;
    const auto& merge = job.repair == Repair::Rewrite ? rewrite : reanalyze;
    // An error returns from the run here; jobs committed earlier stay committed.
    KORVEL_TRY_ASSIGN(auto outcome, run_job(table, job, merge, seal_timeout, &heartbeat));
    if (outcome == Outcome::Held) ++report.held_by_another_run;
    if (outcome == Outcome::Held || outcome == Outcome::Skipped) continue;
    if (outcome == Outcome::Committed) ++report.rewritten;
    // Job numbers start at 0, so with a period of 16 this holds for jobs 15, 31 and so on.
    if (this_job % kTermStatsRefreshEvery == kTermStatsRefreshEvery - 1) refresh_term_stats_best_effort(handle);
  }
  // Covers repairs made since the last periodic refresh: with 20 committed jobs, the last 4. A run
  // that committed nothing skips it.
  if (report.rewritten != 0) refresh_term_stats_best_effort(handle);
  return report;
}

}  // namespace korvel::supertable::reindex
