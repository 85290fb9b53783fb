// A commit that changes only the manifest list (no superfile added or removed): the
// tombstone sequence stamp of the tombstone phase and the hidden index's deleted-id
// list. Each attempt builds the stamped snapshot from the handle's current one, checks
// that the commit pointer still names that snapshot's manifest and writes the next
// manifest conditionally on the pointer's etag; a moved pointer or a lost race reloads
// the handle and tries again on top of the newer state, after the commit backoff, up
// to the table's commit-attempt budget.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

// The stamped snapshot of `base`, or none when `base` needs no change (nothing is
// written then). Called once per attempt.
using StampFn = std::function<Result<std::optional<manifest::ManifestSnapshot>, error::CommitError>(
    const manifest::ManifestSnapshot& base)>;

// Commits the stamp and installs it in the handle (bringing its sidecar cache forward).
// A pointer found gone marks the handle's dropped flag and fails with PointerDeleted.
Result<void, error::CommitError> commit_stamp(const std::shared_ptr<table::SupertableInner>& handle,
                                              const StampFn& stamp);

}  // namespace korvel::supertable::mutations
