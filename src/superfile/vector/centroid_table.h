// Centroid tables: k centroids of dimension dim, kept cluster-major (centroid c at
// c·dim) and transposed into blocks of 16 stored dimension by dimension, so one query
// is scored against 16 centroids per step. Also the nearest / k-nearest searches with
// fixed tie-breaks (equal scores: the lower centroid index first; NaN never wins) and
// the double-precision accumulators of cluster means.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "superfile/vector/distance.h"

namespace korvel::superfile::vector {

// ceil(k/16)·16·dim values: table[(b·dim + d)·16 + l] = centroid 16b+l, dimension d;
// lanes without a centroid hold 0.
VResult<std::vector<float>> transpose_centroids_cluster_major(std::span<const float> centroids, uint64_t k, uint64_t dim);

// The 16 scores of block b (AVX-512; call only while the switch is on).
void score_centroid_block16_transposed_avx512(Metric m, const float* query, const float* table, uint64_t dim,
                                              uint64_t b, float out[16]);
// The portable form (two halves of 8 lanes, separate multiply and add).
void score_centroid_block16_transposed_portable(Metric m, const float* query, const float* table, uint64_t dim,
                                                uint64_t b, float out[16]);

// The scores of n (1 to kAvx2CentroidBlocks) consecutive blocks from block b, 16 per
// block (AVX2; call only while the switch is on). Each lane adds its terms in dimension
// order: under L2Sq with a fused multiply-add (so the scores may differ from the
// portable form's in the last bits), under the dot metrics with a separate multiply and
// add (equal to the portable form's bit for bit).
inline constexpr uint64_t kAvx2CentroidBlocks = 4;
void score_centroid_blocks_transposed_avx2(Metric m, const float* query, const float* table, uint64_t dim, uint64_t b,
                                           uint64_t n, float* out);

// The squared L2 scores of block b against four rows (row r at rows[r], 16 scores at
// out + 16·r), AVX2; call only while the switch is on. Every score equals the one-row
// AVX2 form's bit for bit; the table streams once for the four rows.
inline constexpr uint64_t kAvx2CentroidRows = 4;
void score_centroid_block16_rows_l2sq_avx2(const float* const* rows, const float* table, uint64_t dim, uint64_t b,
                                           float* out);

// k scores, score c for centroid c.
VResult<std::vector<float>> all_centroid_scores_transposed(Metric m, std::span<const float> query,
                                                           std::span<const float> table, uint64_t k, uint64_t dim);
// The scores of lanes [first, end) of a transposed table (out[i] for lane first + i),
// each equal to the one all_centroid_scores_transposed gives that lane: only the blocks
// holding those lanes are scored.
VResult<void> score_transposed_lanes(Metric m, std::span<const float> query, std::span<const float> table,
                                     uint64_t dim, uint64_t first, uint64_t end, std::span<float> out);
// Scores of a few lanes scattered over a transposed table's blocks, from their centroids
// held row by row (rows[i]: dim values), where scoring the blocks would read 16 lanes
// for each one wanted. out[i] equals the score the table's lane of rows[i] gets from
// score_transposed_lanes, bit for bit. Only the AVX2 level has this form:
// loose_lanes_available() says whether it is the level in use.
bool loose_lanes_available();
VResult<void> score_loose_lanes(Metric m, std::span<const float> query, std::span<const float* const> rows,
                                uint64_t dim, std::span<float> out);
// The centroid of smallest squared L2 distance (ties: lowest index; 0 when none).
VResult<uint32_t> nearest_centroid_transposed(std::span<const float> query, std::span<const float> table, uint64_t k,
                                              uint64_t dim);
// The nearest centroid of each of the out.size() rows held one after another in `rows`
// (dim values each): out[i] is what nearest_centroid_transposed gives for row i.
VResult<void> nearest_centroids_transposed(std::span<const float> rows, std::span<const float> table, uint64_t k,
                                           uint64_t dim, std::span<uint32_t> out);
// The nearest centroid of rows[i] as nearest_centroids_transposed gives it, with its
// score and the least score among the other centroids (infinity when there is none).
// NaN scores are passed over, as they never win.
struct NearestTwo {
  uint32_t index = 0;
  float best = 0;
  float second = 0;
};
VResult<void> nearest_two_centroids_transposed(std::span<const float* const> rows, std::span<const float> table,
                                               uint64_t k, uint64_t dim, std::span<NearestTwo> out);
// At most t (centroid, score) pairs, ascending; centroids with count 0 are skipped.
VResult<std::vector<std::pair<uint32_t, float>>> nearest_k_centroids_transposed(
    Metric m, std::span<const float> query, std::span<const float> table, uint64_t k, uint64_t dim,
    std::optional<std::span<const uint32_t>> counts, uint64_t t);
// The same over centroids held as little-endian f32 bytes (centroid c at c·dim·4).
VResult<std::vector<std::pair<uint32_t, float>>> nearest_k_centroids_bytes(Metric m, std::span<const float> query,
                                                                           std::span<const uint8_t> bytes, uint64_t k,
                                                                           uint64_t dim, uint64_t t);

// The mean of n rows (64-bit accumulation, multiplied by 1/n, rounded to f32).
VResult<std::vector<float>> mean_f32_cluster_major(std::span<const float> rows, uint64_t dim, uint64_t n);
// acc_i += row_i (AVX2; the caller has checked acc.size() <= row.size()).
void add_f32_to_f64_acc_avx2(std::span<double> acc, std::span<const float> row);
// acc_i += w × row_i, the product rounded before the add.
void add_weighted_f32_to_f64_acc_avx2(std::span<double> acc, std::span<const float> row, double w);
// Dispatched forms with the length check.
VResult<void> add_f32_to_f64_acc(std::span<double> acc, std::span<const float> row);
VResult<void> add_weighted_f32_to_f64_acc(std::span<double> acc, std::span<const float> row, double w);

}  // namespace korvel::superfile::vector
