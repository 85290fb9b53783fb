#include "supertable/drain/maintenance_slot.h"

#include <mutex>
#include <set>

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
}  // namespace

std::optional<MaintenanceSlot> MaintenanceSlot::try_take(std::string location) {
  std::lock_guard lock(slots_mu());
  if (!held_slots().insert(location).second) return std::nullopt;
  return MaintenanceSlot(std::move(location));
}

MaintenanceSlot::~MaintenanceSlot() {
  if (!held_) return;
  std::lock_guard lock(slots_mu());
  held_slots().erase(location_);
}

}  // namespace korvel::supertable::drain
