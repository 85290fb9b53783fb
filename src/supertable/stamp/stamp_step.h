// The commit of one maintenance stamp: a build step run on each attempt's base snapshot
// (nothing to publish, or the snapshot to publish), published by the list-only stamp
// commit loop, which retries a lost race (also one that lands while the step runs) on
// the table's commit-attempt budget.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

using StampStep = std::function<Result<std::optional<manifest::ManifestSnapshot>, error::BuildError>(
    const manifest::ManifestSnapshot& base)>;

// True when the step's snapshot was committed; false when the last attempt's step found
// nothing to publish.
Result<bool, error::BuildError> commit_stamp_step(const std::shared_ptr<table::SupertableInner>& table,
                                                  const StampStep& step);

// Every superfile the snapshot lists; a load failure as a store error.
Result<manifest::EntryList, error::BuildError> listed_entries(const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::stamp
