// Distance metrics of a vector column and the full-precision distance kernels. For
// every metric a smaller distance means a closer vector. Kernels never normalise:
// cosine columns hold unit vectors, normalised when added and at query time.
//
// The portable kernels define the results (8 lane sums, separate multiply and add,
// fixed folding); the AVX-512 forms agree up to rounding. Both vectors given to a
// kernel have the same length: callers check the column's dimension first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "superfile/vector/metric.h"
#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// Distance of a and b under the metric (AVX-512 kernels when switched on).
float distance(Metric m, std::span<const float> a, std::span<const float> b);

// Portable dot product and sum of squared differences (8-lane arrangement).
float dot_portable(std::span<const float> a, std::span<const float> b);
float l2_sq_portable(std::span<const float> a, std::span<const float> b);
// The dot kernel distance() uses: AVX-512 when switched on, else AVX2 when switched on,
// else portable.
float dot(std::span<const float> a, std::span<const float> b);
float l2_sq(std::span<const float> a, std::span<const float> b);

// AVX2 kernels in the portable 8-lane arrangement, one multiply and one add per term:
// the same bits as the portable forms. Call only while simd_dispatch::avx2_enabled().
float dot_avx2(std::span<const float> a, std::span<const float> b);
float l2_sq_avx2(std::span<const float> a, std::span<const float> b);

// The distances of `a` to each of the rows b[0..out.size()) (each a.size() values):
// out[i] equals distance(m, a, b[i]) bit for bit. The AVX2 and AVX-512 forms score four
// rows per pass, each in its own accumulator, so the adds no longer wait on one another.
void distances_to_rows(Metric m, std::span<const float> a, std::span<const float* const> b, std::span<float> out);

// A fixed set of rows (each `dim` values) scored against many queries: the rows are
// kept 16 at a time, component by component, so one pass takes the distances of 16 of
// them at once. distances(m, a, out) sets out[i] to distances_to_rows's value for row i,
// bit for bit (the same fused multiply-adds per lane and the same folding, done across
// rows); without AVX-512, or for a dimension not a multiple of 16, it is
// distances_to_rows itself.
class DistanceBlocks {
 public:
  DistanceBlocks(std::span<const float> rows, size_t dim);
  size_t size() const { return n_; }
  // out.size() must be size(); a.size() must be the rows' dimension.
  void distances(Metric m, std::span<const float> a, std::span<float> out) const;

 private:
  size_t n_ = 0, dim_ = 0;
  bool blocked_ = false;
  std::vector<float> blocks_;         // ceil(n / 16) blocks of dim x 16 values, zero-padded
  std::vector<const float*> rows_;    // the rows themselves, when not blocked
};

// The nearest of a fixed set of rows (each `dim` values) to each of many queries: the
// row of least (distance, row), distances as distance() gives them, in IEEE total order
// (total_order_key). With AVX-512 a product of 4 queries by 64 rows per pass ranks the
// rows within a rounding bound proven for both that product and distance(); only the
// rows the bound cannot tell from the best are scored by distance() itself, so the
// answer is that of scoring every row. Queries or rows with values that are not finite,
// or large enough to overflow, are scored row by row. `rows` must outlive the object.
class NearestRows {
 public:
  NearestRows(std::span<const float> rows, size_t dim);
  size_t size() const { return n_; }
  // `queries` holds out.size() queries of the rows' dimension, one after another; out[i]
  // is query i's nearest row (0 when there are no rows).
  void nearest(Metric m, std::span<const float> queries, std::span<uint32_t> out) const;

 private:
  uint32_t nearest_by_scan(Metric m, std::span<const float> q) const;
  size_t n_ = 0, dim_ = 0;
  bool tiled_ = false;
  float max_norm_ = 0;
  std::vector<const float*> rows_;
  std::vector<float> blocks_;      // ceil(n / 16) blocks of dim x 16 values, zero-padded
  std::vector<float> norms_sq_;    // per row, padded to the blocks
  std::vector<float> norms_;
};

// AVX-512 kernels; call only while simd_dispatch::avx512_enabled() is true.
float dot_avx512(std::span<const float> a, std::span<const float> b);
float l2_sq_avx512(std::span<const float> a, std::span<const float> b);
float sum_f32_avx512(std::span<const float> x);

// Dot product of the query with the first query.size() little-endian f32 values of a
// plane that may start at any byte. Fails when the plane holds fewer than 4 bytes per
// query value.
VResult<float> dot_le_bytes_unaligned(std::span<const float> query, std::span<const uint8_t> plane);

// Fills `out` from a little-endian f32 plane. An aligned plane (start and length
// multiples of 4) must hold exactly out.size() values; any plane must hold at least
// 4 bytes per output value (further bytes ignored).
VResult<void> decode_f32_le_into(std::span<const uint8_t> plane, std::span<float> out);
// floor(plane.size() / 4) values decoded from the plane; trailing bytes ignored.
std::vector<float> decode_f32_le_vec(std::span<const uint8_t> plane);
// Level kernels of the decoders: copy n values (the plane holds at least 4n bytes).
void decode_f32_le_avx512(const uint8_t* plane, float* out, size_t n);
void decode_f32_le_avx2(const uint8_t* plane, float* out, size_t n);
void decode_f32_le_portable(const uint8_t* plane, float* out, size_t n);

}  // namespace korvel::superfile::vector
