// Which inputs of a compaction job an unfinished update holds. An update marks its
// target rows before it knows whether it keeps them, and undoes itself, clearing its
// marks, when it loses one of them to another mutation; a job that merged such a row
// away would lose it. An update names a sidecar in its write-ahead document before it
// marks there and no mark lands on a sealed sidecar, so once every input is sealed the
// documents read then name every mark that is not final.
#pragma once
#include <map>
#include <set>

#include "supertable/table_error.h"
#include "supertable/wal/state_doc.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::optimize::compact {

// The inputs among `inputs` that an unfinished update holds, each with the first such
// update. A document that is gone since the listing, or that cannot be decoded (no
// mutation can run it either), is passed over; any other read failure is SealFailed.
Result<std::map<manifest::SuperfileId, wal::state_doc::WalId>, error::CompactionError> inputs_held_by_unfinished_updates(
    const wal::WalStore& store, const std::set<manifest::SuperfileId>& inputs);

}  // namespace korvel::supertable::optimize::compact
