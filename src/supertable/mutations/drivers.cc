/*
 * Carries one mutation through its storage steps in a fixed order and turns a failure at any step
 * into a MutationError. Both drivers store the document first and then pass it, with its etag,
 * into the phases. An update runs the append phase before the tombstone phase, and the second
 * phase starts from the document and etag the first one returned. Stored objects are removed only
 * once the tombstone phase has succeeded.
 */
#include "supertable/mutations/drivers.h"

#include "supertable/mutations/append_phase.h"
#include "supertable/mutations/tombstone_phase.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/lease.h"
#include "utils/log.h"
#include "supertable/writer/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::mutations {

SupertableHandleId owner_of(const table::SupertableInner& handle) {
  return SupertableHandleId{static_cast<StableId>(handle.handle_id())};
}

void release_mutation_lease(const wal::WalStore& store, const wal::state_doc::WalId& id, SupertableHandleId owner) {
  auto released = wal::lease::try_release(store, id, owner);
  if (!released)
    log::debug(writer::kTarget,
               "supertable: could not hand back the WAL lease after a failed mutation; recovery picks the WAL up once "
               "the lease expires",
               {{"error", released.error().to_string()}});
}

Result<PhaseCounts, MutationError> drive_one_delete(const std::shared_ptr<table::SupertableInner>& handle,
                                                    WalStateDoc doc) {
  const wal::WalStore store(handle->options()->storage);
  // Copied out because the document is moved into the phase, while the lease release and the
  // removal still need its id.
  const auto id = doc.wal_id;
  auto etag = store.create(doc);
  if (!etag) return unexpected(MutationError::wal_store(std::move(etag).error()));
  auto done = run_tombstone_phase(handle, store, std::move(doc), std::move(*etag));
  if (!done) {
    release_mutation_lease(store, id, owner_of(*handle));
    return unexpected(MutationError::tombstone_phase(std::move(done).error()));
  }
  // A failed delete leaves a COMPLETE document for the sweep.
  (void)store.delete_state(id);
  return PhaseCounts{done->matched, done->n_tombstoned, done->n_not_found};
}

Result<PhaseCounts, MutationError> drive_one_update(const std::shared_ptr<table::SupertableInner>& handle,
                                                    WalStateDoc doc, ::korvel::utils::Bytes payload,
                                                    const runtime_metrics::op_stats::CollectorRef& stats) {
  const wal::WalStore store(handle->options()->storage);
  const auto id = doc.wal_id;
  // The row payload goes in before the document, so a document found in storage has its rows
  // beside it.
  if (auto put = store.put_arrow(id, std::move(payload)); !put)
    return unexpected(MutationError::wal_store(std::move(put).error()));
  auto etag = store.create(doc);
  // The lease is part of the document, so the returns up to here have none to hand back.
  if (!etag) return unexpected(MutationError::wal_store(std::move(etag).error()));
  auto appended = run_append_phase(stats, handle, store, std::move(doc), std::move(*etag));
  if (!appended) {
    release_mutation_lease(store, id, owner_of(*handle));
    return unexpected(MutationError::append_phase(std::move(appended).error()));
  }
  // By now the new rows are published, so a stop between the phases leaves old and new rows both
  // listed rather than neither.
  auto done = run_tombstone_phase(handle, store, std::move(appended->doc), std::move(appended->etag));
  if (!done) {
    release_mutation_lease(store, id, owner_of(*handle));
    return unexpected(MutationError::tombstone_phase(std::move(done).error()));
  }
  (void)store.delete_arrow(id);
  (void)store.delete_state(id);
  // An undone update is finished too: its objects are already removed and its lease needs no
  // release. With 3 rows now matching for 2 new ones, the caller gets LostTargets(3, 2).
  if (done->rolled_back)
    return unexpected(MutationError::lost_targets(done->live_matched, done->doc.new_row_count.value_or(0)));
  return PhaseCounts{done->matched, done->n_tombstoned, done->n_not_found};
}

}  // namespace korvel::supertable::mutations
