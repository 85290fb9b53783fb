/*
 * Builds the mutation and commit errors, classifies them, words them and maps them to the
 * engine-wide KorvelError. Each factory fills just the payload that belongs to its kind, and the
 * classifiers and to_string read the payload chosen by that kind. A new kind therefore needs its
 * case in each of these switches, or it falls to their defaults. The to_korvel conversions test
 * the classifications in a set order, and the first match decides the result.
 */
#include "supertable/mutations/mutation_error.h"
#include "utils/int128.h"

#include <fmt/format.h>

namespace korvel::supertable::mutations {

namespace {
using SK = storage::StorageError::Kind;

// A denial counts whether the query error reports it itself or a storage error further down its
// chain does.
bool query_denied(const error::QueryError& q) {
  if (q.kind() == error::QueryError::Kind::PermissionDenied) return true;
  return q.lower() && q.lower()->chain_has_storage(SK::PermissionDenied);
}
bool load_denied(const manifest::ManifestLoadError& e) {
  return e.storage_error() && e.storage_error()->is(SK::PermissionDenied);
}
}  // namespace

MutationError MutationError::predicate_failed(error::QueryError e) {
  MutationError m(Kind::PredicateFailed);
  // Held through a shared pointer to const, so copies of the MutationError share one payload.
  m.query_ = std::make_shared<const error::QueryError>(std::move(e));
  return m;
}
// The meaning of a_ and b_ depends on the kind: matched rows and cap here, matched rows and new
// rows for the cardinality and lost-target errors. The text prints a_ first, so swapping them
// would swap the numbers in the message.
MutationError MutationError::row_cap(uint64_t matched, uint64_t cap) {
  MutationError m(Kind::RowCap);
  m.a_ = matched;
  m.b_ = cap;
  return m;
}
MutationError MutationError::cardinality_mismatch(uint64_t matched, uint64_t new_rows) {
  MutationError m(Kind::CardinalityMismatch);
  m.a_ = matched;
  m.b_ = new_rows;
  return m;
}
MutationError MutationError::new_rows_rejected(error::BuildError e) {
  MutationError m(Kind::NewRowsRejected);
  m.build_ = std::make_shared<const error::BuildError>(std::move(e));
  return m;
}
MutationError MutationError::storage(storage::StorageError e) {
  MutationError m(Kind::Storage);
  m.storage_ = std::move(e);
  return m;
}
MutationError MutationError::wal_store(WalStoreError e) {
  MutationError m(Kind::WalStore);
  m.store_ = std::move(e);
  return m;
}
MutationError MutationError::append_phase(AppendPhaseError e) {
  MutationError m(Kind::AppendPhase);
  m.append_ = std::move(e);
  return m;
}
MutationError MutationError::tombstone_phase(TombstonePhaseError e) {
  MutationError m(Kind::TombstonePhase);
  m.tombstone_ = std::move(e);
  return m;
}
MutationError MutationError::refresh(manifest::ManifestLoadError e) {
  MutationError m(Kind::Refresh);
  m.load_ = std::make_shared<const manifest::ManifestLoadError>(std::move(e));
  return m;
}

MutationError MutationError::lost_targets(uint64_t matched_now, uint64_t new_rows) {
  MutationError m(Kind::LostTargets);
  m.a_ = matched_now;
  m.b_ = new_rows;
  return m;
}

// LostTargets is a conflict by its kind alone; the storage, store and phase kinds are conflicts
// only if the error they carry is one. The remaining kinds never count as a lost race.
bool MutationError::is_conflict() const {
  switch (kind_) {
    case Kind::LostTargets: return true;
    case Kind::Storage: return storage_ && storage_->is(SK::PreconditionFailed);
    case Kind::WalStore: return store_ && store_->is_conflict();
    case Kind::AppendPhase: return append_ && append_->is_conflict();
    case Kind::TombstonePhase: return tombstone_ && tombstone_->is_conflict();
    default: return false;
  }
}

// NewRowsRejected is not looked into here: to_korvel passes its build error to that error's own
// conversion.
bool MutationError::is_permission_denied() const {
  switch (kind_) {
    case Kind::PredicateFailed: return query_ && query_denied(*query_);
    case Kind::Storage: return storage_ && storage_->is(SK::PermissionDenied);
    case Kind::WalStore:
      return store_ && store_->kind() == WalStoreError::Kind::Storage && store_->storage_error() &&
             store_->storage_error()->is(SK::PermissionDenied);
    case Kind::AppendPhase: return append_ && append_->is_permission_denied();
    case Kind::TombstonePhase: return tombstone_ && tombstone_->is_permission_denied();
    case Kind::Refresh: return load_ && load_denied(*load_);
    default: return false;
  }
}

std::string MutationError::to_string() const {
  switch (kind_) {
    case Kind::PredicateFailed: return fmt::format("predicate evaluation failed: {}", query_ ? query_->to_string() : "");
    case Kind::TableDropped: return "table was dropped and purged while this handle was open";
    case Kind::RowCap: return fmt::format("predicate matched {} rows; mutation cap is {}", a_, b_);
    case Kind::CardinalityMismatch:
      return fmt::format("cardinality mismatch: predicate matched {} rows; new_rows has {}", a_, b_);
    case Kind::NewRowsRejected: return fmt::format("new_rows rejected: {}", build_ ? build_->to_string() : "");
    case Kind::NoStorage: return "supertable has no storage attached; delete / update requires durable storage";
    case Kind::Storage: return fmt::format("storage error: {}", storage_ ? storage_->to_string() : "");
    case Kind::WalStore: return fmt::format("WAL store error: {}", store_ ? store_->to_string() : "");
    case Kind::AppendPhase: return fmt::format("append phase failed: {}", append_ ? append_->to_string() : "");
    case Kind::TombstonePhase: return fmt::format("tombstone phase failed: {}", tombstone_ ? tombstone_->to_string() : "");
    case Kind::Refresh:
      return fmt::format("failed to refresh to the latest manifest for target resolution: {}",
                         load_ ? load_->to_string() : "");
    case Kind::LostTargets:
      return fmt::format(
          "another mutation replaced or deleted the matched rows first; the predicate now matches {} rows for {} new "
          "rows, so the update was undone",
          a_, b_);
  }
  // Reached only if kind_ holds a value outside the enumerators, since each of them returns above.
  return "invariant: unknown mutation error";
}

CommitError CommitError::appends(error::BuildError e) {
  CommitError c(Kind::Appends);
  c.build_ = std::make_shared<const error::BuildError>(std::move(e));
  return c;
}

// The error passed in is the one that stopped the commit; the ids are those of the mutations
// finished before it. The text gives only their number, so 2 finished ids with a total of 5 read
// "2 of 5 mutations completed".
CommitError CommitError::partial(std::vector<UInt128> completed_wal_ids, MutationError e, uint64_t total,
                                 std::optional<UInt128> pending) {
  CommitError c(Kind::Partial);
  c.completed_ = std::move(completed_wal_ids);
  c.mutation_ = std::make_shared<const MutationError>(std::move(e));
  c.total_ = total;
  c.pending_ = pending;
  return c;
}

// For a partial commit the failed mutation alone decides, however many were completed before it.
bool CommitError::is_conflict() const {
  if (kind_ == Kind::Appends) return build_ && build_->is_conflict();
  return mutation_ && mutation_->is_conflict();
}

std::string CommitError::to_string() const {
  if (kind_ == Kind::Appends) return fmt::format("append-phase commit failed: {}", build_ ? build_->to_string() : "");
  std::string text = fmt::format("partial commit: {} of {} mutations completed before {}", completed_.size(), total_,
                                 mutation_ ? mutation_->to_string() : "");
  if (pending_)
    text += fmt::format("; the mutation is pending (WAL {}) and is finished before the next delete or update",
                        wal::state_doc::id_to_hex(static_cast<StableId>(*pending_)));
  return text;
}

// Conflict and denial are tested before the kind, so they win over it: a predicate that failed on
// denied storage becomes permission_denied and does not reach the query conversion.
KorvelError to_korvel(const MutationError& e) {
  using K = MutationError::Kind;
  if (e.is_conflict()) return KorvelError::conflict(e.to_string());
  if (e.is_permission_denied()) return KorvelError::permission_denied(e.to_string());
  switch (e.kind()) {
    case K::PredicateFailed: return error::from_query_ref(*e.query_error());
    case K::TableDropped: return KorvelError::not_found(e.to_string());
    case K::RowCap:
    case K::CardinalityMismatch: return KorvelError::cardinality(e.to_string());
    case K::NewRowsRejected: return error::to_korvel(*e.build_error());
    case K::Storage: {
      // The storage error's own text is passed on, without the prefix that
      // MutationError::to_string puts before it.
      const auto& s = *e.storage_error();
      if (s.is(SK::NotFound)) return KorvelError::not_found(s.to_string());
      if (s.is(SK::PermissionDenied)) return KorvelError::permission_denied(s.to_string());
      if (s.is(SK::PreconditionFailed)) return KorvelError::conflict(s.to_string());
      return KorvelError::io(s.to_string());
    }
    // Takes the missing-storage and refresh errors and the store and phase failures that were
    // neither a conflict nor a denial.
    default: return KorvelError::backend(e.to_string());
  }
}

KorvelError to_korvel(const CommitError& e) {
  const auto& m = e.mutation_error();
  // An exhausted budget is looked for first, in the predicate of a partial commit and then in the
  // build error of an append. It is reported with its own text, without the count of completed
  // mutations.
  if (e.kind() == CommitError::Kind::Partial && m && m->kind() == MutationError::Kind::PredicateFailed &&
      m->query_error()) {
    if (auto budget = m->query_error()->over_budget()) return KorvelError::over_budget(*budget);
  }
  const auto& b = e.build_error();
  if (e.kind() == CommitError::Kind::Appends && b && b->kind() == error::BuildError::Kind::OverBudget)
    return KorvelError::over_budget(b->text());
  if (e.is_conflict()) return KorvelError::conflict(e.to_string());
  // Both paths return, so the checks below see only append failures. The mutation's kind is not
  // translated further: one that is no conflict, denial or exhausted budget ends as a backend
  // error with the partial-commit text.
  if (e.kind() == CommitError::Kind::Partial) {
    if (m && m->is_permission_denied()) return KorvelError::permission_denied(e.to_string());
    return KorvelError::backend(e.to_string());
  }
  if (b && b->is_permission_denied()) return KorvelError::permission_denied(e.to_string());
  if (b && b->kind() == error::BuildError::Kind::DroppedAndPurged) return KorvelError::not_found(e.to_string());
  // A schema error keeps the conversion of the build error itself, so its text lacks the
  // append-phase prefix that the neighbouring cases carry.
  if (b && b->kind() == error::BuildError::Kind::Schema) return error::to_korvel(*b);
  return KorvelError::backend(e.to_string());
}

}  // namespace korvel::supertable::mutations
