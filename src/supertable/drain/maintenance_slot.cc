/*
 * Keeps one process-wide set of held locations, guarded by a mutex, with a condition variable for
 * waiters. Taking a slot inserts its location, and destroying the holder erases it and wakes the
 * waiters.
 */
#include "supertable/drain/maintenance_slot.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "storage/object_store.h"
#include "storage/storage_provider.h"

namespace korvel::supertable::drain {

namespace {
std::mutex& slots_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& held_slots() {
  static std::set<std::string> held;
  return held;
}
std::condition_variable& slot_freed() {
  static std::condition_variable cv;
  return cv;
}
}  // namespace

std::string maintenance_location(const storage::StorageProvider& storage) {
  // A key every table has; only the place it resolves to matters.
  constexpr std::string_view kProbe = "manifest";
  if (auto p = storage.local_path(kProbe)) return "file:" + p->lexically_normal().string();
  if (auto h = storage.object_store_handle(kProbe); h && h->store) return h->store->debug_string() + "|" + h->location;
  return storage.debug_string();
}

std::optional<MaintenanceSlot> MaintenanceSlot::try_take(std::string location) {
  // Insertion is both test and claim: a second take of a held location gets false and returns
  // none.
  std::lock_guard lock(slots_mu());
  if (!held_slots().insert(location).second) return std::nullopt;
  return MaintenanceSlot(std::move(location));
}

std::optional<MaintenanceSlot> MaintenanceSlot::take_within(std::string location, std::chrono::milliseconds wait) {
  std::unique_lock lock(slots_mu());
  // The predicate runs with the mutex held, and it is still held at the insert, so no other taker
  // gets in between.
  if (!slot_freed().wait_for(lock, wait, [&] { return !held_slots().contains(location); })) return std::nullopt;
  held_slots().insert(location);
  return MaintenanceSlot(std::move(location));
}

MaintenanceSlot::~MaintenanceSlot() {
  // A moved-from slot no longer holds its location, so only the final owner erases it.
  if (!held_) return;
  {
    std::lock_guard lock(slots_mu());
    held_slots().erase(location_);
  }
  // Waiters for different locations share this variable, so waking just one could pick a waiter
  // whose location is still held.
  slot_freed().notify_all();
}

}  // namespace korvel::supertable::drain
