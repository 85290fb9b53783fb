/*
 * Turns a commit request into a published manifest by running attempts one after another until one
 * wins, one fails for good or the budget is spent. The outer call holds the upload leases and
 * installs the result; the loop inside it rebuilds its base and target from the handle's current
 * snapshot on each pass. The request is shared by reference between passes, so uploads that a lost
 * attempt finished are not written again. After a lost race the handle is refreshed before the id
 * probe and the search for the commit's own entries, because both read the refreshed snapshot.
 */
#include "supertable/writer/commit_loop.h"

#include <algorithm>
#include <thread>

#include "supertable/superseded/upload_registry.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"
#include "supertable/writer/log_target.h"

namespace korvel::supertable::writer {

namespace {
constexpr uint64_t kOrphanProbeWindow = 32;

using error::CommitError;
using error::ManifestError;
using manifest::ManifestLoadError;
using manifest::ManifestSnapshot;
using manifest::SnapshotPtr;

// The load error survives only as text inside a Manifest error, so callers cannot branch on its
// original kind.
CommitError load_failure(const ManifestLoadError& e) {
  return CommitError::make(CommitError::Kind::Manifest,
                           ManifestError::make(ManifestError::Kind::ManifestLoad, e.to_string()).to_string());
}

// The same kind has two meanings: from an attempt it is one lost race, from the loop it is a spent
// budget.
bool is_lost_race(const CommitError& e) { return e.kind() == CommitError::Kind::RetriesExhausted; }
}  // namespace

std::chrono::milliseconds retry_pause(uint32_t attempt, std::chrono::system_clock::time_point now) {
  // The shift is capped so the base stops growing: 10 ms for attempt 0, 80 ms for attempt 3, 640
  // ms from attempt 6 on.
  const int64_t base = int64_t{10} << std::min<uint32_t>(attempt, 6);
  const auto since = now.time_since_epoch();
  int64_t jitter = -30;
  if (since.count() >= 0) {
    // The remainder by 61 is 0..60, shifted to -30..30. With attempt 2 and 100 ns, 100 % 61 = 39
    // gives +9 %, so 40 ms becomes 43 ms. A clock before the epoch would give negative remainders
    // and keeps the fixed -30 instead.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
    jitter = nanos % 61 - 30;
  }
  return std::chrono::milliseconds(std::max<int64_t>(1, base + base * jitter / 100));
}

Result<void, CommitError> refresh_inner_state(table::SupertableInner& table) {
  auto r = table.refresh();
  if (r) return {};
  const auto kind = r.error().kind();
  if (kind == ManifestLoadError::Kind::PointerVanished || kind == ManifestLoadError::Kind::PointerNotFound ||
      kind == ManifestLoadError::Kind::AlreadyLoaded)
    return {};
  return unexpected(load_failure(r.error()));
}

Result<uint64_t, CommitError> refresh_and_orphaned_id_floor(table::SupertableInner& table, uint64_t next_id) {
  KORVEL_TRY(refresh_inner_state(table));
  if (table.current()->version() >= next_id) return uint64_t{0};
  const auto& storage = table.options()->storage;
  // Saturates, since a wrapped end would lie below the start and skip the probe. For next_id 7 the
  // end is 39; if lists 7 and 8 exist and 9 does not, the result is 9.
  const uint64_t end = next_id > UINT64_MAX - kOrphanProbeWindow ? UINT64_MAX : next_id + kOrphanProbeWindow;
  uint64_t id = next_id;
  while (id < end) {
    auto head = storage->head(manifest::manifest_list_key(id));
    if (head) {
      ++id;
      continue;
    }
    // Any other storage error also ends the probe but does not fail the commit: the ids confirmed
    // so far still count.
    if (!head.error().is(storage::StorageError::Kind::NotFound))
      log::warn(kTarget, "orphaned-list probe failed; retrying at the last established id",
                {{"error", head.error().to_string()}, {"manifest_id", std::to_string(id)}});
    break;
  }
  return id > next_id ? id : uint64_t{0};
}

SnapshotPtr published_by_earlier_attempt(const table::SupertableInner& table, const manifest::EntryList& added) {
  SnapshotPtr current = table.current();
  auto listed = current->first_listed(added);
  if (!listed || !*listed) return nullptr;
  log::warn(kTarget, "commit already published by an earlier attempt; not committing it again",
            {{"superfile_id", (*listed)->to_string()}, {"manifest_id", std::to_string(current->version())}});
  return current;
}

Result<SnapshotPtr, CommitError> persist_commit_loop(const std::shared_ptr<table::SupertableInner>& table,
                                                     CommitRequest& request) {
  const auto& options = table->options();
  // A configured budget of 0 still runs one attempt.
  const uint32_t attempts = std::max<uint32_t>(1, options->commit_attempts);
  uint64_t floor = 0;
  for (uint32_t i = 0; i < attempts; ++i) {
    SnapshotPtr base = table->current();
    if (floor != 0) base = std::make_shared<const ManifestSnapshot>(base->with_next_manifest_id_floor(floor));
    // Both checks run again on every pass, because the refresh may have brought in another
    // writer's state.
    KORVEL_TRY(request.metadata.check_schema(*base));
    if (request.guard) KORVEL_TRY(request.guard(*base));
    // Metadata holding only an expected schema id counts as empty; that id was already compared
    // above, so the base can serve as the target unchanged.
    SnapshotPtr target =
        request.metadata.empty() ? base : std::make_shared<const ManifestSnapshot>(request.metadata.apply(*base));
    // Read after the floor is applied, so the next probe starts at the id this attempt used.
    const uint64_t next_id = target->next_manifest_id();

    AttemptInputs in;
    in.fence = request.fence;
    in.storage = options->storage;
    in.added = &request.added;
    in.removed = &request.removed;
    in.contributions = &request.contributions;
    in.options = options;
    in.target = target;
    in.new_uploads = &request.new_uploads;
    in.replacement_uploads = &request.replacement_uploads;
    auto attempt = try_commit_attempt(in);
    if (attempt) {
      // Against base, before the metadata: what the metadata replaced counts too.
      table->note_superseded(*base, **attempt, request.removed);
      return attempt;
    }
    // Only a lost race is worth another pass. A deleted pointer is also recorded on the handle
    // before the error is returned.
    if (!is_lost_race(attempt.error())) {
      if (attempt.error().kind() == CommitError::Kind::PointerDeleted) table->mark_pointer_deleted();
      return unexpected(std::move(attempt).error());
    }
    const bool last = i + 1 == attempts;
    if (!last) {
      // Pause before the reload, not after it: a base read before a long pause is stale
      // by the time the attempt runs, so a writer that lost a few races would keep
      // losing to writers that have just reloaded.
      std::this_thread::sleep_for(retry_pause(i, std::chrono::system_clock::now()));
      uint64_t found = 0;
      KORVEL_TRY_ASSIGN(found, refresh_and_orphaned_id_floor(*table, next_id));
      // The floor never drops: a later probe that finds nothing returns 0 and leaves the earlier
      // value in force.
      floor = std::max(floor, found);
    } else if (!request.added.empty()) {
      // No attempt follows, but the lookup below needs fresh state to notice that the last one
      // took effect. Without added entries there is nothing to look up.
      KORVEL_TRY(refresh_inner_state(*table));
    }
    if (auto done = published_by_earlier_attempt(*table, request.added)) return done;
  }
  return unexpected(CommitError::make(CommitError::Kind::RetriesExhausted));
}

Result<SnapshotPtr, CommitError> persist_commit(const std::shared_ptr<table::SupertableInner>& table,
                                                CommitRequest request) {
  // The added objects are kept from a sweep until the commit has published or given
  // up, however many attempts write them (the registry then lingers a while, for sweeps
  // that read the state just before this publish).
  std::vector<superseded::UploadLeasePtr> holds;
  if (const auto& storage = table->options()->storage)
    for (const auto& e : request.added)
      holds.push_back(std::make_shared<const superseded::UploadLease>(storage, e->storage_path()));
  auto committed = persist_commit_loop(table, request);
  // Released on success and failure alike, once no further attempt can write.
  holds.clear();
  if (!committed) return unexpected(std::move(committed).error());
  table->install_snapshot(*committed);
  return *committed;
}

}  // namespace korvel::supertable::writer
