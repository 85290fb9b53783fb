#include "supertable/optimize/compact/compaction_slot.h"

#include <mutex>
#include <set>

namespace korvel::supertable::optimize::compact {

namespace {
std::mutex& slots_mu() {
  static std::mutex mu;
  return mu;
}
std::set<const void*>& held() {
  static std::set<const void*> s;
  return s;
}
}  // namespace

std::optional<CompactionSlot> CompactionSlot::try_take(const table::SupertableInner& table) {
  std::lock_guard l(slots_mu());
  if (!held().insert(&table).second) return std::nullopt;
  return CompactionSlot(&table);
}

CompactionSlot::~CompactionSlot() {
  if (!key_) return;
  std::lock_guard l(slots_mu());
  held().erase(key_);
}

}  // namespace korvel::supertable::optimize::compact
