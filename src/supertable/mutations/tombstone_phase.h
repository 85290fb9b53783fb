// The tombstone phase of every delete and the last phase of every update: each target
// row is marked deleted in the tombstone sidecar of every listed superfile that holds
// it, each target's outcome is recorded in the write-ahead document, the manifest's
// tombstone sequence numbers of the touched superfiles are raised so every reader drops
// its cached sidecars, the ids are added to the hidden vector index's deleted-id list,
// and the document becomes COMPLETE.
//
// Every step is idempotent (adding rows already in a bitmap) or recorded in the
// document before a later step relies on it, so running the phase again on the stored
// document finishes the same work. Sidecars change only by compare-and-set; a sidecar
// under a live compaction seal makes its targets wait for a later pass (with the lease
// kept alive meanwhile), a stale seal is taken over only while the latest manifest
// still lists its superfile. The handle is refreshed before each pass, and before
// COMPLETE every tombstoned superfile must still be listed: targets of one that left
// (a committed compaction) are resolved again and marked where they now live.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "supertable/mutations/phase_errors.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

using wal::state_doc::WalStateDoc;

struct TombstoneOutcomes {
  uint64_t n_tombstoned = 0;  // over the whole document, earlier runs included
  uint64_t n_not_found = 0;
  WalStateDoc doc;            // as stored
  std::string etag;
};

// Runs the phase on an UPDATE in APPENDED or a DELETE in INTENT; a COMPLETE document
// returns its stored counts without any write.
Result<TombstoneOutcomes, TombstonePhaseError> run_tombstone_phase(
    const std::shared_ptr<table::SupertableInner>& handle, const wal::WalStore& store, WalStateDoc doc,
    std::string etag);

enum class SidecarWrite { Applied, Sealed };

// Adds `rows` to one superfile's sidecar, at most 10 compare-and-set attempts. A seal
// younger than `stale_after` is live (Sealed, nothing written); an older one is taken
// over only when `may_take_over` says the superfile is still listed.
Result<SidecarWrite, TombstonePhaseError> cas_tombstone_bits(const wal::WalStore& store,
                                                             const manifest::SuperfileId& superfile,
                                                             std::span<const uint32_t> rows,
                                                             std::chrono::milliseconds stale_after,
                                                             const std::function<bool()>& may_take_over);

// The label of a batch of (position, target id) pairs: its distinct ids, ascending.
std::string pending_batch_label(std::span<const std::pair<size_t, __int128>> batch);
// Total sleep of `limit` consecutive sealed retries, in milliseconds.
uint64_t sealed_retry_budget_ms(uint32_t limit);
// Warns once per process when that budget does not outlast the seal staleness threshold.
void warn_if_budget_cannot_outlast_seal(uint32_t limit, std::chrono::milliseconds threshold);

}  // namespace korvel::supertable::mutations
