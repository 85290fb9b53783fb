/*
 * Computes vector distances (one minus dot, squared L2, negated dot) with portable, AVX2 and
 * AVX-512 kernels picked at run time, and builds batch scoring and nearest-row search on them.
 * Lower is nearer for each metric. Batches run four rows at a time, or sixteen from a
 * component-major copy, repeating the one-row arithmetic so that a row's score does not depend on
 * how it was grouped. Nearest-row search first bounds the distances from cheap tiled dot products,
 * then settles the surviving rows with the one-row distance. The rest decodes little-endian f32
 * planes that may sit at an unaligned address.
 */
#include "superfile/vector/distance.h"

// gcc 12 reports its own AVX-512 intrinsics headers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "superfile/vector/fold16.h"
#include "superfile/vector/lanes.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

namespace {

using detail::eight_lane_sum;

// Folds by halves: lane i takes lane i + 8, then i + 4, then i + 2, and the last two are added.
// Float addition is not associative, so this order is part of the result; a kernel that must match
// the AVX-512 one-row forms has to fold in the same order.
__attribute__((target("avx512f")))
inline float reduce16(__m512 acc) {
  alignas(64) float l[16];
  _mm512_store_ps(l, acc);
  for (int i = 0; i < 8; ++i) l[i] = l[i] + l[i + 8];
  for (int i = 0; i < 4; ++i) l[i] = l[i] + l[i + 4];
  for (int i = 0; i < 2; ++i) l[i] = l[i] + l[i + 2];
  return l[0] + l[1];
}

}  // namespace

// The length comes from `a` alone, here and in the other pair kernels, so `b` must hold at least
// a.size() values; nothing checks it.
float dot_portable(std::span<const float> a, std::span<const float> b) {
  const float* pa = a.data();
  const float* pb = b.data();
  return eight_lane_sum(a.size(), [&](size_t i) { return pa[i] * pb[i]; });
}

float l2_sq_portable(std::span<const float> a, std::span<const float> b) {
  const float* pa = a.data();
  const float* pb = b.data();
  return eight_lane_sum(a.size(), [&](size_t i) {
    float d = pa[i] - pb[i];
    return d * d;
  });
}

// Sixteen products are fused into the accumulator per step, and what is left is added to the
// folded sum one term at a time. For n = 35 two steps cover 0 to 31 and the tail loop takes 32, 33
// and 34. Fusing rounds once per term and the folding differs from the eight-lane form, so the
// last bits may differ from dot_portable.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
float dot_avx512(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    acc = _mm512_fmadd_ps(_mm512_loadu_ps(a.data() + i), _mm512_loadu_ps(b.data() + i), acc);
  float r = reduce16(acc);
  for (; i < n; ++i) r = r + a[i] * b[i];
  return r;
}

// Same shape as dot_avx512, with the difference taken first and then squared inside the fused
// step.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
float l2_sq_avx512(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 d = _mm512_sub_ps(_mm512_loadu_ps(a.data() + i), _mm512_loadu_ps(b.data() + i));
    acc = _mm512_fmadd_ps(d, d, acc);
  }
  float r = reduce16(acc);
  for (; i < n; ++i) {
    float d = a[i] - b[i];
    r = r + d * d;
  }
  return r;
}

// Lanes and folding follow dot_avx512; an empty span gives 0.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
float sum_f32_avx512(std::span<const float> x) {
  const size_t n = x.size();
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) acc = _mm512_add_ps(acc, _mm512_loadu_ps(x.data() + i));
  float r = reduce16(acc);
  for (; i < n; ++i) r = r + x[i];
  return r;
}

namespace {

// The lanes of `acc` summed as the portable arrangement sums its eight lanes.
__attribute__((target("avx2")))
inline float eight_lane_total(__m256 acc) {
  // Each half is summed left to right and then the halves are joined, unlike the pairwise folding
  // of reduce16. Changing the grouping would change the rounding and break bit equality with the
  // portable kernels.
  alignas(32) float l[8];
  _mm256_store_ps(l, acc);
  const float s = ((l[0] + l[1]) + l[2]) + l[3];
  const float t = ((l[4] + l[5]) + l[6]) + l[7];
  return s + t;
}

}  // namespace

// No FMA: a separate multiply and add per term keeps the portable form's bits.
__attribute__((target("avx2")))
float dot_avx2(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i)));
  // The tail is added after the lanes are folded, not into a lane, so the order of additions stays
  // fixed for any length.
  float r = eight_lane_total(acc);
  for (; i < n; ++i) r = r + a[i] * b[i];
  return r;
}

// Multiply and add stay separate here too, for the reason given at dot_avx2.
__attribute__((target("avx2")))
float l2_sq_avx2(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size();
  __m256 acc = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a.data() + i), _mm256_loadu_ps(b.data() + i));
    acc = _mm256_add_ps(acc, _mm256_mul_ps(d, d));
  }
  float r = eight_lane_total(acc);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    r = r + d * d;
  }
  return r;
}

namespace {

// dot_avx2 or l2_sq_avx2 of `a` against four rows at once: the same multiply and add per
// term and the same lane folding for each row as the one-row forms.
template <bool kL2>
__attribute__((target("avx2")))
void four_rows_avx2(const float* a, const float* const* b, size_t n, float* out) {
  // One accumulator per row, so the four sums never mix and `a` is loaded once per step for all of
  // them.
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    for (int r = 0; r < 4; ++r) {
      const __m256 y = _mm256_loadu_ps(b[r] + i);
      if constexpr (kL2) {
        const __m256 d = _mm256_sub_ps(x, y);
        acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(d, d));
      } else {
        acc[r] = _mm256_add_ps(acc[r], _mm256_mul_ps(x, y));
      }
    }
  }
  // `i` still marks where the vector loop stopped, so every row's tail starts at the same
  // component, after its own fold.
  for (int r = 0; r < 4; ++r) {
    float t = eight_lane_total(acc[r]);
    for (size_t j = i; j < n; ++j) {
      if constexpr (kL2) {
        const float d = a[j] - b[r][j];
        t = t + d * d;
      } else {
        t = t + a[j] * b[r][j];
      }
    }
    out[r] = t;
  }
}

// dot_avx512 or l2_sq_avx512 of `a` against four rows at once, each row with the
// one-row form's fused multiply-adds, lane folding and tail.
template <bool kL2>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void four_rows_avx512(const float* a, const float* const* b, size_t n, float* out) {
  // The accumulators stay independent per row, as in the AVX2 version, but a step covers 16
  // components, so up to 15 are left for the tail.
  __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(a + i);
    for (int r = 0; r < 4; ++r) {
      const __m512 y = _mm512_loadu_ps(b[r] + i);
      if constexpr (kL2) {
        const __m512 d = _mm512_sub_ps(x, y);
        acc[r] = _mm512_fmadd_ps(d, d, acc[r]);
      } else {
        acc[r] = _mm512_fmadd_ps(x, y, acc[r]);
      }
    }
  }
  for (int r = 0; r < 4; ++r) {
    float t = reduce16(acc[r]);
    for (size_t j = i; j < n; ++j) {
      if constexpr (kL2) {
        const float d = a[j] - b[r][j];
        t = t + d * d;
      } else {
        t = t + a[j] * b[r][j];
      }
    }
    out[r] = t;
  }
}

}  // namespace

// Scores min(b.size(), out.size()) rows; further entries of `out` are left as they were. Each
// pointer in `b` must lead to a.size() floats. Groups of four go to the four-row kernels and the
// remainder to distance(), which picks the same instruction level: 10 rows make two groups and two
// single calls. Without AVX2 or AVX-512 every row takes the single path.
void distances_to_rows(Metric m, std::span<const float> a, std::span<const float* const> b, std::span<float> out) {
  const size_t rows = std::min(b.size(), out.size());
  size_t i = 0;
  const bool wide = simd_dispatch::avx512_enabled();
  if (wide || simd_dispatch::avx2_enabled()) {
    float s[4];
    for (; i + 4 <= rows; i += 4) {
      if (wide) {
        if (m == Metric::L2Sq) four_rows_avx512<true>(a.data(), b.data() + i, a.size(), s);
        else
          four_rows_avx512<false>(a.data(), b.data() + i, a.size(), s);
      } else if (m == Metric::L2Sq) {
        four_rows_avx2<true>(a.data(), b.data() + i, a.size(), s);
      } else {
        four_rows_avx2<false>(a.data(), b.data() + i, a.size(), s);
      }
      // The kernels return a raw dot or squared distance; this turns it into the metric's score
      // with the same formulas as distance(), so grouped and single rows stay comparable.
      for (int r = 0; r < 4; ++r)
        out[i + r] = m == Metric::L2Sq ? s[r] : (m == Metric::Cosine ? 1.0f - s[r] : -s[r]);
    }
  }
  for (; i < rows; ++i) out[i] = distance(m, a, std::span<const float>(b[i], a.size()));
}

namespace {

// The distances of `a` to the 16 rows of one block (dim x 16, component-major): lane j
// of accumulator k holds what lane k of the one-row kernel's accumulator holds for row
// j, and the accumulators fold as reduce16 folds the lanes.
// The accumulators are sixteen named values: an array of them is kept in memory, and
// every multiply-add would wait on a store.
#define KORVEL_BLOCK16_LANES(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
// `dim` must be a multiple of 16: each pass reads 16 components of `a` and 16 × 16 values of the
// block, with no tail. Component c goes to accumulator c % 16, just as it goes to lane c % 16 in
// the one-row kernel.
template <bool kL2>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
__m512 block16_avx512(const float* a, const float* block, size_t dim) {
#define KORVEL_ZERO(k) __m512 acc##k = _mm512_setzero_ps();
  KORVEL_BLOCK16_LANES(KORVEL_ZERO)
#undef KORVEL_ZERO
  for (size_t base = 0; base < dim; base += 16) {
    const float* x = a + base;
    // A component takes 16 floats, one per row, so component `base` starts at base * 16.
    const float* y = block + base * 16;
#define KORVEL_STEP(k)                                                                \
  if constexpr (kL2) {                                                                \
    const __m512 d##k = _mm512_sub_ps(_mm512_set1_ps(x[k]), _mm512_loadu_ps(y + 16 * k)); \
    acc##k = _mm512_fmadd_ps(d##k, d##k, acc##k);                                     \
  } else {                                                                            \
    acc##k = _mm512_fmadd_ps(_mm512_set1_ps(x[k]), _mm512_loadu_ps(y + 16 * k), acc##k); \
  }
    KORVEL_BLOCK16_LANES(KORVEL_STEP)
#undef KORVEL_STEP
  }
  // reduce16's folding.
  return fold16_avx512(acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7, acc8, acc9, acc10, acc11, acc12, acc13, acc14, acc15);
}
#undef KORVEL_BLOCK16_LANES

// Scores whole blocks but writes only `n` results. The scratch array keeps the padding lanes of
// the last block out of `out`: with n = 20 the second block computes 16 values and copies 4.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void blocks_avx512(Metric m, const float* a, const float* blocks, size_t dim, size_t n, float* out) {
  alignas(64) float s[16];
  for (size_t b = 0; b * 16 < n; ++b) {
    const float* block = blocks + b * dim * 16;
    __m512 v = m == Metric::L2Sq ? block16_avx512<true>(a, block, dim) : block16_avx512<false>(a, block, dim);
    // Flipping the sign bit negates exactly, zeros included, as the unary minus in distance()
    // does.
    if (m == Metric::Cosine) v = _mm512_sub_ps(_mm512_set1_ps(1.0f), v);
    else if (m == Metric::NegDot) v = _mm512_xor_ps(v, _mm512_set1_ps(-0.0f));
    _mm512_store_ps(s, v);
    std::copy_n(s, std::min<size_t>(16, n - b * 16), out + b * 16);
  }
}

}  // namespace

// Copies the rows into blocks only when AVX-512 is on and `dim` is a multiple of 16. Otherwise it
// keeps pointers into the caller's `rows`, which must then outlive this object. A trailing partial
// row is dropped by the division, and dim 0 gives no rows.
DistanceBlocks::DistanceBlocks(std::span<const float> rows, size_t dim)
    : n_(dim == 0 ? 0 : rows.size() / dim), dim_(dim) {
  blocked_ = dim != 0 && dim % 16 == 0 && simd_dispatch::avx512_enabled();
  if (!blocked_) {
    for (size_t i = 0; i < n_; ++i) rows_.push_back(rows.data() + i * dim);
    return;
  }
  // The row count is rounded up to a multiple of 16 and the spare lanes stay zero, so the kernel
  // can load full blocks. With dim = 32, row 17 component 2 lands at 1 * 32 * 16 + 2 * 16 + 1 =
  // 545.
  blocks_.assign((n_ + 15) / 16 * 16 * dim, 0.0f);
  for (size_t i = 0; i < n_; ++i)
    for (size_t d = 0; d < dim; ++d) blocks_[(i / 16) * dim * 16 + d * 16 + i % 16] = rows[i * dim + d];
}

// `a` must hold dim_ values: the blocked path reads that many whatever the size of the span.
void DistanceBlocks::distances(Metric m, std::span<const float> a, std::span<float> out) const {
  if (!blocked_) return distances_to_rows(m, a, rows_, out);
  blocks_avx512(m, a.data(), blocks_.data(), dim_, std::min(n_, out.size()), out.data());
}

namespace {

// The IEEE total order of floats as unsigned keys (hnsw.h's total_order_key).
inline uint32_t order_key(float f) {
  // Inverting a negative float's bits makes larger magnitudes sort lower, and setting the top bit
  // of the others puts them above all negatives. So -0.0 (0x7fffffff) comes just before +0.0
  // (0x80000000), and a positive NaN comes after +infinity. Plain float comparison could not rank
  // NaN.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// The distance key fills the high half and the row the low half, so a plain minimum picks the
// nearest row, breaks ties towards the lower row number, and gives the row back by truncation to
// 32 bits.
inline uint64_t least_key(float d, uint32_t row) { return (uint64_t(order_key(d)) << 32) | row; }

constexpr int kTileQueries = 4;

// The dot products of four queries with the 16 rows of each of `nb` blocks (nb ≤ 4), one
// fused multiply-add per component in component order: acc[q][b] lane j is query q's
// dot with row j of block b. Sixteen named accumulators, so they stay in registers.
#define KORVEL_TILE_QB(X) \
  X(0, 0) X(0, 1) X(0, 2) X(0, 3) X(1, 0) X(1, 1) X(1, 2) X(1, 3) X(2, 0) X(2, 1) X(2, 2) X(2, 3) X(3, 0) X(3, 1) X(3, 2) X(3, 3)
// Works for any `dim`, since each component is one step. Summing in component order rounds
// differently from the one-row kernels, so these dots serve as estimates and not as final scores.
template <int NB>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void tile_dots_avx512(const float* const* q, const float* blocks, size_t dim, float* dots, size_t stride) {
#define KORVEL_ZERO(r, b) __m512 acc##r##b = _mm512_setzero_ps();
  KORVEL_TILE_QB(KORVEL_ZERO)
#undef KORVEL_ZERO
  const size_t bstride = dim * 16;
  for (size_t k = 0; k < dim; ++k) {
    const float* y = blocks + k * 16;
    const __m512 y0 = _mm512_loadu_ps(y);
    // Blocks beyond NB alias y0 rather than being loaded, which keeps reads inside the table; the
    // `if constexpr` below drops their accumulators.
    const __m512 y1 = NB > 1 ? _mm512_loadu_ps(y + bstride) : y0;
    const __m512 y2 = NB > 2 ? _mm512_loadu_ps(y + 2 * bstride) : y0;
    const __m512 y3 = NB > 3 ? _mm512_loadu_ps(y + 3 * bstride) : y0;
#define KORVEL_STEP(r, b) \
  if constexpr (b < NB) acc##r##b = _mm512_fmadd_ps(_mm512_set1_ps(q[r][k]), y##b, acc##r##b);
    KORVEL_TILE_QB(KORVEL_STEP)
#undef KORVEL_STEP
  }
// Query r's results start at r * stride and block b's 16 rows at b * 16 within them: with stride
// 64, query 2 and block 1 go to dots[144].
#define KORVEL_STORE(r, b) \
  if constexpr (b < NB) _mm512_storeu_ps(dots + r * stride + b * 16, acc##r##b);
  KORVEL_TILE_QB(KORVEL_STORE)
#undef KORVEL_STORE
}
#undef KORVEL_TILE_QB

// Every query's dot with every row: dots[q * stride + row], rows padded to the blocks.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void tile_all_dots(const float* const* q, const float* blocks, size_t dim, size_t n_blocks, float* dots,
                   size_t stride) {
  // Takes four blocks at a time and then one narrower tile for the rest: 7 blocks run as 4 and 3.
  // No tile runs for a rest of 0.
  size_t b = 0;
  for (; b + 4 <= n_blocks; b += 4) tile_dots_avx512<4>(q, blocks + b * dim * 16, dim, dots + b * 16, stride);
  const size_t rest = n_blocks - b;
  const float* tail = blocks + b * dim * 16;
  if (rest == 3) tile_dots_avx512<3>(q, tail, dim, dots + b * 16, stride);
  else if (rest == 2) tile_dots_avx512<2>(q, tail, dim, dots + b * 16, stride);
  else if (rest == 1) tile_dots_avx512<1>(q, tail, dim, dots + b * 16, stride);
}

// Bounds on each row's distance() from one query's dots: lo[r] ≤ distance() ≤ hi[r]
// for real rows (padding lanes get +inf). Each of distance() and the estimate
// a = |q|² + |c|² − 2 q·c (1 − q·c, −q·c) lies within γ(dim + 6) ((|q| + |c|)² + 1) of
// the true value (at most dim + 6 roundings of terms bounded by that sum, barring
// overflow, which the caller rules out); the width taken is twice their sum, which
// also covers the rounding of the bounds themselves. False when some bound is NaN.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
bool row_bounds(Metric m, const float* dots, const float* norms_sq, const float* norms, size_t n, size_t n_blocks,
                float q_norm_sq, float q_norm, size_t dim, float* lo, float* hi) {
  // Two error bounds of (dim + 6) · 2^-24 each, summed and doubled, give the factor 4. For dim =
  // 128 that is 4 · 134 · 2^-24, about 3.2e-5, scaled below by (|q| + |c|)² + 1.
  const __m512 k = _mm512_set1_ps(4.0f * float(dim + 6) * 0x1p-24f);
  const __m512 one = _mm512_set1_ps(1.0f), inf = _mm512_set1_ps(INFINITY);
  const __m512 qn2 = _mm512_set1_ps(q_norm_sq), qn = _mm512_set1_ps(q_norm);
  __mmask16 nan = 0;
  for (size_t b = 0; b < n_blocks; ++b) {
    const __m512 d = _mm512_loadu_ps(dots + b * 16);
    const __m512 cn = _mm512_loadu_ps(norms + b * 16);
    __m512 a;
    if (m == Metric::L2Sq) a = _mm512_sub_ps(_mm512_add_ps(qn2, _mm512_loadu_ps(norms_sq + b * 16)), _mm512_add_ps(d, d));
    else if (m == Metric::Cosine) a = _mm512_sub_ps(one, d);
    else a = _mm512_xor_ps(d, _mm512_set1_ps(-0.0f));
    const __m512 s = _mm512_add_ps(qn, cn);
    const __m512 w = _mm512_mul_ps(k, _mm512_fmadd_ps(s, s, one));
    // Only the last block can be partly real: with n = 20, block 1 has live = 4 and mask 0xF. The
    // shift is done in 32 bits, so live = 16 gives 0xFFFF.
    const size_t live = std::min<size_t>(16, n - b * 16);
    const __mmask16 real = __mmask16((1u << live) - 1u);
    // Infinity in the padding lanes keeps them from lowering the least upper bound, and their
    // lower bound fails the later test against a finite limit. The zero rows stored there would
    // otherwise compete as candidates.
    const __m512 l = _mm512_mask_blend_ps(real, inf, _mm512_sub_ps(a, w));
    const __m512 h = _mm512_mask_blend_ps(real, inf, _mm512_add_ps(a, w));
    // An unordered compare is true when either side is NaN. Such a row would silently fail the
    // ordered compare in maybe_nearest, so the caller must learn of it and scan instead.
    nan |= _mm512_cmp_ps_mask(l, h, _CMP_UNORD_Q);
    _mm512_storeu_ps(lo + b * 16, l);
    _mm512_storeu_ps(hi + b * 16, h);
  }
  return nan == 0;
}

// The rows whose lower bound is at most the least upper bound: every row that may be
// the nearest.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
size_t maybe_nearest(const float* lo, const float* hi, size_t n_blocks, uint32_t* out) {
  // Needs at least one block. Some row's distance is at most the least upper bound u, so the
  // nearest row's lower bound is too, and it cannot be lost; rows tied with it are kept as well.
  // With bounds [1.0, 1.2], [1.1, 1.3] and [1.5, 1.7], u is 1.2 and rows 0 and 1 remain.
  __m512 least = _mm512_loadu_ps(hi);
  for (size_t b = 1; b < n_blocks; ++b) least = _mm512_min_ps(least, _mm512_loadu_ps(hi + b * 16));
  const __m512 u = _mm512_set1_ps(_mm512_reduce_min_ps(least));
  size_t found = 0;
  for (size_t b = 0; b < n_blocks; ++b) {
    uint32_t mask = _mm512_cmp_ps_mask(_mm512_loadu_ps(lo + b * 16), u, _CMP_LE_OQ);
    // Each turn takes the lowest set bit and clears it, so rows come out in ascending order. `out`
    // needs room for n_blocks * 16 entries.
    for (; mask; mask &= mask - 1) out[found++] = uint32_t(b * 16 + std::countr_zero(mask));
  }
  return found;
}

}  // namespace

// The row pointers are kept even when the tiled copy is built, because the final distances are
// read through them; the caller's `rows` must outlive this object.
NearestRows::NearestRows(std::span<const float> rows, size_t dim) : n_(dim == 0 ? 0 : rows.size() / dim), dim_(dim) {
  for (size_t i = 0; i < n_; ++i) rows_.push_back(rows.data() + i * dim);
  bool finite = true;
  for (size_t i = 0; i < n_ * dim; ++i) finite = finite && std::isfinite(rows[i]);
  // Tiling needs finite components, since the error bounds mean nothing otherwise, and row numbers
  // that fit the low half of the 32-bit pair key. When any condition fails, queries use the full
  // scan.
  tiled_ = n_ != 0 && n_ < UINT32_MAX && finite && simd_dispatch::avx512_enabled();
  if (!tiled_) return;
  const size_t padded = (n_ + 15) / 16 * 16;
  blocks_.assign(padded * dim, 0.0f);
  norms_sq_.assign(padded, 0.0f);
  norms_.assign(padded, 0.0f);
  for (size_t i = 0; i < n_; ++i) {
    // Squares are summed in double, where a finite float's square cannot overflow, and rounded to
    // float once at the end, so the norms add little error to the bounds.
    double sq = 0;
    for (size_t d = 0; d < dim; ++d) {
      const float x = rows[i * dim + d];
      blocks_[(i / 16) * dim * 16 + d * 16 + i % 16] = x;
      sq += double(x) * x;
    }
    norms_sq_[i] = float(sq);
    norms_[i] = float(std::sqrt(sq));
    // The largest norm lets nearest() rule out overflow for all rows with a single test per query.
    max_norm_ = std::max(max_norm_, norms_[i]);
  }
}

// Computes every distance and takes the least key. It makes no assumption about finite values,
// since the key order also places infinities and NaN.
uint32_t NearestRows::nearest_by_scan(Metric m, std::span<const float> q) const {
  std::vector<float> dist(n_);
  distances_to_rows(m, q, rows_, dist);
  uint64_t best = UINT64_MAX;
  for (size_t r = 0; r < n_; ++r) best = std::min(best, least_key(dist[r], uint32_t(r)));
  return uint32_t(best);
}

void NearestRows::nearest(Metric m, std::span<const float> queries, std::span<uint32_t> out) const {
  // Clipped to the whole queries present and to the room in `out`; entries past the count are not
  // written. With no rows, though, all of `out` becomes 0.
  const size_t count = dim_ == 0 ? 0 : std::min(out.size(), queries.size() / dim_);
  if (n_ == 0) return std::fill(out.begin(), out.end(), 0u);
  const auto query = [&](size_t i) { return queries.subspan(i * dim_, dim_); };
  if (!tiled_) {
    for (size_t i = 0; i < count; ++i) out[i] = nearest_by_scan(m, query(i));
    return;
  }
  const size_t n_blocks = (n_ + 15) / 16, stride = n_blocks * 16;
  // Scratch reused for each group: one stretch of `stride` dots per query, while the bounds and
  // candidates are overwritten query by query.
  std::vector<float> dots(kTileQueries * stride), lo(stride), hi(stride);
  std::vector<uint32_t> maybe(stride);
  for (size_t i = 0; i < count; i += kTileQueries) {
    const size_t here = std::min<size_t>(kTileQueries, count - i);
    const float* q[kTileQueries];
    // The tile always takes four queries, so a short last group repeats its last one: with 6
    // queries the second group is 4, 5, 5, 5. The loop below stops at `here`, so the repeats are
    // not read.
    for (size_t t = 0; t < kTileQueries; ++t) q[t] = query(i + std::min(t, here - 1)).data();
    tile_all_dots(q, blocks_.data(), dim_, n_blocks, dots.data(), stride);
    for (size_t t = 0; t < here; ++t) {
      const auto v = query(i + t);
      double sq = 0;
      for (float x : v) sq += double(x) * x;
      // No dot exceeds |q| · |c| in magnitude and no squared distance exceeds (|q| + |c|)², so
      // this one value limits them for every row. The test below is written negated so that a NaN
      // from the query also goes to the scan.
      const double reach = std::sqrt(sq) + double(max_norm_);
      // Far from overflow, every rounding in either form stays within the bound.
      if (!(reach * reach < 1e30) ||
          !row_bounds(m, dots.data() + t * stride, norms_sq_.data(), norms_.data(), n_, n_blocks, float(sq),
                      float(std::sqrt(sq)), dim_, lo.data(), hi.data())) {
        out[i + t] = nearest_by_scan(m, v);
        continue;
      }
      // The candidates are scored again with distance() and compared by the same key as in the
      // scan, so the bounds decide how much work is done, not which row wins.
      const size_t found = maybe_nearest(lo.data(), hi.data(), n_blocks, maybe.data());
      uint64_t best = UINT64_MAX;
      for (size_t c = 0; c < found; ++c)
        best = std::min(best, least_key(distance(m, v, std::span<const float>(rows_[maybe[c]], dim_)), maybe[c]));
      out[i + t] = uint32_t(best);
    }
  }
}

// The widest enabled level wins. The AVX2 and portable forms agree bit for bit, but AVX-512 may
// round differently, so scores from machines at different levels should not be compared for
// equality.
float dot(std::span<const float> a, std::span<const float> b) {
  if (simd_dispatch::avx512_enabled()) return dot_avx512(a, b);
  return simd_dispatch::avx2_enabled() ? dot_avx2(a, b) : dot_portable(a, b);
}

float l2_sq(std::span<const float> a, std::span<const float> b) {
  if (simd_dispatch::avx512_enabled()) return l2_sq_avx512(a, b);
  return simd_dispatch::avx2_enabled() ? l2_sq_avx2(a, b) : l2_sq_portable(a, b);
}

// Cosine is one minus the plain dot, with no normalising here, so it equals the cosine distance
// only for vectors of unit length. A value outside the three metrics gives 0.
float distance(Metric m, std::span<const float> a, std::span<const float> b) {
  switch (m) {
    case Metric::Cosine: return 1.0f - dot(a, b);
    case Metric::L2Sq: return l2_sq(a, b);
    case Metric::NegDot: return -dot(a, b);
  }
  return 0.0f;
}

// Dividing the plane size avoids overflow in 4 * n; bytes beyond the query's length are ignored.
// It uses the eight-lane sum at every instruction level, so its last bits may differ from dot()
// under AVX-512.
VResult<float> dot_le_bytes_unaligned(std::span<const float> query, std::span<const uint8_t> plane) {
  const size_t n = query.size();
  if (plane.size() / 4 < n)
    return unexpected(VectorError::invariant("f32 plane shorter than the query"));
  const float* q = query.data();
  const uint8_t* p = plane.data();
  return eight_lane_sum(n, [&](size_t i) { return q[i] * utils::le::load_f32(p + 4 * i); });
}

void decode_f32_le_portable(const uint8_t* plane, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = utils::le::load_f32(plane + 4 * i);
}

// x86 is little-endian, so the stored bytes already are the floats' bits and can be moved as
// integers, which leaves NaN payloads untouched. The loads and stores accept any alignment.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void decode_f32_le_avx512(const uint8_t* plane, float* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_si512(out + i, _mm512_loadu_si512(plane + 4 * i));
  for (; i < n; ++i) out[i] = utils::le::load_f32(plane + 4 * i);
}

__attribute__((target("avx2")))
void decode_f32_le_avx2(const uint8_t* plane, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + 4 * i)));
  for (; i < n; ++i) out[i] = utils::le::load_f32(plane + 4 * i);
}

namespace {
void decode_levels(const uint8_t* plane, float* out, size_t n) {
  if (simd_dispatch::avx512_enabled()) decode_f32_le_avx512(plane, out, n);
  else if (simd_dispatch::avx2_enabled()) decode_f32_le_avx2(plane, out, n);
  else decode_f32_le_portable(plane, out, n);
}
// Tests the length as well as the address, so a plane with stray trailing bytes takes the
// unaligned path even when its address is a multiple of 4.
bool aligned4(std::span<const uint8_t> plane) {
  return (reinterpret_cast<uintptr_t>(plane.data()) % 4 == 0) && plane.size() % 4 == 0;
}
}  // namespace

// The two paths check length differently: an aligned plane must match `out` exactly, while any
// other need only be long enough. A 10-byte plane fills two floats and its last 2 bytes are
// ignored, but an aligned 12-byte plane is refused for the same output.
VResult<void> decode_f32_le_into(std::span<const uint8_t> plane, std::span<float> out) {
  if (aligned4(plane)) {
    if (plane.size() / 4 != out.size())
      return unexpected(VectorError::invariant("aligned f32 plane length differs from the output"));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), plane.data(), plane.size());
    return {};
  }
  if (plane.size() / 4 < out.size())
    return unexpected(VectorError::invariant("f32 plane shorter than the output"));
  decode_levels(plane.data(), out.data(), out.size());
  return {};
}

// The output size follows from the plane, so there is no length error: up to 3 trailing bytes are
// dropped, and a plane under 4 bytes gives an empty vector.
std::vector<float> decode_f32_le_vec(std::span<const uint8_t> plane) {
  std::vector<float> out(plane.size() / 4);
  if (out.empty()) return out;
  if (aligned4(plane)) std::memcpy(out.data(), plane.data(), plane.size());
  else decode_levels(plane.data(), out.data(), out.size());
  return out;
}

}  // namespace korvel::superfile::vector
