/*
 * Deletes a batch of objects from storage in parallel, after dropping their local cached copies,
 * and passes each outcome to the caller's handler. It returns once the task group has been joined;
 * without storage or keys the handler is not called.
 */
#include "supertable/writer/delete_objects.h"

#include <mutex>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/manifest/superfile_names.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/table/supertable.h"

namespace korvel::supertable::writer {

namespace {
struct DeleteFault {
  std::string message;
  static DeleteFault invariant(std::string_view m) { return {std::string(m)}; }
};
}  // namespace

void erase_cached_copies(const table::SupertableInner& table, std::span<const std::string> keys) {
  const auto& disk = table.options()->disk_cache;
  if (!disk) return;
  // Keys that do not map to a superfile uri are skipped.
  for (const auto& key : keys)
    if (auto uri = manifest::uri_from_storage_path(key)) disk->erase_superfile_local_copy(*uri);
}

void delete_objects(const table::SupertableInner& table, std::span<const std::string> keys,
                    const DeleteHandler& handler) {
  const auto& storage = table.options()->storage;
  if (!storage || keys.empty()) return;
  erase_cached_copies(table, keys);
  std::mutex handler_mu;
  runtime_bridge::TaskGroup<DeleteFault> group(kDeletesInFlight);
  for (const auto& key : keys) {
    // Captures by reference hold because the group is joined before this function returns.
    group.spawn([&, key = &key](std::stop_token) -> Result<void, DeleteFault> {
      auto r = storage->delete_object(*key);
      // Handler calls run one at a time, in completion order rather than key order.
      std::lock_guard l(handler_mu);
      handler(*key, r);
      // A failed delete reaches only the handler; the task itself reports success.
      return {};
    });
  }
  (void)group.join();
}

}  // namespace korvel::supertable::writer
