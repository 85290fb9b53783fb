// Leases on write-ahead state documents: which open handle works on a mutation and
// until when. A lease is data in the document and nothing else; every change of it is
// a whole-document write by compare-and-set on the etag, so of two handles racing for
// one document exactly one wins. A handle that lost its lease learns it at its next
// write of the document (a lost compare-and-set).
//
// Times are the local wall clock in UTC; there is no allowance for clock skew.
#pragma once
#include <chrono>
#include <string>
#include <utility>

#include "supertable/wal/state_doc.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::wal::lease {

using state_doc::SupertableHandleId;
using state_doc::UtcTime;
using state_doc::WalId;
using state_doc::WalStateDoc;

// Every lease the system sets lasts this long.
inline constexpr std::chrono::seconds kLeaseDuration{60};

class LeaseError {
 public:
  enum class Kind { HeldByOther, Preempted, NoLease, CasLost, InvalidState, WalStore };
  static LeaseError held_by_other(SupertableHandleId owner, UtcTime until);
  static LeaseError preempted(SupertableHandleId expected, SupertableHandleId actual);
  static LeaseError no_lease(SupertableHandleId expected);
  static LeaseError cas_lost() { return LeaseError(Kind::CasLost); }
  static LeaseError invalid_state(state_doc::WalState s);
  static LeaseError wal_store(WalStoreError e);

  Kind kind() const { return kind_; }
  const std::optional<WalStoreError>& store_error() const { return store_; }
  std::string to_string() const;

 private:
  explicit LeaseError(Kind k) : kind_(k) {}
  Kind kind_;
  SupertableHandleId a_, b_;
  UtcTime until_{};
  state_doc::WalState state_ = state_doc::WalState::Intent;
  std::optional<WalStoreError> store_;
};

using Leased = std::pair<WalStateDoc, std::string>;  // the document as written, its etag

// Takes the lease when the document has none, its lease has expired (expires_at <= now)
// or it is the caller's own; refuses a COMPLETE document.
Result<Leased, LeaseError> try_acquire(const WalStore& store, const WalId& id, SupertableHandleId owner,
                                       std::chrono::nanoseconds duration);
// Hands the caller's lease back (sets it to null), expired or not.
Result<Leased, LeaseError> try_release(const WalStore& store, const WalId& id, SupertableHandleId owner);

// The length of the document's lease (expires_at - acquired_at); none without a lease.
std::optional<std::chrono::nanoseconds> lease_length(const WalStateDoc& doc);
// True when a third of the lease's length has passed since it was last set.
bool renewal_due(const WalStateDoc& doc, std::chrono::nanoseconds length, UtcTime now);
// Moves expires_at to now + length and writes the document over `etag`; the new etag.
// A lost compare-and-set means the lease was taken over: the caller must stop.
Result<std::string, WalStoreError> renew(const WalStore& store, WalStateDoc& doc, const std::string& etag,
                                         std::chrono::nanoseconds length);

}  // namespace korvel::supertable::wal::lease
