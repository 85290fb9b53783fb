// The resident index a drain's commit names. The drain derives the snapshot it is about
// to commit, the freshly written shards are made readable from the table's caches, and
// the index the search mode asks for is built over that snapshot and published first:
// the commit that lists the new shards names an index that holds their rows, so no
// query ever sees the new shards beside a stale index or with none.
#pragma once
#include <memory>
#include <variant>

#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/upload.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

// The reference for the commit's list metadata: the new index, or a clear when none
// was built (ivf, a refusal, a failure: each logged). Never fails.
std::variant<std::monostate, writer::ClearGraphs, manifest::list::RoutingRef> resident_index_for_drain_commit(
    const table::SupertableInner& hidden, const writer::CommitListMetadata& metadata,
    const writer::SuperfilePublishBatch& batch);

}  // namespace korvel::supertable::stamp
