// k-means over row-major f32 rows (squared Euclidean distance whatever the column's
// metric; cosine callers normalise first): a random start or k-means++ seeding, then
// Lloyd refinement for the requested iterations. Reproducible from the seed: the
// random choices come from ChaChaRng(seed + 7) in a fixed order. Parallel steps run on
// the pool the caller runs on and join before returning.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

struct KmeansResult {
  std::vector<float> centroids;      // k·dim values
  std::vector<uint32_t> assignments;  // one per row
};

VResult<std::vector<float>> kmeans(std::span<const float> rows, uint64_t dim, uint64_t k, uint64_t iterations,
                                   uint64_t seed);
VResult<KmeansResult> kmeans_with_assignments(std::span<const float> rows, uint64_t dim, uint64_t k,
                                              uint64_t iterations, uint64_t seed);
VResult<KmeansResult> kmeans_pp_with_assignments(std::span<const float> rows, uint64_t dim, uint64_t k,
                                                 uint64_t iterations, uint64_t seed);
// Refines the given centroids; the assignments refer to the centroids before the last
// update (all 0 with no iterations).
VResult<KmeansResult> lloyd_refine(std::span<const float> rows, uint64_t dim, uint64_t k, uint64_t iterations,
                                   std::vector<float> centroids);
// Fills `assignments` (one per row) with each row's nearest centroid.
VResult<void> assign_to_centroids(std::span<const float> rows, std::span<const float> centroids, uint64_t dim,
                                  uint64_t k, std::span<uint32_t> assignments);

// Rows to sample for training k centroids out of n: k·p (n/4 when larger and n >
// 65,536), clamped to [p, 500,000], with p the training points per centroid the
// caller's configuration gives (0 means 64; above 500,000 it is treated as 500,000 so
// the clamp stays well-formed).
uint64_t partition_kmeans_sample_size(uint64_t k, uint64_t n, uint64_t pts_per_centroid = 64);

}  // namespace korvel::superfile::vector
