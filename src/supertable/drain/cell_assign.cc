/*
 * Assigns encoded vector rows to the cells of a grid, either through a coarse router or through
 * the writer's shortlist placement. Rows come as a vector of Row or as flat rows; the overloads of
 * `encoded` and `dequantized` hide that difference, so both forms share the same two paths. On the
 * router path routed_assignments works through fixed chunks on the pool and passes rows on still
 * encoded. On the shortlist path the writer's functions pull one decoded row at a time through a
 * callback. Both give their results in row order, and the first row that fails to decode or assign
 * fails the whole call.
 */
#include "supertable/drain/cell_assign.h"

#include <cmath>

#include "runtime_bridge.h"
#include "supertable/opann/boundary_assignment.h"
#include "supertable/opann/split_plan.h"
#include "supertable/writer/build_fanout.h"
#include "supertable/writer/cell_assignment.h"

namespace korvel::supertable::drain {

namespace {
// Rows handled by one pool task on the router path. The size sets how the work is split and has no
// effect on which cell a row gets.
constexpr size_t kChunk = 1024;
// How many rows ahead of the current one the decoders prefetch. A prefetch is only a hint, so this
// changes speed and not results.
constexpr size_t kPrefetchAhead = 8;
}  // namespace

// Centroids are compared value for value, with no tolerance. Since the counts take part too, a
// grid whose centroids are unchanged but whose counts moved is a different grid here.
bool same_cell_grid(const superfile::vector::ClusterCentroids& a, const superfile::vector::ClusterCentroids& b) {
  return a.n_cent() == b.n_cent() && a.dim() == b.dim() && a.counts() == b.counts() && a.centroids() == b.centroids();
}

bool graph_assignment(bool asked, superfile::vector::Metric metric, uint64_t cells) {
  return asked && metric == superfile::vector::Metric::Cosine && cells >= 64;
}

// The floor of 16 decides for small grids: 64 cells give 2 and are raised to 16, 4,096 cells give
// exactly 16, and 10,000 cells give 25.
uint64_t graph_breadth(uint64_t cells) {
  return std::max<uint64_t>(16, static_cast<uint64_t>(std::llround(std::sqrt(static_cast<double>(cells)) * 0.25)));
}

namespace {

// Row i of either form as the encoded row the router takes; a flat row is built into
// `scratch`.
const superfile::vector::EncodedCellRow& encoded(const std::vector<Row>& rows, size_t i, Row&) { return rows[i].row; }
// The returned reference points into `scratch` and holds only until the next call with the same
// scratch, so concurrent tasks must each have their own. The overload for Row vectors returns the
// stored row and leaves scratch alone.
const superfile::vector::EncodedCellRow& encoded(const superfile::vector::FlatIvfRows& rows, size_t i, Row& scratch) {
  rows.materialize_into(i, scratch);
  return scratch.row;
}

// Every row's assignment through the router, in row order.
template <class Rows>
Result<std::vector<opann::BoundaryAssignment>, BuildError> routed_assignments(
    const Rows& rows, const superfile::vector::ClusterCentroids& grid, superfile::vector::Metric metric,
    const opann::CoarseRouter& router, runtime_bridge::CpuPool& pool) {
  // Sized up front so that each task writes to its own indices: the chunks do not overlap, hence
  // no lock is needed and row order is kept whatever order the tasks finish in.
  std::vector<opann::BoundaryAssignment> out(rows.size());
  const uint64_t breadth = graph_breadth(grid.n_cent());
  // Rounded up so the tail gets a chunk: 2,500 rows make 3 chunks, the last covering rows 2,048 to
  // 2,499. Zero rows make zero chunks and an empty result.
  const size_t chunks = (rows.size() + kChunk - 1) / kChunk;
  KORVEL_TRY(build::fanout_indices_metered(pool, nullptr, chunks, [&](size_t c) -> Result<void, BuildError> {
    Row scratch;
    for (size_t i = c * kChunk; i < std::min(rows.size(), (c + 1) * kChunk); ++i) {
      auto a = opann::boundary_assignment_graph_encoded(router, grid, metric, encoded(rows, i, scratch), breadth);
      if (!a) return unexpected(BuildError::store("cell assignment: " + a.error().to_string()));
      out[i] = *a;
    }
    return {};
  }));
  return out;
}

// Row i dequantized into `scratch`.
writer::RowVector dequantized(const std::vector<Row>& rows, uint64_t dim) {
  // The callback holds `rows` by reference, so the rows must outlive it. It may run on several
  // threads at once because it changes nothing but the scratch it is handed.
  return [&rows, dim](size_t i, std::vector<float>& scratch) -> Result<std::span<const float>, BuildError> {
    // Rows are taken in order and their codes live apart on the heap: fetch a few ahead.
    if (i + kPrefetchAhead < rows.size()) {
      const auto& codes = rows[i + kPrefetchAhead].row.codes;
      // Steps through the codes 64 entries at a time, so that more than the start of a long row is
      // brought in.
      for (size_t b = 0; b < codes.size(); b += 64) __builtin_prefetch(codes.data() + b);
    }
    if (auto v = opann::dequantize_row_into(rows[i].row, dim, scratch); !v)
      return unexpected(BuildError::store("cell assignment: " + v.error().to_string()));
    // The span views `scratch`, so it is valid only until the same scratch decodes another row.
    return std::span<const float>(scratch);
  };
}

// Row i of flat rows decoded into `scratch`.
writer::RowVector dequantized(const superfile::vector::FlatIvfRows& rows) {
  return [&rows](size_t i, std::vector<float>& scratch) -> Result<std::span<const float>, BuildError> {
    // Flat rows lie back to back with 2 * dim entries each, so the address follows from the index:
    // at dim 128 and row 2, row 10 starts at entry 2,560. The bound check keeps the last 8 rows
    // from reaching past the buffer.
    if (i + kPrefetchAhead < rows.size()) __builtin_prefetch(rows.rerank.data() + (i + kPrefetchAhead) * 2 * rows.dim);
    scratch.resize(rows.dim);
    if (auto v = rows.decode_into(i, scratch); !v)
      return unexpected(BuildError::store("cell assignment: " + v.error().to_string()));
    return std::span<const float>(scratch);
  };
}

// Computes whole boundary assignments and then drops the bordering cells, so a row gets the same
// primary cell here as it does from assign_drain_rows with the same router.
template <class Rows>
Result<std::vector<uint32_t>, BuildError> primaries_through_router(const Rows& rows,
                                                                   const superfile::vector::ClusterCentroids& grid,
                                                                   superfile::vector::Metric metric,
                                                                   const opann::CoarseRouter& router,
                                                                   runtime_bridge::CpuPool& pool) {
  KORVEL_TRY_ASSIGN(auto assigned, routed_assignments(rows, grid, metric, router, pool));
  std::vector<uint32_t> out(assigned.size());
  for (size_t i = 0; i < assigned.size(); ++i) out[i] = assigned[i].primary;
  return out;
}

}  // namespace

Result<std::vector<uint32_t>, BuildError> assign_rows_through_router(const superfile::vector::FlatIvfRows& rows,
                                                                     const superfile::vector::ClusterCentroids& grid,
                                                                     superfile::vector::Metric metric,
                                                                     const opann::CoarseRouter& router,
                                                                     runtime_bridge::CpuPool& pool) {
  return primaries_through_router(rows, grid, metric, router, pool);
}

Result<std::vector<uint32_t>, BuildError> assign_rows_to_cells(const superfile::vector::FlatIvfRows& rows,
                                                               const superfile::vector::ClusterCentroids& grid,
                                                               superfile::vector::Metric metric, uint64_t rot_seed,
                                                               runtime_bridge::CpuPool& pool) {
  // The shortlist size depends on the grid's cell count alone. assign_drain_rows derives it in the
  // same way, which keeps the two placements in step.
  return writer::nearest_cells(grid, metric, rot_seed, writer::assignment_shortlist(grid.n_cent()), rows.size(),
                               dequantized(rows), pool);
}

Result<std::vector<opann::BoundaryAssignment>, BuildError> assign_drain_rows(
    const superfile::vector::FlatIvfRows& rows, const superfile::vector::ClusterCentroids& grid,
    superfile::vector::Metric metric, uint64_t rot_seed, const opann::CoarseRouter* router,
    runtime_bridge::CpuPool& pool) {
  // With no rows neither the router nor the writer's placement is called, and no pool work starts.
  if (rows.size() == 0) return std::vector<opann::BoundaryAssignment>{};
  if (router) return routed_assignments(rows, grid, metric, *router, pool);
  return writer::boundary_assignments(grid, metric, rot_seed, writer::assignment_shortlist(grid.n_cent()), rows.size(),
                                      dequantized(rows), pool);
}

Result<std::vector<uint32_t>, BuildError> assign_rows_through_router(const std::vector<Row>& rows,
                                                                     const superfile::vector::ClusterCentroids& grid,
                                                                     superfile::vector::Metric metric,
                                                                     const opann::CoarseRouter& router,
                                                                     runtime_bridge::CpuPool& pool) {
  return primaries_through_router(rows, grid, metric, router, pool);
}

Result<std::vector<opann::BoundaryAssignment>, BuildError> assign_drain_rows(
    const std::vector<Row>& rows, const superfile::vector::ClusterCentroids& grid, superfile::vector::Metric metric,
    uint64_t rot_seed, const opann::CoarseRouter* router, runtime_bridge::CpuPool& pool) {
  if (rows.empty()) return std::vector<opann::BoundaryAssignment>{};
  if (router) return routed_assignments(rows, grid, metric, *router, pool);
  // Encoded rows are decoded with the grid's dimension, whereas flat rows carry their own.
  return writer::boundary_assignments(grid, metric, rot_seed, writer::assignment_shortlist(grid.n_cent()), rows.size(),
                                      dequantized(rows, grid.dim()), pool);
}

Result<std::vector<uint32_t>, BuildError> assign_rows_to_cells(const std::vector<Row>& rows,
                                                               const superfile::vector::ClusterCentroids& grid,
                                                               superfile::vector::Metric metric, uint64_t rot_seed,
                                                               runtime_bridge::CpuPool& pool) {
  return writer::nearest_cells(grid, metric, rot_seed, writer::assignment_shortlist(grid.n_cent()), rows.size(),
                               dequantized(rows, grid.dim()), pool);
}

}  // namespace korvel::supertable::drain
