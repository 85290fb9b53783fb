/*
 * Encodes f32 rows as 8-bit codes with a signed residual, and widens running minima and maxima.
 * The span functions check lengths and pick the widest enabled instruction level; the pointer
 * functions trust their caller. In the row encoder only the primary codes are computed per level,
 * and the decoding, residual and norm that follow are one scalar pass over those codes.
 */
#include "superfile/vector/sq8_simd.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "superfile/vector/distance.h"
#include "superfile/vector/simd_dispatch.h"

namespace korvel::superfile::vector {

namespace {
// The negated test sends NaN to 0 together with negatives. Both bounds must be tested before the
// cast, which is undefined for a float outside the range of the byte.
inline uint8_t code_of(float v) {
  if (!(v > 0)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(v);
}
}  // namespace

Sq8EncodeConsts Sq8EncodeConsts::make(std::span<const float> scale, std::span<const float> offset) {
  Sq8EncodeConsts c;
  c.inv_scale.resize(scale.size());
  for (size_t i = 0; i < scale.size(); ++i) c.inv_scale[i] = 1.0f / scale[i];
  const size_t m = std::min(scale.size(), offset.size());
  c.bias.resize(m);
  // The 0.5 turns the later truncation into rounding to the nearest level. With scale 0.5 and
  // offset -1 the inverse is 2 and the bias 2.5, so a value of 0.3 gives 0.6 + 2.5 = 3.1, code 3,
  // which decodes to 0.5.
  for (size_t i = 0; i < m; ++i) c.bias[i] = std::fmaf(-offset[i], c.inv_scale[i], 0.5f);
  return c;
}

void sq8_encode_row_portable(const float* row, const float* u, const float* b, uint8_t* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t j = i; j < i + 8; ++j) out[j] = code_of(row[j] * u[j] + b[j]);
  for (; i < n; ++i) out[i] = code_of(std::fmaf(row[i], u[i], b[i]));
}

__attribute__((target("avx2,fma")))
void sq8_encode_row_avx2(const float* row, const float* u, const float* b, uint8_t* out, size_t n) {
  const __m256 zero = _mm256_setzero_ps(), top = _mm256_set1_ps(255.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(u + i), _mm256_loadu_ps(b + i));
    v = _mm256_min_ps(_mm256_max_ps(v, zero), top);  // NaN → 0 (max returns its second operand)
    // The clamp has to come before this conversion, since an out-of-range float would convert to
    // the smallest int32. After it each lane is within 0..255, and the narrowing to a byte loses
    // nothing.
    const __m256i q = _mm256_cvttps_epi32(v);
    alignas(32) int32_t l[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(l), q);
    for (int j = 0; j < 8; ++j) out[i + j] = uint8_t(l[j]);
  }
  for (; i < n; ++i) out[i] = code_of(std::fmaf(row[i], u[i], b[i]));
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
void sq8_encode_row_avx512(const float* row, const float* u, const float* b, uint8_t* out, size_t n) {
  const __m512 zero = _mm512_setzero_ps(), top = _mm512_set1_ps(255.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 v = _mm512_fmadd_ps(_mm512_loadu_ps(row + i), _mm512_loadu_ps(u + i), _mm512_loadu_ps(b + i));
    v = _mm512_min_ps(_mm512_max_ps(v, zero), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm512_cvtusepi32_epi8(_mm512_cvttps_epu32(v)));
  }
  // At most 15 values are left, so one 8-wide step is enough before the scalar tail of up to 7.
  if (i + 8 <= n) {
    __m256 v = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(u + i), _mm256_loadu_ps(b + i));
    v = _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
    // Stores just the low 8 bytes, so nothing is written past out + i + 8.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_cvtusepi32_epi8(_mm256_cvttps_epu32(v)));
    i += 8;
  }
  for (; i < n; ++i) out[i] = code_of(std::fmaf(row[i], u[i], b[i]));
}

// The residual is measured against the primary level as it will be decoded, so the primary codes
// must be complete first. Lengths are checked up front because the level functions write through
// bare pointers.
VResult<std::optional<float>> encode_sq8_residual_row(std::span<const float> row, const Sq8EncodeConsts& c,
                                                      std::span<const float> scale, std::span<const float> offset,
                                                      float divisor, std::span<uint8_t> primary,
                                                      std::span<int8_t> residual, std::span<float> decoded,
                                                      bool want_norm) {
  const size_t d = row.size();
  if (c.inv_scale.size() < d || c.bias.size() < d || scale.size() < d || offset.size() < d || primary.size() < d ||
      residual.size() < d || decoded.size() < d)
    return unexpected(VectorError::invariant("sq8 encode: list shorter than the row"));
  if (simd_dispatch::avx512_enabled()) sq8_encode_row_avx512(row.data(), c.inv_scale.data(), c.bias.data(), primary.data(), d);
  else if (simd_dispatch::avx2_enabled()) sq8_encode_row_avx2(row.data(), c.inv_scale.data(), c.bias.data(), primary.data(), d);
  else sq8_encode_row_portable(row.data(), c.inv_scale.data(), c.bias.data(), primary.data(), d);
  const float inv_div = 1.0f / divisor;
  for (size_t i = 0; i < d; ++i) {
    const float h = std::fmaf(float(primary[i]), scale[i], offset[i]);
    const float g = scale[i] * inv_div;
    float r = 0;
    // A zero step, as from a zero scale, skips the division and leaves the decoded value at the
    // primary level. Otherwise, with scale 0.5, divisor 250, value 0.3 and h = 0.5, g is 0.002, r
    // is -100 and the decoded value returns to 0.3.
    if (g > 0) {
      const float t = std::round((row[i] - h) / g);
      // NaN is caught before the clamp and the integer cast. A NaN input thus has primary code 0
      // and residual 0 and decodes to the offset. The code -128 is not produced.
      r = std::isnan(t) ? 0.0f : std::clamp(t, -127.0f, 127.0f);
    }
    residual[i] = int8_t(r);
    decoded[i] = h + g * r;
  }
  if (!want_norm) return std::optional<float>();
  // The norm is that of the decoded values, not of the input row, so it agrees with what the
  // stored codes represent.
  return std::optional<float>(dot(decoded.first(d), decoded.first(d)));
}

void update_min_max_portable(const float* row, float* mn, float* mx, size_t n) {
  // Both tests run for each value, so starting from +infinity and -infinity the first number sets
  // the minimum and the maximum together.
  for (size_t i = 0; i < n; ++i) {
    if (row[i] < mn[i]) mn[i] = row[i];
    if (row[i] > mx[i]) mx[i] = row[i];
  }
}

__attribute__((target("avx2,fma")))
void update_min_max_avx2(const float* row, float* mn, float* mx, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r = _mm256_loadu_ps(row + i);
    // min_ps(a, b) returns b unless a < b: with a = running value, ties and NaN keep it.
    const __m256 lo = _mm256_loadu_ps(mn + i), hi = _mm256_loadu_ps(mx + i);
    // An explicit comparison and blend takes the new value only where it is strictly smaller,
    // which matches the portable form.
    _mm256_storeu_ps(mn + i, _mm256_blendv_ps(lo, r, _mm256_cmp_ps(r, lo, _CMP_LT_OQ)));
    _mm256_storeu_ps(mx + i, _mm256_blendv_ps(hi, r, _mm256_cmp_ps(r, hi, _CMP_GT_OQ)));
  }
  update_min_max_portable(row + i, mn + i, mx + i, n - i);
}

__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void update_min_max_avx512(const float* row, float* mn, float* mx, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 r = _mm512_loadu_ps(row + i);
    const __m512 lo = _mm512_loadu_ps(mn + i), hi = _mm512_loadu_ps(mx + i);
    _mm512_storeu_ps(mn + i, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, lo, _CMP_LT_OQ), lo, r));
    _mm512_storeu_ps(mx + i, _mm512_mask_blend_ps(_mm512_cmp_ps_mask(r, hi, _CMP_GT_OQ), hi, r));
  }
  // The portable form finishes the last n - i values, fewer than 16, and does nothing when the
  // length is a multiple of 16.
  update_min_max_portable(row + i, mn + i, mx + i, n - i);
}

VResult<void> update_min_max(std::span<const float> row, std::span<float> mn, std::span<float> mx) {
  if (mn.size() < row.size() || mx.size() < row.size())
    return unexpected(VectorError::invariant("update_min_max: lists shorter than the row"));
  if (simd_dispatch::avx512_enabled()) update_min_max_avx512(row.data(), mn.data(), mx.data(), row.size());
  else if (simd_dispatch::avx2_enabled()) update_min_max_avx2(row.data(), mn.data(), mx.data(), row.size());
  else update_min_max_portable(row.data(), mn.data(), mx.data(), row.size());
  return {};
}

}  // namespace korvel::superfile::vector
