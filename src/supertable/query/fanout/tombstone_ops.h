// Leaving deleted rows out of per-superfile results. A superfile's deleted local rows
// come from the table's tombstone sidecar cache (validated against the tombstone
// sequence numbers of the reader's own snapshot, never the freshness window, so a
// commit made while a query runs cannot bring rows back) as a shared read-only bitmap;
// these helpers hand it to a kernel as a deny set, filter a hit list, or subtract it
// from a candidate bitmap. A sidecar that cannot be read fails the call with
// "tombstone cache: {}" and leaves the caller's list or bitmap untouched.
//
// Blocking (a stale sidecar is read from storage); safe from many threads at once.
#pragma once
#include <memory>
#include <vector>

#include "supertable/query/fanout/fanout_context.h"
#include "supertable/query/superfile_hit.h"

class Roaring;

namespace korvel::supertable::query::fanout {

using DenySet = std::shared_ptr<const ::Roaring>;

// The superfile's deleted rows as a deny set, or none when it has no deleted row.
Result<DenySet, QueryError> tombstone_deny_set(const tombstones::PinnedSidecars& sidecars,
                                               const manifest::SuperfileId& id, Instant started);

// Removes, in place and keeping the order of the others, the hits whose local row is
// deleted in the entry's superfile. No cache: nothing removed, nothing read.
Result<void, QueryError> apply_tombstone_filter(const SidecarsPtr& sidecars, const manifest::SuperfileEntry& entry,
                                                std::vector<SuperfileHit>& hits, Instant started);

// Removes the entry's deleted rows from a candidate bitmap. No cache: unchanged.
Result<void, QueryError> subtract_tombstones(::Roaring& candidates, const manifest::SuperfileEntry& entry,
                                             const SidecarsPtr& sidecars, Instant started);

}  // namespace korvel::supertable::query::fanout
