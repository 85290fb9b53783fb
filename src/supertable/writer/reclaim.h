// Deferred reclaim of superseded objects. After an operation that committed, the handle's
// pending set (see SupertableInner::hold_superseded) is handed to one background job
// that waits kReclaimDelay and then deletes what the table's committed state still does
// not reference. Nothing waits for the job; a failure only logs, and whatever is left
// behind (a process that exits first, a failed delete) is the listing sweep's.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "storage/storage_provider.h"
#include "supertable/superseded/superseded.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::writer {

inline constexpr std::chrono::seconds kReclaimDelay{300};

// Takes the handle's pending set and schedules its reclaim after kReclaimDelay; does
// nothing without storage or with an empty set. Returns at once; never fails. The job
// keeps the handle state alive until it has run.
void schedule_background_storage_reclaim(std::shared_ptr<table::SupertableInner> table);

// The reclaim itself: refreshes the handle to the committed state, then deletes the
// set's objects that neither that state, a snapshot a reader of the handle pins, nor an
// upload in flight references, and that were not modified after the set was superseded
// (a later commit that reused a content-addressed object rewrote it), together with the
// term-index slices that only the replaced roots referenced. Failed deletes only log.
// A table found dropped and purged ends it quietly; any other refresh failure gives the
// set back to the handle and fails.
Result<void, std::string> reclaim(const superseded::Superseded& set, table::SupertableInner& table);

}  // namespace korvel::supertable::writer
