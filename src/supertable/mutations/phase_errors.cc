/*
 * Builds, classifies and prints the errors of the two mutation phases. A factory tags a new error
 * with its kind and fills just the fields that kind needs. The conflict test, the permission test
 * and to_string then switch on the same kind to decide which fields to read. The fields are shared
 * between kinds, so a factory and the matching case in to_string must agree on what each one
 * holds. Where a lower layer's typed error is wrapped, both tests look into it instead of parsing
 * its text.
 */
#include "supertable/mutations/phase_errors.h"

#include <fmt/format.h>

#include "utils/quoted.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

namespace {
using SK = storage::StorageError::Kind;

// An empty optional gives false, so callers need not check first that a storage error is present.
bool storage_is(const std::optional<storage::StorageError>& e, SK k) { return e && e->is(k); }
// A denial inside the WAL store sits two levels down: the store error must itself be of the
// Storage kind, and the storage error it carries must be PermissionDenied. A store error of
// another kind is not a denial.
bool store_denied(const std::optional<WalStoreError>& e) {
  return e && e->kind() == WalStoreError::Kind::Storage && storage_is(e->storage_error(), SK::PermissionDenied);
}
std::string quoted_wal(const WalId& w) { return utils::quoted(w.to_hex()); }
}  // namespace

// ---------------------------------------------------------------- append phase

AppendPhaseError AppendPhaseError::missing_field(std::string field) {
  AppendPhaseError e(Kind::MissingField);
  e.text_ = std::move(field);
  return e;
}
// The expected hash goes in text_ and the computed one in text2_; to_string prints them in that
// order, so swapping them would reverse the message without any failure.
AppendPhaseError AppendPhaseError::hash_mismatch(WalId wal, std::string expected, std::string got) {
  AppendPhaseError e(Kind::HashMismatch);
  e.wal_ = wal;
  e.text_ = std::move(expected);
  e.text2_ = std::move(got);
  return e;
}
AppendPhaseError AppendPhaseError::ipc_decode(WalId wal, std::string detail) {
  AppendPhaseError e(Kind::IpcDecode);
  e.wal_ = wal;
  e.text_ = std::move(detail);
  return e;
}
// The flattened total stays 128 bits wide. Spans holding 2^64 + 3 ids against 3 new rows would, if
// cut to 64 bits, be reported as 3 against 3.
AppendPhaseError AppendPhaseError::span_count_mismatch(WalId wal, UInt128 flattened, uint32_t compared) {
  AppendPhaseError e(Kind::SpanCountMismatch);
  e.wal_ = wal;
  e.n_ = flattened;
  e.m_ = compared;
  return e;
}
AppendPhaseError AppendPhaseError::build(std::string text) {
  AppendPhaseError e(Kind::Build);
  e.text_ = std::move(text);
  return e;
}
AppendPhaseError AppendPhaseError::summary(std::string text) {
  AppendPhaseError e(Kind::Summary);
  e.text_ = std::move(text);
  return e;
}
AppendPhaseError AppendPhaseError::manifest_commit(error::CommitError c) {
  AppendPhaseError e(Kind::ManifestCommit);
  // Held through a shared pointer to const, so copies of this error share one commit error that
  // none of them can change.
  e.commit_ = std::make_shared<const error::CommitError>(std::move(c));
  return e;
}
AppendPhaseError AppendPhaseError::storage(storage::StorageError s) {
  AppendPhaseError e(Kind::Storage);
  e.storage_ = std::move(s);
  return e;
}
AppendPhaseError AppendPhaseError::wal_store(WalStoreError w) {
  AppendPhaseError e(Kind::WalStore);
  e.store_ = std::move(w);
  return e;
}

// Kinds not listed are not conflicts, so a new kind that can mean a lost race has to be added
// here. A failed storage precondition counts as one, since another writer got to the object first.
bool AppendPhaseError::is_conflict() const {
  switch (kind_) {
    case Kind::WalStore: return store_ && store_->is_conflict();
    case Kind::Storage: return storage_is(storage_, SK::PreconditionFailed);
    // The null check matters after a move: a moved-from error keeps its kind, but its commit_ is
    // empty.
    case Kind::ManifestCommit: return commit_ && commit_->is_conflict();
    default: return false;
  }
}

// Only kinds that wrap a typed error can answer true. Build and Summary carry plain text, so they
// give false whatever that text says.
bool AppendPhaseError::is_permission_denied() const {
  switch (kind_) {
    case Kind::ManifestCommit: return commit_ && commit_->is_permission_denied();
    case Kind::Storage: return storage_is(storage_, SK::PermissionDenied);
    case Kind::WalStore: return store_denied(store_);
    default: return false;
  }
}

std::string AppendPhaseError::to_string() const {
  switch (kind_) {
    case Kind::MissingField:
      return fmt::format("WAL is missing required field {} for the append phase", utils::quoted(text_));
    case Kind::NotUpdate: return "append phase invoked on a DELETE WAL; only UPDATE has an append phase";
    case Kind::NoStorage: return "supertable has no storage attached; append phase requires durable storage";
    case Kind::HashMismatch:
      return fmt::format("IPC content hash mismatch for WAL {}: expected {}, got {}", quoted_wal(wal_),
                         utils::quoted(text_), utils::quoted(text2_));
    case Kind::IpcDecode: return fmt::format("IPC sidecar decode failed for WAL {}: {}", quoted_wal(wal_), text_);
    case Kind::SpanCountMismatch:
      return fmt::format("minted_id_spans flatten ({}) doesn't match new_row_count ({}) for WAL {}",
                         wal::state_doc::uint128_decimal(n_), m_,
                         quoted_wal(wal_));
    case Kind::Build: return fmt::format("superfile build failed: {}", text_);
    case Kind::Summary: return fmt::format("summarizing the superfile failed: {}", text_);
    case Kind::ManifestCommit: return fmt::format("manifest commit failed: {}", commit_ ? commit_->to_string() : "");
    case Kind::Storage: return fmt::format("storage error: {}", storage_ ? storage_->to_string() : "");
    case Kind::WalStore: return fmt::format("WAL store error: {}", store_ ? store_->to_string() : "");
  }
  // The switch has no default, which lets the compiler warn when a new kind lacks a message. This
  // line is reached only by a value outside the enum.
  return "invariant: unknown append phase error";
}

// ---------------------------------------------------------------- tombstone phase

TombstonePhaseError TombstonePhaseError::wal_store(WalStoreError w) {
  TombstonePhaseError e(Kind::WalStore);
  e.store_ = std::move(w);
  return e;
}
// op_ and state_ have defaults, Delete and Intent, which form a valid pair for this phase, so they
// mean something only when the kind is WrongState.
TombstonePhaseError TombstonePhaseError::wrong_state(wal::state_doc::OpKind op, wal::state_doc::WalState state) {
  TombstonePhaseError e(Kind::WrongState);
  e.op_ = op;
  e.state_ = state;
  return e;
}
TombstonePhaseError TombstonePhaseError::sealed_past_budget(std::string label) {
  TombstonePhaseError e(Kind::SealedPastBudget);
  e.text_ = std::move(label);
  return e;
}
TombstonePhaseError TombstonePhaseError::cas_exhausted(manifest::SuperfileId id, uint32_t attempts) {
  TombstonePhaseError e(Kind::CasExhausted);
  // The id is stored as text because it is needed only for the message, while the attempt count
  // stays a number that attempts() can return.
  e.text_ = id.to_string();
  e.n_ = attempts;
  return e;
}
TombstonePhaseError TombstonePhaseError::id_scan(std::string label, std::string message) {
  TombstonePhaseError e(Kind::IdScan);
  e.text_ = std::move(label);
  e.text2_ = std::move(message);
  return e;
}
TombstonePhaseError TombstonePhaseError::manifest_stamp(error::CommitError c) {
  TombstonePhaseError e(Kind::ManifestStamp);
  e.commit_ = std::make_shared<const error::CommitError>(std::move(c));
  return e;
}
TombstonePhaseError TombstonePhaseError::codec(wal::SidecarCodecError c) {
  TombstonePhaseError e(Kind::Codec);
  e.codec_ = std::move(c);
  return e;
}
TombstonePhaseError TombstonePhaseError::storage(storage::StorageError s) {
  TombstonePhaseError e(Kind::Storage);
  e.storage_ = std::move(s);
  return e;
}
TombstonePhaseError TombstonePhaseError::hidden_record(std::string text, bool conflict) {
  TombstonePhaseError e(Kind::HiddenRecord);
  e.text_ = std::move(text);
  // The caller decides whether this was a lost race, because the text alone cannot tell
  // is_conflict().
  e.conflict_ = conflict;
  return e;
}

TombstonePhaseError TombstonePhaseError::unsettled(std::string label, WalId holder) {
  TombstonePhaseError e(Kind::Unsettled);
  e.text_ = std::move(label);
  // The holder is the other update that still marks the targets, not the WAL whose phase failed.
  e.text2_ = holder.to_hex();
  return e;
}

// Three kinds are conflicts by their nature, with nothing wrapped to ask: sidecars that stayed
// sealed, a compare-and-swap that ran out of attempts, and targets another update still holds.
// HiddenRecord depends on its flag, and the wrapping kinds ask the error inside.
bool TombstonePhaseError::is_conflict() const {
  switch (kind_) {
    case Kind::WalStore: return store_ && store_->is_conflict();
    case Kind::SealedPastBudget:
    case Kind::CasExhausted:
    case Kind::Unsettled: return true;
    case Kind::ManifestStamp: return commit_ && commit_->is_conflict();
    case Kind::Storage: return storage_is(storage_, SK::PreconditionFailed);
    case Kind::HiddenRecord: return conflict_;
    default: return false;
  }
}

// IdScan and HiddenRecord keep their cause as text and Codec is not consulted, so each gives false
// here.
bool TombstonePhaseError::is_permission_denied() const {
  switch (kind_) {
    case Kind::ManifestStamp: return commit_ && commit_->is_permission_denied();
    case Kind::Storage: return storage_is(storage_, SK::PermissionDenied);
    case Kind::WalStore: return store_denied(store_);
    default: return false;
  }
}

std::string TombstonePhaseError::to_string() const {
  switch (kind_) {
    case Kind::WalStore: return fmt::format("WAL store error: {}", store_ ? store_->to_string() : "");
    case Kind::WrongState:
      // The state is printed before the op, the reverse of the factory's argument order. An update
      // still in Intent lands here, since an update must be Appended before its targets are
      // tombstoned, while a delete starts from Intent.
      return fmt::format("tombstone phase invoked on WAL in state {} for op {}; expected Appended (UPDATE) or Intent "
                         "(DELETE)",
                         wal::state_doc::display(state_), wal::state_doc::display(op_));
    case Kind::NoStorage: return "supertable has no storage attached; tombstone phase requires durable storage";
    case Kind::SealedPastBudget: return fmt::format("tombstone sidecars for {} remained sealed past retry budget", text_);
    case Kind::CasExhausted:
      return fmt::format("tombstone sidecar CAS exhausted after {} attempts for superfile {}", n_, text_);
    case Kind::IdScan: return fmt::format("failed to scan _id column for {}: {}", text_, text2_);
    case Kind::ManifestStamp:
      return fmt::format("tombstone-seq manifest stamp failed: {}", commit_ ? commit_->to_string() : "");
    case Kind::Codec: return fmt::format("tombstone sidecar codec error: {}", codec_ ? codec_->to_string() : "");
    case Kind::Storage: return fmt::format("storage error: {}", storage_ ? storage_->to_string() : "");
    case Kind::HiddenRecord: return fmt::format("recording the deleted ids in the hidden vector index failed: {}", text_);
    case Kind::Unsettled:
      return fmt::format("targets {} stay marked by the unfinished update {}, which has neither finished nor undone itself",
                         text_, text2_);
  }
  return "invariant: unknown tombstone phase error";
}

}  // namespace korvel::supertable::mutations
