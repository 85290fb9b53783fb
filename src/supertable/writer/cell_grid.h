// The table-wide cell grid of a vector table: trained once, by k-means over every
// vector row of the first commit that reaches a table without one, for the table's
// first vector column. The grid travels with that commit as list metadata; a commit
// whose table already records a grid trains nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"
#include "supertable/writer/buffered_batch.h"

namespace korvel::supertable::writer {

inline constexpr uint64_t kGridIterations = 8;
inline constexpr uint64_t kGridSeed = 1374497297;

// The grid record a first commit of `batches` makes: the hidden grid, a user grid
// when the two cell counts differ and the grid is not shared, and the first width measured over the grid the user
// superfiles are packed by at `target_recall` (first_width.h). None when the snapshot records a grid already, the
// table has no vector column, or no grid can be trained. A count the table's list options
// leave unset takes its default from `defaults`.
struct GridCellCounts {
  uint64_t hidden = 256;
  uint64_t user = 256;
  double target_recall = 0.99;
  // `vector.user_centroids: global`: user superfiles are packed by the hidden grid
  // itself (their cell c is hidden cell c), so no user grid is trained.
  bool shared = false;
};
std::optional<manifest::list::GlobalVectorIndex> train_grid_record(const manifest::ManifestSnapshot& snapshot,
                                                                  const std::vector<BufferedBatch>& batches,
                                                                  GridCellCounts defaults);

// The batches' rows grouped by the grid cell nearest to each row's first vector (under
// `metric`): one entry per cell that received rows, in ascending cell order, each with
// that cell's rows of every input batch in buffer order. Empty batches are dropped.
Result<std::vector<std::pair<uint32_t, std::vector<BufferedBatch>>>, error::BuildError> split_buffer_by_cell(
    std::vector<BufferedBatch> batches, const manifest::list::ClusterCentroids& grid, superfile::vector::Metric metric);

}  // namespace korvel::supertable::writer
