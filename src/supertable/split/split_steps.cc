/*
 * Supplies the steps a split is assembled from: load, screen, plan and publish. Screening reads
 * each cell's compact codes and marks the cells that need work, and only those have their full
 * rows loaded and planned, as a split into several children or as a rewrite into one. Loads run
 * with a bounded number in flight and planning runs on a CPU pool, while results stay in input
 * order throughout. Planning moves the rows out of the loaded cell into the plan. The commit guard
 * then checks the base snapshot against the grid and the shards the plan was made from.
 */
#include "supertable/split/split_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "runtime_bridge.h"
#include "supertable/drain/cell_assign.h"
#include "supertable/drain/remote_checkpoint.h"
#include "supertable/hidden_deleted.h"
#include "supertable/opann/split_plan.h"
#include "supertable/pools.h"
#include "supertable/table/supertable.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/upload.h"
#include "utils/log.h"
#include "supertable/split/log_target.h"
#include "utils/int128.h"

namespace korvel::supertable::split {

namespace {
using error::CommitError;
using manifest::list::VectorCell;
using superfile::vector::ClusterCentroids;
}  // namespace

// Two failures can come back: the pool's own, which gets the label as prefix, and a task's, which
// is passed on as it is.
Result<void, BuildError> run_labelled(runtime_bridge::CpuPool& pool, std::string_view label, size_t n,
                                      const std::function<Result<void, BuildError>(size_t)>& task) {
  auto done = runtime_bridge::run_on_pool(&pool, label, [&] { return build::fanout_indices_metered(pool, nullptr, n, task); });
  if (!done) return unexpected(BuildError::store(fmt::format("{}: {}", label, done.error().to_string())));
  return *done;
}

Result<runtime_bridge::CpuPool*, BuildError> maintenance_pool(const options::SupertableOptions& table) {
  auto p = writer::maint_pool(table.vector_settings.maintenance_threads.count);
  if (!p) return unexpected(BuildError::store(p.error()));
  return *p;
}

namespace {

// Every cell of `work` loaded by `load`, at most `in_flight` at a time; every cell is read,
// and the first failure in input order is the batch's.
template <class Cells, class Load>
Result<std::vector<Cells>, BuildError> load_split_cells(const std::vector<std::pair<uint32_t, manifest::EntryList>>& work,
                                                        size_t in_flight, const Load& load) {
  // One instant is taken for the whole batch, so every cell is loaded against the same time
  // however long the loads take.
  const drain::Instant now = std::chrono::steady_clock::now();
  // Each load writes only the slot of its own index, so the parallel tasks need no lock and the
  // output keeps the order of the input.
  std::vector<std::optional<Cells>> slots(work.size());
  std::vector<std::optional<BuildError>> failures(work.size());
  (void)runtime_bridge::bounded_fan_out<BuildError>(
      work.size(), in_flight,
      [&](size_t i) -> Result<void, BuildError> {
        auto got = load(work[i].first, work[i].second, now);
        if (got)
          slots[i] = std::move(*got);
        else
          failures[i] = std::move(got).error();
        // Success is returned even for a failed load, since the error is already stored. The
        // remaining cells are still read, and the error reported does not depend on which load
        // happened to finish first.
        return {};
      },
      [](std::string_view text) { return BuildError::store(std::string(text)); });
  std::vector<Cells> out;
  for (size_t i = 0; i < work.size(); ++i) {
    if (failures[i]) return unexpected(std::move(*failures[i]));
    // The result of the fan-out itself is discarded, so a load that never ran shows up here as a
    // slot with neither cells nor failure.
    if (!slots[i]) return unexpected(BuildError::store("cell split: a cell load did not finish"));
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

}  // namespace

Result<std::vector<ExtractedCellRows>, BuildError> extract_split_cell_rows(const table::SupertableInner& table, std::string_view column,
                                                           const std::vector<std::pair<uint32_t, manifest::EntryList>>& work,
                                                           size_t in_flight) {
  return load_split_cells<ExtractedCellRows>(work, in_flight, [&](uint32_t cell, const manifest::EntryList& shards, drain::Instant now) {
    return drain::load_cell_rows(table, column, cell, shards, now);
  });
}

namespace {

// Every cell's flat codes, loaded as extract_split_cell_rows loads rows.
Result<std::vector<drain::ExtractedCellCodes>, BuildError> extract_split_cell_codes(
    const table::SupertableInner& table, std::string_view column,
    const std::vector<std::pair<uint32_t, manifest::EntryList>>& work, size_t in_flight) {
  return load_split_cells<drain::ExtractedCellCodes>(
      work, in_flight, [&](uint32_t cell, const manifest::EntryList& shards, drain::Instant now) {
        return drain::load_cell_codes(table, column, cell, shards, now);
      });
}

}  // namespace

// Decides for each cell whether its full rows are worth loading. plan asks for a split plan and
// compact for a rewrite without the deleted rows. Both can be set, in which case the rewrite is
// the fallback if the split is declined.
Result<std::vector<ScreenedCell>, BuildError> screen_split_cells(
    const table::SupertableInner& table, std::string_view column,
    const std::vector<std::pair<uint32_t, manifest::EntryList>>& work, const manifest::ManifestSnapshot& snapshot,
    uint32_t dim, const SplitRule& rule, runtime_bridge::CpuPool& pool, size_t in_flight) {
  std::vector<drain::ExtractedCellCodes> cells;
  KORVEL_TRY_ASSIGN(cells, extract_split_cell_codes(table, column, work, in_flight));
  auto deleted = hidden_deleted::deleted_user_ids(snapshot);
  if (!deleted) return unexpected(BuildError::store("hidden deleted-id list: " + deleted.error().to_string()));
  std::vector<ScreenedCell> out(cells.size());
  KORVEL_TRY(run_labelled(pool, "cell split screening", cells.size(), [&](size_t i) -> Result<void, BuildError> {
    auto& rows = cells[i].rows;
    // The size is taken before the filter because compact compares the two. With a cap of 500000,
    // a cell storing 520000 rows of which 30000 are deleted keeps 490000 and is marked compact.
    const size_t stored = rows.size();
    rows.keep_if([&](size_t r) {
      // The binary search relies on the deleted ids being sorted in ascending order.
      return !std::binary_search((*deleted)->begin(), (*deleted)->end(), static_cast<StableId>(rows.ids[r]));
    });
    out[i].rows = rows.size();
    out[i].compact = stored > rule.doc_cap && rows.size() <= rule.doc_cap;
    // Without the modality trigger the planner splits whatever it is given: a cell at
    // or under the cap on its live rows is rewritten, not split.
    if (out[i].compact && !(rule.modality_d > 0.0)) return {};
    // A cell whose rows could not be held flat is planned from its rows.
    if (!cells[i].whole) {
      out[i].plan = true;
      return {};
    }
    // With fewer than two live rows there is nothing to split, but a compact mark set above still
    // stands.
    if (rows.size() < 2) return {};
    // The planner decodes rows from the codes on demand, so the cell is judged without its full
    // rows in memory.
    auto decision = opann::cell_split_plan(
        rows.size(), [&](uint64_t r, std::span<float> v) { return rows.decode_into(r, v); }, dim, cells[i].cell,
        rule.modality_d, rule.doc_cap);
    if (!decision) return unexpected(BuildError::store("cell split plan: " + decision.error().to_string()));
    out[i].plan = decision->has_value();
    // The codes are released as soon as the cell is decided, not when the whole batch is, which
    // lowers the memory held while other cells are still being screened.
    rows = {};
    return {};
  }));
  return out;
}

// The result has one entry per cell of work, empty where the cell stays as it is, so callers can
// match the two by index.
Result<std::vector<std::optional<PlannedCellSplit>>, BuildError> plan_screened_cells(
    const table::SupertableInner& table, std::string_view column,
    const std::vector<std::pair<uint32_t, manifest::EntryList>>& work, const std::vector<ScreenedCell>& screened,
    const manifest::ManifestSnapshot& snapshot, uint32_t dim, superfile::vector::Metric metric, const SplitRule& rule,
    runtime_bridge::CpuPool& pool, size_t in_flight, std::string_view label) {
  std::vector<std::optional<PlannedCellSplit>> plans(work.size());
  // Maps the position of a loaded cell back to its position in work. If cells 1 and 3 of four are
  // marked, marked is {1, 3} and the second loaded cell fills plans[3].
  std::vector<size_t> marked;
  std::vector<std::pair<uint32_t, manifest::EntryList>> load;
  for (size_t i = 0; i < work.size() && i < screened.size(); ++i)
    if (screened[i].plan || screened[i].compact) {
      marked.push_back(i);
      load.push_back(work[i]);
    }
  if (marked.empty()) return plans;
  std::vector<ExtractedCellRows> extracted;
  KORVEL_TRY_ASSIGN(extracted, extract_split_cell_rows(table, column, load, in_flight));
  // Screening filtered only the codes. The rows are loaded afresh and become the content of the
  // new shards, so the deleted ones have to be dropped again before planning.
  KORVEL_TRY(drop_deleted_rows(snapshot, extracted));
  KORVEL_TRY(run_labelled(pool, label, extracted.size(), [&](size_t j) -> Result<void, BuildError> {
    auto& plan = plans[marked[j]];
    // The row count is tested again because a cell that was not held flat was marked without being
    // counted against this minimum.
    if (screened[marked[j]].plan && extracted[j].rows.size() >= 2) {
      KORVEL_TRY_ASSIGN(plan, plan_cell_split(extracted[j], dim, metric, rule));
    }
    // The rewrite can still use the rows after a declined split, because plan_cell_split moves
    // them out only when it returns a plan.
    if (!plan && screened[marked[j]].compact) {
      KORVEL_TRY_ASSIGN(plan, plan_cell_rewrite(extracted[j], snapshot));
    }
    return {};
  }));
  return plans;
}

// Expresses a rewrite as a split with one child: every row is assigned to child 0, and the
// centroid is the one the grid already has, so the cell keeps its place in the grid. A snapshot
// without a cell grid gives no plan.
Result<std::optional<PlannedCellSplit>, BuildError> plan_cell_rewrite(ExtractedCellRows& rows,
                                                                      const manifest::ManifestSnapshot& snapshot) {
  const auto strategy = snapshot.get_partition_strategy();
  const auto* vc = std::get_if<VectorCell>(&strategy);
  if (!vc) return std::optional<PlannedCellSplit>{};
  auto centroid = vc->clusters.centroid(rows.cell);
  if (!centroid) return unexpected(BuildError::store("cell rewrite: " + centroid.error().to_string()));
  // The assignment is sized here, before the rows are moved into the plan and their count is lost.
  std::vector<uint32_t> assignment(rows.rows.size(), 0);
  PlannedCellSplit out{std::move(rows.source_shards), std::move(rows.rows),
                       std::vector<float>(centroid->begin(), centroid->end()), std::move(assignment), 1, rows.cell};
  return std::optional<PlannedCellSplit>(std::move(out));
}

// A plan, or none when the cell stays whole (declined, malformed, or one child only).
Result<std::optional<PlannedCellSplit>, BuildError> plan_cell_split(ExtractedCellRows& rows, uint32_t dim,
                                                             superfile::vector::Metric metric, const SplitRule& rule) {
  // These pointers look into rows.rows, which must not be resized or moved from until the last
  // planner call has used them.
  std::vector<const superfile::vector::EncodedCellRow*> encoded;
  encoded.reserve(rows.rows.size());
  for (const auto& r : rows.rows) encoded.push_back(&r.row);
  // The first planner call settles whether to split and into how many children; the second, below,
  // computes the centroids and the assignment for that choice.
  auto decision = opann::cell_split_plan(opann::RowRefs(encoded), dim, rows.cell, rule.modality_d, rule.doc_cap);
  if (!decision) return unexpected(BuildError::store("cell split plan: " + decision.error().to_string()));
  if (!*decision) return std::optional<PlannedCellSplit>{};
  auto plan = opann::plan_sq8_split_kway(opann::RowRefs(encoded), dim, rows.cell, metric, (*decision)->children, (*decision)->allow_growth);
  if (!plan) return unexpected(BuildError::store("cell split plan: " + plan.error().to_string()));
  // The centroids lie end to end, dim floats each, and every row needs one assignment. With dim 4,
  // ten floats are refused because they do not form whole centroids. Only this cell is skipped;
  // the batch goes on.
  if (plan->centroids.empty() || plan->centroids.size() % dim != 0 || plan->assignment.size() != rows.rows.size()) {
    log::warn(kTarget, "cell split: malformed planner output; skipping the cell", {{"cell", std::to_string(rows.cell)}});
    return std::optional<PlannedCellSplit>{};
  }
  // The number of children is taken from the centroids returned, not from the number asked for.
  // The check above makes it at least one, so k - 1 cannot wrap.
  const uint64_t k = plan->centroids.size() / dim;
  std::set<uint64_t> used;
  // For this count, an index past the last child counts as the last: with k = 3, a 5 is counted as
  // child 2.
  for (uint32_t a : plan->assignment) used.insert(std::min<uint64_t>(a, k - 1));
  if (used.size() < 2) {
    // Every row would stay with one child: nothing would change but the grid's size.
    log::debug(kTarget, "cell split: plan keeps every row in one child; the cell stays whole",
               {{"cell", std::to_string(rows.cell)}});
    return std::optional<PlannedCellSplit>{};
  }
  // The moves come last, after every path that declines, so a caller that gets no plan still has
  // its rows.
  PlannedCellSplit out{std::move(rows.source_shards), std::move(rows.rows), std::move(plan->centroids),
                       std::move(plan->assignment), k, rows.cell};
  return std::optional<PlannedCellSplit>(std::move(out));
}

// Valid ids run from 0 to cells - 1, so a grid of 12 cells refuses child 12. The map is ordered,
// so the error names the smallest id out of range.
Result<void, BuildError> check_child_ids(const std::map<uint32_t, uint32_t>& child_counts, uint32_t cells,
                                         std::string_view what) {
  for (const auto& [child, _] : child_counts)
    if (child >= cells)
      return unexpected(
          BuildError::store(fmt::format("{}: child id {} outside the folded grid ({} cells)", what, child, cells)));
  return {};
}

// Both paths carry the guard, so a commit of metadata alone is refused on the same grounds as one
// with shards.
Result<void, BuildError> publish_split(const std::shared_ptr<table::SupertableInner>& table,
                                       writer::CommitListMetadata metadata,
                                       std::vector<writer::PreparedSuperfile> shards, writer::CommitGuard guard) {
  // Nothing uploaded, nothing to pin.
  if (shards.empty()) return writer::persist_list_metadata(table, std::move(metadata), std::move(guard));
  return drain::publish_pinned(table, std::move(metadata), writer::collect_prepared_superfiles(std::move(shards)),
                               std::move(guard));
}

// Refuses to land over a concurrent commit that changed the grid, or superseded or
// removed a shard whose rows this batch moves.
writer::CommitGuard split_commit_guard(ClusterCentroids planned, std::map<manifest::Uuid, std::set<uint32_t>> moved) {
  // The guard owns its copies of the planned grid and the moved shards, so it can run after the
  // batch's own variables are gone.
  return [planned = std::move(planned),
          moved = std::move(moved)](const manifest::ManifestSnapshot& base) -> Result<void, CommitError> {
    auto fail = [](std::string text) { return unexpected(CommitError::build(BuildError::store(std::move(text)))); };
    const auto strategy = base.get_partition_strategy();
    const auto* cells = std::get_if<VectorCell>(&strategy);
    if (!cells || !drain::same_cell_grid(cells->clusters, planned))
      return fail("the hidden cell grid changed under this split");
    const auto* held = base.manifest() ? &base.manifest()->superseded_cells : nullptr;
    for (const auto& [shard, parents] : moved) {
      // Listing is checked first and for every shard, even when the base has no manifest to hold
      // superseded cells.
      auto listed = base.lookup_superfile_entry(manifest::SuperfileId{shard});
      if (!listed) return fail(fmt::format("cell split source shard {} is no longer listed", shard.to_string()));
      if (!held) continue;
      // Only the cells this batch moves count. If it moves cells 4 and 9 of a shard, a base that
      // superseded cell 5 there is accepted, and one that superseded 9 is refused.
      auto it = held->find(shard);
      if (it == held->end()) continue;
      for (uint32_t c : parents)
        if (it->second.count(c))
          return fail(fmt::format("cell {} of shard {} was split concurrently", c, shard.to_string()));
    }
    return {};
  };
}

// The pass only ever appends to parents, so a cell's list can still hold shards that earlier
// batches superseded; checking against the snapshot drops them. Reading them again would publish
// their rows twice. An unknown cell gives an empty list.
manifest::EntryList live_shards(const CellParents& parents, const manifest::ManifestSnapshot& snapshot, uint32_t cell) {
  manifest::EntryList live;
  const auto* superseded = snapshot.manifest() ? &snapshot.manifest()->superseded_cells : nullptr;
  auto it = parents.find(cell);
  if (it == parents.end()) return live;
  for (const auto& e : it->second) {
    bool gone = false;
    if (superseded)
      if (auto s = superseded->find(e->superfile_id.value); s != superseded->end()) gone = s->second.count(cell) > 0;
    if (!gone) live.push_back(e);
  }
  return live;
}

// Filters the rows in place and keeps their order. The source shards are left alone, and a cell
// whose rows were all deleted stays in the list with none, so positions still match the caller's
// and row counts must be checked afterwards.
Result<void, BuildError> drop_deleted_rows(const manifest::ManifestSnapshot& snapshot,
                                           std::vector<ExtractedCellRows>& cells) {
  auto deleted = hidden_deleted::deleted_user_ids(snapshot);
  if (!deleted) return unexpected(BuildError::store("hidden deleted-id list: " + deleted.error().to_string()));
  for (auto& x : cells)
    std::erase_if(x.rows, [&](const Row& r) {
      return std::binary_search((*deleted)->begin(), (*deleted)->end(), static_cast<StableId>(r.stable_id));
    });
  return {};
}

}  // namespace korvel::supertable::split
