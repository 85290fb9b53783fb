// Two-means of the split planner: random start and Lloyd refinement, giving bit for bit
// what kmeans_with_assignments(rows, dim, 2, iterations, seed) gives when it runs on two
// threads, whatever the thread count here. The cluster sums are taken over the two
// fixed halves of the rows and added in that order, and each row is scored against
// both centroids with the same per-term arithmetic as the transposed centroid scorers.
// Runs on the calling thread: the split plans its cells side by side.
#pragma once
#include <cstdint>
#include <span>

#include "superfile/vector/kmeans.h"
#include "superfile/vector/vector_error.h"

namespace korvel::supertable::opann {

superfile::vector::VResult<superfile::vector::KmeansResult> two_means(std::span<const float> rows, uint64_t dim,
                                                                      uint64_t iterations, uint64_t seed);
// The same for k-means++ seeding and k centroids: what kmeans_pp_with_assignments gives
// on two threads, whatever the thread count. Rows are scored on the caller's pool.
superfile::vector::VResult<superfile::vector::KmeansResult> kmeans_pp_halves(std::span<const float> rows,
                                                                             uint64_t dim, uint64_t k,
                                                                             uint64_t iterations, uint64_t seed);

}  // namespace korvel::supertable::opann
