// The merge scheduler: runs the planned merge jobs of one group of a table's superfiles
// as tasks on korvel-io, at most `concurrency` at once and, past the first, only while
// at least 40 % of the process's memory limit is still available (one admission per
// 250 ms tick). Each task prepares its job and stores the merged data object; every
// merge that has finished when the scheduler wakes is committed as one batch, and the
// handle is refreshed after each batch. A seal heartbeat keeps the seals of every
// prepared job fresh until its batch commits or the job is given up.
//
// A job that lost a benign race (an input already gone, or sealed by another live
// compaction) is dropped without failing the run: optimize runs routinely beside
// other processes' maintenance, and the rows stay exact either way. The report lists
// every dropped job with the reason. Any other failure stops admission;
// running merges finish and are committed, and the first failure is returned. A failed
// commit or refresh ends the run: the merges still running are awaited and released.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "supertable/optimize/compact/batch_commit.h"
#include "supertable/optimize/compact/plan.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {
class FreshTermShares;
}

namespace korvel::supertable::optimize::compact {

struct SchedulerRequest {
  std::vector<plan::CompactionJob> jobs;                 // plan order
  size_t concurrency = 1;                                // 0 counts as 1
  std::chrono::milliseconds stale_seal_timeout{120000};  // judges foreign seals when sealing
  stamp::FreshTermShares* term_shares = nullptr;         // the run's; the jobs keep their outputs' shares
};

struct SchedulerReport {
  size_t committed = 0;  // jobs committed
  size_t dropped = 0;    // jobs dropped by a benign race
  size_t batches = 0;
  // Seconds summed over the jobs (they overlap when several run at once), and the
  // commits' own seconds.
  double seal_secs = 0, merge_secs = 0, upload_secs = 0, commit_secs = 0;
  uint64_t input_bytes = 0, output_bytes = 0;  // of the committed batches' jobs
  std::vector<DroppedJob> dropped_jobs;        // the `dropped` jobs, and why
};

// Blocking; the caller holds the handle's compaction slot.
Result<SchedulerReport, error::CompactionError> run_compaction_jobs(const std::shared_ptr<table::SupertableInner>& table,
                                                                    SchedulerRequest request);

// True for failures that only mean another process or compaction got there first, or
// that an unfinished update still holds every input.
bool is_benign_race(const error::CompactionError& e);

// True when `available` bytes of a `limit` are at least 40 % (saturating; a limit of 0
// never is).
bool memory_admits(uint64_t available, uint64_t limit);

}  // namespace korvel::supertable::optimize::compact
