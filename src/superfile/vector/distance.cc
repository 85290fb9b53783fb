#include "superfile/vector/distance.h"

// gcc 12 reports its own AVX-512 intrinsics headers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "superfile/vector/fold16.h"
#include "superfile/vector/lanes.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

namespace {

using detail::eight_lane_sum;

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
  float r = eight_lane_total(acc);
  for (; i < n; ++i) r = r + a[i] * b[i];
  return r;
}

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
template <bool kL2>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
__m512 block16_avx512(const float* a, const float* block, size_t dim) {
#define KORVEL_ZERO(k) __m512 acc##k = _mm512_setzero_ps();
  KORVEL_BLOCK16_LANES(KORVEL_ZERO)
#undef KORVEL_ZERO
  for (size_t base = 0; base < dim; base += 16) {
    const float* x = a + base;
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

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void blocks_avx512(Metric m, const float* a, const float* blocks, size_t dim, size_t n, float* out) {
  alignas(64) float s[16];
  for (size_t b = 0; b * 16 < n; ++b) {
    const float* block = blocks + b * dim * 16;
    __m512 v = m == Metric::L2Sq ? block16_avx512<true>(a, block, dim) : block16_avx512<false>(a, block, dim);
    if (m == Metric::Cosine) v = _mm512_sub_ps(_mm512_set1_ps(1.0f), v);
    else if (m == Metric::NegDot) v = _mm512_xor_ps(v, _mm512_set1_ps(-0.0f));
    _mm512_store_ps(s, v);
    std::copy_n(s, std::min<size_t>(16, n - b * 16), out + b * 16);
  }
}

}  // namespace

DistanceBlocks::DistanceBlocks(std::span<const float> rows, size_t dim)
    : n_(dim == 0 ? 0 : rows.size() / dim), dim_(dim) {
  blocked_ = dim != 0 && dim % 16 == 0 && simd_dispatch::avx512_enabled();
  if (!blocked_) {
    for (size_t i = 0; i < n_; ++i) rows_.push_back(rows.data() + i * dim);
    return;
  }
  blocks_.assign((n_ + 15) / 16 * 16 * dim, 0.0f);
  for (size_t i = 0; i < n_; ++i)
    for (size_t d = 0; d < dim; ++d) blocks_[(i / 16) * dim * 16 + d * 16 + i % 16] = rows[i * dim + d];
}

void DistanceBlocks::distances(Metric m, std::span<const float> a, std::span<float> out) const {
  if (!blocked_) return distances_to_rows(m, a, rows_, out);
  blocks_avx512(m, a.data(), blocks_.data(), dim_, std::min(n_, out.size()), out.data());
}

float dot(std::span<const float> a, std::span<const float> b) {
  if (simd_dispatch::avx512_enabled()) return dot_avx512(a, b);
  return simd_dispatch::avx2_enabled() ? dot_avx2(a, b) : dot_portable(a, b);
}

float l2_sq(std::span<const float> a, std::span<const float> b) {
  if (simd_dispatch::avx512_enabled()) return l2_sq_avx512(a, b);
  return simd_dispatch::avx2_enabled() ? l2_sq_avx2(a, b) : l2_sq_portable(a, b);
}

float distance(Metric m, std::span<const float> a, std::span<const float> b) {
  switch (m) {
    case Metric::Cosine: return 1.0f - dot(a, b);
    case Metric::L2Sq: return l2_sq(a, b);
    case Metric::NegDot: return -dot(a, b);
  }
  return 0.0f;
}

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
bool aligned4(std::span<const uint8_t> plane) {
  return (reinterpret_cast<uintptr_t>(plane.data()) % 4 == 0) && plane.size() % 4 == 0;
}
}  // namespace

VResult<void> decode_f32_le_into(std::span<const uint8_t> plane, std::span<float> out) {
  if (aligned4(plane)) {
    if (plane.size() / 4 != out.size())
      return unexpected(VectorError::invariant("aligned f32 plane length differs from the output"));
    if (!out.empty()) std::memcpy(out.data(), plane.data(), plane.size());
    return {};
  }
  if (plane.size() / 4 < out.size())
    return unexpected(VectorError::invariant("f32 plane shorter than the output"));
  decode_levels(plane.data(), out.data(), out.size());
  return {};
}

std::vector<float> decode_f32_le_vec(std::span<const uint8_t> plane) {
  std::vector<float> out(plane.size() / 4);
  if (out.empty()) return out;
  if (aligned4(plane)) std::memcpy(out.data(), plane.data(), plane.size());
  else decode_levels(plane.data(), out.data(), out.size());
  return out;
}

}  // namespace korvel::superfile::vector
