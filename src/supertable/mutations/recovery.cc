/*
 * Finishes mutations whose write-ahead document never reached COMPLETE, and clears away old
 * documents and payloads. Control runs from a listing through recover_ids to recover_one, which
 * reads a document, leases it and passes the leased copy with its etag to drive_to_complete. From
 * there the append and tombstone phases do the work, and the outcome is counted in a summary.
 * sweep_listed works from a listing too, but reads a document again before judging it, so it may
 * follow recovery on the same listing. Errors are returned just for absent storage or a failed
 * listing; trouble with a single document does not stop the rest.
 */
#include "supertable/mutations/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "storage/storage_provider.h"
#include "supertable/mutations/append_phase.h"
#include "supertable/mutations/hidden_record.h"
#include "supertable/mutations/tombstone_phase.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/lease.h"
#include "utils/log.h"
#include "supertable/mutations/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

namespace {
using wal::state_doc::OpKind;
using wal::state_doc::WalState;

// The record is idempotent, so it is redone for every document recovery finishes or
// finds finished: a crash between COMPLETE and a lost record cannot leave rows visible
// in vector search.
void redo_hidden_record(const table::SupertableInner& handle, const WalStateDoc& doc) {
  std::vector<StableId> ids;
  for (const auto& t : doc.target_ids) ids.push_back(t.value);
  if (auto r = record_hidden_deleted_ids(handle, ids); !r)
    log::warn(kTarget, "hidden deleted-id record of a finished mutation failed; retried at the next recovery",
              {{"error", r.error().to_string()}, {"wal_id", doc.wal_id.to_hex()}});
}

// A document the phases refuse as damaged stays as it is until someone removes it, and
// blocks every later delete and update; that deserves more than the debug line of an
// ordinary failure.
bool damaged(const std::optional<WalStoreError>& e) { return e && e->kind() == WalStoreError::Kind::Json; }
// A span count mismatch is damage in its own right, whatever the store error holds. Other failures
// count as damage only when the store error is of kind Json, so a lost compare-and-set, for
// example, stays an ordinary failure.
bool damaged(const AppendPhaseError& e) {
  return e.kind() == AppendPhaseError::Kind::SpanCountMismatch || damaged(e.store_error());
}
bool damaged(const TombstonePhaseError& e) { return damaged(e.store_error()); }

// The error type picks the matching damaged overload, so a new phase error type needs its own
// overload besides a to_string.
template <class E>
void log_phase_failure(std::string_view what, const wal::state_doc::WalId& id, const E& e) {
  if (damaged(e))
    log::warn(kTarget, "recovery: the write-ahead document is damaged and left as it is",
              {{"wal_id", id.to_hex()}, {"error", e.to_string()}});
  else
    log::debug(kTarget, what, {{"error", e.to_string()}});
}

// The caller must hold the lease, and `etag` must belong to `doc`. An update in Intent runs both
// phases; an update in Appended, or a delete in Intent, goes straight to the tombstone phase.
RecoveryOutcome drive_to_complete(const std::shared_ptr<table::SupertableInner>& handle, const wal::WalStore& store,
                                  WalStateDoc doc, std::string etag) {
  // A delete has no append phase, and run_tombstone_phase accepts an unfinished delete only in
  // Intent, so this pairing cannot be driven further.
  if (doc.op_kind == OpKind::Delete && doc.state == WalState::Appended) return RecoveryOutcome::Failed;
  // Copied first because `doc` is moved into the phases, while the failure logs still need its id.
  const auto id = doc.wal_id;
  if (doc.op_kind == OpKind::Update && doc.state == WalState::Intent) {
    auto appended = run_append_phase({}, handle, store, std::move(doc), std::move(etag));
    if (!appended) {
      log_phase_failure("recovery: append phase failed", id, appended.error());
      return RecoveryOutcome::Failed;
    }
    // The tombstone phase writes conditionally on the etag, so it must start from the pair the
    // append phase returned, not the one that phase was given.
    doc = std::move(appended->doc);
    etag = std::move(appended->etag);
  }
  auto done = run_tombstone_phase(handle, store, std::move(doc), std::move(etag));
  if (!done) {
    log_phase_failure("recovery: tombstone phase failed", id, done.error());
    return RecoveryOutcome::Failed;
  }
  return RecoveryOutcome::Completed;
}
}  // namespace

std::string RecoveryError::to_string() const {
  if (kind_ == Kind::NoStorage) return "recovery sweep requires storage; supertable has none attached";
  return fmt::format("failed to list WAL state docs: {}", store_ ? store_->to_string() : "");
}

std::string WalSweepError::to_string() const {
  if (kind_ == Kind::NoStorage) return "GC sweep requires storage; supertable has none attached";
  return fmt::format("failed to list wal/mutations prefix: {}", store_ ? store_->to_string() : "");
}

// Reading before leasing lets a finished document be settled without taking a lease. Failed covers
// an unreadable document, a lease error of another kind and a phase that stopped; the caller
// cannot tell them apart.
RecoveryOutcome recover_one(const std::shared_ptr<table::SupertableInner>& handle, const wal::state_doc::WalId& id,
                            std::chrono::nanoseconds lease, SupertableHandleId owner) {
  const wal::WalStore store(handle->options()->storage);
  auto read = store.read(id);
  if (!read) return RecoveryOutcome::Failed;
  if (read->first.state == WalState::Complete) {
    redo_hidden_record(*handle, read->first);
    return RecoveryOutcome::AlreadyComplete;
  }
  auto leased = wal::lease::try_acquire(store, id, owner, lease);
  if (!leased) {
    using LK = wal::lease::LeaseError::Kind;
    switch (leased.error().kind()) {
      // The read above found the document unfinished, so a state that can no longer be leased is
      // counted as finished by someone else in the meantime.
      case LK::InvalidState: return RecoveryOutcome::AlreadyComplete;
      case LK::HeldByOther: return RecoveryOutcome::HeldElsewhere;
      default: return RecoveryOutcome::Failed;
    }
  }
  // The phases get the document and etag that came with the lease, since the copy read earlier may
  // be out of date by now.
  auto outcome = drive_to_complete(handle, store, std::move(leased->first), std::move(leased->second));
  if (outcome == RecoveryOutcome::Completed) {
    // The leased copy was moved away, and the tombstone phase may have replaced the target ids
    // while retargeting or undoing, so the stored document is read for the final list. If this
    // read fails the outcome stands, as that phase records the ids itself before it writes
    // COMPLETE.
    if (auto again = store.read(id)) redo_hidden_record(*handle, again->first);
  }
  return outcome;
}

namespace {
// Failures are counted and the loop goes on. Four documents, of which one is complete, one is
// leased elsewhere and two are driven to the end, give 1, 1, 2 and 0 failed.
RecoverySummary recover_ids(const std::shared_ptr<table::SupertableInner>& handle,
                            const std::vector<wal::state_doc::WalId>& ids, std::chrono::nanoseconds lease,
                            SupertableHandleId owner) {
  RecoverySummary summary;
  for (const auto& id : ids) {
    switch (recover_one(handle, id, lease, owner)) {
      case RecoveryOutcome::AlreadyComplete: ++summary.already_complete; break;
      case RecoveryOutcome::HeldElsewhere: ++summary.held_elsewhere; break;
      case RecoveryOutcome::Completed: ++summary.completed; break;
      case RecoveryOutcome::Failed: ++summary.failed; break;
    }
  }
  return summary;
}

void sweep_listed(const wal::WalStore& store, const wal::WalListing& listed, std::chrono::seconds retention,
                  std::chrono::seconds grace, wal::state_doc::UtcTime now) {
  for (const auto& id : listed.docs) {
    auto read = store.read(id);
    // An unreadable document is kept, and since its id stays in `known` below, its payload is kept
    // too.
    if (!read) continue;
    const auto& doc = read->first;
    // Age runs from creation, not completion, and the limit itself is still kept: with a retention
    // of 300 s, a document aged exactly 300 s stays and one of 301 s goes. The state is deleted
    // before the payload, so a stop in between leaves a payload without a document, which a later
    // sweep picks up below.
    if (doc.state != WalState::Complete || now - doc.created_at <= retention) continue;
    (void)store.delete_state(id);
    (void)store.delete_arrow(id);
  }
  // Built from the listing, so documents deleted just above still count as known and their
  // payloads are not handled twice.
  const std::set<wal::state_doc::WalId> known(listed.docs.begin(), listed.docs.end());
  for (const auto& payload : listed.payloads) {
    if (known.contains(payload.id)) continue;
    // The grace leaves room for a document stored after its payload or after the listing was
    // taken.
    if (now - std::chrono::time_point_cast<std::chrono::nanoseconds>(payload.last_modified) > grace)
      (void)store.delete_arrow(payload.id);
  }
}
}  // namespace

Result<RecoverySummary, RecoveryError> scan_and_recover(const std::shared_ptr<table::SupertableInner>& handle,
                                                        std::chrono::nanoseconds lease, SupertableHandleId owner) {
  // An empty summary would look like a table with nothing to recover, so absent storage is
  // reported as an error.
  if (!handle->options()->storage) return unexpected(RecoveryError::no_storage());
  const wal::WalStore store(handle->options()->storage);
  auto ids = store.list_wal_ids();
  if (!ids) return unexpected(RecoveryError::list_failed(std::move(ids).error()));
  return recover_ids(handle, *ids, lease, owner);
}

// `now` is passed in, so all ages in one sweep are measured against the same instant. Success
// means the listing worked; deletions that fail are not reported and are tried again when a later
// sweep lists the same items.
Result<void, WalSweepError> run_sweep(const table::SupertableInner& handle, std::chrono::seconds retention,
                                      std::chrono::seconds grace, wal::state_doc::UtcTime now) {
  if (!handle.options()->storage) return unexpected(WalSweepError::no_storage());
  const wal::WalStore store(handle.options()->storage);
  auto listed = store.list_all();
  if (!listed) return unexpected(WalSweepError::list_failed(std::move(listed).error()));
  sweep_listed(store, *listed, retention, grace, now);
  return {};
}

Result<void, WalSweepError> run_gc_sweep_once(const table::SupertableInner& handle) {
  return run_sweep(handle, kFinishedRetention, kOrphanPayloadGrace, wal::state_doc::utc_now());
}

void recover_on_open(const table::Supertable& table, const WalListed* prefetched) {
  const auto& inner = table.inner();
  if (!inner->options()->storage) return;
  const wal::WalStore store(inner->options()->storage);
  // One listing serves recovery, the sweep and the orphan check; the open may have
  // issued it already, beside its own reads.
  const WalListed listed = prefetched ? *prefetched : store.list_all();
  // Recovery and the sweep share the listing, so its failure stops both and is logged once for
  // each.
  if (!listed) {
    log::warn(kTarget, "open-time recovery sweep failed (best-effort)",
              {{"error", RecoveryError::list_failed(listed.error()).to_string()}});
    log::warn(kTarget, "open-time gc sweep failed (best-effort)",
              {{"error", WalSweepError::list_failed(listed.error()).to_string()}});
    return;
  }
  (void)recover_ids(inner, listed->docs, wal::lease::kLeaseDuration, owner_of(*inner));
  // Runs after recovery on purpose: a mutation begun ten minutes ago and completed just above is
  // read as COMPLETE here, is past the 300 s retention and is removed in the same open.
  sweep_listed(store, *listed, kFinishedRetention, kOrphanPayloadGrace, wal::state_doc::utc_now());
}

}  // namespace korvel::supertable::mutations
