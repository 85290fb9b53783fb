#include "superfile/vector/rotation.h"

#include <immintrin.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <utility>

#include "superfile/vector/chacha_rng.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/vocab/vector_dim.h"

namespace korvel::superfile::vector {
namespace {

std::vector<float>& scratch() {
  thread_local std::vector<float> s;
  return s;
}

inline float sign_of(float normal) { return normal >= 0 ? 1.0f : -1.0f; }

VectorError unusable_error(uint64_t dim) {
  return VectorError::invariant(fmt::format("rotation of dim {} past the largest vector dimension {}", dim,
                                            vocab::kMaxVectorDim));
}

}  // namespace

namespace {

// Spans 1, 2 and 4, inside one register; each output is the same single add or subtract
// as the scalar form, so the results are equal bit for bit.
__attribute__((target("avx2"))) inline __m256 in_register_levels(__m256 x) {
  __m256 sw = _mm256_permute_ps(x, 0b10110001);
  x = _mm256_blend_ps(_mm256_add_ps(x, sw), _mm256_sub_ps(sw, x), 0b10101010);
  sw = _mm256_permute_ps(x, 0b01001110);
  x = _mm256_blend_ps(_mm256_add_ps(x, sw), _mm256_sub_ps(sw, x), 0b11001100);
  sw = _mm256_permute2f128_ps(x, x, 1);
  return _mm256_blend_ps(_mm256_add_ps(x, sw), _mm256_sub_ps(sw, x), 0b11110000);
}

// One butterfly between registers: the sum into the lower, the difference into the upper.
__attribute__((target("avx2"), always_inline)) inline void butterfly(__m256& lo, __m256& hi) {
  const __m256 a = lo;
  lo = _mm256_add_ps(a, hi);
  hi = _mm256_sub_ps(a, hi);
}

// Levels h, 2h and 4h over eight registers h apart: a value is loaded and stored once for
// the three levels instead of once per level.
__attribute__((target("avx2"))) void three_levels_avx2(float* v, size_t len, size_t h) {
  for (size_t b = 0; b < len; b += 8 * h)
    for (size_t j = b; j < b + h; j += 8) {
      float* p = v + j;
      __m256 x0 = _mm256_loadu_ps(p), x1 = _mm256_loadu_ps(p + h), x2 = _mm256_loadu_ps(p + 2 * h),
             x3 = _mm256_loadu_ps(p + 3 * h), x4 = _mm256_loadu_ps(p + 4 * h), x5 = _mm256_loadu_ps(p + 5 * h),
             x6 = _mm256_loadu_ps(p + 6 * h), x7 = _mm256_loadu_ps(p + 7 * h);
      butterfly(x0, x1), butterfly(x2, x3), butterfly(x4, x5), butterfly(x6, x7);
      butterfly(x0, x2), butterfly(x1, x3), butterfly(x4, x6), butterfly(x5, x7);
      butterfly(x0, x4), butterfly(x1, x5), butterfly(x2, x6), butterfly(x3, x7);
      _mm256_storeu_ps(p, x0), _mm256_storeu_ps(p + h, x1), _mm256_storeu_ps(p + 2 * h, x2);
      _mm256_storeu_ps(p + 3 * h, x3), _mm256_storeu_ps(p + 4 * h, x4), _mm256_storeu_ps(p + 5 * h, x5);
      _mm256_storeu_ps(p + 6 * h, x6), _mm256_storeu_ps(p + 7 * h, x7);
    }
}

// Levels h and 2h over four registers h apart.
__attribute__((target("avx2"))) void two_levels_avx2(float* v, size_t len, size_t h) {
  for (size_t b = 0; b < len; b += 4 * h)
    for (size_t j = b; j < b + h; j += 8) {
      float* p = v + j;
      __m256 x0 = _mm256_loadu_ps(p), x1 = _mm256_loadu_ps(p + h), x2 = _mm256_loadu_ps(p + 2 * h),
             x3 = _mm256_loadu_ps(p + 3 * h);
      butterfly(x0, x1), butterfly(x2, x3);
      butterfly(x0, x2), butterfly(x1, x3);
      _mm256_storeu_ps(p, x0), _mm256_storeu_ps(p + h, x1), _mm256_storeu_ps(p + 2 * h, x2);
      _mm256_storeu_ps(p + 3 * h, x3);
    }
}

// Level h alone.
__attribute__((target("avx2"))) void one_level_avx2(float* v, size_t len, size_t h) {
  for (size_t b = 0; b < len; b += 2 * h)
    for (size_t j = b; j < b + h; j += 8) {
      __m256 x0 = _mm256_loadu_ps(v + j), x1 = _mm256_loadu_ps(v + j + h);
      butterfly(x0, x1);
      _mm256_storeu_ps(v + j, x0), _mm256_storeu_ps(v + j + h, x1);
    }
}

// Every level from span 8 on, up to three per pass.
__attribute__((target("avx2"))) void wide_levels_avx2(float* v, size_t len) {
  for (size_t h = 8; h < len;) {
    if (h * 8 <= len) {
      three_levels_avx2(v, len, h);
      h *= 8;
    } else if (h * 4 <= len) {
      two_levels_avx2(v, len, h);
      h *= 4;
    } else {
      one_level_avx2(v, len, h);
      h *= 2;
    }
  }
}

// The same butterflies eight lanes at a time (len a power of two, at least 8).
__attribute__((target("avx2")))
void walsh_hadamard_avx2(float* v, size_t len) {
  for (size_t j = 0; j < len; j += 8) _mm256_storeu_ps(v + j, in_register_levels(_mm256_loadu_ps(v + j)));
  wide_levels_avx2(v, len);
}

// The padded rotation with AVX2: the same multiplies, in the same order, as the portable
// stages below; each stage's scale and the next stage's signs ride on the transform's
// first pass. s holds `padded` values (at least 8).
__attribute__((target("avx2")))
void rotate_padded_avx2(const float* in, size_t dim, size_t padded, const std::vector<std::vector<float>>& signs,
                        float w, float* s, float* out) {
  const float* sg = signs[0].data();
  size_t j = 0;
  for (; j + 8 <= dim; j += 8)
    _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(in + j), _mm256_loadu_ps(sg + j)));
  for (; j < dim; ++j) s[j] = in[j] * sg[j];
  for (; j < padded; ++j) s[j] = 0.0f * sg[j];
  walsh_hadamard_avx2(s, padded);
  const __m256 wv = _mm256_set1_ps(w);
  for (int st = 1; st < 3; ++st) {
    sg = signs[st].data();
    for (j = 0; j < padded; j += 8) {
      const __m256 x = _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(s + j), wv), _mm256_loadu_ps(sg + j));
      _mm256_storeu_ps(s + j, in_register_levels(x));
    }
    wide_levels_avx2(s, padded);
  }
  for (j = 0; j + 8 <= dim; j += 8) _mm256_storeu_ps(out + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), wv));
  for (; j < dim; ++j) out[j] = s[j] * w;
}

}  // namespace

void walsh_hadamard(float* v, size_t len) {
  // Lengths are powers of two; from 8 on the vector form applies.
  if (len >= 8 && (len & (len - 1)) == 0 && simd_dispatch::avx2_enabled()) {
    walsh_hadamard_avx2(v, len);
    return;
  }
  for (size_t h = 1; h < len; h *= 2)
    for (size_t b = 0; b < len; b += 2 * h)
      for (size_t j = b; j < b + h; ++j) {
        const float a = v[j], c = v[j + h];
        v[j] = a + c;
        v[j + h] = a - c;
      }
}

RandomRotation::RandomRotation(uint64_t dim, uint64_t seed) : seed_(seed) {
  dim_ = dim == 0 ? 1 : dim;
  // Past the largest column dimension nothing is drawn: the padded size could wrap and
  // the signs would not fit in memory. Such a rotation refuses every rotate instead.
  if (dim_ > vocab::kMaxVectorDim) {
    padded_ = 0;
    return;
  }
  padded_ = std::bit_ceil(dim_);
  ChaChaRng rng(seed);
  signs_.assign(3, std::vector<float>(padded_));
  for (auto& stage : signs_)
    for (auto& s : stage) s = sign_of(rng.standard_normal());
}

VResult<void> RandomRotation::rotate_into(std::span<const float> x, std::span<float> out) const {
  if (!usable()) return unexpected(unusable_error(dim_));
  if (x.size() != dim_ || out.size() != dim_)
    return unexpected(VectorError::invariant("rotation input/output length differs from dim"));
  auto& scratch_values = scratch();
  scratch_values.resize(padded_);
  float* __restrict s = scratch_values.data();
  const float w = 1.0f / std::sqrt(float(padded_));
  if (padded_ >= 8 && simd_dispatch::avx2_enabled()) {
    rotate_padded_avx2(x.data(), dim_, padded_, signs_, w, s, out.data());
    return {};
  }
  // Each stage is signs, transform, scale; the scale of one stage and the signs of the
  // next share a pass (the same two multiplies in the same order), and the padding's
  // zeros take their signs like any value.
  const float* __restrict sg = signs_[0].data();
  const float* in = x.data();
  for (size_t j = 0; j < dim_; ++j) s[j] = in[j] * sg[j];
  for (size_t j = dim_; j < padded_; ++j) s[j] = 0.0f * sg[j];
  walsh_hadamard(s, padded_);
  for (int st = 1; st < 3; ++st) {
    sg = signs_[st].data();
    for (size_t j = 0; j < padded_; ++j) s[j] = (s[j] * w) * sg[j];
    walsh_hadamard(s, padded_);
  }
  float* o = out.data();
  for (size_t j = 0; j < dim_; ++j) o[j] = s[j] * w;
  return {};
}

std::shared_ptr<const RandomRotation> shared_rotation(uint64_t dim, uint64_t seed) {
  constexpr size_t kKept = 8;
  static std::mutex mu;
  static std::vector<std::shared_ptr<const RandomRotation>> kept;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& r : kept)
      if (r->dim() == std::max<uint64_t>(dim, 1) && r->seed() == seed) return r;
  }
  auto made = std::make_shared<const RandomRotation>(dim, seed);
  std::lock_guard<std::mutex> g(mu);
  if (kept.size() == kKept) kept.erase(kept.begin());
  kept.push_back(made);
  return made;
}

BlockedState BlockedState::build(uint64_t dim, uint64_t padded, uint64_t seed) {
  BlockedState b;
  ChaChaRng rng(seed);
  for (uint64_t i = 0; i < 3 * padded; ++i) (void)rng.standard_normal();
  for (uint64_t rest = dim; rest != 0;) {
    uint64_t p = 1;
    while (p * 2 <= rest) p *= 2;
    b.blocks.push_back(p);
    rest -= p;
  }
  b.perms.resize(6);
  for (auto& perm : b.perms) {
    perm.resize(dim);
    for (uint64_t i = 0; i < dim; ++i) perm[i] = uint32_t(i);
    for (uint64_t i = dim; i-- > 1;) {
      const uint64_t j = rng.next_u64() % (i + 1);
      std::swap(perm[i], perm[j]);
    }
  }
  b.signs.assign(6, std::vector<float>(dim));
  for (auto& stage : b.signs)
    for (auto& s : stage) s = sign_of(rng.standard_normal());
  return b;
}

const BlockedState& RandomRotation::blocked() const {
  std::call_once(blocked_once_, [&] {
    blocked_ = std::make_unique<BlockedState>(usable() ? BlockedState::build(dim_, padded_, seed_) : BlockedState{});
  });
  return *blocked_;
}

VResult<void> RandomRotation::rotate_blocked(std::span<float> x) const {
  if (!usable()) return unexpected(unusable_error(dim_));
  if (x.size() != dim_) return unexpected(VectorError::invariant("rotation input length differs from dim"));
  const BlockedState& b = blocked();
  auto& s = scratch();
  s.assign(dim_, 0.0f);
  for (int k = 0; k < 6; ++k) {
    const uint32_t* perm = b.perms[k].data();
    const float* sg = b.signs[k].data();
    for (size_t j = 0; j < dim_; ++j) s[j] = x[perm[j]] * sg[j];
    size_t t = 0;
    for (uint64_t size : b.blocks) {
      walsh_hadamard(s.data() + t, size);
      const float w = 1.0f / std::sqrt(float(size));
      for (size_t j = t; j < t + size; ++j) s[j] = s[j] * w;
      t += size;
    }
    std::copy(s.begin(), s.end(), x.begin());
  }
  return {};
}

}  // namespace korvel::superfile::vector
