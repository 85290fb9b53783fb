// The drivers that carry one prepared delete or update through the write-ahead
// pipeline: the document (and an update's row payload) is stored create-only, the
// phases run under the document's lease, and the finished objects are removed. A
// driver whose phase fails hands its lease back and leaves the document for recovery.
#pragma once
#include <memory>
#include <utility>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "supertable/mutations/mutation_error.h"
#include "supertable/wal/state_doc.h"
#include "utils/bytes.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::mutations {

using wal::state_doc::SupertableHandleId;
using wal::state_doc::WalStateDoc;

struct PhaseCounts {
  uint64_t matched = 0;  // the targets as the mutation completed (another mutation may have moved them)
  uint64_t n_tombstoned = 0;
  uint64_t n_not_found = 0;
};

// A prepared delete: the document in INTENT with the handle's lease.
Result<PhaseCounts, MutationError> drive_one_delete(const std::shared_ptr<table::SupertableInner>& handle,
                                                    WalStateDoc doc);
// A prepared update: its row payload and its document in INTENT. An update that lost
// its rows to another mutation and undid itself fails with LostTargets.
Result<PhaseCounts, MutationError> drive_one_update(const std::shared_ptr<table::SupertableInner>& handle,
                                                    WalStateDoc doc, ::korvel::utils::Bytes payload,
                                                    const runtime_metrics::op_stats::CollectorRef& stats);

// Hands the lease back after a failed phase so recovery need not wait for it to lapse;
// a failure is only logged.
void release_mutation_lease(const wal::WalStore& store, const wal::state_doc::WalId& id, SupertableHandleId owner);

// The handle's id as a lease owner.
SupertableHandleId owner_of(const table::SupertableInner& handle);

}  // namespace korvel::supertable::mutations
