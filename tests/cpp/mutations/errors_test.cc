// The public kinds of mutation and commit errors, and the conflict tests of the phases.
#include <gtest/gtest.h>

#include "supertable/mutations/mutation_error.h"

namespace korvel::supertable::mutations {
namespace {

using K = KorvelError::Kind;
using storage::StorageError;

// Builds each error value directly, with no table or storage behind it, passes it through
// to_korvel and checks the public kind and the message. Callers branch on the kind, so a changed
// mapping changes what they see even when the text stays the same.
TEST(MutationsErrors, KindsAtTheBoundary) {
  // Shown in messages as 32 lowercase hex digits padded with zeros, so 0x2a ends the last case's
  // text as 2a after thirty zeros.
  const WalId wal{0x2a};
  struct Case {
    MutationError error;
    K kind;
    // A fragment looked for anywhere in the message. An empty one is found at position 0 of any
    // message, so those cases check the kind alone.
    std::string text;
  };
  // The kind follows the inner cause, not the wrapper: under wal_store a failed CAS is Conflict
  // but an existing document is Backend, and under manifest_commit a moved schema is Conflict but
  // a superfile listed twice is Backend. A new case should keep such pairs apart.
  const std::vector<Case> cases = {
      {MutationError::row_cap(100001, kMutationRowCap), K::Cardinality, "predicate matched 100001 rows; mutation cap is 100000"},
      {MutationError::cardinality_mismatch(3, 2), K::Cardinality, "cardinality mismatch: predicate matched 3 rows; new_rows has 2"},
      {MutationError::table_dropped(), K::NotFound, "table was dropped and purged while this handle was open"},
      {MutationError::no_storage(), K::Backend, "supertable has no storage attached; delete / update requires durable storage"},
      {MutationError::wal_store(WalStoreError::cas_failed("wal/mutations/x.json")), K::Conflict,
       "WAL store error: CAS failed for \"wal/mutations/x.json\": storage etag has advanced past expected"},
      {MutationError::wal_store(WalStoreError::already_exists("k")), K::Backend, "WAL store error: WAL state doc already exists at \"k\""},
      {MutationError::storage(StorageError::precondition_failed("k")), K::Conflict, ""},
      {MutationError::storage(StorageError::permission_denied("k")), K::PermissionDenied, ""},
      {MutationError::tombstone_phase(TombstonePhaseError::sealed_past_budget("<x>")), K::Conflict,
       "tombstone phase failed: tombstone sidecars for <x> remained sealed past retry budget"},
      {MutationError::tombstone_phase(TombstonePhaseError::cas_exhausted({manifest::Uuid::nil()}, 10)), K::Conflict,
       "tombstone sidecar CAS exhausted after 10 attempts for superfile 00000000-0000-0000-0000-000000000000"},
      {MutationError::tombstone_phase(TombstonePhaseError::wrong_state(wal::state_doc::OpKind::Update,
                                                                        wal::state_doc::WalState::Intent)),
       K::Backend, "in state Intent for op Update"},
      {MutationError::append_phase(AppendPhaseError::manifest_commit(error::CommitError::schema_moved(1, 2))),
       K::Conflict, "append phase failed: manifest commit failed: "},
      {MutationError::append_phase(AppendPhaseError::manifest_commit(
           error::CommitError::make(error::CommitError::Kind::Manifest, "superfile x is already listed in the manifest"))),
       K::Backend, "already listed"},
      {MutationError::append_phase(AppendPhaseError::missing_field("preallocated_superfile_id")), K::Backend,
       "WAL is missing required field \"preallocated_superfile_id\" for the append phase"},
      {MutationError::append_phase(AppendPhaseError::span_count_mismatch(wal, 5, 6)), K::Backend,
       "minted_id_spans flatten (5) doesn't match new_row_count (6) for WAL \"0000000000000000000000000000002a\""},
  };
  for (const auto& c : cases) {
    const auto k = to_korvel(c.error);
    // Both checks are non-fatal, so one wrong mapping doesn't hide those after it.
    EXPECT_EQ(k.kind(), c.kind) << c.error.to_string();
    EXPECT_NE(k.message().find(c.text), std::string::npos) << k.message();
  }

  // Inside a commit: a lost race stays Conflict, anything else is Backend with the
  // partial-commit text, and a pending mutation says so.
  auto lost = to_korvel(CommitError::partial({}, MutationError::wal_store(WalStoreError::cas_failed("k")), 1, 7));
  EXPECT_EQ(lost.kind(), K::Conflict);
  auto other = to_korvel(CommitError::partial({}, MutationError::tombstone_phase(TombstonePhaseError::no_storage()), 1, 7));
  EXPECT_EQ(other.kind(), K::Backend);
  // Searching backwards from position 0 can match only there, so this is a prefix test. The empty
  // list of completed mutations and the total of 1 give "0 of 1".
  EXPECT_EQ(other.message().rfind("partial commit: 0 of 1 mutations completed before tombstone phase failed: ", 0), 0u)
      << other.message();
  EXPECT_NE(other.message().find("pending"), std::string::npos);
  // A failure in the appends of a commit keeps its own kind too: a dropped table is NotFound here,
  // as it is for table_dropped above.
  EXPECT_EQ(to_korvel(CommitError::appends(error::BuildError::make(error::BuildError::Kind::DroppedAndPurged))).kind(),
            K::NotFound);
}

}  // namespace
}  // namespace korvel::supertable::mutations
