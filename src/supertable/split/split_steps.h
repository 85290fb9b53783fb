// The steps a cell split batch and the bulk repack share: reading the cells' rows,
// planning one cell's split, and the guard of the commit that publishes children.
#pragma once
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "superfile/vector/cluster_centroids.h"
#include "superfile/vector/metric.h"
#include "supertable/drain/cell_rows.h"
#include "supertable/split/split_selection.h"
#include "supertable/writer/commit_list_metadata.h"
#include "supertable/writer/prepared_superfile.h"

namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::split {

using drain::ExtractedCellRows;
using drain::Row;

// One cell whose split was planned: its rows, the children's centroids (k x dim) and
// the child index of each row.
struct PlannedCellSplit {
  std::vector<manifest::SuperfileId> source_shards;
  std::vector<Row> rows;
  std::vector<float> centroids;
  std::vector<uint32_t> assignment;
  uint64_t k = 0;
  uint32_t cell = 0;
};

// The maintenance pool, sized by `table`'s configuration when this call builds it.
Result<runtime_bridge::CpuPool*, BuildError> maintenance_pool(const options::SupertableOptions& table);

// Runs `task` for 0..n-1 in parallel as one job of `pool` labelled `label`; a job the
// pool drops fails with "{label}: {label}" (the dropped job's text is its label).
Result<void, BuildError> run_labelled(runtime_bridge::CpuPool& pool, std::string_view label, size_t n,
                                      const std::function<Result<void, BuildError>(size_t)>& task);

// The rows of every (cell, live shards) pair, `in_flight` loads at a time; every cell is
// read, then the first failure in input order is the result.
Result<std::vector<ExtractedCellRows>, BuildError> extract_split_cell_rows(
    const table::SupertableInner& table, std::string_view column,
    const std::vector<std::pair<uint32_t, manifest::EntryList>>& work, size_t in_flight);

// The shards of `cell` whose subsection of it is not superseded in `snapshot`.
manifest::EntryList live_shards(const CellParents& parents, const manifest::ManifestSnapshot& snapshot, uint32_t cell);

// Leaves out rows whose ids the snapshot's deleted-id list holds: deleted rows are not
// carried into children.
Result<void, BuildError> drop_deleted_rows(const manifest::ManifestSnapshot& snapshot,
                                           std::vector<ExtractedCellRows>& cells);

// A plan, or none when the cell stays whole: the planner declines, its output is
// malformed (warned), or every row would stay with one child.
Result<std::optional<PlannedCellSplit>, BuildError> plan_cell_split(ExtractedCellRows& rows, uint32_t dim,
                                                                   superfile::vector::Metric metric,
                                                                   const SplitRule& rule);

// The one-child plan of a cell whose rows stay together: its rows (deleted ones already
// dropped) rewritten into the cell itself under the grid's centroid of it, so its old
// subsections, with the deleted rows they still hold, are superseded.
Result<std::optional<PlannedCellSplit>, BuildError> plan_cell_rewrite(ExtractedCellRows& rows,
                                                                      const manifest::ManifestSnapshot& snapshot);

// What the screening of one cell found: its live rows (deleted ones left out) and
// whether plan_cell_split could split it, so that only such cells' rows are loaded.
// `compact`: the cell is over the cap only by rows on the deleted-id list, which the
// counts keep; left as it is, it would be selected and read again at every pass.
struct ScreenedCell {
  size_t rows = 0;
  bool plan = false;
  bool compact = false;
};

// Screens every (cell, live shards) pair of `work` from the cells' flat codes: loads as
// extract_split_cell_rows does (`in_flight` at a time, the first failure in input order
// is the result), then decides on `pool` what the planner's first step would: a cell of
// fewer than two rows, or one the planner keeps whole, needs no plan.
Result<std::vector<ScreenedCell>, BuildError> screen_split_cells(
    const table::SupertableInner& table, std::string_view column,
    const std::vector<std::pair<uint32_t, manifest::EntryList>>& work, const manifest::ManifestSnapshot& snapshot,
    uint32_t dim, const SplitRule& rule, runtime_bridge::CpuPool& pool, size_t in_flight);

// The plan of each cell of `work` that `screened` marks (none for the others, and for a
// marked cell of fewer than two rows or one the planner keeps whole): the marked cells'
// rows are loaded, deleted rows dropped, and planned on `pool` as job `label`. A cell
// marked `compact` that the planner keeps whole gets a one-child plan instead: its live
// rows rewritten into the cell itself, under its own centroid.
Result<std::vector<std::optional<PlannedCellSplit>>, BuildError> plan_screened_cells(
    const table::SupertableInner& table, std::string_view column,
    const std::vector<std::pair<uint32_t, manifest::EntryList>>& work, const std::vector<ScreenedCell>& screened,
    const manifest::ManifestSnapshot& snapshot, uint32_t dim, superfile::vector::Metric metric, const SplitRule& rule,
    runtime_bridge::CpuPool& pool, size_t in_flight, std::string_view label);

// Every child id of `child_counts` lies in the folded grid of `cells` cells; the first
// that does not fails as "{what}: child id {} outside the folded grid ({} cells)".
Result<void, BuildError> check_child_ids(const std::map<uint32_t, uint32_t>& child_counts, uint32_t cells,
                                         std::string_view what);

// Publishes a split's new shards (pinned until the commit lists them) with `metadata`.
// With no shard to publish, because every cell taken up was emptied by its deletes, the
// metadata alone is committed: the emptied cells' subsections must still be superseded,
// or the cells would be counted full and read again at every pass.
Result<void, BuildError> publish_split(const std::shared_ptr<table::SupertableInner>& table,
                                       writer::CommitListMetadata metadata,
                                       std::vector<writer::PreparedSuperfile> shards, writer::CommitGuard guard);

// Refuses to land over a concurrent commit that changed the grid from `planned`, or
// superseded or removed a shard whose cells (`moved`: shard -> parent cells) it moves.
writer::CommitGuard split_commit_guard(superfile::vector::ClusterCentroids planned,
                                       std::map<manifest::Uuid, std::set<uint32_t>> moved);

}  // namespace korvel::supertable::split
