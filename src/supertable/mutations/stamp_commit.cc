/*
 * Commits a manifest-only change by optimistic retry: stamp the handle's current snapshot, fetch
 * the pointer's etag, write against that etag, and install the result in the handle.
 * RetriesExhausted from either storage step means the base was overtaken, so the handle is
 * refreshed and the stamp built anew; other errors end the commit.
 */
#include "supertable/mutations/stamp_commit.h"

#include <algorithm>
#include <thread>

#include "storage/storage_provider.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/commit_loop.h"

namespace korvel::supertable::mutations {

using manifest::ManifestSnapshot;

Result<void, error::CommitError> commit_stamp(const std::shared_ptr<table::SupertableInner>& handle,
                                              const StampFn& stamp) {
  const auto& storage = handle->options()->storage;
  if (!storage) return unexpected(error::CommitError::make(error::CommitError::Kind::Manifest, "no storage attached"));
  // A configured budget of 0 still gives one attempt.
  const uint32_t attempts = std::max<uint32_t>(1, handle->options()->commit_attempts);
  // Lowest manifest id the next attempt may use, with 0 for no limit. It only rises, so a retry
  // does not fall back to an id that an earlier lost attempt ruled out.
  uint64_t floor = 0;
  for (uint32_t i = 0; i < attempts; ++i) {
    const bool last = i + 1 == attempts;
    manifest::SnapshotPtr base = handle->current();
    if (floor != 0) base = std::make_shared<const ManifestSnapshot>(base->with_next_manifest_id_floor(floor));
    std::optional<ManifestSnapshot> stamped;
    KORVEL_TRY_ASSIGN(stamped, stamp(*base));
    // Nothing to change counts as success, without touching the pointer.
    if (!stamped) return {};
    auto etag = manifest::get_current_manifest_etag(*storage, *base);
    if (!etag) {
      const auto kind = etag.error().kind();
      if (kind == error::CommitError::Kind::PointerDeleted) handle->mark_pointer_deleted();
      if (kind != error::CommitError::Kind::RetriesExhausted || last) return unexpected(std::move(etag).error());
      // The pointer moved on since the handle loaded: stamp the newer state instead,
      // reloaded after the pause so that it is still the newest when stamped.
      std::this_thread::sleep_for(writer::retry_pause(i, std::chrono::system_clock::now()));
      KORVEL_TRY(writer::refresh_inner_state(*handle));
      continue;
    }
    auto written = stamped->write(*storage, *etag, {});
    if (written) {
      // `base` and `next` are compared before the install, while the handle still holds the older
      // state.
      auto next = std::make_shared<const ManifestSnapshot>(std::move(*stamped));
      handle->note_superseded(*base, *next, {});
      handle->install_snapshot(next);
      handle->reconcile_tombstone_seqs();
      return {};
    }
    // The last attempt returns the error at once, skipping a pause and reload that no further
    // attempt would use.
    if (written.error().kind() != error::CommitError::Kind::RetriesExhausted || last)
      return unexpected(std::move(written).error());
    std::this_thread::sleep_for(writer::retry_pause(i, std::chrono::system_clock::now()));
    uint64_t found = 0;
    KORVEL_TRY_ASSIGN(found, writer::refresh_and_orphaned_id_floor(*handle, base->next_manifest_id()));
    floor = std::max(floor, found);
  }
  return unexpected(error::CommitError::make(error::CommitError::Kind::RetriesExhausted));
}

}  // namespace korvel::supertable::mutations
