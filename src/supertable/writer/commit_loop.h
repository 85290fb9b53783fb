// The commit retry loop: every commit that changes a table's manifest builds its next
// state on the handle's current snapshot, lets one attempt write it and swap the commit
// pointer, and on a lost race refreshes the handle, skips list ids that failed attempts
// left behind, and tries again after a jittered, growing pause, up to the table's
// commit-attempt budget. Commits of any handle or process are ordered only by the
// pointer's compare-and-set.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "supertable/writer/commit_attempt.h"
#include "supertable/writer/commit_list_metadata.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::writer {

// What one commit adds, removes, uploads and changes. Owned by the loop; the upload
// lists shrink as attempts write their objects.
struct CommitRequest {
  manifest::EntryList removed;
  manifest::EntryList added;
  UploadList new_uploads;
  UploadList replacement_uploads;
  CommitListMetadata metadata;
  Contributions contributions;
  // Checked against the base of every attempt, before the metadata is applied: a
  // maintenance commit whose inputs a concurrent commit changed (the grid, the drained
  // ranges, the cells it supersedes) stops with the guard's error instead of publishing
  // over the winner.
  CommitGuard guard;
  // Checked by every attempt just before its manifest write (borrowed; may be null).
  const CommitFence* fence = nullptr;
};

// Runs the loop; the committed snapshot, not installed. On success the superseded
// objects of the commit are held on the handle.
Result<manifest::SnapshotPtr, error::CommitError> persist_commit_loop(
    const std::shared_ptr<table::SupertableInner>& table, CommitRequest& request);
// The loop, then the install of the committed snapshot (monotone on the manifest id).
Result<manifest::SnapshotPtr, error::CommitError> persist_commit(const std::shared_ptr<table::SupertableInner>& table,
                                                                 CommitRequest request);

// Reloads the committed state and installs it when newer. A pointer that is gone or a
// state already loaded are not failures.
Result<void, error::CommitError> refresh_inner_state(table::SupertableInner& table);
// Refreshes, then, when nothing newer than `next_id` - 1 is published, probes up to 32
// list ids from `next_id` for list documents left by attempts that lost; the id above
// the last one found, or 0.
Result<uint64_t, error::CommitError> refresh_and_orphaned_id_floor(table::SupertableInner& table, uint64_t next_id);
// The handle's current snapshot when it already lists one of `added` (an earlier
// attempt's pointer write took effect although it reported a lost race); else null.
manifest::SnapshotPtr published_by_earlier_attempt(const table::SupertableInner& table,
                                                   const manifest::EntryList& added);

// The pause after attempt index `attempt`: 10 ms * 2^min(attempt, 6), with a jitter of
// -30..+30 % taken from the sub-second nanoseconds of `now`; at least 1 ms.
std::chrono::milliseconds retry_pause(uint32_t attempt, std::chrono::system_clock::time_point now);

}  // namespace korvel::supertable::writer
