/*
 * Prepares a query once against a ruler and then scores 4-bit rows by the negated inner product
 * with the decoded row. make_with folds the ruler into the query: the part that depends on a row's
 * codes becomes per-dimension weights, and the rest becomes bias, so a row costs one weighted
 * nibble sum per plane. That sum runs in float through the stored function pointer, or in integers
 * over a byte copy of the weights. The byte form rounds the weights, so the two forms can give
 * slightly different scores for the same row. blocked_i8 and sq4_dot_vnni share one byte layout
 * and must change together.
 */
#include "superfile/vector/sq4_kernel.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cmath>

#include "superfile/vector/lanes.h"
#include "superfile/vector/simd_dispatch.h"

namespace korvel::superfile::vector {

namespace {
inline float nibble(const uint8_t* codes, uint64_t k) {
  const uint8_t b = codes[k / 2];
  return float(k % 2 == 0 ? (b & 15) : (b >> 4));
}

// NaN entries are passed over, so one bad weight does not spoil the scale; a list of zeros or NaNs
// gives 0, which the caller must handle before dividing.
float max_abs(const std::vector<float>& v) {
  float m = 0;
  for (float x : v)
    if (!std::isnan(x) && std::fabs(x) > m) m = std::fabs(x);
  return m;
}

// The pairing of the lanes is fixed because float addition is not associative: another order could
// change the last bits of a score.
__attribute__((target("avx2,fma")))
inline float hsum8(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}
}  // namespace

std::vector<int8_t> Sq4IntQuery::blocked_i8(uint64_t d, std::span<const float> values, float scale) {
  // The zero padding lets sq4_dot_vnni load whole 64-byte blocks and makes the positions past d
  // add nothing. With d = 100 the list has 128 entries.
  std::vector<int8_t> out((d + 63) / 64 * 64, 0);
  const float inv = 1.0f / scale;
  for (uint64_t k = 0; k < d && k < values.size(); ++k) {
    const int32_t v = detail::clamp_to_i32(detail::round_half_away(values[k] * inv), -127, 127);
    const uint64_t blk = k / 64, w = k % 64;
    // Even dimensions fill the first half of a block and odd ones the second, as the nibbles come
    // out of the code bytes. For k = 67, blk is 1 and w is 3, so the value lands at 64 + 32 + 1 =
    // 97; k = 66 lands at 65.
    const uint64_t pos = blk * 64 + (w % 2 == 0 ? w / 2 : 32 + w / 2);
    out[pos] = int8_t(v);
  }
  return out;
}

Sq4Kernel Sq4Kernel::make(std::span<const float> query, std::span<const float> offset,
                          std::span<const float> step, bool with_residual) {
  return make_with(query, offset, step, with_residual, simd_dispatch::has_avx512vnni());
}

Sq4Kernel Sq4Kernel::make_with(std::span<const float> query, std::span<const float> offset,
                               std::span<const float> step, bool with_residual, bool int_query) {
  Sq4Kernel k;
  k.dot = simd_dispatch::avx512_enabled() ? sq4_dot_avx512
          : simd_dispatch::avx2_enabled() ? sq4_dot_avx2
                                          : sq4_dot_portable;
  k.dim = query.size();
  k.code_weights.assign(k.dim, 0.0f);
  for (size_t i = 0; i < std::min(query.size(), step.size()); ++i) k.code_weights[i] = step[i] * query[i];
  // Starting from -0.0 leaves the first product unchanged, even a negative zero, which a start of
  // +0.0 would turn positive.
  float dotv = -0.0f;
  for (size_t i = 0; i < std::min(query.size(), offset.size()); ++i) dotv = dotv + query[i] * offset[i];
  k.bias = dotv;
  if (with_residual) {
    std::vector<float> b(k.dim);
    float sb = -0.0f;
    for (size_t i = 0; i < k.dim; ++i) {
      b[i] = k.code_weights[i] / 15.0f;
      sb = sb + b[i];
    }
    // A residual nibble r moves the decoded value by step × (r - 7.5) / 15, so 0 means half a step
    // down and 15 half a step up. The r part is carried by the weights b, and the constant -7.5
    // part goes here. It is the same for every row, so it does not change how rows rank.
    k.bias = dotv - 7.5f * sb;
    k.residual_weights = std::move(b);
  }
  if (int_query) {
    Sq4IntQuery iq;
    const float m = max_abs(k.code_weights);
    // The largest weight maps to ±127: a maximum of 2.54 gives a scale of 0.02, and a weight of
    // 1.0 becomes 50. With no non-zero weight the scale is 1, which keeps blocked_i8 from dividing
    // by zero.
    iq.code_scale = m > 0 ? m / 127.0f : 1.0f;
    iq.code_i8 = Sq4IntQuery::blocked_i8(k.dim, k.code_weights, iq.code_scale);
    if (k.residual_weights) {
      const float mr = max_abs(*k.residual_weights);
      iq.residual_scale = mr > 0 ? mr / 127.0f : 1.0f;
      iq.residual_i8 = Sq4IntQuery::blocked_i8(k.dim, *k.residual_weights, iq.residual_scale);
    }
    k.int_query = std::move(iq);
  }
  return k;
}

float sq4_dot_portable(const float* w, const uint8_t* codes, uint64_t dim) {
  return detail::eight_lane_sum(dim, [&](size_t k) { return w[k] * nibble(codes, k); });
}

__attribute__((target("avx2,fma")))
float sq4_dot_avx2(const float* w, const uint8_t* codes, uint64_t dim) {
  __m256 acc = _mm256_setzero_ps();
  const __m128i mask = _mm_set1_epi8(15);
  uint64_t k = 0;
  for (; k + 16 <= dim; k += 16) {
    // Loads exactly the 8 bytes that hold 16 dimensions, so the read stays inside the row.
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + k / 2));
    const __m128i lo = _mm_and_si128(b, mask);
    // There is no 8-bit shift, so 16-bit lanes are shifted and the mask drops the bits that came
    // in from the neighbouring byte.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
    const __m128i inter = _mm_unpacklo_epi8(lo, hi);  // dimension order, 16 values
    const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(inter));
    const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(inter, 8)));
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k), f0, acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + k + 8), f1, acc);
  }
  float s = hsum8(acc);
  // k is a multiple of 16 here, so the tail starts on a whole byte. Up to 15 dimensions are left.
  for (; k < dim; ++k) s = s + w[k] * nibble(codes, k);
  return s;
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
float sq4_dot_avx512(const float* w, const uint8_t* codes, uint64_t dim) {
  __m512 acc = _mm512_setzero_ps();
  const __m128i mask = _mm_set1_epi8(15);
  uint64_t k = 0;
  for (; k + 32 <= dim; k += 32) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + k / 2));
    const __m128i lo = _mm_and_si128(b, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), mask);
    const __m512 f0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpacklo_epi8(lo, hi)));
    const __m512 f1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_unpackhi_epi8(lo, hi)));
    acc = _mm512_fmadd_ps(_mm512_loadu_ps(w + k), f0, acc);
    acc = _mm512_fmadd_ps(_mm512_loadu_ps(w + k + 16), f1, acc);
  }
  float s = _mm512_reduce_add_ps(acc);
  for (; k < dim; ++k) s = s + w[k] * nibble(codes, k);
  return s;
}

float sq4_dot(std::span<const float> w, const uint8_t* codes, uint64_t dim) {
  if (simd_dispatch::avx512_enabled()) return sq4_dot_avx512(w.data(), codes, dim);
  if (simd_dispatch::avx2_enabled()) return sq4_dot_avx2(w.data(), codes, dim);
  return sq4_dot_portable(w.data(), codes, dim);
}

// dpbusd takes unsigned bytes first and signed bytes second, hence the codes before the query. One
// product is at most 15 × 127 = 1905 in size, so the 32-bit total holds for more than a million
// dimensions.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")))
int32_t sq4_dot_vnni(const int8_t* query, const uint8_t* codes, uint64_t dim) {
  const uint64_t bytes = (dim + 1) / 2;
  const __m256i mask = _mm256_set1_epi8(15);
  __m512i acc = _mm512_setzero_si512();
  for (uint64_t k = 0; 64 * k < dim; ++k) {
    const uint64_t rem = bytes - 32 * k;
    // The mask keeps the last load inside the row. For dim = 100 there are 50 code bytes, and the
    // second block reads 18 of them. A full block is handled apart because shifting a 32-bit value
    // by 32 is undefined.
    const __mmask32 m = rem >= 32 ? ~__mmask32(0) : ((__mmask32(1) << rem) - 1);
    const __m256i b = _mm256_maskz_loadu_epi8(m, codes + 32 * k);
    const __m256i lo = _mm256_and_si256(b, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(b, 4), mask);
    // Low nibbles (even dimensions) go to the lower half and high nibbles to the upper half,
    // matching the blocked query. With an odd dim the unused last high nibble meets a zero of the
    // padding.
    const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    acc = _mm512_dpbusd_epi32(acc, v, _mm512_loadu_si512(query + 64 * k));
  }
  return _mm512_reduce_add_epi32(acc);
}

void sq4_dot_vnni_rows(const int8_t* query, const uint8_t* plane, uint64_t stride, uint64_t r, uint64_t dim,
                       int32_t out[8]) {
  for (int j = 0; j < 8; ++j) out[j] = sq4_dot_vnni(query, plane + (r + j) * stride, dim);
}

float Sq4Kernel::distance_negdot(const uint8_t* codes, const uint8_t* residual) const {
  float s = bias;
  if (!int_query) {
    s = s + dot(code_weights.data(), codes, dim);
    if (residual && residual_weights) s = s + dot(residual_weights->data(), residual, dim);
  } else {
    s = s + float(sq4_dot_vnni(int_query->code_i8.data(), codes, dim)) * int_query->code_scale;
    if (residual && int_query->residual_i8)
      s = s + float(sq4_dot_vnni(int_query->residual_i8->data(), residual, dim)) * int_query->residual_scale;
  }
  return -s;
}

void Sq4Kernel::distance_negdot_rows(const uint8_t* plane, const uint8_t* residual_plane, uint64_t stride,
                                     uint64_t r, float out[8]) const {
  if (!int_query) {
    for (int j = 0; j < 8; ++j)
      out[j] = distance_negdot(plane + (r + j) * stride, residual_plane ? residual_plane + (r + j) * stride : nullptr);
    return;
  }
  int32_t c[8], e[8] = {};
  sq4_dot_vnni_rows(int_query->code_i8.data(), plane, stride, r, dim, c);
  const bool res = residual_plane && int_query->residual_i8;
  if (res) sq4_dot_vnni_rows(int_query->residual_i8->data(), residual_plane, stride, r, dim, e);
  for (int j = 0; j < 8; ++j) {
    // Bias, codes and residual are added in the same order as in distance_negdot; regrouping the
    // sum would break the bit-for-bit equality.
    float s = bias + float(c[j]) * int_query->code_scale;
    if (res) s = s + float(e[j]) * int_query->residual_scale;
    out[j] = -s;
  }
}

}  // namespace korvel::superfile::vector
