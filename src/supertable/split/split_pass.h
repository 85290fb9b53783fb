// The split pass of the hidden vector index: counts the documents of every cell, finds
// the cells over the document cap or (with the modality trigger on) worth testing for
// several modes, splits them a batch at a time within a memory budget, stops after
// 4096 splits, and records split checks so cells found not to need a split stay
// untested until their shards or the threshold change. Compaction of the hidden table
// runs it first, under the maintenance slot it holds; split_overflow_cells takes the
// slot itself.
//
// A batch that the connection's memory budget cannot hold shrinks to its first cell; a
// cell whose own estimate cannot be reserved either is split without a reservation
// (its memory is still bounded by the split budget of the selection).
#pragma once
#include <cstdint>
#include <memory>

#include "supertable/split/split_batch.h"

namespace korvel::supertable::table {
class Supertable;
}

namespace korvel::supertable::split {

inline constexpr uint64_t kMaxSplitsPerPass = 4096;

struct SplitPassReport {
  bool ran = false;        // false: not a vector-cell table, or the slot was busy
  uint64_t splits = 0;     // cells split
  uint64_t batches = 0;
  uint64_t checks = 0;     // split checks committed
  uint64_t unreserved = 0;  // one-cell batches and repack waves taken up without a reservation
  uint64_t rewritten = 0;   // cells over the cap only by deleted rows, rewritten without them
};

// Runs the pass on `hidden` (the hidden table's state) while the caller holds its
// maintenance slot.
Result<SplitPassReport, BuildError> split_overflow_cells_held(const std::shared_ptr<table::SupertableInner>& hidden,
                                                              const SplitSettings& settings);
// Takes the hidden table's maintenance slot (success without work when it is busy),
// refreshes the handle and runs the pass.
Result<SplitPassReport, BuildError> split_overflow_cells(const table::Supertable& hidden, const SplitSettings& settings);

}  // namespace korvel::supertable::split
