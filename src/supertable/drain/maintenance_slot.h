// The maintenance slot of a table's storage location: at most one drain or split pass
// per location runs in this process at a time, whichever handle or connection starts
// it. Processes do not see each other's slots; their commits are kept apart by the
// commit guards of the drain and the split batch.
#pragma once
#include <optional>
#include <string>

namespace korvel::supertable::drain {

class MaintenanceSlot {
 public:
  // The slot of `location` (the storage provider's debug string), or none when it is
  // held already. Never waits.
  static std::optional<MaintenanceSlot> try_take(std::string location);

  MaintenanceSlot(MaintenanceSlot&& o) noexcept : location_(std::move(o.location_)), held_(o.held_) { o.held_ = false; }
  MaintenanceSlot& operator=(MaintenanceSlot&&) = delete;
  MaintenanceSlot(const MaintenanceSlot&) = delete;
  ~MaintenanceSlot();  // gives the slot back

 private:
  explicit MaintenanceSlot(std::string location) : location_(std::move(location)), held_(true) {}
  std::string location_;
  bool held_ = false;
};

}  // namespace korvel::supertable::drain
