/*
 * Trains a cell grid from the buffered rows of a commit and splits buffered batches by nearest
 * cell. Training flattens the first vector column into one matrix, runs k-means over it once or
 * twice, and measures first widths against whichever grid the user superfiles are packed by.
 * Splitting asks nearest_cells for a cell per row, then gathers the Arrow columns and the vector
 * runs with the same row list so they stay aligned. Training reports every failure as an absent
 * record, while splitting returns errors.
 */
#include "supertable/writer/cell_grid.h"

#include <cmath>
#include <span>

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "superfile/vector/kmeans.h"
#include "supertable/writer/cell_assignment.h"
#include "supertable/writer/first_width.h"

namespace korvel::supertable::writer {

namespace {
using manifest::list::ClusterCentroids;

// Every buffered row's values of the first vector column, row-major; none on a batch
// whose run is shorter than its rows need.
std::optional<std::vector<float>> training_matrix(const std::vector<BufferedBatch>& batches, uint64_t dim) {
  std::vector<float> m;
  for (const auto& b : batches) {
    // A batch without values for the first column is skipped and does not spoil the training; a
    // run that is present but too short does.
    if (b.vectors.empty() || !b.vectors[0] || b.vectors[0]->empty()) continue;
    // Tested by division before multiplying, so `need` cannot wrap round to a small number and
    // pass the length check below.
    if (dim != 0 && b.n_rows > UINT64_MAX / dim) return std::nullopt;
    const uint64_t need = b.n_rows * dim;
    if (b.vectors[0]->size() < need) return std::nullopt;
    m.insert(m.end(), b.vectors[0]->begin(), b.vectors[0]->begin() + static_cast<std::ptrdiff_t>(need));
  }
  return m;
}

// A grid of min(k, rows) cells (k = 0 counts as 1) over the row-major matrix `m` of
// dimension `dim`; none when it holds no rows. Coordinates that come out non-finite
// are stored as 0.
std::optional<ClusterCentroids> train(const std::vector<float>& m, uint64_t dim, uint64_t k) {
  const uint64_t rows = dim == 0 ? 0 : m.size() / dim;
  if (rows == 0) return std::nullopt;
  // k = 256 over 100 rows gives 100 cells, and k = 0 gives 1. There are never more cells than rows
  // to seed them.
  const uint64_t cells = std::max<uint64_t>(1, std::min(std::max<uint64_t>(k, 1), rows));
  auto km = superfile::vector::kmeans_with_assignments(std::span<const float>(m), dim, cells, kGridIterations, kGridSeed);
  if (!km) return std::nullopt;
  std::vector<uint32_t> counts(cells, 0);
  // The bound check keeps an assignment outside the grid from writing past `counts`.
  for (uint32_t a : km->assignments)
    if (a < cells) ++counts[a];
  for (float& c : km->centroids)
    if (!std::isfinite(c)) c = 0.0f;
  auto grid = ClusterCentroids::make(std::move(km->centroids), std::move(counts), static_cast<uint32_t>(dim));
  if (!grid) return std::nullopt;
  return std::move(*grid);
}
}  // namespace

std::optional<manifest::list::GlobalVectorIndex> train_grid_record(const manifest::ManifestSnapshot& snapshot,
                                                                  const std::vector<BufferedBatch>& batches,
                                                                  GridCellCounts defaults) {
  // A recorded grid ends the work here, before any matrix is copied, so later commits keep placing
  // rows by the same cells.
  if (snapshot.get_global_vector_index() || batches.empty()) return std::nullopt;
  const auto configs = snapshot.vector_configs();
  if (configs.empty()) return std::nullopt;
  const auto& opts = *snapshot.superfile_list().options;
  const uint64_t k_hidden = std::max<uint64_t>(1, opts.hidden_cell_count.value_or(defaults.hidden));
  const uint64_t k_user = std::max<uint64_t>(1, opts.user_cell_count.value_or(defaults.user));
  const uint64_t dim = configs.front().dim;
  auto m = training_matrix(batches, dim);
  if (!m) return std::nullopt;
  auto hidden = train(*m, dim, k_hidden);
  if (!hidden) return std::nullopt;
  manifest::list::GlobalVectorIndex record;
  record.column = configs.front().column;
  record.grid = std::move(*hidden);
  // If this second training fails, user_grid stays empty and the record is still made; the next
  // line then falls back to the hidden grid.
  if (k_user != k_hidden && !defaults.shared) record.user_grid = train(*m, dim, k_user);
  const auto& packing = record.user_grid ? *record.user_grid : record.grid;
  // Measured after both grids are settled, since the widths hold for the grid named by `packing`
  // and would not describe the other one.
  record.user_width_for_k = measure_first_widths(*m, dim, packing, configs.front().metric, defaults.target_recall);
  return record;
}

Result<std::vector<std::pair<uint32_t, std::vector<BufferedBatch>>>, error::BuildError> split_buffer_by_cell(
    std::vector<BufferedBatch> batches, const ClusterCentroids& grid, superfile::vector::Metric metric) {
  using error::BuildError;
  auto store = [](std::string text) { return BuildError::make(BuildError::Kind::Store, std::move(text)); };
  const uint32_t k = grid.n_cent();
  std::vector<std::vector<BufferedBatch>> buckets(k);
  for (auto& b : batches) {
    if (b.n_rows == 0) continue;
    if (b.vectors.empty() || !b.vectors[0])
      return unexpected(store("vector-cell split: a batch carries no vector values"));
    auto placed = nearest_cells(grid, metric, *b.vectors[0]);
    if (!placed) return unexpected(std::move(placed).error());
    const std::vector<uint32_t>& cells = *placed;
    // The cell count comes from the values, not from n_rows. With dimension 4, 16 values yield 4
    // cells; against 3 rows that is refused, as the loop below would otherwise pair rows with the
    // wrong vectors.
    if (cells.size() != b.n_rows) return unexpected(store("vector-cell split: vector values do not match the rows"));
    // Rows are appended in ascending order, which keeps buffer order inside a cell. Cells {2, 0,
    // 2} give row lists {1} for cell 0 and {0, 2} for cell 2.
    std::vector<std::vector<uint32_t>> rows_of_cell(k);
    for (uint64_t row = 0; row < b.n_rows; ++row) {
      if (cells[row] >= k)
        return unexpected(store(
            fmt::format("vector-cell split: row {} assigned to out-of-range cell {} (k={})", row, cells[row], k)));
      rows_of_cell[cells[row]].push_back(static_cast<uint32_t>(row));
    }
    for (uint32_t cell = 0; cell < k; ++cell) {
      const auto& rows = rows_of_cell[cell];
      if (rows.empty()) continue;
      arrow::UInt32Builder ib;
      (void)ib.AppendValues(rows);
      std::shared_ptr<arrow::Array> indices;
      (void)ib.Finish(&indices);
      std::vector<std::shared_ptr<arrow::Array>> columns;
      for (int c = 0; c < b.batch->num_columns(); ++c) {
        // Take copies the rows in the order of `indices`, the same order in which the vectors are
        // gathered below, so row j of the sub-batch keeps its own vector.
        auto taken = arrow::compute::Take(b.batch->column(c), indices);
        if (!taken.ok())
          return unexpected(store(fmt::format("vector-cell split: take column {} for cell {}: {}", c, cell,
                                              taken.status().ToString())));
        columns.push_back(taken->make_array());
      }
      BufferedBatch sub{arrow::RecordBatch::Make(b.batch->schema(), static_cast<int64_t>(rows.size()), columns),
                        rows.size(), {}};
      for (const auto& run : b.vectors) {
        if (run->size() % b.n_rows != 0)
          return unexpected(store(
              fmt::format("vector-cell split: {} values do not divide across {} rows", run->size(), b.n_rows)));
        // The width is worked out per run, so vector columns of different dimensions can share a
        // batch: 12 values over 3 rows give width 4, and row 2 covers values 8 to 11.
        const uint64_t width = run->size() / b.n_rows;
        std::vector<float> gathered;
        gathered.reserve(rows.size() * width);
        for (uint32_t row : rows)
          gathered.insert(gathered.end(), run->begin() + row * width, run->begin() + (row + 1) * width);
        sub.vectors.push_back(VectorRun::of_owned(std::move(gathered)));
      }
      buckets[cell].push_back(std::move(sub));
    }
  }
  std::vector<std::pair<uint32_t, std::vector<BufferedBatch>>> out;
  // Walking the buckets by index gives ascending cell order, and cells that received no rows are
  // left out.
  for (uint32_t cell = 0; cell < k; ++cell)
    if (!buckets[cell].empty()) out.emplace_back(cell, std::move(buckets[cell]));
  return out;
}

}  // namespace korvel::supertable::writer
