// One compaction job: resolves its planned inputs against the table's current snapshot,
// seals their tombstone sidecars, leaves out (unsealed again) the inputs whose sidecars
// may hold marks of an unfinished update, which may still undo them, merges the live
// rows of the rest (the rows the seals froze left out) into one new superfile on the
// maintenance pool, and prepares its manifest entry, data object and term-index
// contribution. It writes nothing but sidecars: the data object is stored by the
// scheduler and the manifest changes only in the batch commit.
//
// Inputs are merged in ascending order of their smallest stable id, so an output of
// appended superfiles keeps its rows in stable-id order.
#pragma once
#include <chrono>
#include <memory>

#include "supertable/optimize/compact/job_records.h"
#include "supertable/optimize/compact/plan.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {
class FreshTermShares;
}

namespace korvel::supertable::optimize::compact {

class SealHeartbeat;

// The ordinary strategy: the survivors of every input, in order, through the build the
// first input's vector region calls for (a full-text merge without vectors when every
// input's analysis can be carried, a quantised cluster merge for quantised vectors, the
// multi-cell merge for cell-packed shards, else a rebuild from the rows).
class CompactionMerge final : public SuperfileMerge {
 public:
  Result<superfile::stats::SuperfileStats, BuildError> build(const MergeRequest& request,
                                                             utils::ByteSink& sink) const override;
  bool preserves_tombstones() const override { return false; }
};

struct JobRequest {
  const plan::CompactionJob* job = nullptr;
  std::chrono::milliseconds stale_seal_timeout{120000};  // judges foreign seals
  std::shared_ptr<const SuperfileMerge> strategy;
  SealHeartbeat* heartbeat = nullptr;                    // keeps the seals fresh; may be null
  // Where the output's term-index share is kept for the run's stamp; may be null.
  stamp::FreshTermShares* term_shares = nullptr;
};

// Runs one job up to the point where it can be committed. On failure the job's seals
// are released before the error returns; UnsettledMarks when unfinished updates hold
// every input. Blocking; runs on korvel-io.
Result<PreparedJob, CompactionError> prepare_compaction_job_with(const std::shared_ptr<table::SupertableInner>& table,
                                                                 const JobRequest& request);

// Every superfile the snapshot lists, in list order.
Result<manifest::EntryList, CompactionError> listed_superfiles(const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::optimize::compact
