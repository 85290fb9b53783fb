// The errors of the two phases of a mutation: the append phase of an update (the
// replacement superfile) and the tombstone phase of every delete and update. Each has a
// conflict test that tells a lost race from any other failure; the mutation errors
// consult it so a lost race reaches the caller as the Conflict kind.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/storage_error.h"
#include "supertable/manifest/uuid.h"
#include "supertable/table_error.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/tombstones_codec.h"
#include "supertable/wal/wal_store.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

using wal::WalStoreError;
using wal::state_doc::WalId;

class AppendPhaseError {
 public:
  enum class Kind { MissingField, NotUpdate, NoStorage, HashMismatch, IpcDecode, SpanCountMismatch, Build, Summary,
                    ManifestCommit, Storage, WalStore };
  static AppendPhaseError missing_field(std::string field);
  static AppendPhaseError not_update() { return AppendPhaseError(Kind::NotUpdate); }
  static AppendPhaseError no_storage() { return AppendPhaseError(Kind::NoStorage); }
  static AppendPhaseError hash_mismatch(WalId wal, std::string expected, std::string got);
  static AppendPhaseError ipc_decode(WalId wal, std::string detail);
  // `flattened`: the ids the spans hold, which a damaged document may put past 2^64.
  static AppendPhaseError span_count_mismatch(WalId wal, UInt128 flattened, uint32_t compared);
  static AppendPhaseError build(std::string text);
  static AppendPhaseError summary(std::string text);
  static AppendPhaseError manifest_commit(error::CommitError e);
  static AppendPhaseError storage(storage::StorageError e);
  static AppendPhaseError wal_store(WalStoreError e);

  Kind kind() const { return kind_; }
  const std::shared_ptr<const error::CommitError>& commit_error() const { return commit_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  const std::optional<WalStoreError>& store_error() const { return store_; }
  UInt128 count() const { return n_; }
  uint32_t compared() const { return m_; }
  bool is_conflict() const;
  bool is_permission_denied() const;
  std::string to_string() const;

 private:
  explicit AppendPhaseError(Kind k) : kind_(k) {}
  Kind kind_;
  WalId wal_;
  std::string text_, text2_;
  UInt128 n_ = 0;
  uint32_t m_ = 0;
  std::shared_ptr<const error::CommitError> commit_;
  std::optional<storage::StorageError> storage_;
  std::optional<WalStoreError> store_;
};

class TombstonePhaseError {
 public:
  enum class Kind { WalStore, WrongState, NoStorage, SealedPastBudget, CasExhausted, IdScan, ManifestStamp, Codec,
                    Storage, HiddenRecord, Unsettled };
  static TombstonePhaseError wal_store(WalStoreError e);
  static TombstonePhaseError wrong_state(wal::state_doc::OpKind op, wal::state_doc::WalState state);
  static TombstonePhaseError no_storage() { return TombstonePhaseError(Kind::NoStorage); }
  static TombstonePhaseError sealed_past_budget(std::string label);
  static TombstonePhaseError cas_exhausted(manifest::SuperfileId id, uint32_t attempts);
  static TombstonePhaseError id_scan(std::string label, std::string message);
  static TombstonePhaseError manifest_stamp(error::CommitError e);
  static TombstonePhaseError codec(wal::SidecarCodecError e);
  static TombstonePhaseError storage(storage::StorageError e);
  // The deleted ids could not be added to the hidden vector index's list; `conflict`
  // when a concurrent commit kept winning.
  static TombstonePhaseError hidden_record(std::string text, bool conflict);
  // Targets another update marked did not come free: that update neither finished nor
  // undid itself in time. A lost race; the document stays for recovery.
  static TombstonePhaseError unsettled(std::string label, WalId holder);

  Kind kind() const { return kind_; }
  const std::shared_ptr<const error::CommitError>& commit_error() const { return commit_; }
  const std::optional<storage::StorageError>& storage_error() const { return storage_; }
  const std::optional<WalStoreError>& store_error() const { return store_; }
  uint32_t attempts() const { return n_; }
  bool is_conflict() const;
  bool is_permission_denied() const;
  std::string to_string() const;

 private:
  explicit TombstonePhaseError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_, text2_;
  uint32_t n_ = 0;
  bool conflict_ = false;
  wal::state_doc::OpKind op_ = wal::state_doc::OpKind::Delete;
  wal::state_doc::WalState state_ = wal::state_doc::WalState::Intent;
  std::shared_ptr<const error::CommitError> commit_;
  std::optional<storage::StorageError> storage_;
  std::optional<WalStoreError> store_;
  std::optional<wal::SidecarCodecError> codec_;
};

}  // namespace korvel::supertable::mutations
