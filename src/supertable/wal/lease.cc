/*
 * Takes, hands back and extends leases held inside write-ahead documents. Acquire and release read
 * the document, check it, change the lease in memory and write everything back against the etag
 * just read, so a writer that came in between surfaces as CasLost. renew skips the read and works
 * on the caller's copy and etag, which must come from the latest successful write.
 */
#include "supertable/wal/lease.h"

#include <fmt/format.h>

namespace korvel::supertable::wal::lease {

using state_doc::display_owner;

LeaseError LeaseError::held_by_other(SupertableHandleId owner, UtcTime until) {
  LeaseError e(Kind::HeldByOther);
  e.a_ = owner;
  e.until_ = until;
  return e;
}
LeaseError LeaseError::preempted(SupertableHandleId expected, SupertableHandleId actual) {
  LeaseError e(Kind::Preempted);
  e.a_ = expected;
  e.b_ = actual;
  return e;
}
LeaseError LeaseError::no_lease(SupertableHandleId expected) {
  LeaseError e(Kind::NoLease);
  e.a_ = expected;
  return e;
}
LeaseError LeaseError::invalid_state(state_doc::WalState s) {
  LeaseError e(Kind::InvalidState);
  e.state_ = s;
  return e;
}
LeaseError LeaseError::wal_store(WalStoreError w) {
  LeaseError e(Kind::WalStore);
  e.store_ = std::move(w);
  return e;
}

// The meaning of a_ depends on the kind: the current holder for HeldByOther, the expected owner
// for Preempted and NoLease.
std::string LeaseError::to_string() const {
  switch (kind_) {
    case Kind::HeldByOther:
      return fmt::format("lease held by another owner ({}) until {}; cannot acquire", display_owner(a_),
                         state_doc::display_time(until_));
    case Kind::Preempted:
      return fmt::format("WAL preempted: lease owner is now {}, not {}", display_owner(b_), display_owner(a_));
    case Kind::NoLease: return fmt::format("WAL has no lease; expected owner {}", display_owner(a_));
    case Kind::CasLost: return "etag CAS lost; WAL state doc was updated by another writer";
    case Kind::InvalidState: return fmt::format("lease op invalid on WAL in state {}", state_doc::display(state_));
    case Kind::WalStore: return fmt::format("wal store error: {}", store_ ? store_->to_string() : "");
  }
  return "invariant: unknown lease error";
}

namespace {
// Separates a lost race from a failing store, so callers can tell the two apart by kind.
LeaseError from_write(WalStoreError e) {
  if (e.kind() == WalStoreError::Kind::CasFailed) return LeaseError::cas_lost();
  return LeaseError::wal_store(std::move(e));
}
}  // namespace

Result<Leased, LeaseError> try_acquire(const WalStore& store, const WalId& id, SupertableHandleId owner,
                                       std::chrono::nanoseconds duration) {
  // The clock is read before the store, so time spent on the read and write comes out of the
  // lease's length.
  const UtcTime now = state_doc::utc_now();
  auto read = store.read(id);
  if (!read) return unexpected(LeaseError::wal_store(std::move(read).error()));
  auto& [doc, etag] = *read;
  if (doc.state == state_doc::WalState::Complete) return unexpected(LeaseError::invalid_state(doc.state));
  if (doc.lease && doc.lease->expires_at > now && doc.lease->owner != owner)
    return unexpected(LeaseError::held_by_other(doc.lease->owner, doc.lease->expires_at));
  doc.lease = state_doc::Lease{owner, now, now + duration};
  auto written = store.update_with_etag(id, doc, etag);
  if (!written) return unexpected(from_write(std::move(written).error()));
  return Leased{std::move(doc), std::move(*written)};
}

// The document's state is not checked, so a lease on a COMPLETE document can still be handed back.
Result<Leased, LeaseError> try_release(const WalStore& store, const WalId& id, SupertableHandleId owner) {
  auto read = store.read(id);
  if (!read) return unexpected(LeaseError::wal_store(std::move(read).error()));
  auto& [doc, etag] = *read;
  if (!doc.lease) return unexpected(LeaseError::no_lease(owner));
  if (doc.lease->owner != owner) return unexpected(LeaseError::preempted(owner, doc.lease->owner));
  doc.lease.reset();
  auto written = store.update_with_etag(id, doc, etag);
  if (!written) return unexpected(from_write(std::move(written).error()));
  return Leased{std::move(doc), std::move(*written)};
}

// Equals the granted term only until the first renewal, since renew moves expires_at and leaves
// acquired_at. A 60 s lease renewed after 20 s reads as 80 s.
std::optional<std::chrono::nanoseconds> lease_length(const WalStateDoc& doc) {
  if (!doc.lease) return std::nullopt;
  return doc.lease->expires_at - doc.lease->acquired_at;
}

bool renewal_due(const WalStateDoc& doc, std::chrono::nanoseconds length, UtcTime now) {
  if (!doc.lease) return false;
  // Recovers the last set time from the expiry. With a 60 s length and expiry at 12:01:00, that is
  // 12:00:00, so renewal is due from 12:00:20.
  const UtcTime last_set = doc.lease->expires_at - length;
  return now - last_set >= length / 3;
}

Result<std::string, WalStoreError> renew(const WalStore& store, WalStateDoc& doc, const std::string& etag,
                                         std::chrono::nanoseconds length) {
  // The caller's copy changes before the write, so after a failure it no longer matches the stored
  // document. A document without a lease is still written.
  if (doc.lease) doc.lease->expires_at = state_doc::utc_now() + length;
  return store.update_with_etag(doc.wal_id, doc, etag);
}

}  // namespace korvel::supertable::wal::lease
