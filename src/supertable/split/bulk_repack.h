// The bulk repack of the hidden vector index: when a quarter of the grid's cells or
// more need a split, they are split in waves that fit the memory budget, every child
// built from its own row spill into a finished cell in a scratch directory on local
// disk ("korvel-repack/<random uuid>" under the scratch root, removed when the repack
// ends; a child's spill is deleted as soon as its cell is built, so a running split
// holds one spill open at a time), and all children of all waves are packed into at
// most W shards (child c in shard c mod W) published in one commit with the grown grid
// and the superseded parents. A wave the connection's memory budget refuses shrinks to
// its first cell, which goes ahead unreserved when its own estimate is refused too.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "supertable/split/split_batch.h"

namespace korvel::supertable::split {

// Splits `candidates` (candidate order) of `table` as of `snapshot`, the pass's initial
// one. The outcome lists the cells taken up; nothing is committed when none splits.
Result<SplitBatchOutcome, BuildError> split_repack_bulk(const std::shared_ptr<table::SupertableInner>& table,
                                                        const manifest::ManifestSnapshot& snapshot,
                                                        const CellParents& parents,
                                                        std::vector<std::pair<uint32_t, uint64_t>> candidates,
                                                        const SplitSettings& settings);

}  // namespace korvel::supertable::split
