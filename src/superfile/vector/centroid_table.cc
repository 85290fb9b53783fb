/*
 * Scores query vectors against centroids held sixteen to a block, where the sixteen values of one
 * dimension lie side by side, so one vector step adds a term for many centroids. A centroid list
 * is first brought into that layout by transpose_centroids_cluster_major; the searches then run
 * over it, mostly through scan_blocks, which picks the AVX-512, AVX2 or portable kernel and hands
 * on the lanes in ascending order. Under each metric a lower score means nearer, and equal scores
 * go to the lower centroid number. The kernels test neither lengths nor CPU support, so the
 * functions around them must do both first. The last functions add float rows into double
 * accumulators and take means from them.
 */
#include "superfile/vector/centroid_table.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <limits>

#include "superfile/vector/quant.h"
#include "superfile/vector/simd_dispatch.h"

namespace korvel::superfile::vector {

// Centroid c lands in block c / 16, lane c % 16, and its dimension d at t[(b * dim + d) * 16 + l].
// With k = 20 and dim = 3 there are 2 blocks and 96 values; dimension 2 of centroid 17 moves from
// c[53] to t[(3 + 2) * 16 + 1] = t[81]. Lanes 20 to 31 stay zero and would score like a real
// centroid at the origin, so readers have to stop at k.
VResult<std::vector<float>> transpose_centroids_cluster_major(std::span<const float> c, uint64_t k, uint64_t dim) {
  if (k == 0 || dim == 0) return std::vector<float>();
  // Dividing the size, where k * dim could be multiplied instead, keeps a huge k from wrapping
  // round and passing the test.
  if (c.size() / dim < k) return unexpected(VectorError::invariant("centroid list shorter than k x dim"));
  const uint64_t blocks = (k + 15) / 16;
  std::vector<float> t(blocks * 16 * dim, 0.0f);
  for (uint64_t b = 0; b < blocks; ++b)
    for (uint64_t d = 0; d < dim; ++d)
      for (uint64_t l = 0; l < 16 && 16 * b + l < k; ++l) t[(b * dim + d) * 16 + l] = c[(16 * b + l) * dim + d];
  return t;
}

namespace {
// Turns a lane's finished sum into a score that is smaller for a nearer centroid: a dot product of
// 0.75 becomes 0.25 for Cosine and -0.75 for NegDot. Cosine divides by no norms here, so it is a
// true cosine distance only for inputs of unit length.
inline float finish(Metric m, float acc) {
  switch (m) {
    case Metric::L2Sq: return acc;
    case Metric::Cosine: return 1.0f - acc;
    case Metric::NegDot: return -acc;
  }
  return acc;
}
}  // namespace

// Writes all sixteen lanes of block b, padding included, so `out` needs room for 16 floats even
// when fewer centroids are real. Both the squared difference and the dot product use a fused
// multiply-add here, unlike the AVX2 dot product. Loads are unaligned, so the table needs no
// special alignment.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,fma")))
void score_centroid_block16_transposed_avx512(Metric m, const float* q, const float* table, uint64_t dim, uint64_t b,
                                              float out[16]) {
  __m512 acc = _mm512_setzero_ps();
  const float* base = table + b * dim * 16;
  for (uint64_t d = 0; d < dim; ++d) {
    const __m512 lane = _mm512_loadu_ps(base + d * 16);
    const __m512 qd = _mm512_set1_ps(q[d]);
    if (m == Metric::L2Sq) {
      const __m512 x = _mm512_sub_ps(qd, lane);
      acc = _mm512_fmadd_ps(x, x, acc);
    } else {
      acc = _mm512_fmadd_ps(qd, lane, acc);
    }
  }
  _mm512_storeu_ps(out, acc);
  for (int l = 0; l < 16; ++l) out[l] = finish(m, out[l]);
}

// Needs no instruction set beyond the build's own. It walks the dimensions twice, once for lanes 0
// to 7 and once for lanes 8 to 15, with eight running sums each time.
void score_centroid_block16_transposed_portable(Metric m, const float* q, const float* table, uint64_t dim, uint64_t b,
                                                float out[16]) {
  const float* base = table + b * dim * 16;
  for (int h = 0; h < 2; ++h) {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (uint64_t d = 0; d < dim; ++d) {
      const float* lane = base + d * 16 + 8 * h;
      if (m == Metric::L2Sq)
        for (int l = 0; l < 8; ++l) {
          const float x = q[d] - lane[l];
          acc[l] = acc[l] + x * x;
        }
      else
        for (int l = 0; l < 8; ++l) acc[l] = acc[l] + lane[l] * q[d];
    }
    for (int l = 0; l < 8; ++l) out[8 * h + l] = finish(m, acc[l]);
  }
}

namespace {

// One term of a row against one block: x = q - lane, acc += x·x with one fused
// multiply-add (as the AVX-512 form): the subtract and the fused op go to different
// ports, where a separate multiply and add put two ops on the adders.
__attribute__((target("avx2,fma"))) inline __m256 add_sq_diff(__m256 acc, __m256 q, __m256 lane) {
  const __m256 x = _mm256_sub_ps(q, lane);
  return _mm256_fmadd_ps(x, x, acc);
}

// Up to four blocks at once so the eight accumulators hide the add latency. Each lane
// sums its terms in dimension order; squared L2 fuses each term's multiply-add (as the
// four-row form, so one row scores the same alone or in a batch), the dot product keeps
// the portable form's separate multiply and add.
template <Metric M, int B>
__attribute__((target("avx2,fma"))) inline void score_blocks_avx2(const float* q, const float* base, uint64_t dim,
                                                                  float* out) {
  // The block and half loops are unrolled so the accumulators stay in registers (kept
  // in a loop, they went through the stack, a store-to-load forward per term).
  __m256 acc[2 * B];
#pragma GCC unroll 8
  for (int i = 0; i < 2 * B; ++i) acc[i] = _mm256_setzero_ps();
  // Distance in floats between the same dimension of two neighbouring blocks; one broadcast query
  // value thus serves all B blocks in a pass.
  const uint64_t block_stride = dim * 16;
  for (uint64_t d = 0; d < dim; ++d) {
    const __m256 qd = _mm256_set1_ps(q[d]);
#pragma GCC unroll 4
    for (int b = 0; b < B; ++b)
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        // Accumulator 2 * b + h gathers lanes 8 * h to 8 * h + 7 of block b. For b = 1, h = 1 that
        // is acc[3], stored below at out[24] to out[31], which keeps `out` in lane order.
        const __m256 lane = _mm256_loadu_ps(base + b * block_stride + d * 16 + 8 * h);
        if constexpr (M == Metric::L2Sq) {
          acc[2 * b + h] = add_sq_diff(acc[2 * b + h], qd, lane);
        } else {
          acc[2 * b + h] = _mm256_add_ps(acc[2 * b + h], _mm256_mul_ps(lane, qd));
        }
      }
  }
#pragma GCC unroll 8
  for (int i = 0; i < 2 * B; ++i) _mm256_storeu_ps(out + 8 * i, acc[i]);
  for (int l = 0; l < 16 * B; ++l) out[l] = finish(M, out[l]);
}

// Maps the run-time block count to a kernel compiled for it. n has to be 1 to 4: any other value
// takes the default case, which reads four blocks and writes 64 floats.
template <Metric M>
__attribute__((target("avx2,fma"))) void score_range_avx2(const float* q, const float* table, uint64_t dim,
                                                          uint64_t b, uint64_t n, float* out) {
  const float* base = table + b * dim * 16;
  switch (n) {
    case 1: score_blocks_avx2<M, 1>(q, base, dim, out); break;
    case 2: score_blocks_avx2<M, 2>(q, base, dim, out); break;
    case 3: score_blocks_avx2<M, 3>(q, base, dim, out); break;
    default: score_blocks_avx2<M, 4>(q, base, dim, out); break;
  }
}

}  // namespace

// Settles the metric once per call, so the inner loops hold no branch on it. `out` receives 16 * n
// scores, padding lanes included.
__attribute__((target("avx2,fma")))
void score_centroid_blocks_transposed_avx2(Metric m, const float* q, const float* table, uint64_t dim, uint64_t b,
                                           uint64_t n, float* out) {
  switch (m) {
    case Metric::L2Sq: score_range_avx2<Metric::L2Sq>(q, table, dim, b, n, out); break;
    case Metric::Cosine: score_range_avx2<Metric::Cosine>(q, table, dim, b, n, out); break;
    case Metric::NegDot: score_range_avx2<Metric::NegDot>(q, table, dim, b, n, out); break;
  }
}

namespace {

// Four rows against one block: eight accumulators held in registers (written out, not
// looped, so the compiler never keeps them on the stack), the block's two halves
// loaded once per dimension for all four rows.
__attribute__((target("avx2,fma"))) inline void score_rows_block_l2sq_avx2(const float* const* q,
                                                                           const float* base, uint64_t dim,
                                                                           float* out) {
  const float *q0 = q[0], *q1 = q[1], *q2 = q[2], *q3 = q[3];
  // Eight sums, the two block halves and four broadcast values make 14 live registers, which
  // leaves two of AVX2's sixteen for the differences. A fifth row would not fit without spilling.
  __m256 a0 = _mm256_setzero_ps(), b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
  for (uint64_t d = 0; d < dim; ++d) {
    const __m256 lo = _mm256_loadu_ps(base + d * 16), hi = _mm256_loadu_ps(base + d * 16 + 8);
    const __m256 x0 = _mm256_broadcast_ss(q0 + d), x1 = _mm256_broadcast_ss(q1 + d);
    const __m256 x2 = _mm256_broadcast_ss(q2 + d), x3 = _mm256_broadcast_ss(q3 + d);
    a0 = add_sq_diff(a0, x0, lo), b0 = add_sq_diff(b0, x0, hi);
    a1 = add_sq_diff(a1, x1, lo), b1 = add_sq_diff(b1, x1, hi);
    a2 = add_sq_diff(a2, x2, lo), b2 = add_sq_diff(b2, x2, hi);
    a3 = add_sq_diff(a3, x3, lo), b3 = add_sq_diff(b3, x3, hi);
  }
  // Row r fills out[16 * r] to out[16 * r + 15], low half first: lane 9 of row 2 is at out[41].
  // Callers index their buffers by this layout.
  _mm256_storeu_ps(out, a0), _mm256_storeu_ps(out + 8, b0);
  _mm256_storeu_ps(out + 16, a1), _mm256_storeu_ps(out + 24, b1);
  _mm256_storeu_ps(out + 32, a2), _mm256_storeu_ps(out + 40, b2);
  _mm256_storeu_ps(out + 48, a3), _mm256_storeu_ps(out + 56, b3);
}

}  // namespace

__attribute__((target("avx2,fma")))
void score_centroid_block16_rows_l2sq_avx2(const float* const* rows, const float* table, uint64_t dim, uint64_t b,
                                           float* out) {
  // The kernel names four row pointers and writes 64 floats, while callers size their arrays and
  // loop steps from the constant. Changing the constant alone must therefore fail to compile.
  static_assert(kAvx2CentroidRows == 4);
  score_rows_block_l2sq_avx2(rows, table + b * dim * 16, dim, out);
}

namespace {

// Run before raw pointers go to the kernels, which load whole blocks. The table must hence cover k
// rounded up to a multiple of 16: k = 20 with dim = 3 needs 96 floats, not 60. With k = 0 an empty
// table passes, and the scan then visits nothing.
VResult<void> check(std::span<const float> q, std::span<const float> table, uint64_t k, uint64_t dim) {
  if (q.size() < dim) return unexpected(VectorError::invariant("query shorter than the centroid dimension"));
  if (table.size() < (k + 15) / 16 * 16 * dim) return unexpected(VectorError::invariant("transposed table shorter than k and dim imply"));
  return {};
}

// Blocks [first, end) of a table, f(lane, score) for each lane below `lanes`. A lane's
// score does not depend on the blocks scored beside it.
template <class F>
void scan_blocks(Metric m, const float* q, const float* table, uint64_t dim, uint64_t first, uint64_t end,
                 uint64_t lanes, F&& f) {
  // AVX-512 goes first and takes one block per step; AVX2 takes several; the portable form takes
  // one. The batched searches below repeat this preference, so a change here has to be made there
  // too.
  const bool wide = simd_dispatch::avx512_enabled();
  const uint64_t step = !wide && simd_dispatch::avx2_enabled() ? kAvx2CentroidBlocks : 1;
  float s[16 * kAvx2CentroidBlocks];
  for (uint64_t b = first; b < end; b += step) {
    // The last group may be short: with a step of 4, blocks 0 to 5 go as 4 and then 2, so nothing
    // past `end` is read.
    const uint64_t n = std::min(step, end - b);
    if (wide) score_centroid_block16_transposed_avx512(m, q, table, dim, b, s);
    else if (step > 1) score_centroid_blocks_transposed_avx2(m, q, table, dim, b, n, s);
    else score_centroid_block16_transposed_portable(m, q, table, dim, b, s);
    // The second bound drops padding: with 20 lanes, block 1 yields only lanes 16 to 19. Ascending
    // order is part of the contract, since callers settle ties by whichever lane arrives first.
    for (uint64_t l = 0; l < 16 * n && 16 * b + l < lanes; ++l) f(uint32_t(16 * b + l), s[l]);
  }
}

template <class F>
void scan(Metric m, const float* q, const float* table, uint64_t k, uint64_t dim, F&& f) {
  scan_blocks(m, q, table, dim, 0, (k + 15) / 16, k, std::forward<F>(f));
}

// Keeps the t best offers, sorted by ascending score, by insertion into a short list. t must be
// above 0, because a full list is tested through its last entry; both users return early for t =
// 0.
struct NearestK {
  uint64_t t;
  std::vector<std::pair<uint32_t, float>> list;
  void offer(uint32_t c, float s) {
    // Once the list is full, a score equal to the worst one kept is refused too, so the earlier
    // centroid stays.
    if (list.size() >= t && !(s < list.back().second)) return;
    auto it = list.begin();
    while (it != list.end() && !(it->second > s)) ++it;
    // Goes in behind equal scores. With t = 2 and a list of (4, 1.0), (7, 3.0), offering (9, 1.0)
    // gives 4, 9, 7, and the pop then removes 7.
    list.insert(it, {c, s});
    if (list.size() > t) list.pop_back();
  }
};

}  // namespace

// Scores stay in centroid order, out[c] for centroid c, and the result has exactly k entries with
// no padding.
VResult<std::vector<float>> all_centroid_scores_transposed(Metric m, std::span<const float> q,
                                                           std::span<const float> table, uint64_t k, uint64_t dim) {
  KORVEL_TRY(check(q, table, k, dim));
  std::vector<float> out(k);
  scan(m, q.data(), table.data(), k, dim, [&](uint32_t c, float s) { out[c] = s; });
  return out;
}

// Scores lanes `first` up to but not including `end`, whole blocks at a time, and writes them from
// out[0] on. For 20 to 40 it scans blocks 1 and 2: the callback drops lanes 16 to 19, the lane
// bound drops 40 to 47, and lane 20 goes to out[0]. No centroid count is passed in, so the caller
// must keep `end` out of the padding.
VResult<void> score_transposed_lanes(Metric m, std::span<const float> q, std::span<const float> table, uint64_t dim,
                                     uint64_t first, uint64_t end, std::span<float> out) {
  // The order test has to come first, as end - first would wrap round for a reversed range.
  if (end < first || out.size() < end - first) return unexpected(VectorError::invariant("lane range past its output"));
  if (first == end) return {};
  if (q.size() < dim) return unexpected(VectorError::invariant("query shorter than the centroid dimension"));
  const uint64_t b0 = first / 16, b1 = (end + 15) / 16;
  // The test for dim = 0 guards the division after it.
  if (dim == 0 || table.size() / dim / 16 < b1) return unexpected(VectorError::invariant("lane range past the transposed table"));
  scan_blocks(m, q.data(), table.data(), dim, b0, b1, end, [&](uint32_t lane, float s) {
    if (lane >= first) out[lane - first] = s;
  });
  return {};
}

namespace {

// Eight rows of eight values (r[j] = row j from dimension d) as eight columns:
// t[i] holds dimension d + i of the eight rows.
__attribute__((target("avx2,fma"))) inline void transpose8(const __m256 r[8], __m256 t[8]) {
  // Interleaves neighbouring rows inside each 128-bit half: a0 holds dimensions 0 and 1 of rows 0
  // and 1 in its low half and dimensions 4 and 5 in its high half; a1 holds 2, 3 and 6, 7.
  const __m256 a0 = _mm256_unpacklo_ps(r[0], r[1]), a1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 a2 = _mm256_unpacklo_ps(r[2], r[3]), a3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 a4 = _mm256_unpacklo_ps(r[4], r[5]), a5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 a6 = _mm256_unpacklo_ps(r[6], r[7]), a7 = _mm256_unpackhi_ps(r[6], r[7]);
  // Joins pairs to groups of four rows: b0 has dimension 0 of rows 0 to 3 low and dimension 4
  // high. In general b0 to b3 carry dimensions i and i + 4 for rows 0 to 3, and b4 to b7 the same
  // for rows 4 to 7.
  const __m256 b0 = _mm256_shuffle_ps(a0, a2, 0x44), b1 = _mm256_shuffle_ps(a0, a2, 0xEE);
  const __m256 b2 = _mm256_shuffle_ps(a1, a3, 0x44), b3 = _mm256_shuffle_ps(a1, a3, 0xEE);
  const __m256 b4 = _mm256_shuffle_ps(a4, a6, 0x44), b5 = _mm256_shuffle_ps(a4, a6, 0xEE);
  const __m256 b6 = _mm256_shuffle_ps(a5, a7, 0x44), b7 = _mm256_shuffle_ps(a5, a7, 0xEE);
  // Selector 0x20 joins the two low halves, giving dimension i for all eight rows; 0x31 joins the
  // high halves, giving dimension i + 4.
  t[0] = _mm256_permute2f128_ps(b0, b4, 0x20), t[4] = _mm256_permute2f128_ps(b0, b4, 0x31);
  t[1] = _mm256_permute2f128_ps(b1, b5, 0x20), t[5] = _mm256_permute2f128_ps(b1, b5, 0x31);
  t[2] = _mm256_permute2f128_ps(b2, b6, 0x20), t[6] = _mm256_permute2f128_ps(b2, b6, 0x31);
  t[3] = _mm256_permute2f128_ps(b3, b7, 0x20), t[7] = _mm256_permute2f128_ps(b3, b7, 0x31);
}

// One term of every lane, as score_blocks_avx2 adds it.
template <Metric M>
__attribute__((target("avx2,fma"))) inline __m256 add_term(__m256 acc, __m256 lane, float qv) {
  const __m256 qd = _mm256_set1_ps(qv);
  if constexpr (M == Metric::L2Sq) return add_sq_diff(acc, qd, lane);
  else return _mm256_add_ps(acc, _mm256_mul_ps(lane, qd));
}

// Eight rows as eight lanes of one accumulator, with the terms and operations of
// score_blocks_avx2 in the same dimension order.
template <Metric M>
__attribute__((target("avx2,fma"))) void score_eight_rows_avx2(const float* q, const float* const* rows, uint64_t dim,
                                                               float* out) {
  __m256 acc = _mm256_setzero_ps();
  uint64_t d = 0;
  // Full groups of eight dimensions only, so no load runs past a row's end. With dim = 19 two
  // groups cover 0 to 15.
  for (; d + 8 <= dim; d += 8) {
    __m256 r[8], t[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(rows[j] + d);
    transpose8(r, t);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) acc = add_term<M>(acc, t[i], q[d + i]);
  }
  // The remaining dimensions, 16 to 18 for dim = 19, are gathered value by value. They must come
  // last to keep the sum in dimension order, on which the rounding depends.
  for (; d < dim; ++d)
    acc = add_term<M>(
        acc, _mm256_setr_ps(rows[0][d], rows[1][d], rows[2][d], rows[3][d], rows[4][d], rows[5][d], rows[6][d], rows[7][d]),
        q[d]);
  _mm256_storeu_ps(out, acc);
  for (int l = 0; l < 8; ++l) out[l] = finish(M, out[l]);
}

}  // namespace

// True exactly where scan_blocks would choose the AVX2 kernels, so loose scores come from the same
// operations as table scores. The AVX-512 dot product fuses its terms and could round differently.
bool loose_lanes_available() { return !simd_dispatch::avx512_enabled() && simd_dispatch::avx2_enabled(); }

// Scores rows that lie anywhere in memory, without building a transposed table. Each pointer must
// lead to at least dim floats; only the query and output lengths can be tested here.
VResult<void> score_loose_lanes(Metric m, std::span<const float> q, std::span<const float* const> rows, uint64_t dim,
                                std::span<float> out) {
  if (!loose_lanes_available()) return unexpected(VectorError::invariant("loose lanes scored off the AVX2 level"));
  if (out.size() < rows.size()) return unexpected(VectorError::invariant("loose lanes past their output"));
  if (q.size() < dim) return unexpected(VectorError::invariant("query shorter than the centroid dimension"));
  for (size_t i = 0; i < rows.size(); i += 8) {
    // A short last group repeats its first row in the unused lanes.
    const float* group[8];
    // The kernel reads through all eight pointers, so each needs a readable row. With 10 rows the
    // second group is rows 8 and 9 followed by row 8 six times; the copy loop below keeps just the
    // first two scores.
    for (size_t j = 0; j < 8; ++j) group[j] = rows[i + (i + j < rows.size() ? j : 0)];
    float s[8];
    switch (m) {
      case Metric::L2Sq: score_eight_rows_avx2<Metric::L2Sq>(q.data(), group, dim, s); break;
      case Metric::Cosine: score_eight_rows_avx2<Metric::Cosine>(q.data(), group, dim, s); break;
      case Metric::NegDot: score_eight_rows_avx2<Metric::NegDot>(q.data(), group, dim, s); break;
    }
    for (size_t j = 0; j < 8 && i + j < rows.size(); ++j) out[i + j] = s[j];
  }
  return {};
}

VResult<uint32_t> nearest_centroid_transposed(std::span<const float> q, std::span<const float> table, uint64_t k,
                                              uint64_t dim) {
  KORVEL_TRY(check(q, table, k, dim));
  float best = std::numeric_limits<float>::infinity();
  uint32_t ans = 0;
  scan(Metric::L2Sq, q.data(), table.data(), k, dim, [&](uint32_t c, float s) {
    // The strict comparison leaves a tie with the lower centroid number. NaN never passes it, and
    // with k = 0 nothing is offered; in either case the answer remains 0.
    if (best > s) {
      best = s;
      ans = c;
    }
  });
  return ans;
}

// Finds the squared-L2 nearest centroid for out.size() rows, with the same answers as one
// nearest_centroid_transposed call per row.
VResult<void> nearest_centroids_transposed(std::span<const float> rows, std::span<const float> table, uint64_t k,
                                           uint64_t dim, std::span<uint32_t> out) {
  const uint64_t n = out.size();
  if (dim > 0 && rows.size() / dim < n) return unexpected(VectorError::invariant("rows shorter than n x dim"));
  // One centroid is every row's nearest (NaN scores never win, so they leave 0 too):
  // no scores needed.
  if (k == 1 && n > 0) {
    // The sizes are still tested, so a table that is too short fails here as it would for a larger
    // k.
    KORVEL_TRY(check(rows.subspan(0, dim), table, k, dim));
    std::fill(out.begin(), out.end(), 0u);
    return {};
  }
  uint64_t i = 0;
  // Four rows per pass where the AVX2 form is the chosen one; the rest one at a time.
  if (!simd_dispatch::avx512_enabled() && simd_dispatch::avx2_enabled() && k > 0 && dim > 0 &&
      n >= kAvx2CentroidRows) {
    // One check covers the whole batch: the table is shared, and the row lengths were tested
    // against n above.
    KORVEL_TRY(check(rows.subspan(0, dim), table, k, dim));
    constexpr uint64_t R = kAvx2CentroidRows;
    const uint64_t blocks = (k + 15) / 16;
    float s[16 * R];
    // Stops before a partial group and leaves i at the first row not done. With n = 10, two passes
    // take rows 0 to 7 and the single-row loop takes 8 and 9.
    for (; i + R <= n; i += R) {
      const float* q[R];
      float best[R];
      uint32_t ans[R] = {};
      for (uint64_t r = 0; r < R; ++r) q[r] = rows.data() + (i + r) * dim, best[r] = std::numeric_limits<float>::infinity();
      for (uint64_t b = 0; b < blocks; ++b) {
        score_centroid_block16_rows_l2sq_avx2(q, table.data(), dim, b, s);
        // All four rows finish a block before the next is scored. Centroids thus still arrive in
        // ascending order for each row, and ties fall as in the single-row search.
        for (uint64_t r = 0; r < R; ++r)
          for (uint64_t l = 0; l < 16 && 16 * b + l < k; ++l)
            if (best[r] > s[16 * r + l]) best[r] = s[16 * r + l], ans[r] = uint32_t(16 * b + l);
      }
      for (uint64_t r = 0; r < R; ++r) out[i + r] = ans[r];
    }
  }
  for (; i < n; ++i) {
    KORVEL_TRY_ASSIGN(const uint32_t c, nearest_centroid_transposed(rows.subspan(i * dim, dim), table, k, dim));
    out[i] = c;
  }
  return {};
}

namespace {
// Offers score s of centroid c, in centroid order: the first least score wins.
inline void offer_two(NearestTwo& t, uint32_t c, float s) {
  // A new best pushes the old one down to second. Scores 3, 1, 2, 1 end with index 1, best 1 and
  // second 1: an equal later score becomes the second but never takes the index.
  if (t.best > s) {
    t.second = t.best;
    t.best = s;
    t.index = c;
  } else if (t.second > s) {
    t.second = s;
  }
}
}  // namespace

// Handles as many rows as both spans hold. With a single centroid `second` stays infinite, and
// with none both scores do and the index is 0.
VResult<void> nearest_two_centroids_transposed(std::span<const float* const> rows, std::span<const float> table,
                                               uint64_t k, uint64_t dim, std::span<NearestTwo> out) {
  const uint64_t n = std::min(rows.size(), out.size());
  if (n == 0) return {};
  const float inf = std::numeric_limits<float>::infinity();
  // The span's length is simply declared as dim, so this really tests the table; that each pointer
  // leads to dim floats is up to the caller.
  KORVEL_TRY(check(std::span<const float>(rows[0], dim), table, k, dim));
  uint64_t i = 0;
  // The kernels and the order of nearest_centroids_transposed, so the index is its own.
  if (!simd_dispatch::avx512_enabled() && simd_dispatch::avx2_enabled() && k > 0 && dim > 0) {
    constexpr uint64_t R = kAvx2CentroidRows;
    const uint64_t blocks = (k + 15) / 16;
    float s[16 * R];
    for (; i + R <= n; i += R) {
      // offer_two compares against what is already stored, so whatever the caller left in `out`
      // has to be cleared before the first block.
      for (uint64_t r = 0; r < R; ++r) out[i + r] = NearestTwo{0, inf, inf};
      for (uint64_t b = 0; b < blocks; ++b) {
        score_centroid_block16_rows_l2sq_avx2(rows.data() + i, table.data(), dim, b, s);
        for (uint64_t r = 0; r < R; ++r)
          for (uint64_t l = 0; l < 16 && 16 * b + l < k; ++l) offer_two(out[i + r], uint32_t(16 * b + l), s[16 * r + l]);
      }
    }
  }
  for (; i < n; ++i) {
    out[i] = NearestTwo{0, inf, inf};
    scan(Metric::L2Sq, rows[i], table.data(), k, dim, [&](uint32_t c, float sc) { offer_two(out[i], c, sc); });
  }
  return {};
}

// Returns up to t pairs of centroid and score, nearest first. When counts are given, centroids
// with a count of 0 are passed over, so the list can be shorter than both t and k.
VResult<std::vector<std::pair<uint32_t, float>>> nearest_k_centroids_transposed(
    Metric m, std::span<const float> q, std::span<const float> table, uint64_t k, uint64_t dim,
    std::optional<std::span<const uint32_t>> counts, uint64_t t) {
  if (t == 0) return std::vector<std::pair<uint32_t, float>>();
  KORVEL_TRY(check(q, table, k, dim));
  if (counts && counts->size() < k) return unexpected(VectorError::invariant("centroid counts shorter than k"));
  NearestK nk{t, {}};
  // The extra slot is for the moment in `offer` between insert and pop. Capping at k avoids a vast
  // reservation when t is far larger than the table.
  nk.list.reserve(std::min<uint64_t>(t, k) + 1);
  scan(m, q.data(), table.data(), k, dim, [&](uint32_t c, float s) {
    if (counts && (*counts)[c] == 0) return;
    nk.offer(c, s);
  });
  // The list is a member, not a local variable, so without the move it would be copied.
  return std::move(nk.list);
}

// Works on centroids in plain row order, four bytes per value, with centroid c starting at byte c
// * dim * 4. It scores them one by one, and the first failed distance ends the search with that
// error.
VResult<std::vector<std::pair<uint32_t, float>>> nearest_k_centroids_bytes(Metric m, std::span<const float> q,
                                                                           std::span<const uint8_t> bytes, uint64_t k,
                                                                           uint64_t dim, uint64_t t) {
  if (k == 0 || t == 0) return std::vector<std::pair<uint32_t, float>>();
  if (q.size() < dim) return unexpected(VectorError::invariant("query shorter than the centroid dimension"));
  // Rounding down counts whole centroids only: 23 bytes at dim = 2 hold 2, so k = 3 is refused.
  // The max keeps dim = 0 from dividing by zero.
  if (bytes.size() / 4 / std::max<uint64_t>(dim, 1) < k && dim > 0)
    return unexpected(VectorError::invariant("centroid bytes shorter than k x dim"));
  NearestK nk{t, {}};
  for (uint64_t c = 0; c < k; ++c) {
    KORVEL_TRY_ASSIGN(float s, distance_bytes(m, q.first(dim), bytes.subspan(c * dim * 4, dim * 4)));
    nk.offer(uint32_t(c), s);
  }
  return std::move(nk.list);
}

// Widens four floats at a time to double before adding; the loop after it takes the up to three
// values left. acc.size() alone sets how much of `row` is read, so the length test belongs to the
// caller.
__attribute__((target("avx2,fma")))
void add_f32_to_f64_acc_avx2(std::span<double> acc, std::span<const float> row) {
  size_t i = 0;
  const size_t n = acc.size();
  for (; i + 4 <= n; i += 4) {
    const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(row.data() + i));
    _mm256_storeu_pd(acc.data() + i, _mm256_add_pd(_mm256_loadu_pd(acc.data() + i), r));
  }
  for (; i < n; ++i) acc[i] = acc[i] + double(row[i]);
}

__attribute__((target("avx2,fma")))
void add_weighted_f32_to_f64_acc_avx2(std::span<double> acc, std::span<const float> row, double w) {
  size_t i = 0;
  const size_t n = acc.size();
  const __m256d vw = _mm256_set1_pd(w);
  // Two groups of four per step, leaving up to seven values to the scalar loop.
  for (; i + 8 <= n; i += 8)
    for (int h = 0; h < 2; ++h) {
      const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(row.data() + i + 4 * h));
      _mm256_storeu_pd(acc.data() + i + 4 * h, _mm256_add_pd(_mm256_loadu_pd(acc.data() + i + 4 * h), _mm256_mul_pd(vw, r)));
    }
  for (; i < n; ++i) acc[i] = acc[i] + w * double(row[i]);
}

// Tests the length and picks the kernel. A row longer than the accumulator is accepted and its
// surplus values are ignored.
VResult<void> add_f32_to_f64_acc(std::span<double> acc, std::span<const float> row) {
  if (row.size() < acc.size()) return unexpected(VectorError::invariant("row shorter than the accumulator"));
  if (simd_dispatch::avx2_enabled()) add_f32_to_f64_acc_avx2(acc, row);
  else
    for (size_t i = 0; i < acc.size(); ++i) acc[i] = acc[i] + double(row[i]);
  return {};
}

VResult<void> add_weighted_f32_to_f64_acc(std::span<double> acc, std::span<const float> row, double w) {
  if (row.size() < acc.size()) return unexpected(VectorError::invariant("row shorter than the accumulator"));
  if (simd_dispatch::avx2_enabled()) add_weighted_f32_to_f64_acc_avx2(acc, row, w);
  else
    for (size_t i = 0; i < acc.size(); ++i) acc[i] = acc[i] + w * double(row[i]);
  return {};
}

// Sums in double, so small terms are not lost as the total grows over many rows, and narrows to
// float only at the end. Rows (1, 2) and (3, 6) sum to (4, 8) and give (2, 4). With n = 0 the
// result is dim zeros and no division takes place.
VResult<std::vector<float>> mean_f32_cluster_major(std::span<const float> rows, uint64_t dim, uint64_t n) {
  std::vector<double> acc(dim, 0.0);
  if (dim > 0 && rows.size() / dim < n) return unexpected(VectorError::invariant("rows shorter than n x dim"));
  for (uint64_t r = 0; r < n; ++r) KORVEL_TRY(add_f32_to_f64_acc(acc, rows.subspan(r * dim, dim)));
  std::vector<float> out(dim, 0.0f);
  if (n > 0 && dim > 0) {
    const double inv = 1.0 / double(n);
    for (uint64_t d = 0; d < dim; ++d) out[d] = float(acc[d] * inv);
  }
  return out;
}

}  // namespace korvel::superfile::vector
