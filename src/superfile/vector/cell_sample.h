// The training sample and centroids of one hidden-index cell. The sample is strided:
// pick i of `count` falls in the i-th of `count` equal strata of the rows (its exact row
// fixed by a SplitMix64 draw from the seed when the cell is large), so the same seed and
// sizes always pick the same rows, from full-precision rows, materialized rows in
// memory or a spilled cell alike. The centroids come from k-means on the sample, with
// oversized clusters split and the result ordered along a nearest-neighbour chain.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "superfile/vector/build_records.h"
#include "superfile/vector/spill.h"

namespace korvel::superfile::vector {

// Clusters a cell of n rows trains at first: min(max(n, 1), c), with c = max(k_req, 1)
// above 80,000 rows and at most 64 otherwise.
uint64_t cell_initial_clusters(uint64_t n, uint64_t k_req);
// Sample rows to draw (0 with shared centroids).
uint64_t cell_sample_size(const VectorConfig& cfg, uint64_t n, uint64_t k_req);
// The ascending rows picked out of `total`.
std::vector<uint64_t> strided_picks(uint64_t total, uint64_t count, uint64_t seed);

// Copies the picked rows. Cosine callers pass `normalise` so the sample is normalised
// like the rows that are later assigned to its centroids.
std::vector<float> sample_fp32_rows(std::span<const float> rows, uint64_t count, uint64_t d, uint64_t seed,
                                    bool normalise);
// Decodes the picked rows with their own codec's operations.
BResult<std::vector<float>> sample_ram_materialized_rows(std::span<const MaterializedIvfRow> rows, uint64_t count,
                                                         uint64_t d, uint64_t seed);
// Reads the whole spill once and decodes the picked rows.
BResult<std::vector<float>> sample_spilled_materialized_rows(const SpilledCellRows& spill, uint64_t count,
                                                             uint64_t chunk_rows, uint64_t seed);
// The same picks out of a whole spill held in memory (`block` holds all its rows).
BResult<std::vector<float>> sample_spill_block(const SpillRowBlock& block, uint64_t count, uint64_t d, uint64_t seed);

struct CellCentroids {
  uint64_t k = 0;
  std::vector<float> centroids;  // k·d values
};
// The cell's centroids: shared ones unchanged, else k-means, splitting and chain order.
BResult<CellCentroids> materialized_centroids(const VectorConfig& cfg, uint64_t k_req, uint64_t n,
                                              std::span<const float> sample);

}  // namespace korvel::superfile::vector
