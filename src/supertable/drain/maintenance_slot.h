// The maintenance slot of a table's storage location: at most one drain, split or
// cell-table compaction pass per location runs in this process at a time, whichever
// handle or connection starts it. Processes do not see each other's slots; their
// commits are kept apart by the commit guards of the drain and the split batch, and
// by the merges' seals.
#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::drain {

// A stable name of the place a provider stores a table: its local directory, else its
// object store and location, else its debug form. Two providers over the same table
// name it alike.
std::string maintenance_location(const storage::StorageProvider& storage);

class MaintenanceSlot {
 public:
  // The slot of `location` (maintenance_location of the table's storage), or none when
  // it is held already. Never waits.
  static std::optional<MaintenanceSlot> try_take(std::string location);
  // The same, waiting up to `wait` for the holder to give the slot back.
  static std::optional<MaintenanceSlot> take_within(std::string location, std::chrono::milliseconds wait);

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
