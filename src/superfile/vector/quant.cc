/*
 * Scores a query against rows of compressed codes without decoding them. A kernel maker folds the
 * query and the ruler into per-dimension weights and a constant bias, so that the sum of weights
 * times codes plus the bias is the dot product with the decoded row; metric_step then turns that
 * into a distance where smaller is closer. The heavy loops come in portable, AVX2 and AVX-512
 * forms picked at run time from the CPU's features. Length checks sit in functions that return
 * VResult, while the raw-pointer forms check nothing and read what they are told to.
 */
#include "superfile/vector/quant.h"

// gcc 12 reports its own AVX-512 intrinsics headers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "superfile/vector/lanes.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

using detail::eight_lane_sum;
using utils::le::load_u16;

namespace {

// Here g is the dot product of query and decoded row, and norm is the row's squared norm. Cosine
// and L2Sq fail without a norm; NegDot ignores it. With g = 0.5, norm = 4 and query_norm_sq = 1,
// Cosine gives 1 - 0.5/2 = 0.75, L2Sq gives 4 + (1 - 1) = 4 and NegDot gives -0.5. The messages
// are passed in so that an error names the kernel it came from.
VResult<float> metric_step(Metric m, float g, std::optional<float> norm, float query_norm_sq,
                           const char* cosine_msg, const char* l2_msg) {
  switch (m) {
    case Metric::Cosine: {
      if (!norm) return unexpected(VectorError::invariant(cosine_msg));
      float n = *norm;
      // Only the row's norm is divided out, so the query must already have unit length for this to
      // be a true cosine distance. A zero norm skips the division, which would otherwise give
      // infinity or NaN.
      return n > 0 ? 1.0f - g / std::sqrt(n) : 1.0f - g;
    }
    case Metric::L2Sq:
      if (!norm) return unexpected(VectorError::invariant(l2_msg));
      // The grouping matters: sq16_distances_avx2 adds in this same order, and regrouping either
      // one could change the last bits of a distance.
      return *norm + (query_norm_sq - 2.0f * g);
    case Metric::NegDot:
      return -g;
  }
  // Reached only when m holds a value outside the cases above, which is then scored as NegDot.
  return -g;
}

// Adds the eight lanes as a balanced tree of neighbours. Float addition is not associative, so
// this order is part of the result and changing it can shift the last bits of scores.
__attribute__((target("avx2,fma")))
inline float reduce8(__m256 v) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// Folds the upper half onto the lower one until two lanes remain: lane 8 goes into lane 0, then 4,
// then 2, then 1. This pairs lanes differently from reduce8.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
inline float reduce16(__m512 v) {
  alignas(64) float l[16];
  _mm512_store_ps(l, v);
  for (int i = 0; i < 8; ++i) l[i] = l[i] + l[i + 8];
  for (int i = 0; i < 4; ++i) l[i] = l[i] + l[i + 4];
  for (int i = 0; i < 2; ++i) l[i] = l[i] + l[i + 2];
  return l[0] + l[1];
}

}  // namespace

// ---- SQ16 ----

Sq16Kernel Sq16Kernel::make(Metric metric, std::span<const float> query) {
  // A fixed-range code c stands for c * kSq16Step - 1, so the dot product splits into the sum of
  // query[i] * kSq16Step * c[i], which depends on the row, and minus the sum of the query, which
  // does not.
  Sq16Kernel k;
  k.dim = query.size();
  k.weights.resize(k.dim);
  for (size_t i = 0; i < k.dim; ++i) k.weights[i] = query[i] * kSq16Step;
  const float* q = query.data();
  // For the query (0.5, 0.25) the bias is -0.75. A row of zero codes has a cross sum of 0, so its
  // dot product is -0.75, matching a decoded row of (-1, -1).
  k.bias = -eight_lane_sum(k.dim, [&](size_t i) { return q[i]; });
  // Only the L2Sq formula reads the query norm, so the other metrics skip the work and keep 0.
  k.query_norm_sq = metric == Metric::L2Sq ? dot(query, query) : 0.0f;
  k.metric = metric;
  // The function is looked up once per kernel, not once per row; cross_many also compares this
  // pointer to decide which four-row form belongs to it.
  k.cross = sq16_cross_fn();
  return k;
}

// Here a code c stands for offset[i] + scale[i] * c. For query 2, scale 0.5, offset 1 and code 3,
// the weight is 1, the cross sum 3 and the bias 2, giving 5, which equals 2 * (1 + 1.5).
VResult<Sq16Kernel> Sq16Kernel::make_adaptive(Metric metric, std::span<const float> query,
                                              std::span<const float> scale, std::span<const float> offset) {
  // A ruler longer than the query is accepted and its extra entries are ignored; a shorter one
  // would be read past its end by the loop below.
  if (scale.size() < query.size() || offset.size() < query.size())
    return unexpected(VectorError::invariant("sq16 ruler shorter than the query"));
  Sq16Kernel k;
  k.dim = query.size();
  k.weights.resize(k.dim);
  for (size_t i = 0; i < k.dim; ++i) k.weights[i] = scale[i] * query[i];
  k.bias = dot(query, offset.first(k.dim));
  k.query_norm_sq = metric == Metric::L2Sq ? dot(query, query) : 0.0f;
  k.metric = metric;
  k.cross = sq16_cross_fn();
  return k;
}

// Portable form. The row must hold two bytes for each weight; the length is not checked here.
float sq16_cross_wide(std::span<const float> w, const uint8_t* row) {
  const float* pw = w.data();
  return eight_lane_sum(w.size(), [&](size_t i) { return pw[i] * float(load_u16(row + 2 * i)); });
}

// Loads the eight codes that start at value i, which is byte 2 * i. They are zero-extended, so
// codes above 32767 stay positive, and every 16-bit code is exact as a float.
__attribute__((target("avx2,fma")))
static inline __m256 sq16_lane8(const uint8_t* r, size_t i) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 2 * i))));
}

// R rows (1 or 4) against the weights. Each row keeps two accumulators, step s (eight
// values) adding into accumulator s mod 2, so a lone row runs two fused multiply-add
// chains instead of one chain bounding it by its latency; a row's sum is then a0 + a1,
// its eight lanes, and the tail value by value. A row scores the same alone or in four.
// `next` (R rows, or null) are the rows scored after these: rerank rows are read once,
// from memory, faster than the hardware prefetcher brings them, so each 64-byte step
// here asks for the same bytes of the next rows.
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void sq16_cross_rows_avx2(std::span<const float> w,
                                                                                    const uint8_t* const* rows,
                                                                                    float* out,
                                                                                    const uint8_t* const* next) {
  const size_t n = w.size();
  const float* pw = w.data();
  __m256 a[R][2];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) a[r][0] = a[r][1] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // One pass covers 16 codes, or 32 bytes, so only every second pass starts a new 64-byte line.
    // With n = 48 the prefetches happen at i = 0 and i = 32.
    if (next && i % 32 == 0) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(next[r] + 2 * i), _MM_HINT_T0);
    }
#pragma GCC unroll 2
    for (int s = 0; s < 2; ++s) {
      const __m256 wv = _mm256_loadu_ps(pw + i + 8 * s);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) a[r][s] = _mm256_fmadd_ps(wv, sq16_lane8(rows[r], i + 8 * s), a[r][s]);
    }
  }
  // A leftover block of eight goes into accumulator 0, which keeps the alternation going because
  // the loop above ends after an even number of blocks. With n = 30, sixteen values go through the
  // loop, eight through here and six through the tail.
  if (i + 8 <= n) {
    const __m256 wv = _mm256_loadu_ps(pw + i);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) a[r][0] = _mm256_fmadd_ps(wv, sq16_lane8(rows[r], i), a[r][0]);
    i += 8;
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float v = reduce8(_mm256_add_ps(a[r][0], a[r][1]));
    for (size_t j = i; j < n; ++j) v = v + pw[j] * float(load_u16(rows[r] + 2 * j));
    out[r] = v;
  }
}

// The lone row is passed as an array of one, so it runs the same template as the four-row form and
// cannot drift from it.
__attribute__((target("avx2,fma")))
float sq16_cross_avx2(std::span<const float> w, const uint8_t* row) {
  float out;
  sq16_cross_rows_avx2<1>(w, &row, &out, nullptr);
  return out;
}

// Four rows at once: the rows share each weight load and their eight accumulator chains
// overlap, while each row adds its terms exactly as sq16_cross_avx2 does.
__attribute__((target("avx2,fma")))
void sq16_cross4_avx2(std::span<const float> w, const uint8_t* const rows[4], float out[4]) {
  sq16_cross_rows_avx2<4>(w, rows, out, nullptr);
}

// sq16_cross4_avx2 while prefetching the four rows `next`.
__attribute__((target("avx2,fma")))
static void sq16_cross4_ahead_avx2(std::span<const float> w, const uint8_t* const rows[4], float out[4],
                                   const uint8_t* const next[4]) {
  sq16_cross_rows_avx2<4>(w, rows, out, next);
}

// R rows against the weights, each row with one accumulator adding its sixteen-value
// steps in order, then its lanes and the tail value by value: a row scores the same
// alone or among four. A lone row is one fused multiply-add chain, bound by its
// latency; four rows run four chains side by side. `next` (R rows, or null) are the
// rows scored after these, asked for 64 bytes at a time as this row's steps pass them,
// since rerank rows come once from memory, faster than the hardware prefetcher brings them.
template <int R>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma"), always_inline)) inline void sq16_cross_rows_avx512(
    std::span<const float> w, const uint8_t* const* rows, float* out, const uint8_t* const* next) {
  const size_t n = w.size();
  const float* pw = w.data();
  __m512 acc[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (next && i % 32 == 0) {
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(next[r] + 2 * i), _MM_HINT_T0);
    }
    // The weights are loaded once per pass and shared by all R rows.
    const __m512 wv = _mm512_loadu_ps(pw + i);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      // Sixteen codes fill 32 bytes, which widen to sixteen 32-bit integers and then to floats.
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[r] + 2 * i));
      acc[r] = _mm512_fmadd_ps(wv, _mm512_cvtepi32_ps(_mm512_cvtepu16_epi32(c)), acc[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    float v = reduce16(acc[r]);
    // Up to fifteen values remain here. With n = 40, two passes cover 32 and the last eight are
    // added one at a time.
    for (size_t j = i; j < n; ++j) v = v + pw[j] * float(load_u16(rows[r] + 2 * j));
    out[r] = v;
  }
}

// Lanes are summed in another order than in the AVX2 form, so the same row can differ in its last
// bits between the two. Distances that must compare exactly should come from one form.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
float sq16_cross_avx512(std::span<const float> w, const uint8_t* row) {
  float out;
  sq16_cross_rows_avx512<1>(w, &row, &out, nullptr);
  return out;
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
void sq16_cross4_avx512(std::span<const float> w, const uint8_t* const rows[4], float out[4]) {
  sq16_cross_rows_avx512<4>(w, rows, out, nullptr);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
static void sq16_cross4_ahead_avx512(std::span<const float> w, const uint8_t* const rows[4], float out[4],
                                     const uint8_t* const next[4]) {
  sq16_cross_rows_avx512<4>(w, rows, out, next);
}

// Tries the widest form first. The target attributes let the vector forms use instructions that
// other CPUs lack, so they may be called only after the matching check has passed.
Sq16CrossFn sq16_cross_fn() {
  if (simd_dispatch::avx512_enabled()) return sq16_cross_avx512;
  if (simd_dispatch::avx2_enabled()) return sq16_cross_avx2;
  return sq16_cross_wide;
}

// Repeats the lookup on each call, which suits single rows; a kernel keeps the pointer instead.
float sq16_cross(std::span<const float> w, const uint8_t* row) { return sq16_cross_fn()(w, row); }

// Writes the raw cross sums, without the bias. With n = 13 and a vector form, rows 0 to 7 go in
// two groups that prefetch the group after them, rows 8 to 11 go without prefetching, and row 12
// goes alone.
void Sq16Kernel::cross_many(const uint8_t* const* rows, size_t n, float* out) const {
  size_t i = 0;
  if (cross == sq16_cross_avx2) {
    // Eight rows must remain, not four, because rows + i + 4 has to name four real rows to
    // prefetch.
    for (; i + 8 <= n; i += 4) sq16_cross4_ahead_avx2(weights, rows + i, out + i, rows + i + 4);
    for (; i + 4 <= n; i += 4) sq16_cross4_avx2(weights, rows + i, out + i);
  } else if (cross == sq16_cross_avx512) {
    for (; i + 8 <= n; i += 4) sq16_cross4_ahead_avx512(weights, rows + i, out + i, rows + i + 4);
    for (; i + 4 <= n; i += 4) sq16_cross4_avx512(weights, rows + i, out + i);
  }
  // Takes the last rows, at most three after a four-row form, or all of them when the kernel uses
  // the portable form. Mixing is harmless because a row scores the same alone or among four.
  for (; i < n; ++i) out[i] = cross(weights, rows[i]);
}

namespace {

// The same operations in the same order as distance_from_cross_unchecked; square root
// and division are correctly rounded in every form, and the negation flips the sign bit
// alone, so each lane equals the one-row form bit for bit.
__attribute__((target("avx2"))) void sq16_distances_avx2(Metric m, const float* cross, const float* norm, float bias,
                                                         float query_norm_sq, size_t n, float* out) {
  const __m256 b = _mm256_set1_ps(bias), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  // The value -0.0f has only the sign bit set, so the XOR further down negates a lane exactly.
  const __m256 qn = _mm256_set1_ps(query_norm_sq), zero = _mm256_setzero_ps(), sign = _mm256_set1_ps(-0.0f);
  // Handles whole groups of eight only and leaves the remaining outputs untouched for the caller
  // to fill.
  for (size_t j = 0; j + 8 <= n; j += 8) {
    const __m256 g = _mm256_add_ps(_mm256_loadu_ps(cross + j), b);
    // The norms are loaded whatever the metric, so the pointer must be readable even for NegDot.
    const __m256 r = _mm256_loadu_ps(norm + j);
    __m256 d;
    if (m == Metric::Cosine) {
      // The division runs in every lane, including those with a zero norm. The blend below drops
      // those infinite or NaN results and takes 1 - g there, as the scalar branch does.
      const __m256 scaled = _mm256_sub_ps(one, _mm256_div_ps(g, _mm256_sqrt_ps(r)));
      d = _mm256_blendv_ps(_mm256_sub_ps(one, g), scaled, _mm256_cmp_ps(r, zero, _CMP_GT_OQ));
    } else if (m == Metric::L2Sq) {
      d = _mm256_add_ps(r, _mm256_sub_ps(qn, _mm256_mul_ps(two, g)));
    } else {
      d = _mm256_xor_ps(g, sign);
    }
    _mm256_storeu_ps(out + j, d);
  }
}

}  // namespace

// Takes raw cross sums, such as cross_many writes, and adds the bias itself. Both c and norms must
// hold n values under every metric.
void Sq16Kernel::distances_from_cross(const float* c, const float* norms, size_t n, float* out) const {
  size_t j = 0;
  if (simd_dispatch::avx2_enabled()) {
    sq16_distances_avx2(metric, c, norms, bias, query_norm_sq, n, out);
    // Must match the groups the vector form has finished: with n = 19 it stops at 16, and the loop
    // below computes the last three.
    j = n / 8 * 8;
  }
  for (; j < n; ++j) out[j] = distance_from_cross_unchecked(c[j], norms[j]);
}

// The argument c is the bare cross sum; adding the bias before the call would count it twice.
VResult<float> Sq16Kernel::distance_from_cross(float c, std::optional<float> norm) const {
  return metric_step(metric, c + bias, norm, query_norm_sq, "Sq16Kernel + Cosine requires per_doc_norms",
                     "Sq16Kernel + L2Sq requires per_doc_norms");
}

VResult<float> Sq16Kernel::distance_with_norm(std::span<const uint8_t> row, std::optional<float> norm) const {
  // The length must match exactly, because the cross function reads 2 * dim bytes with no check of
  // its own.
  if (row.size() != 2 * dim)
    return unexpected(VectorError::invariant("sq16 row length differs from 2 x dim"));
  const float g = cross(weights, row.data()) + bias;
  return metric_step(metric, g, norm, query_norm_sq, "Sq16Kernel + Cosine requires per_doc_norms",
                     "Sq16Kernel + L2Sq requires per_doc_norms");
}

// Computes the squared norm of a fixed-range row as its codes decode, not of the original vector.
// It does not apply to rows coded with an adaptive ruler. A longer row is accepted and only its
// first dim codes count.
VResult<float> sq16_decoded_norm_sq(std::span<const uint8_t> row, uint64_t dim) {
  // Halving the row size, instead of doubling dim, keeps a huge dim from overflowing the
  // comparison.
  if (row.size() / 2 < dim) return unexpected(VectorError::invariant("sq16 row shorter than dim"));
  const uint8_t* p = row.data();
  return eight_lane_sum(dim, [&](size_t i) {
    // Code 0 decodes to -1, so three zero codes give a squared norm of 3.
    float x = float(load_u16(p + 2 * i)) * kSq16Step + (-1.0f);
    return x * x;
  });
}

// ---- SQ8 residual ----

VResult<Sq8ResidualKernel> Sq8ResidualKernel::make(Metric metric, std::span<const float> query,
                                                   std::span<const float> scale, float divisor,
                                                   std::span<const float> offset) {
  if (scale.size() < query.size() || offset.size() < query.size())
    return unexpected(VectorError::invariant("sq8 ruler shorter than the query"));
  Sq8ResidualKernel k;
  // One residual unit is 1/divisor of a code step, so divisor must not be zero.
  const float inv = 1.0f / divisor;
  k.dim = query.size();
  k.code_weights.resize(k.dim);
  k.residual_weights.resize(k.dim);
  for (size_t i = 0; i < k.dim; ++i) {
    k.code_weights[i] = scale[i] * query[i];
    // For scale 0.5, query 2 and divisor 4 the weights are 1 and 0.25. Code 3 with residual 2 then
    // adds 3 + 0.5 = 3.5, and an offset of 1 puts 2 into the bias, for a dot product of 5.5.
    k.residual_weights[i] = k.code_weights[i] * inv;
  }
  const float* q = query.data();
  const float* o = offset.data();
  k.bias = eight_lane_sum(k.dim, [&](size_t i) { return q[i] * o[i]; });
  k.query_norm_sq = metric == Metric::L2Sq ? dot(query, query) : 0.0f;
  k.metric = metric;
  return k;
}

VResult<float> Sq8ResidualKernel::distance_with_norm(std::span<const uint8_t> codes,
                                                     std::span<const int8_t> residuals,
                                                     std::optional<float> norm) const {
  // Longer lists are accepted here, unlike in the Sq16 kernel, and the excess is ignored.
  if (codes.size() < dim || residuals.size() < dim)
    return unexpected(VectorError::invariant("sq8 residual row shorter than dim"));
  const float* a = code_weights.data();
  const float* b = residual_weights.data();
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= dim; i += 8)
    for (int j = 0; j < 8; ++j)
      lane[j] = (lane[j] + float(codes[i + j]) * a[i + j]) + float(residuals[i + j]) * b[i + j];
  // Each half is added from left to right, which is not the order reduce8 uses, so swapping one
  // for the other could change the last bits.
  float r = (((lane[0] + lane[1]) + lane[2]) + lane[3]) + (((lane[4] + lane[5]) + lane[6]) + lane[7]);
  for (; i < dim; ++i) r = (r + float(codes[i]) * a[i]) + float(residuals[i]) * b[i];
  const float g = r + bias;
  return metric_step(metric, g, norm, query_norm_sq, "Sq8ResidualKernel + Cosine requires per_doc_norms",
                     "Sq8ResidualKernel + L2Sq requires per_doc_norms");
}

float sq8_residual_norm_sq_portable(const float* scale, const float* offset, const uint8_t* codes,
                                    float divisor, const int8_t* residuals, size_t dim) {
  const float inv = 1.0f / divisor;
  return eight_lane_sum(dim, [&](size_t i) {
    // Rebuilds the decoded value, with the residual as a fraction of a code step, before squaring
    // it.
    float x = (float(residuals[i]) * inv + float(codes[i])) * scale[i] + offset[i];
    return x * x;
  });
}

// Fused multiply-adds round once where separate operations round twice, so the result can differ
// from the portable form in its last bits.
__attribute__((target("avx2,fma")))
float sq8_residual_norm_sq_avx2(const float* scale, const float* offset, const uint8_t* codes,
                                float divisor, const int8_t* residuals, size_t dim) {
  const float inv = 1.0f / divisor;
  const __m256 vinv = _mm256_set1_ps(inv);
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    // This load reads exactly eight bytes and so stays within the list. Codes are unsigned and
    // zero-extended, while the residuals on the next line are signed and sign-extended; swapping
    // the two would corrupt codes of 128 and above.
    __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i))));
    __m256 r = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(residuals + i))));
    __m256 t = _mm256_fmadd_ps(r, vinv, c);
    __m256 x = _mm256_fmadd_ps(_mm256_loadu_ps(scale + i), t, _mm256_loadu_ps(offset + i));
    acc = _mm256_fmadd_ps(x, x, acc);
  }
  float s = reduce8(acc);
  for (; i < dim; ++i) {
    float x = (float(residuals[i]) * inv + float(codes[i])) * scale[i] + offset[i];
    s = s + x * x;
  }
  return s;
}

// The same steps with sixteen lanes, leaving up to fifteen values for the scalar tail.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
float sq8_residual_norm_sq_avx512(const float* scale, const float* offset, const uint8_t* codes,
                                  float divisor, const int8_t* residuals, size_t dim) {
  const float inv = 1.0f / divisor;
  const __m512 vinv = _mm512_set1_ps(inv);
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i))));
    __m512 r = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(residuals + i))));
    __m512 t = _mm512_fmadd_ps(r, vinv, c);
    __m512 x = _mm512_fmadd_ps(_mm512_loadu_ps(scale + i), t, _mm512_loadu_ps(offset + i));
    acc = _mm512_fmadd_ps(x, x, acc);
  }
  float s = reduce16(acc);
  for (; i < dim; ++i) {
    float x = (float(residuals[i]) * inv + float(codes[i])) * scale[i] + offset[i];
    s = s + x * x;
  }
  return s;
}

VResult<float> sq8_residual_norm_sq(std::span<const float> scale, std::span<const float> offset,
                                    std::span<const uint8_t> codes, float divisor,
                                    std::span<const int8_t> residuals) {
  // The scale list sets the dimension, and the other lists may be longer. The raw forms trust this
  // check.
  const size_t d = scale.size();
  if (offset.size() < d || codes.size() < d || residuals.size() < d)
    return unexpected(VectorError::invariant("sq8 residual norm: list shorter than the scale list"));
  if (simd_dispatch::avx512_enabled())
    return sq8_residual_norm_sq_avx512(scale.data(), offset.data(), codes.data(), divisor, residuals.data(), d);
  if (simd_dispatch::avx2_enabled())
    return sq8_residual_norm_sq_avx2(scale.data(), offset.data(), codes.data(), divisor, residuals.data(), d);
  return sq8_residual_norm_sq_portable(scale.data(), offset.data(), codes.data(), divisor, residuals.data(), d);
}

// With code 3, residual 2, divisor 4, scale 0.5 and offset 1, the output is (3 + 0.5) * 0.5 + 1 =
// 2.75.
void dequantize_sq8_residual_portable(const float* scale, const float* offset, const uint8_t* codes,
                                      float divisor, const int8_t* residuals, float* out, size_t dim) {
  const float inv = 1.0f / divisor;
  for (size_t i = 0; i < dim; ++i)
    out[i] = (float(codes[i]) + float(residuals[i]) * inv) * scale[i] + offset[i];
}

// Each output depends only on its own dimension, so no lane order is involved; only the fused
// rounding can set it apart from the portable form.
__attribute__((target("avx2,fma")))
void dequantize_sq8_residual_avx2(const float* scale, const float* offset, const uint8_t* codes,
                                  float divisor, const int8_t* residuals, float* out, size_t dim) {
  const float inv = 1.0f / divisor;
  const __m256 vinv = _mm256_set1_ps(inv);
  size_t i = 0;
  for (; i + 8 <= dim; i += 8) {
    __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + i))));
    __m256 r = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(residuals + i))));
    __m256 t = _mm256_fmadd_ps(r, vinv, c);
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(t, _mm256_loadu_ps(scale + i), _mm256_loadu_ps(offset + i)));
  }
  for (; i < dim; ++i) out[i] = (float(codes[i]) + float(residuals[i]) * inv) * scale[i] + offset[i];
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
void dequantize_sq8_residual_avx512(const float* scale, const float* offset, const uint8_t* codes,
                                    float divisor, const int8_t* residuals, float* out, size_t dim) {
  const float inv = 1.0f / divisor;
  const __m512 vinv = _mm512_set1_ps(inv);
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i))));
    __m512 r = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(residuals + i))));
    __m512 t = _mm512_fmadd_ps(r, vinv, c);
    _mm512_storeu_ps(out + i, _mm512_fmadd_ps(t, _mm512_loadu_ps(scale + i), _mm512_loadu_ps(offset + i)));
  }
  for (; i < dim; ++i) out[i] = (float(codes[i]) + float(residuals[i]) * inv) * scale[i] + offset[i];
}

VResult<void> dequantize_sq8_residual_into(std::span<const float> scale, std::span<const float> offset,
                                           std::span<const uint8_t> codes, float divisor,
                                           std::span<const int8_t> residuals, std::span<float> out) {
  // The output length sets how many values are decoded, so a shorter out yields just the leading
  // dimensions.
  const size_t d = out.size();
  if (scale.size() < d || offset.size() < d || codes.size() < d || residuals.size() < d)
    return unexpected(VectorError::invariant("sq8 residual decode: list shorter than the output"));
  if (simd_dispatch::avx512_enabled())
    dequantize_sq8_residual_avx512(scale.data(), offset.data(), codes.data(), divisor, residuals.data(), out.data(), d);
  else if (simd_dispatch::avx2_enabled())
    dequantize_sq8_residual_avx2(scale.data(), offset.data(), codes.data(), divisor, residuals.data(), out.data(), d);
  else
    dequantize_sq8_residual_portable(scale.data(), offset.data(), codes.data(), divisor, residuals.data(), out.data(), d);
  return {};
}

// ---- 8-bit walk dot ----

int32_t sq8_walk_dot_portable(std::span<const uint8_t> codes, std::span<const int8_t> query) {
  // The longer list is cut to the shorter one. A product is at most 128 * 255 = 32640 in size, so
  // a sum over up to 65793 values is certain to fit in 32 bits.
  const size_t n = std::min(codes.size(), query.size());
  int32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += int32_t(query[i]) * int32_t(codes[i]);
  return s;
}

__attribute__((target("avx512f,avx512bw,avx512vnni")))
int32_t sq8_dot_vnni(const uint8_t* codes, const int8_t* query, size_t len) {
  __m512i acc0 = _mm512_setzero_si512();
  __m512i acc1 = _mm512_setzero_si512();
  size_t i = 0;
  for (; i + 128 <= len; i += 128) {
    // The instruction takes its first factor as unsigned bytes and its second as signed, so codes
    // must come before the query. It adds four products straight into each 32-bit lane without
    // saturating.
    acc0 = _mm512_dpbusd_epi32(acc0, _mm512_loadu_si512(codes + i), _mm512_loadu_si512(query + i));
    acc1 = _mm512_dpbusd_epi32(acc1, _mm512_loadu_si512(codes + i + 64), _mm512_loadu_si512(query + i + 64));
  }
  for (; i < len; i += 64) {
    const size_t rem = len - i;
    // Shifting a 64-bit one by 64 is undefined, so a full block gets its mask directly. With len =
    // 150 the main loop covers 128 bytes and the mask keeps the low 22 bits. Masked-out bytes read
    // as zero and cannot fault, even past the end of the list.
    const __mmask64 m = rem >= 64 ? ~__mmask64(0) : ((__mmask64(1) << rem) - 1);
    acc0 = _mm512_dpbusd_epi32(acc0, _mm512_maskz_loadu_epi8(m, codes + i), _mm512_maskz_loadu_epi8(m, query + i));
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc0, acc1));
}

__attribute__((target("avx2")))
int32_t sq8_dot_avx2(const uint8_t* codes, const int8_t* query, size_t len) {
  __m256i acc = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)));
    const __m256i q = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query + i)));
    // Both sides are widened to 16 bits first because a pair of byte products can reach 2 * 255 *
    // 127 = 64770, more than a signed 16-bit lane holds. This multiply adds each pair in 32 bits.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(c, q));
  }
  alignas(32) int32_t l[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), acc);
  int32_t s = l[0] + l[1] + l[2] + l[3] + l[4] + l[5] + l[6] + l[7];
  for (; i < len; ++i) s += int32_t(query[i]) * int32_t(codes[i]);
  return s;
}

namespace {
// Takes bare pointers and one length so that it fits the function type returned below.
int32_t sq8_dot_portable_raw(const uint8_t* codes, const int8_t* query, size_t n) {
  int32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += int32_t(query[i]) * int32_t(codes[i]);
  return s;
}
}  // namespace

// The returned function takes a single length, and both lists must hold that many values.
Sq8DotFn sq8_walk_dot_fn() {
  // Exact integer sums: every form gives the same value, so only speed differs.
  if (simd_dispatch::cpu_features().vnni) return sq8_dot_vnni;
  if (simd_dispatch::avx2_enabled()) return sq8_dot_avx2;
  return sq8_dot_portable_raw;
}

int32_t sq8_walk_dot(std::span<const uint8_t> codes, std::span<const int8_t> query) {
  return sq8_walk_dot_fn()(codes.data(), query.data(), std::min(codes.size(), query.size()));
}

// ---- fp32 rows held as bytes ----

VResult<float> distance_bytes(Metric metric, std::span<const float> query, std::span<const uint8_t> row) {
  const size_t n = query.size();
  // The query sets the length, and extra row bytes are not scored. Dividing the row size avoids an
  // overflow in 4 * n.
  if (row.size() / 4 < n) return unexpected(VectorError::invariant("f32 row shorter than the query"));
  // Bytes may be viewed as floats only at a four-byte boundary; other rows take the paths below,
  // which read the values from unaligned bytes.
  if (reinterpret_cast<uintptr_t>(row.data()) % 4 == 0 && row.size() % 4 == 0) {
    std::span<const float> r(reinterpret_cast<const float*>(row.data()), n);
    return distance(metric, query, r);
  }
  if (metric == Metric::L2Sq) {
    const float* q = query.data();
    const uint8_t* p = row.data();
    return eight_lane_sum(n, [&](size_t i) {
      float d = q[i] - utils::le::load_f32(p + 4 * i);
      return d * d;
    });
  }
  KORVEL_TRY_ASSIGN(float d, dot_le_bytes_unaligned(query, row));
  // No norm is divided out here, so Cosine expects both the query and the row to have unit length.
  return metric == Metric::Cosine ? 1.0f - d : -d;
}

VResult<float> distance_bytes_codec(RerankCodec codec, Metric metric, std::span<const float> query,
                                    std::span<const uint8_t> row) {
  // Only full-precision rows can be scored from their bytes alone. The other codecs return an
  // error, so a misrouted call surfaces as a failure instead of a plausible but wrong distance.
  switch (codec) {
    case RerankCodec::Fp32:
      return distance_bytes(metric, query, row);
    case RerankCodec::Sq8Residual:
    case RerankCodec::Sq8FixedResidual:
      return unexpected(VectorError::invariant(
          "internal error: entered unreachable code: distance_bytes_codec called with residual-family "
          "codec — rerank goes through dedicated kernels (need per-column scale/offset + per-doc norm context)"));
    case RerankCodec::Sq16:
    case RerankCodec::Sq16Adaptive:
      return unexpected(VectorError::invariant(
          "internal error: entered unreachable code: distance_bytes_codec called with a single-u16-plane "
          "codec — Sq16 / Sq16Adaptive rerank goes through Sq16Kernel (u16 → f32 dequant front on the fp32 "
          "distance path; adaptive folds the per-cluster ruler)"));
    case RerankCodec::RabitqOnly:
      return unexpected(VectorError::invariant(
          "internal error: entered unreachable code: distance_bytes_codec called with RabitqOnly — "
          "RabitqOnly columns carry no full[] region to score against"));
  }
  // Catches a codec value that matches none of the cases, such as one cast from an unknown number.
  return unexpected(VectorError::invariant("unknown codec"));
}

}  // namespace korvel::superfile::vector
