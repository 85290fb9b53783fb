// Deleting unreferenced objects of a table: the one path the storage sweep and the
// deferred reclaim share. The local disk-cache copies of data superfiles are dropped
// before the deletes, so the cache never serves an object storage no longer holds.
// The caller decides what is unreferenced; nothing here looks at the manifest.
#pragma once
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "storage/storage_error.h"
#include "utils/result.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::writer {

inline constexpr size_t kDeletesInFlight = 32;

// Called once per key, one call at a time, in completion order.
using DeleteHandler = std::function<void(const std::string& key, const Result<void, storage::StorageError>& outcome)>;

// Drops the disk-cache copies of the keys that are data superfile paths; other keys are
// skipped. Nothing happens without a disk cache. Never fails.
void erase_cached_copies(const table::SupertableInner& table, std::span<const std::string> keys);

// erase_cached_copies, then one storage delete per key with at most kDeletesInFlight
// at once. Returns when every delete has finished and been handed to `handler`.
void delete_objects(const table::SupertableInner& table, std::span<const std::string> keys,
                    const DeleteHandler& handler);

}  // namespace korvel::supertable::writer
