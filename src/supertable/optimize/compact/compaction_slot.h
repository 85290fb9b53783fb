// The compaction slot of a table handle: one compaction pass (or reindex) at a time per
// handle. Taken by a compare-and-set, never waited for; released when the holder goes.
// Handles in other processes are not excluded: their work meets at the seals and the
// fenced commit.
#pragma once
#include <optional>

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::optimize::compact {

class CompactionSlot {
 public:
  // The slot of `table`'s handle state, or none when it is held already.
  static std::optional<CompactionSlot> try_take(const table::SupertableInner& table);

  CompactionSlot(CompactionSlot&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
  CompactionSlot& operator=(CompactionSlot&&) = delete;
  CompactionSlot(const CompactionSlot&) = delete;
  ~CompactionSlot();

 private:
  explicit CompactionSlot(const table::SupertableInner* key) : key_(key) {}
  const table::SupertableInner* key_;
};

}  // namespace korvel::supertable::optimize::compact
