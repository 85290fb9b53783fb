/*
 * Decides which grid cell each row of a drain piece goes to and which rows may also be copied into
 * bordering cells. drop_seen thins a piece against the ids that earlier pieces took. place_rows
 * picks one of three paths: keep the cells the rows came with, assign primary cells only, or
 * compute boundary assignments when there is a replica budget. The DrainRun is shared state: it
 * holds the grid, the router once built and the row counters that these functions advance.
 */
#include "supertable/drain/drain_run.h"

#include <fmt/format.h>

#include <algorithm>

namespace korvel::supertable::drain::detail {

namespace {

// The coarse router the drain's rows go through, built on first use; none when the
// drain places rows by the 1-bit shortlist.
Result<const opann::CoarseRouter*, BuildError> coarse_router(DrainRun& run) {
  const auto& grid = run.choice.grid;
  if (!graph_assignment(run.graph_assign, run.column.metric, grid.n_cent())) return nullptr;
  if (!run.router_tried) {
    run.router_tried = true;
    auto built = runtime_bridge::run_on_pool(run.pool, "coarse router build",
                                             [&] { return opann::build_coarse_router(grid, run.column.metric); });
    if (!built) return unexpected(BuildError::store(fmt::format("coarse router build: {}", built.error().to_string())));
    if (!*built) return unexpected(BuildError::store("coarse router build: " + built->error().to_string()));
    // A router without cells is not stored. run.router then stays unset, this call and later ones
    // return null, and router_tried keeps the build from being repeated for each piece.
    if (!(*built)->cells.empty()) run.router = std::move(**built);
  }
  return run.router ? &*run.router : nullptr;
}

// Under assign-skip each row keeps the cell of its packed superfile, which was cut by
// this very grid; only rows without one (or with one beyond the grid) are assigned.
Result<std::vector<uint32_t>, BuildError> own_cells(DrainRun& run, const superfile::vector::FlatIvfRows& rows,
                                                    const std::vector<uint32_t>& own) {
  const auto& grid = run.choice.grid;
  std::vector<uint32_t> out(rows.size(), kNoCell);
  std::vector<size_t> rest;
  for (size_t i = 0; i < rows.size(); ++i) {
    // With a grid of 100 cells, three rows and own {7, 120}, row 0 keeps cell 7, while row 1
    // (beyond the grid) and row 2 (no entry) go to `rest`.
    if (i < own.size() && own[i] < grid.n_cent()) {
      out[i] = own[i];
    } else {
      rest.push_back(i);
    }
  }
  if (rest.empty()) return out;
  const superfile::vector::FlatIvfRows unplaced = rows.select(rest);
  std::vector<uint32_t> assigned;
  KORVEL_TRY_ASSIGN(assigned, assign_rows_to_cells(unplaced, grid, run.column.metric, run.column.rot_seed,
                                                   *run.pool));
  // Entry j of the result belongs to row rest[j], so this relies on select keeping the order of
  // its indices: with rest {1, 2}, assigned[0] fills row 1.
  for (size_t j = 0; j < rest.size(); ++j) out[rest[j]] = assigned[j];
  run.assigned_rows += rest.size();
  return out;
}

}  // namespace


// Rows whose stable id an earlier piece of the batch took, left out.
void drop_seen(PieceRows& piece, const std::vector<StableId>& seen) {
  // `seen` must be sorted ascending for the binary search, and `own` must have an entry for every
  // row.
  std::vector<bool> keep(piece.rows.size());
  size_t kept = 0;
  for (size_t i = 0; i < piece.rows.size(); ++i) {
    keep[i] = !std::binary_search(seen.begin(), seen.end(), static_cast<StableId>(piece.rows.ids[i]));
    // Compacts `own` in place. kept cannot pass i, so no entry is overwritten before it is read,
    // and `own` stays parallel to the rows that keep() leaves.
    if (keep[i]) piece.own[kept++] = piece.own[i];
  }
  piece.rows.keep(keep);
  piece.own.resize(kept);
}


Result<Placement, BuildError> place_rows(DrainRun& run, const superfile::vector::FlatIvfRows& rows,
                                         const std::vector<uint32_t>& own) {
  Placement out;
  const uint64_t budget = opann::replica_budget(rows.size(), run.replica_factor);
  // Own cells are enough only without replicas: a row's cell says nothing of its bordering cells,
  // which take a boundary assignment to find.
  if (run.assign_skip && budget == 0) {
    KORVEL_TRY_ASSIGN(out.primary, own_cells(run, rows, own));
    out.kept_own = true;
    return out;
  }
  // Every row counts as assigned from here on, whereas own_cells counts only the rows it had to
  // place.
  run.assigned_rows += rows.size();
  const opann::CoarseRouter* router = nullptr;
  KORVEL_TRY_ASSIGN(router, coarse_router(run));
  out.routed = router != nullptr;
  if (router) run.routed_rows += rows.size();
  auto& pool = *run.pool;
  const auto& grid = run.choice.grid;
  if (budget == 0) {
    if (router) {
      KORVEL_TRY_ASSIGN(out.primary, assign_rows_through_router(rows, grid, run.column.metric, *router, pool));
    } else {
      KORVEL_TRY_ASSIGN(out.primary, assign_rows_to_cells(rows, grid, run.column.metric, run.column.rot_seed, pool));
    }
    return out;
  }
  std::vector<opann::BoundaryAssignment> assigned;
  KORVEL_TRY_ASSIGN(assigned, assign_drain_rows(rows, grid, run.column.metric, run.column.rot_seed, router, pool));
  out.primary.reserve(assigned.size());
  for (const auto& a : assigned) out.primary.push_back(a.primary);
  out.replicas = opann::replica_candidates(assigned);
  // The cut falls on the end of the list, so the order of replica_candidates decides which copies
  // survive: with a budget of 10 and 14 candidates, the last 4 go.
  if (out.replicas.size() > budget) out.replicas.resize(budget);
  return out;
}
}  // namespace korvel::supertable::drain::detail
