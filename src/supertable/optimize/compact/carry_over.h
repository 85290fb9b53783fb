// Tombstone carry-over: a tombstone-preserving rewrite (one input, one output, every
// row kept at its local row number) hands the input's frozen deletions to its output as
// a new sidecar, after proving by the sidecar's etag that the input did not change since
// the seal. The proof is against the seal as it stands now, not as first written: the
// heartbeat re-stamps seals while a long merge runs, and each re-stamp moves the etag
// the job holds. The ordinary compaction strategy drops deleted rows instead and never
// gets here. Returns the id of the output whose sidecar was written, or none.
#pragma once
#include <optional>
#include <vector>

#include "supertable/optimize/compact/job_records.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::optimize::compact {

Result<std::optional<SuperfileId>, CompactionError> carry_tombstones_to_output(
    const SuperfileMerge& strategy, const wal::WalStore& store, const manifest::EntryList& inputs,
    const manifest::EntryList& outputs, JobSeals& seals);

}  // namespace korvel::supertable::optimize::compact
