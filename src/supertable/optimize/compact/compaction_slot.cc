#include "supertable/optimize/compact/compaction_slot.h"

#include "supertable/table/supertable.h"

namespace korvel::supertable::optimize::compact {

std::optional<CompactionSlot> CompactionSlot::try_take(const table::SupertableInner& table) {
  // The flag is the handle's own; the slot only releases it.
  if (!table.try_take_compaction()) return std::nullopt;
  return CompactionSlot(&table);
}

CompactionSlot::~CompactionSlot() {
  if (key_) key_->release_compaction();
}

}  // namespace korvel::supertable::optimize::compact
