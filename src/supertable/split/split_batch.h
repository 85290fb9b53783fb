// One batch of cell splits of the hidden vector index. For each cell it reads the
// cell's live rows out of the shards that hold it, plans the children (over the
// document cap always; under it only when the rows form more than four modes), grows
// the grid in place (the first child keeps the parent's id and takes its centroid, the
// others are appended), builds one single-cell shard per child that received rows and
// publishes them with the grown grid in one commit that marks the parent's old
// subsections superseded. Old shards are never rewritten.
//
// A plan that would put every row into one child is no split: the cell is reported
// unsplit, so a degenerate cell cannot grow the grid pass after pass.
//
// The commit's guard refuses to land when a concurrent commit changed the grid or
// superseded, or removed, a source shard of the batch: no row is published twice.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "supertable/split/split_selection.h"

namespace korvel::supertable::options {
struct SupertableOptions;
}

namespace korvel::supertable::split {

struct SplitSettings {
  SplitRule rule;
  // Rows one pass reads and clusters at a time, estimated at 7 bytes per dimension per
  // document of each cell taken up.
  uint64_t budget_bytes = 4294967296;
  uint64_t read_concurrency = 0;  // 0: the hardware threads clamped to 8..64
  std::filesystem::path scratch_root;  // bulk repack scratch; empty: the system temporary directory
  // The values of the configuration snapshot `table` (the hidden table's options) was
  // made from.
  static SplitSettings from_options(const options::SupertableOptions& table);
};

// Splits `cells` (ids past the grid and cells of fewer than two live rows are no-ops)
// of `table`, the hidden table, as of `snapshot`; `parents` lists each cell's shards.
// On success the handle holds the committed snapshot (nothing is committed when no cell
// splits). The outcome lists every input cell exactly once.
Result<SplitBatchOutcome, BuildError> split_overflow_cell_batch(const std::vector<uint32_t>& cells,
                                                                const SplitSettings& settings,
                                                                const std::shared_ptr<table::SupertableInner>& table,
                                                                const manifest::ManifestSnapshot& snapshot,
                                                                const CellParents& parents);

}  // namespace korvel::supertable::split
