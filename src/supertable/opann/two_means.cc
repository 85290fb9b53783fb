#include "supertable/opann/two_means.h"

#include <immintrin.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "superfile/vector/centroid_table.h"
#include "superfile/vector/chacha_rng.h"
#include "superfile/vector/simd_dispatch.h"

namespace korvel::supertable::opann {

namespace sv = superfile::vector;

namespace {

constexpr uint64_t kLanes = 8;

// The rows dimension-major in blocks of eight (the last block padded with zeros), so one
// load holds one term of eight rows.
std::vector<float> rows_by_dimension(std::span<const float> rows, uint64_t n, uint64_t dim) {
  const uint64_t blocks = (n + kLanes - 1) / kLanes;
  std::vector<float> t(blocks * dim * kLanes, 0.0f);
  for (uint64_t r = 0; r < n; ++r) {
    float* out = t.data() + (r / kLanes) * dim * kLanes + r % kLanes;
    const float* in = rows.data() + r * dim;
    for (uint64_t d = 0; d < dim; ++d) out[d * kLanes] = in[d];
  }
  return t;
}

// Each lane sums (row − centroid)² in dimension order with one fused multiply-add per
// term, as the transposed centroid scorers do on these paths.
__attribute__((target("avx2,fma"))) void score_two_fused(const float* t, uint64_t blocks, uint64_t dim,
                                                          const float* c0, const float* c1, float* s0, float* s1) {
  uint64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const float* p = t + b * dim * kLanes;
    const float* q = p + dim * kLanes;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, e0 = a0, e1 = a0;
    for (uint64_t d = 0; d < dim; ++d) {
      const __m256 u = _mm256_loadu_ps(p + d * kLanes), v = _mm256_loadu_ps(q + d * kLanes);
      const __m256 k0 = _mm256_broadcast_ss(c0 + d), k1 = _mm256_broadcast_ss(c1 + d);
      __m256 x = _mm256_sub_ps(u, k0);
      a0 = _mm256_fmadd_ps(x, x, a0);
      x = _mm256_sub_ps(u, k1);
      a1 = _mm256_fmadd_ps(x, x, a1);
      x = _mm256_sub_ps(v, k0);
      e0 = _mm256_fmadd_ps(x, x, e0);
      x = _mm256_sub_ps(v, k1);
      e1 = _mm256_fmadd_ps(x, x, e1);
    }
    _mm256_storeu_ps(s0 + b * kLanes, a0), _mm256_storeu_ps(s1 + b * kLanes, a1);
    _mm256_storeu_ps(s0 + (b + 1) * kLanes, e0), _mm256_storeu_ps(s1 + (b + 1) * kLanes, e1);
  }
  for (; b < blocks; ++b) {
    const float* p = t + b * dim * kLanes;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (uint64_t d = 0; d < dim; ++d) {
      const __m256 u = _mm256_loadu_ps(p + d * kLanes);
      __m256 x = _mm256_sub_ps(u, _mm256_broadcast_ss(c0 + d));
      a0 = _mm256_fmadd_ps(x, x, a0);
      x = _mm256_sub_ps(u, _mm256_broadcast_ss(c1 + d));
      a1 = _mm256_fmadd_ps(x, x, a1);
    }
    _mm256_storeu_ps(s0 + b * kLanes, a0), _mm256_storeu_ps(s1 + b * kLanes, a1);
  }
}

// The portable scorer's form: a separate multiply and add per term.
void score_two_plain(const float* t, uint64_t blocks, uint64_t dim, const float* c0, const float* c1, float* s0,
                     float* s1) {
  for (uint64_t b = 0; b < blocks; ++b) {
    const float* p = t + b * dim * kLanes;
    float a0[kLanes] = {}, a1[kLanes] = {};
    for (uint64_t d = 0; d < dim; ++d)
      for (uint64_t l = 0; l < kLanes; ++l) {
        const float x0 = p[d * kLanes + l] - c0[d], x1 = p[d * kLanes + l] - c1[d];
        a0[l] = a0[l] + x0 * x0;
        a1[l] = a1[l] + x1 * x1;
      }
    std::copy(a0, a0 + kLanes, s0 + b * kLanes);
    std::copy(a1, a1 + kLanes, s1 + b * kLanes);
  }
}

// Whether any row changed centroid. The second wins only when strictly nearer than the
// first; a NaN first score counts as infinite, a NaN second one never wins.
bool assign(std::span<const float> s0, std::span<const float> s1, std::vector<uint32_t>& out) {
  const float inf = std::numeric_limits<float>::infinity();
  bool changed = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const float first = s0[i] == s0[i] ? s0[i] : inf;
    const uint32_t a = first > s1[i] ? 1 : 0;
    changed |= a != out[i];
    out[i] = a;
  }
  return changed;
}

// New centroids from the assignment: each half of the rows summed in row order into
// 64-bit sums, the halves added, the sum times 1/count rounded to f32. A centroid
// without rows stays where it was.
void update(std::span<const float> rows, uint64_t dim, uint64_t k, std::span<const uint32_t> assigned,
            std::vector<float>& c) {
  const uint64_t n = assigned.size(), half = (n + 1) / 2;
  std::vector<double> sums[2] = {std::vector<double>(k * dim, 0.0), std::vector<double>(k * dim, 0.0)};
  std::vector<uint64_t> counts(k, 0);
  const bool wide = sv::simd_dispatch::avx2_enabled();
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t a = assigned[i];
    ++counts[a];
    double* s = sums[i < half ? 0 : 1].data() + a * dim;
    const float* x = rows.data() + i * dim;
    if (wide) {
      sv::add_f32_to_f64_acc_avx2(std::span<double>(s, dim), std::span<const float>(x, dim));
    } else {
      for (uint64_t d = 0; d < dim; ++d) s[d] = s[d] + double(x[d]);
    }
  }
  for (uint64_t j = 0; j < k * dim; ++j) sums[0][j] += sums[1][j];
  for (uint64_t a = 0; a < k; ++a) {
    if (counts[a] == 0) continue;
    const double r = 1.0 / double(counts[a]);
    for (uint64_t d = 0; d < dim; ++d) c[a * dim + d] = float(sums[0][a * dim + d] * r);
  }
}

}  // namespace

sv::VResult<sv::KmeansResult> two_means(std::span<const float> rows, uint64_t dim, uint64_t iterations,
                                        uint64_t seed) {
  // Malformed input and fewer than two rows: the general routine's errors.
  if (dim == 0 || rows.size() % dim != 0 || rows.size() / dim < 2)
    return sv::kmeans_with_assignments(rows, dim, 2, iterations, seed);
  const uint64_t n = rows.size() / dim;
  sv::ChaChaRng rng(seed + 7);
  sv::KmeansResult out;
  out.centroids.resize(2 * dim);
  for (uint64_t j = 0; j < 2; ++j) {
    const uint64_t r = rng.uniform_index(n);
    std::copy(rows.begin() + r * dim, rows.begin() + (r + 1) * dim, out.centroids.begin() + j * dim);
  }
  out.assignments.assign(n, 0);
  const auto t = rows_by_dimension(rows, n, dim);
  const uint64_t blocks = (n + kLanes - 1) / kLanes;
  std::vector<float> s0(blocks * kLanes), s1(blocks * kLanes);
  const bool fused = sv::simd_dispatch::avx512_enabled() || sv::simd_dispatch::avx2_enabled();
  for (uint64_t it = 0; it < iterations; ++it) {
    const float *c0 = out.centroids.data(), *c1 = c0 + dim;
    if (fused) score_two_fused(t.data(), blocks, dim, c0, c1, s0.data(), s1.data());
    else score_two_plain(t.data(), blocks, dim, c0, c1, s0.data(), s1.data());
    // An unchanged assignment gives the centroids it gave last time: every further
    // iteration would repeat this one.
    if (!assign(std::span<const float>(s0).first(n), std::span<const float>(s1).first(n), out.assignments) && it > 0)
      break;
    update(rows, dim, 2, out.assignments, out.centroids);
  }
  return out;
}

sv::VResult<sv::KmeansResult> kmeans_pp_halves(std::span<const float> rows, uint64_t dim, uint64_t k,
                                               uint64_t iterations, uint64_t seed) {
  // The seeding alone (no refinement): its sums already run over fixed chunks.
  KORVEL_TRY_ASSIGN(auto out, sv::kmeans_pp_with_assignments(rows, dim, k, 0, seed));
  const uint64_t n = rows.size() / dim;
  std::vector<uint32_t> next(n, 0);
  for (uint64_t it = 0; it < iterations; ++it) {
    if (k > 1) KORVEL_TRY(sv::assign_to_centroids(rows, out.centroids, dim, k, next));
    const bool same = next == out.assignments;
    out.assignments.swap(next);
    if (same && it > 0) break;
    update(rows, dim, k, out.assignments, out.centroids);
  }
  return out;
}

}  // namespace korvel::supertable::opann
