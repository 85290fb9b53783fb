/*
 * Drives planned merges from a queue to their commits, with the calling thread alone admitting and
 * committing. Admitting a job hands it to spawn_merge, whose task prepares it, stores its output
 * and pushes the result, tagged with the job's plan index, into a JoinSet shared with the caller.
 * The loop in run_compaction_jobs sleeps on that set, takes all the results it finds, sorts
 * failures into dropped jobs and errors that stop admission, and commits the rest as one batch. It
 * ends only once no task is running, because tasks hold raw pointers to the heartbeat in its
 * frame.
 */
#include "supertable/optimize/compact/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include "runtime_bridge.h"
#include "runtime_metrics/rss.h"
#include "supertable/optimize/compact/batch_commit.h"
#include "supertable/optimize/compact/merge_job.h"
#include "supertable/optimize/compact/seals.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/commit_loop.h"
#include "utils/log.h"
#include "supertable/optimize/compact/log_target.h"

namespace korvel::supertable::optimize::compact {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
using Clock = std::chrono::steady_clock;
using TaskResult = Result<PreparedJob, CompactionError>;

// The running merges and the results they hand back.
struct JoinSet {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<size_t, TaskResult>> finished;  // guarded by mu
  // Goes down under the same lock that adds the result, so at 0 every result has been handed over.
  size_t running = 0;                                  // guarded by mu
};

// Half the available parallelism: 16 gives 8, while 1 gives 0 and is raised to 1. An unknown count
// also gives 1.
size_t upload_concurrency() {
  const auto n = runtime_bridge::available_parallelism();
  return n ? std::max<size_t>(1, *n / 2) : 1;
}

// The output's own file taken by the store, where it can, instead of its bytes being
// written again; the bytes stay pending otherwise.
Result<void, error::CommitError> adopt_output_file(const options::SupertableOptions& options, PreparedJob& job) {
  // Taken out first, so the job no longer holds the file whichever way this returns.
  const auto file = std::exchange(job.output_file, nullptr);
  // The file can be matched to a key only when exactly one write is pending; otherwise the bytes
  // take the normal upload.
  if (!file || job.pending_writes.size() != 1) return {};
  const std::string& key = job.pending_writes.front().first;
  const superseded::UploadLease writing(options.storage, key);
  auto adopted = options.storage->adopt_local_file(key, file->path());
  if (!adopted) return unexpected(error::CommitError::storage(error::to_lower(adopted.error())));
  if (*adopted) job.pending_writes.clear();
  return {};
}

// Stores the job's data objects; on failure releases its seals.
Result<PreparedJob, CompactionError> upload_prepared_output(const table::SupertableInner& table, PreparedJob job) {
  // Comes before the storage check, so a job with nothing to store passes even on a table without
  // storage.
  if (job.pending_writes.empty()) return job;
  const auto start = Clock::now();
  const auto& options = *table.options();
  if (!options.storage) return unexpected(CompactionError::make(CompactionError::Kind::NoStorage));
  auto r = adopt_output_file(options, job);
  if (r) r = writer::upload_pending(options.storage, job.pending_writes, false, options.multipart_threshold_bytes,
                                  upload_concurrency());
  if (!r) {
    // The error returned below carries no PreparedJob, so this is the last place where the job's
    // seals are at hand; without it the inputs would stay sealed until the seals went stale.
    unseal_jobs(wal::WalStore(options.storage), {job.seals});
    return unexpected(CompactionError::make(CompactionError::Kind::Commit, r.error().to_string()));
  }
  job.timings.upload = std::chrono::duration<double>(Clock::now() - start).count();
  return job;
}

// The task owns shares of table and set, but heartbeat and term_shares are raw pointers, so the
// caller must keep both alive until running is back to 0.
void spawn_merge(const std::shared_ptr<table::SupertableInner>& table, const std::shared_ptr<JoinSet>& set,
                 size_t index, plan::CompactionJob job, std::chrono::milliseconds timeout, SealHeartbeat* heartbeat,
                 stamp::FreshTermShares* term_shares) {
  {
    // Counted before the submit, since a quick task could otherwise decrement first and wrap the
    // unsigned count.
    std::lock_guard l(set->mu);
    ++set->running;
  }
  runtime_bridge::shared_io_runtime().submit(runtime_bridge::carry_span([=, job = std::move(job)]() mutable {
    auto run = [&]() -> TaskResult {
      JobRequest req{&job, timeout, std::make_shared<const CompactionMerge>(), heartbeat, term_shares};
      KORVEL_TRY_ASSIGN(auto prepared, prepare_compaction_job_with(table, req));
      return upload_prepared_output(*table, std::move(prepared));
    };
    // A throw becomes an error result here, so the task still reaches the decrement below.
    // Otherwise running would never return to 0 and the loop would wait for ever.
    auto r = runtime_bridge::detail::run_catching<TaskResult>(run);
    TaskResult out = r ? std::move(*r)
                       : TaskResult(unexpected(CompactionError::make(
                             CompactionError::Kind::Build, fmt::format("merge task failed: {}", r.error().message))));
    std::lock_guard l(set->mu);
    set->finished.emplace_back(index, std::move(out));
    --set->running;
    set->cv.notify_all();
  }));
}

// Waits for every running merge and releases the seals of those that prepared a job.
void unseal_remaining(const table::SupertableInner& table, JoinSet& set) {
  std::unique_lock l(set.mu);
  set.cv.wait(l, [&] { return set.running == 0; });
  auto finished = std::move(set.finished);
  l.unlock();
  if (!table.options()->storage) return;
  const wal::WalStore store(table.options()->storage);
  // A failed result has no PreparedJob and so no seals that could be released from here.
  for (auto& [_, r] : finished)
    if (r) unseal_jobs(store, {r->seals});
}

void log_merge_admitted(size_t in_flight, size_t queued, uint64_t held_back) {
  // Tested first, so the strings and the memory reading cost nothing while debug logging is off.
  if (!log::enabled(log::Level::Debug, kTarget)) return;
  const std::string in = std::to_string(in_flight), left = std::to_string(queued), held = std::to_string(held_back);
  // The memory field is left out when the process cannot tell its memory.
  if (auto b = runtime_metrics::rss::memory_budget())
    log::debug(kTarget, "compaction merge admitted",
               {{"in_flight", in}, {"queued", left}, {"held_back", held}, {"mem_available_mb", std::to_string(b->first >> 20)}});
  else
    log::debug(kTarget, "compaction merge admitted", {{"in_flight", in}, {"queued", left}, {"held_back", held}});
}

}  // namespace

bool is_benign_race(const CompactionError& e) {
  return e.kind() == CompactionError::Kind::SuperfileNotFound || e.kind() == CompactionError::Kind::TombstoneSealed ||
         e.kind() == CompactionError::Kind::UnsettledMarks;
}

// The division rounds down: 400 of 1000 gives 40000 / 1000 = 40 and is admitted, 399 gives 39 and
// is not. Above a hundredth of the uint64_t range the product is capped, since a wrapped one could
// turn plenty of memory into a refusal.
bool memory_admits(uint64_t available, uint64_t limit) {
  if (limit == 0) return false;
  const uint64_t scaled =
      available > std::numeric_limits<uint64_t>::max() / 100 ? std::numeric_limits<uint64_t>::max() : available * 100;
  return scaled / limit >= 40;
}

Result<SchedulerReport, CompactionError> run_compaction_jobs(const std::shared_ptr<table::SupertableInner>& table,
                                                             SchedulerRequest request) {
  SchedulerReport report;
  if (request.jobs.empty()) return report;
  const size_t concurrency = std::max<size_t>(1, request.concurrency);
  const auto configured = std::chrono::milliseconds(table->options()->stale_seal_timeout_ms);
  std::optional<SealHeartbeat> heartbeat;
  // Paced by the table's configured timeout, while request.stale_seal_timeout goes to the jobs.
  // Without storage there is no heartbeat and beat stays null.
  if (table->options()->storage) heartbeat.emplace(table->options()->storage, heartbeat_period(configured));
  SealHeartbeat* beat = heartbeat ? &*heartbeat : nullptr;

  std::deque<std::pair<size_t, plan::CompactionJob>> queue;
  std::vector<std::vector<SuperfileId>> planned;  // each job's inputs, for the drop list
  for (size_t i = 0; i < request.jobs.size(); ++i) {
    // Copied before the job is moved away, because a failed result brings back only an index and
    // an error.
    planned.push_back(request.jobs[i].superfile_ids);
    queue.emplace_back(i, std::move(request.jobs[i]));
  }
  auto set = std::make_shared<JoinSet>();
  std::optional<CompactionError> first_error, commit_error;
  bool stop = false;
  uint64_t held_back = 0;
  auto tick = Clock::now() + kTick;

  // Needs a non-empty queue and set->mu released, since spawn_merge locks it. Restarting the tick
  // gives the merge just started 250 ms to show in the memory reading before another is admitted
  // beside it.
  auto admit = [&](size_t in_flight) {
    auto [index, job] = std::move(queue.front());
    queue.pop_front();
    log_merge_admitted(in_flight, queue.size(), held_back);
    held_back = 0;
    spawn_merge(table, set, index, std::move(job), request.stale_seal_timeout, beat, request.term_shares);
    tick = Clock::now() + kTick;
  };

  for (;;) {
    std::unique_lock l(set->mu);
    const size_t running = set->running;
    if (queue.empty() && running == 0 && set->finished.empty()) break;
    // With nothing running, a job is admitted without a memory check, so a run short of memory
    // still advances one merge at a time. After a stop the rest of the queue is abandoned and the
    // loop ends.
    if (set->finished.empty() && running == 0) {
      if (stop || queue.empty()) break;
      l.unlock();
      admit(0);
      continue;
    }
    // A timed wait makes sense only if an admission could follow it. With the queue empty,
    // admission stopped or all slots taken, only a result can change anything, so that wait has no
    // deadline.
    const bool ticking = !queue.empty() && !stop && running < concurrency;
    if (set->finished.empty()) {
      if (ticking)
        set->cv.wait_until(l, tick, [&] { return !set->finished.empty(); });
      else
        set->cv.wait(l, [&] { return !set->finished.empty(); });
    }
    // Still empty means the timed wait ran out. The count read here remains an upper bound after
    // unlocking, since tasks only lower it and this thread alone raises it.
    if (set->finished.empty()) {
      // The tick: at most one admission, and only while memory allows.
      const size_t in_flight = set->running;
      l.unlock();
      // Without a reading, concurrency alone limits admission.
      const auto budget = runtime_metrics::rss::memory_budget();
      if ((!budget || memory_admits(budget->first, budget->second)) && in_flight < concurrency)
        admit(in_flight);
      else {
        ++held_back;
        tick = Clock::now() + kTick;
      }
      continue;
    }
    // Takes everything at once, so merges that finished during the last commit share the next
    // batch. The lock is dropped before committing so that tasks can hand in results meanwhile.
    auto finished = std::move(set->finished);
    set->finished.clear();
    l.unlock();

    std::vector<std::pair<size_t, PreparedJob>> done;
    for (auto& [index, r] : finished) {
      if (r) {
        done.emplace_back(index, std::move(*r));
        continue;
      }
      if (is_benign_race(r.error())) {
        log::info(kTarget, "compact: dropping a job that lost a race with another compaction",
                  {{"error", r.error().to_string()}});
        ++report.dropped;
        report.dropped_jobs.push_back({planned[index], r.error().to_string(),
                                       r.error().kind() == CompactionError::Kind::TombstoneSealed});
        continue;
      }
      // Only the first failure is kept. The loop goes on, so good results of this round and of
      // merges still running get their commit before it is returned.
      if (!first_error) first_error = r.error();
      stop = true;
    }
    if (done.empty()) continue;
    // Tasks finish in any order; results arriving as 2, 0 are passed on as 0, 2, in plan order.
    std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PreparedJob> batch;
    JobTimings summed;
    for (auto& [_, job] : done) {
      summed.seal += job.timings.seal;
      summed.merge += job.timings.merge;
      summed.upload += job.timings.upload;
      summed.input_bytes += job.timings.input_bytes;
      summed.output_bytes += job.timings.output_bytes;
      batch.push_back(std::move(job));
    }
    const auto commit_start = Clock::now();
    BatchOutcome tally;
    auto committed = commit_compaction_batch(table, std::move(batch), &tally);
    report.commit_secs += std::chrono::duration<double>(Clock::now() - commit_start).count();
    report.seal_secs += summed.seal;
    report.merge_secs += summed.merge;
    report.upload_secs += summed.upload;
    ++report.batches;
    // Runs after a failed commit too, and a refresh failure is reported ahead of the commit's own
    // error.
    auto refreshed = writer::refresh_inner_state(*table);
    if (!refreshed)
      commit_error = CompactionError::make(CompactionError::Kind::Refresh, refreshed.error().to_string());
    else if (!committed && !is_benign_race(committed.error()))
      commit_error = committed.error();
    else {
      // An input that left while the batch was committing only drops its job: the
      // rest of the batch is in.
      report.committed += tally.committed;
      report.dropped += tally.dropped;
      for (auto& d : tally.dropped_jobs) report.dropped_jobs.push_back(std::move(d));
      // The sums cover the whole batch and are not split by job, so a batch with even one dropped
      // job adds nothing to the byte totals.
      if (tally.dropped == 0) {
        report.input_bytes += summed.input_bytes;
        report.output_bytes += summed.output_bytes;
      }
    }
    if (commit_error) {
      // Has to finish before the return destroys the heartbeat that running tasks point to.
      unseal_remaining(*table, *set);
      break;
    }
  }
  // A commit or refresh error outranks a merge failure. Either way the report is not returned,
  // though batches committed earlier stay in the table.
  if (commit_error) return unexpected(std::move(*commit_error));
  if (first_error) return unexpected(std::move(*first_error));
  return report;
}

}  // namespace korvel::supertable::optimize::compact
