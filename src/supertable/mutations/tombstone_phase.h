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
//
// Two mutations of the same row: before writing any bit a pass records in the document
// the sidecars it is about to write, so a rerun can tell its own bits from another's. A
// target whose bit another mutation set first was replaced or deleted under us; the
// document's predicate is then evaluated again on the latest rows (the winner's
// replacements included, this update's own new rows excluded) and those become the
// targets. An update whose new match count no longer equals its new-row count undoes
// itself instead: it clears the bits it set and deletes its own new rows, so the table
// ends as if it had never run.
//
// A claim alone does not prove a bit is this mutation's: another mutation may have set
// it before the claim was stored (it could not see the claim), or after it, while this
// one is stopped before its own write. So after the claim a pass reads the sidecars and
// records which claimed bits it found unset (`found_unset`) before it writes any; a
// rerun takes a bit it finds set for its own only when an earlier run recorded it unset
// and the rerun itself did not read it unset. Whoever sets a bit where it was not set
// records it in the document of every unfinished mutation that claims that sidecar for
// that row (`contested`), and a rerun never takes a contested bit for its own. A rerun
// that keeps a bit by its record alone records it in the other claimants' documents
// again, since the run that set it may have stopped before it did. A run whose own
// document write loses its compare-and-set only to such a record takes it in and writes
// again; a bit it kept by its record alone and not yet stored as its own goes back to
// pending (and is then found another's). Both runs can have recorded the bit unset, and
// only the order of those two document writes decides it: a run telling a document that
// already stores the bit as its own gives the row up instead.
//
// A bit set by an update that can still undo itself is therefore not final: a target
// found marked by such an update is only lost once that update has settled (its
// document COMPLETE or gone). A delete waits for it, and so does an update when the
// holder is older or can no longer wait itself; otherwise the update undoes itself, so
// two runs never wait on each other. A holder whose lease lapsed is finished by the
// waiting run; a run that waits past its bound gives up, and its document stays for
// recovery.
//
// The document's minted id spans are checked against its row count before they are
// expanded; a damaged document is refused with an error that names it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "supertable/mutations/phase_errors.h"
#include "supertable/mutations/tombstone_sidecar.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

using wal::state_doc::WalStateDoc;

struct TombstoneOutcomes {
  uint64_t matched = 0;       // the document's targets as it completed
  uint64_t n_tombstoned = 0;  // over the whole document, earlier runs included
  uint64_t n_not_found = 0;
  // The update lost its targets and undid itself; `live_matched` is what its predicate
  // matched when it gave up (0 when a rerun finished an earlier run's undo).
  bool rolled_back = false;
  uint64_t live_matched = 0;
  WalStateDoc doc;            // as stored
  std::string etag;
};

// The superfiles whose sidecars may hold marks of `doc` that are not final: an update
// past its append and not COMPLETE may still undo itself and clear every mark it set
// or claimed (a run names a sidecar in the document before it writes a bit there).
// Whoever takes the marked rows for deleted meanwhile (a compaction merging them away)
// loses them if the update undoes. Empty for any other document: a delete's marks, and
// a finished update's, are final.
std::set<manifest::SuperfileId> unsettled_mark_superfiles(const WalStateDoc& doc);

// Runs the phase on an UPDATE in APPENDED or a DELETE in INTENT; a COMPLETE document
// returns its stored counts without any write.
Result<TombstoneOutcomes, TombstonePhaseError> run_tombstone_phase(
    const std::shared_ptr<table::SupertableInner>& handle, const wal::WalStore& store, WalStateDoc doc,
    std::string etag);

}  // namespace korvel::supertable::mutations
