// The batched compaction commit: every job of a batch leaves its inputs out of the
// manifest and puts its output in, in one optimistic commit fenced by the jobs' seals.
// Each attempt resolves the jobs' inputs afresh and drops the jobs that can no longer
// be committed: an input gone (another compaction won), a seal taken
// over, or (for a table with a hidden vector index) inputs no longer all drained or all
// undrained, which would publish rows twice or never into the index. The rest commit.
// Lost pointer races and lost seals are retried with backoff up to the table's commit
// attempts. On success the committed snapshot is installed (compare-and-swap on the
// manifest id), the merged bytes warm the caches and the superseded objects are
// reclaimed later. Committed jobs keep their seals: their inputs have left the manifest.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/optimize/compact/job_records.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::optimize::compact {

// A job left uncommitted because another run got there first, and why.
struct DroppedJob {
  std::vector<SuperfileId> inputs;
  std::string reason;
  bool sealed_by_another_run = false;  // an input carried another run's live seal
};

struct BatchOutcome {
  size_t committed = 0;  // jobs committed
  size_t dropped = 0;    // jobs dropped (input gone, seal lost, drained state changed)
  // The first input found gone after a lost race (not before the first attempt).
  std::optional<SuperfileId> not_found;
  std::vector<DroppedJob> dropped_jobs;
};

// Blocking; the caller holds the handle's compaction slot. SuperfileNotFound when a
// job's input left the manifest after the first attempt lost a race, although the
// other jobs committed; `tally`, when given, counts the jobs whatever the result.
Result<BatchOutcome, CompactionError> commit_compaction_batch(const std::shared_ptr<table::SupertableInner>& table,
                                                              std::vector<PreparedJob> batch,
                                                              BatchOutcome* tally = nullptr);

// Hands each write back to the job whose output it stores; writes of no job are dropped.
void redistribute_pending_writes(std::vector<PreparedJob>& batch, writer::UploadList writes);

}  // namespace korvel::supertable::optimize::compact
