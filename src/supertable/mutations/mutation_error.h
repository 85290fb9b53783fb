// The result and the errors of a delete or update: MutationStats, the error of one
// mutation request (MutationError) and of a commit that carries mutations
// (CommitError), with their conversions into the engine-wide error kinds.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage_error.h"
#include "supertable/manifest/manifest_load_error.h"
#include "supertable/mutations/phase_errors.h"
#include "supertable/table_error.h"
#include "supertable/wal/state_doc.h"
#include "utils/korvel_error.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

using KorvelError = ::korvel::error::KorvelError;

// The result of one delete or update.
struct MutationStats {
  UInt128 wal_id = 0;  // the write-ahead document's id; 0 when none was written
  uint64_t matched = 0;          // target ids (rows the predicate matched)
  uint64_t n_tombstoned = 0;     // targets marked deleted
  uint64_t n_not_found = 0;      // targets found in no listed superfile
  bool operator==(const MutationStats&) const = default;
};

// The row cap of one delete or update.
using wal::state_doc::kMutationRowCap;

class MutationError {
 public:
  enum class Kind { PredicateFailed, TableDropped, RowCap, CardinalityMismatch, NewRowsRejected, NoStorage, Storage,
                    WalStore, AppendPhase, TombstonePhase, Refresh, LostTargets };
  static MutationError predicate_failed(error::QueryError e);
  static MutationError table_dropped() { return MutationError(Kind::TableDropped); }
  static MutationError row_cap(uint64_t matched, uint64_t cap);
  static MutationError cardinality_mismatch(uint64_t matched, uint64_t new_rows);
  static MutationError new_rows_rejected(error::BuildError e);
  static MutationError no_storage() { return MutationError(Kind::NoStorage); }
  static MutationError storage(storage::StorageError e);
  static MutationError wal_store(WalStoreError e);
  static MutationError append_phase(AppendPhaseError e);
  static MutationError tombstone_phase(TombstonePhaseError e);
  static MutationError refresh(manifest::ManifestLoadError e);
  // Another mutation replaced or deleted an update's rows first, and the predicate then
  // matched `matched_now` rows for `new_rows` new ones: the update was undone. A lost
  // race (Conflict): trying again evaluates the predicate on the winner's rows.
  static MutationError lost_targets(uint64_t matched_now, uint64_t new_rows);

  Kind kind() const { return kind_; }
  const std::shared_ptr<const error::QueryError>& query_error() const { return query_; }
  const std::shared_ptr<const error::BuildError>& build_error() const { return build_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  // A lost race of the store, the storage or a phase.
  bool is_conflict() const;
  bool is_permission_denied() const;
  std::string to_string() const;

 private:
  explicit MutationError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t a_ = 0, b_ = 0;
  std::shared_ptr<const error::QueryError> query_;
  std::shared_ptr<const error::BuildError> build_;
  std::optional<storage::StorageError> storage_;
  std::optional<WalStoreError> store_;
  std::optional<AppendPhaseError> append_;
  std::optional<TombstonePhaseError> tombstone_;
  std::shared_ptr<const manifest::ManifestLoadError> load_;
};

class CommitError {
 public:
  enum class Kind { Appends, Partial };
  static CommitError appends(error::BuildError e);
  // `pending`: the failed mutation's document stays in storage and is finished by the
  // recovery that runs before the next delete or update and on every open.
  static CommitError partial(std::vector<UInt128> completed_wal_ids, MutationError e, uint64_t total,
                             std::optional<UInt128> pending);

  Kind kind() const { return kind_; }
  const std::shared_ptr<const MutationError>& mutation_error() const { return mutation_; }
  const std::shared_ptr<const error::BuildError>& build_error() const { return build_; }
  bool is_conflict() const;
  std::string to_string() const;

 private:
  explicit CommitError(Kind k) : kind_(k) {}
  Kind kind_;
  std::vector<UInt128> completed_;
  uint64_t total_ = 0;
  std::optional<UInt128> pending_;
  std::shared_ptr<const MutationError> mutation_;
  std::shared_ptr<const error::BuildError> build_;
};

KorvelError to_korvel(const MutationError& e);
KorvelError to_korvel(const CommitError& e);

}  // namespace korvel::supertable::mutations
