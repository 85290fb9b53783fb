// Recovery of interrupted mutations and the sweep of finished write-ahead documents.
//
// Recovery lists the table's state documents and, one at a time, takes over each
// unfinished one whose lease is absent, lapsed or the caller's own, then runs the
// phases it still needs (append, tombstone). It also redoes the hidden deleted-id
// record of every document it completes or finds complete, which writes nothing when
// the ids are recorded already. It runs when a table is opened and before every delete
// or update, so a mutation that failed half-way is finished before the next one.
//
// The sweep deletes COMPLETE documents (and their payloads) once they are older than
// the retention, and payloads without a document once older than the grace. It never
// touches an unfinished document.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "supertable/mutations/drivers.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::table {
class Supertable;
class SupertableInner;
}

namespace korvel::supertable::mutations {

class RecoveryError {
 public:
  enum class Kind { ListFailed, NoStorage };
  static RecoveryError list_failed(WalStoreError e) { return RecoveryError(Kind::ListFailed, std::move(e)); }
  static RecoveryError no_storage() { return RecoveryError(Kind::NoStorage, std::nullopt); }
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  RecoveryError(Kind k, std::optional<WalStoreError> e) : kind_(k), store_(std::move(e)) {}
  Kind kind_;
  std::optional<WalStoreError> store_;
};

enum class RecoveryOutcome { AlreadyComplete, HeldElsewhere, Completed, Failed };

struct RecoverySummary {
  uint64_t already_complete = 0, held_elsewhere = 0, completed = 0, failed = 0;
};

Result<RecoverySummary, RecoveryError> scan_and_recover(const std::shared_ptr<table::SupertableInner>& handle,
                                                        std::chrono::nanoseconds lease, SupertableHandleId owner);
RecoveryOutcome recover_one(const std::shared_ptr<table::SupertableInner>& handle, const wal::state_doc::WalId& id,
                            std::chrono::nanoseconds lease, SupertableHandleId owner);

class WalSweepError {
 public:
  enum class Kind { ListFailed, NoStorage };
  static WalSweepError list_failed(WalStoreError e) { return WalSweepError(Kind::ListFailed, std::move(e)); }
  static WalSweepError no_storage() { return WalSweepError(Kind::NoStorage, std::nullopt); }
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  WalSweepError(Kind k, std::optional<WalStoreError> e) : kind_(k), store_(std::move(e)) {}
  Kind kind_;
  std::optional<WalStoreError> store_;
};

inline constexpr std::chrono::seconds kFinishedRetention{300};
inline constexpr std::chrono::seconds kOrphanPayloadGrace{3600};

Result<void, WalSweepError> run_sweep(const table::SupertableInner& handle, std::chrono::seconds retention,
                                      std::chrono::seconds grace, wal::state_doc::UtcTime now);
// One sweep with the standard retention and grace, now.
Result<void, WalSweepError> run_gc_sweep_once(const table::SupertableInner& handle);

// The open-time pass over a table with storage: recovery, then one sweep; failures are
// only warned about ("open-time recovery sweep failed (best-effort)", "open-time gc
// sweep failed (best-effort)"). Nothing for a table without storage. Both work from one
// listing of the log: `prefetched` when the open issued it beside its own reads (it
// started after the open did, so every document written before is in it), else its own.
// Set as the options' `open_recovery` by whoever opens tables, so every handle built
// with storage runs it.
using WalListed = Result<wal::WalListing, WalStoreError>;
void recover_on_open(const table::Supertable& table, const WalListed* prefetched);

}  // namespace korvel::supertable::mutations
