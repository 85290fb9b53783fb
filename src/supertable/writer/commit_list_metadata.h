// CommitListMetadata: the table-level changes a commit carries besides the superfile
// entries it adds and removes (schema, partition strategy, global vector index, drained
// ranges, superseded cells, split checks, the graph-artifact reference). Every field is
// optional; an unset one leaves the manifest's value alone. The retry loop checks and
// re-applies the record on top of whatever state each attempt lands on, so a change
// computed against an older state survives other writers' commits.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "supertable/hidden_deleted.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::writer {

// A check of the state a commit attempt builds on: a maintenance commit whose inputs a
// concurrent commit changed fails with the guard's error instead of publishing.
using CommitGuard = std::function<Result<void, error::CommitError>(const manifest::ManifestSnapshot&)>;

// Clears the list's graph-artifact reference.
struct ClearGraphs {};

struct CommitListMetadata {
  std::optional<uint32_t> expected_schema_id;  // compared, never written
  std::optional<manifest::list::PartitionStrategy> partition_strategy;
  std::optional<manifest::list::GlobalVectorIndex> global_vector_index;
  std::optional<manifest::list::DrainedVersionRanges> drained_ranges;  // unioned with the list's
  // User row ids added to the hidden index's deleted-id list (rows deleted while the
  // drain that moves them was under way).
  std::optional<std::vector<StableId>> deleted_user_ids_added;
  std::optional<std::map<manifest::Uuid, std::set<uint32_t>>> superseded_cells;  // added to the set
  std::optional<std::map<uint32_t, manifest::list::CellSplitCheck>> split_checks;  // added to the map
  // Unset (monostate), cleared, or set to a new reference.
  std::variant<std::monostate, ClearGraphs, manifest::list::RoutingRef> slow_vector_state_graphs;
  std::shared_ptr<const schema::TableSchema> schema;

  // True when nothing but (possibly) the expected schema id is set.
  bool empty() const;
  // The schema this commit was built against must still be current; a new schema may
  // not make a column non-nullable while the snapshot lists superfiles; a grid record
  // may not replace a different one already recorded (SchemaMoved with equal ids: the
  // commit is rebuilt against the recorded grid).
  Result<void, error::CommitError> check_schema(const manifest::ManifestSnapshot& snapshot) const;
  // The snapshot with every set field applied (copy-on-write). Never fails.
  manifest::ManifestSnapshot apply(const manifest::ManifestSnapshot& snapshot) const;
};

// Commits a metadata-only change (nothing added or removed) and installs the result in
// the handle. Without storage the change is applied to the handle's snapshot directly:
// callers (the handle's single writer) must not run two at once.
// `guard` checks the state every attempt builds on (none: no check).
Result<void, error::BuildError> persist_list_metadata(const std::shared_ptr<table::SupertableInner>& table,
                                                      CommitListMetadata metadata, CommitGuard guard = {});
// A commit error as the table's build error; a build error raised inside the commit
// (a guard's) keeps its own kind and text.
error::BuildError commit_to_build_error(const error::CommitError& e);

}  // namespace korvel::supertable::writer
