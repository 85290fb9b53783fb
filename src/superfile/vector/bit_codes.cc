/*
 * Turns the signs of float vectors into packed bits and scores such codes against a query in
 * several ways. A code can be compared by Hamming distance, by a signed sum over the query's
 * components, or through a table of 8-bit entries that approximates that sum for 64 codes at a
 * time. For the table path, the query becomes a LutQuery, the codes are transposed into blocks,
 * and a block kernel adds 16-bit integers that are scaled back to floats at the end. Public entry
 * points ask simd_dispatch which instruction set to use, so a kernel with a target attribute must
 * run only behind that check.
 */
#include "superfile/vector/bit_codes.h"

#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "superfile/vector/fold16.h"
#include "superfile/vector/lanes.h"
#include "superfile/vector/share_buckets.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/log.h"

namespace korvel::superfile::vector {

namespace {
// Eight signs per step: bit t of the byte is lane t's x > 0 (false for NaN, as the
// ordered compare gives).
__attribute__((target("avx2"))) size_t pack_sign_bytes_avx2(const float* x, size_t bytes, uint8_t* out) {
  const __m256 zero = _mm256_setzero_ps();
  // The compare leaves each lane all ones or all zeros, and movemask gathers the eight top bits
  // into one byte. Reads 8 * bytes floats, so the caller passes whole bytes only.
  for (size_t j = 0; j < bytes; ++j)
    out[j] = uint8_t(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + 8 * j), zero, _CMP_GT_OQ)));
  // The caller resumes its bit-by-bit loop from this count.
  return bytes;
}
}  // namespace

// Counts the set bits of the XOR word by word: 0b1100 against 0b1010 gives 0b0110, a distance of
// 2. Zero words give 0.
uint64_t xor_popcount_portable(const uint64_t* a, const uint64_t* b, uint64_t words) {
  uint64_t h = 0;
  for (uint64_t w = 0; w < words; ++w) h += static_cast<uint64_t>(std::popcount(a[w] ^ b[w]));
  return h;
}

// The build targets baseline x86-64, where std::popcount is a library call; this form
// alone is compiled for the instruction.
__attribute__((target("popcnt")))
uint64_t xor_popcount_popcnt(const uint64_t* a, const uint64_t* b, uint64_t words) {
  uint64_t h = 0;
  for (uint64_t w = 0; w < words; ++w) h += static_cast<uint64_t>(__builtin_popcountll(a[w] ^ b[w]));
  return h;
}

// Reads the switch on each call; for many codes against one b, xor_popcounts reads it once for the
// whole run.
uint64_t xor_popcount(const uint64_t* a, const uint64_t* b, uint64_t words) {
  return simd_dispatch::popcnt_enabled() ? xor_popcount_popcnt(a, b, words) : xor_popcount_portable(a, b, words);
}

namespace {
// Keeps the loop over codes inside the popcnt target, so the count stays an inline instruction
// instead of a call per code.
__attribute__((target("popcnt")))
void xor_popcounts_popcnt(const uint64_t* codes, uint64_t stride, uint64_t n, const uint64_t* b, uint64_t words,
                          uint32_t* out) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t* a = codes + i * stride;
    uint64_t h = 0;
    for (uint64_t w = 0; w < words; ++w) h += static_cast<uint64_t>(__builtin_popcountll(a[w] ^ b[w]));
    // The distance fits 32 bits as long as words is below 2^26, since each word adds at most 64.
    out[i] = uint32_t(h);
  }
}
}  // namespace

// The stride counts 64-bit words, not bytes, and may exceed words when codes are stored with other
// data between them.
void xor_popcounts(const uint64_t* codes, uint64_t stride, uint64_t n, const uint64_t* b, uint64_t words, uint32_t* out) {
  if (simd_dispatch::popcnt_enabled()) return xor_popcounts_popcnt(codes, stride, n, b, words, out);
  for (uint64_t i = 0; i < n; ++i) out[i] = uint32_t(xor_popcount_portable(codes + i * stride, b, words));
}

// Needs out to hold at least ceil(x.size() / 8) bytes; surplus bytes are set to zero. With 19
// values and AVX2, two bytes are packed at once and values 16 to 18 go into bits 0 to 2 of out[2].
void pack_sign_bits(std::span<const float> x, std::span<uint8_t> out) {
  // Whole bytes at once where AVX2 is on; the rest (and everything below AVX2) bit by bit.
  const size_t whole = std::min(x.size() / 8, out.size());
  const size_t done = simd_dispatch::avx2_enabled() ? pack_sign_bytes_avx2(x.data(), whole, out.data()) : 0;
  // Must come before the loop below, which only ORs bits in and would otherwise keep whatever the
  // buffer held.
  for (size_t j = done; j < out.size(); ++j) out[j] = 0;
  for (size_t i = 8 * done; i < x.size(); ++i)
    if (x[i] > 0) out[i / 8] |= uint8_t(1u << (i % 8));
}

std::vector<uint8_t> pack_sign_bits(std::span<const float> x) {
  // Rounds up, so 19 values take 3 bytes and the unused high bits of the last one stay 0.
  std::vector<uint8_t> out((x.size() + 7) / 8);
  pack_sign_bits(x, out);
  return out;
}

namespace {
// Builds the 256 rows on first use, under the thread-safe initialisation of a local static, and
// hands the same 8 KiB table to every quantizer. Row 5 (0b101) is +1, -1, +1, then five times -1.
// The shared pointer keeps the table alive for as long as a quantizer holds it.
std::shared_ptr<const std::array<std::array<float, 8>, 256>> sign_table() {
  static const auto t = [] {
    auto p = std::make_shared<std::array<std::array<float, 8>, 256>>();
    for (int v = 0; v < 256; ++v)
      for (int k = 0; k < 8; ++k) (*p)[v][k] = (v >> k) & 1 ? 1.0f : -1.0f;
    return std::shared_ptr<const std::array<std::array<float, 8>, 256>>(p);
  }();
  return t;
}
}  // namespace

BitQuantizer::BitQuantizer(uint64_t dim) : table_(sign_table()), dim_(dim) {}

// Looks up eight signs per code byte and multiplies them with eight query values, then handles the
// dim % 8 leftover components bit by bit.
float BitQuantizer::estimate_dot_portable(std::span<const float> q, std::span<const uint8_t> code) const {
  const auto& t = *table_;
  const size_t full = dim_ / 8;
  // Eight running sums, one per position in the byte. Float addition is not associative, so
  // regrouping these sums or the fold below can change the last bits of the result.
  float lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
  for (size_t j = 0; j < full; ++j) {
    const auto& row = t[code[j]];
    const float* qq = q.data() + 8 * j;
    for (int k = 0; k < 4; ++k) lo[k] = lo[k] + row[k] * qq[k];
    for (int k = 0; k < 4; ++k) hi[k] = hi[k] + row[4 + k] * qq[4 + k];
  }
  float r = (((lo[0] + lo[1]) + lo[2]) + lo[3]) + (((hi[0] + hi[1]) + hi[2]) + hi[3]);
  for (size_t i = 8 * full; i < dim_; ++i) {
    if ((code[i / 8] >> (i % 8)) & 1) r = r + q[i];
    else r = r - q[i];
  }
  return r;
}

// Uses the identity that the signed sum equals twice the sum over set bits minus the sum over all.
// For q = (1, 2, 3) with bits 0 and 2 set: 2 * 4 - 6 = 2, which is 1 - 2 + 3. So total must cover
// exactly the first dim values of q.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
float estimate_dot_rotated_avx512(std::span<const float> q, std::span<const uint8_t> code, uint64_t dim,
                                  float total) {
  __m512 acc = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= dim; i += 16) {
    // The lower byte supplies lanes 0 to 7 and the next one lanes 8 to 15, matching the
    // least-significant-first bit order of the code.
    const __mmask16 m = __mmask16(code[i / 8] | (uint32_t(code[i / 8 + 1]) << 8));
    acc = _mm512_add_ps(acc, _mm512_maskz_loadu_ps(m, q.data() + i));
  }
  float s = _mm512_reduce_add_ps(acc);
  // At most one group of eight remains here. A dim of 28 takes one step of 16, this one of 8, and
  // four single components.
  if (i + 8 <= dim) {
    const __mmask8 m = __mmask8(code[i / 8]);
    alignas(32) float l[8];
    _mm256_store_ps(l, _mm256_maskz_loadu_ps(m, q.data() + i));
    s = s + (((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7])));
    i += 8;
  }
  for (; i < dim; ++i)
    if ((code[i / 8] >> (i % 8)) & 1) s = s + q[i];
  return 2.0f * s - total;
}

// The two forms add in different orders, so their results may differ in the last bits; scores to
// be compared with each other should come from the same form.
float BitQuantizer::estimate_dot_rotated_with_total(std::span<const float> q, std::span<const uint8_t> code,
                                                    float total) const {
  if (simd_dispatch::avx512_enabled()) return estimate_dot_rotated_avx512(q, code, dim_, total);
  return estimate_dot_portable(q, code);
}

namespace {

// The estimates of one block of 16 rows: lane j of accumulator k holds what lane k of the
// one-row kernel's accumulator holds for row j, folded as _mm512_reduce_add_ps folds.
// A row's accumulator never holds -0 (it starts at +0 and only sums), so adding nothing
// where a bit is clear equals adding the zero the one-row kernel loads there.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
void estimate_block16_avx512(const float* q, const uint16_t* masks, uint64_t dim, float total, float* out) {
  // Sixteen named accumulators: an array of them would be kept in memory.
#define KORVEL_LANES(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
#define KORVEL_ZERO(k) __m512 acc##k = _mm512_setzero_ps();
  KORVEL_LANES(KORVEL_ZERO)
#undef KORVEL_ZERO
  for (uint64_t base = 0; base < dim; base += 16) {
    // Component d goes to accumulator d % 16, just as it goes to lane d % 16 in the one-row
    // kernel. A full 16 components are read per step, so dim must be a multiple of 16.
    const float* x = q + base;
    const uint16_t* m = masks + base;
// Broadcasts one query component to all 16 rows and adds it only in the lanes of rows whose bit is
// set.
#define KORVEL_STEP(k) acc##k = _mm512_mask_add_ps(acc##k, __mmask16(m[k]), acc##k, _mm512_set1_ps(x[k]));
    KORVEL_LANES(KORVEL_STEP)
#undef KORVEL_STEP
  }
#undef KORVEL_LANES
  const __m512 s = fold16_avx512(acc0, acc1, acc2, acc3, acc4, acc5, acc6, acc7, acc8, acc9, acc10, acc11, acc12, acc13, acc14, acc15);
  _mm512_storeu_ps(out, _mm512_sub_ps(_mm512_mul_ps(_mm512_set1_ps(2.0f), s), _mm512_set1_ps(total)));
}

}  // namespace

// Stores a pointer to the quantizer and spans over the codes, not copies, so both must outlive
// this object. When AVX-512 and the dimension allow, the bits are also transposed into masks_.
BitCodeBlocks::BitCodeBlocks(const BitQuantizer& quantizer, std::span<const std::span<const uint8_t>> codes)
    : quantizer_(&quantizer), codes_(codes.begin(), codes.end()) {
  const uint64_t dim = quantizer.dim(), bytes = (dim + 7) / 8;
  whole_.resize(codes_.size());
  for (size_t i = 0; i < codes_.size(); ++i) whole_[i] = codes_[i].size() == bytes;
  // Decided once here, because masks_ is filled only in this case and estimates() relies on the
  // flag to know that it exists.
  blocked_ = dim != 0 && dim % 16 == 0 && simd_dispatch::avx512_enabled();
  if (!blocked_) return;
  const size_t blocks = (codes_.size() + 15) / 16;
  masks_.assign(blocks * dim, 0);
  for (size_t i = 0; i < codes_.size(); ++i) {
    // A code of the wrong length is never read, since the loop below could run past its end. Its
    // lane stays zero and estimates() overwrites the result with infinity.
    if (!whole_[i]) continue;
    uint16_t* m = masks_.data() + (i / 16) * dim;
    const unsigned lane = unsigned(i % 16);
    const uint8_t* code = codes_[i].data();
    // Gathers one bit per row for component d. Row 18 is lane 2 of block 1, so its component 5
    // sets bit 2 of masks_[dim + 5].
    for (uint64_t d = 0; d < dim; ++d) m[d] = uint16_t(m[d] | (((code[d / 8] >> (d % 8)) & 1u) << lane));
  }
}

void BitCodeBlocks::estimates(std::span<const float> q, float total, std::span<float> out) const {
  const size_t n = std::min(codes_.size(), out.size());
  const uint64_t dim = quantizer_->dim();
  if (!blocked_) {
    for (size_t i = 0; i < n; ++i)
      out[i] = whole_[i] ? quantizer_->estimate_dot_rotated_with_total(q, codes_[i], total)
                         : std::numeric_limits<float>::infinity();
    return;
  }
  // The kernel writes 16 results even for a partly filled last block, so they land here first and
  // only those below n are copied out.
  alignas(64) float s[16];
  for (size_t b = 0; b * 16 < n; ++b) {
    estimate_block16_avx512(q.data(), masks_.data() + b * dim, dim, total, s);
    for (size_t j = 0; j < 16 && b * 16 + j < n; ++j)
      out[b * 16 + j] = whole_[b * 16 + j] ? s[j] : std::numeric_limits<float>::infinity();
  }
}

namespace {

// The 16 entries of one whole group of four values, and the largest |entry|: the same
// adds, multiply and rounding as the portable loop, sixteen lanes at a time (a - x equals
// a + (-x) exactly, and rounding half away from zero is rebuilt from the truncation).
__attribute__((target("avx2")))
int32_t lut_group16_avx2(const float* x, float a, int8_t* out) {
  // Lane numbers double as table indices k from 0 to 15. Bit u of k picks the sign of x[u], so
  // entry 5 is x0 - x1 + x2 - x3.
  const __m256i k_lo = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i k_hi = _mm256_add_epi32(k_lo, _mm256_set1_epi32(8));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (int u = 0; u < 4; ++u) {
    const __m256i bit = _mm256_set1_epi32(1 << u);
    // Lanes whose bit u is clear subtract x_u.
    const __m256 flip_lo = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(k_lo, bit), bit)), sign);
    const __m256 flip_hi = _mm256_andnot_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(k_hi, bit), bit)), sign);
    const __m256 xv = _mm256_set1_ps(x[u]);
    // Flipping the sign bit negates x_u without rounding, so one add serves both the plus and the
    // minus lanes.
    lo = _mm256_add_ps(lo, _mm256_xor_ps(xv, flip_lo));
    hi = _mm256_add_ps(hi, _mm256_xor_ps(xv, flip_hi));
  }
  const __m256 av = _mm256_set1_ps(a), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
  const __m256 lim = _mm256_set1_ps(127.0f), nlim = _mm256_set1_ps(-127.0f);
  __m256i e[2];
  for (int h = 0; h < 2; ++h) {
    const __m256 y = _mm256_mul_ps(h ? hi : lo, av);
    const __m256 t = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(y, t));
    // Moves one away from zero when the dropped fraction is at least a half. For y = -2.5, t is
    // -2, the fraction 0.5 and the step -1, giving -3.
    const __m256 step = _mm256_and_ps(_mm256_cmp_ps(frac, half, _CMP_GE_OQ), _mm256_or_ps(one, _mm256_and_ps(y, sign)));
    __m256 r = _mm256_add_ps(t, step);
    r = _mm256_and_ps(r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));  // NaN gives 0
    // Has to follow the NaN step: the min returns its second operand for a NaN, which would turn
    // it into 127. The clamp also lets each entry fit int8_t.
    r = _mm256_max_ps(_mm256_min_ps(r, lim), nlim);
    e[h] = _mm256_cvttps_epi32(r);
  }
  alignas(32) int32_t v[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(v), e[0]);
  _mm256_store_si256(reinterpret_cast<__m256i*>(v + 8), e[1]);
  int32_t mx = 0;
  for (int k = 0; k < 16; ++k) {
    out[k] = int8_t(v[k]);
    mx = std::max(mx, std::abs(v[k]));
  }
  return mx;
}

}  // namespace

// Scales the query so that the group with the largest sum of absolute values reaches 127. For a
// single group (1, -2, 0.5, 0.5) that sum is 4, a is 31.75, and entry 13 (bits 0, 2 and 3 set) is
// 4 * 31.75 = 127.
LutQuery LutQuery::make(std::span<const float> q) {
  LutQuery l;
  const size_t d = q.size();
  l.groups = (d + 3) / 4;
  // A small positive start keeps the division below finite for an empty or all-zero query, whose
  // entries then come out as 0.
  float max_l1 = 1e-12f;
  for (size_t g = 0; g < l.groups; ++g) {
    float s = 0;
    for (size_t i = 4 * g; i < std::min(d, 4 * g + 4); ++i) s = s + std::fabs(q[i]);
    if (std::isnan(max_l1)) max_l1 = s;
    else if (!std::isnan(s) && s > max_l1) max_l1 = s;
  }
  const float a = 127.0f / max_l1;
  l.table.assign(l.groups * 16, 0);
  const bool avx2 = simd_dispatch::avx2_enabled();
  for (size_t g = 0; g < l.groups; ++g) {
    // The AVX2 form reads four floats, so a last group with fewer components takes the scalar
    // path.
    if (avx2 && 4 * g + 4 <= d) {
      l.bound += lut_group16_avx2(q.data() + 4 * g, a, l.table.data() + g * 16);
      continue;
    }
    int32_t mx = 0;
    for (int k = 0; k < 16; ++k) {
      float v = 0;
      // Components past the end add nothing, so entries that differ only in those bits are equal.
      for (int u = 0; u < 4 && 4 * g + u < d; ++u) {
        const float x = q[4 * g + u];
        v = (k >> u) & 1 ? v + x : v - x;
      }
      const int32_t e = detail::clamp_to_i32(detail::round_half_away(v * a), -127, 127);
      l.table[g * 16 + k] = int8_t(e);
      mx = std::max(mx, std::abs(e));
    }
    // Adds the worst case of this group. An entry is at most 127, so 258 groups reach no more than
    // 32766 and up to 1032 components always satisfy within_bound().
    l.bound += mx;
  }
  l.scale = 1.0f / a;
  return l;
}

// Expects count * n bytes in codes. With n = 4, byte 2 of code 70 lands at 1 * 256 + 2 * 64 + 6 =
// 390: block 1, column 2, slot 6.
std::vector<uint8_t> build_transposed_code_cache(std::span<const uint8_t> codes, uint64_t count, uint64_t n) {
  const uint64_t blocks = (count + 63) / 64;
  std::vector<uint8_t> out(n * blocks * 64, 0);
  for (uint64_t j = 0; j < count; ++j)
    for (uint64_t c = 0; c < n; ++c) out[(j / 64) * n * 64 + c * 64 + (j % 64)] = codes[j * n + c];
  return out;
}

// Each code byte selects two table entries: the low four bits index group 2c and the high four
// bits group 2c + 1. The integer sums are exact only if lut.within_bound() holds.
void score_code_block64_transposed_scalar(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out) {
  int16_t acc[64] = {};
  const int8_t* t = lut.table.data();
  for (uint64_t c = 0; c < n; ++c) {
    const uint8_t* col = block + c * 64;
    // An odd number of groups leaves the last byte with a low half only. 20 components make 5
    // groups in 3 bytes, so byte 2 must not look up a group 5.
    const bool has_hi = 2 * c + 1 < lut.groups;
    for (int j = 0; j < 64; ++j) {
      int v = acc[j] + t[(2 * c) * 16 + (col[j] & 15)];
      if (has_hi) v += t[(2 * c + 1) * 16 + (col[j] >> 4)];
      // Goes through uint16_t so the sum wraps modulo 2^16, exactly as the 16-bit vector adds do.
      acc[j] = int16_t(uint16_t(v));
    }
  }
  for (int j = 0; j < 64; ++j) out[j] = float(acc[j]) * lut.scale;
}

__attribute__((target("avx2,fma")))
void score_code_block64_transposed_avx2(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out) {
  __m256i acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const __m256i mask = _mm256_set1_epi8(15);
  for (uint64_t c = 0; c < n; ++c) {
    // The byte shuffle looks up within each 128-bit half separately, so both halves need their own
    // copy of the 16 entries.
    const __m256i lo_t = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut.table.data() + 2 * c * 16)));
    const bool has_hi = 2 * c + 1 < lut.groups;
    const __m256i hi_t = has_hi ? _mm256_broadcastsi128_si256(_mm_loadu_si128(
                                      reinterpret_cast<const __m128i*>(lut.table.data() + (2 * c + 1) * 16)))
                                : _mm256_setzero_si256();
    for (int h = 0; h < 2; ++h) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + c * 64 + 32 * h));
      const __m256i vlo = _mm256_shuffle_epi8(lo_t, _mm256_and_si256(bytes, mask));
      // The shift works on 16-bit units and drags bits of the neighbouring byte in; the mask
      // removes them. With no high group the table is all zero and this lookup adds nothing.
      const __m256i vhi = _mm256_shuffle_epi8(hi_t, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), mask));
      // Widens before adding, since two entries of 127 sum to 254, which a signed byte cannot
      // hold.
      __m256i a0 = _mm256_add_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(vlo)),
                                    _mm256_cvtepi8_epi16(_mm256_castsi256_si128(vhi)));
      __m256i a1 = _mm256_add_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(vlo, 1)),
                                    _mm256_cvtepi8_epi16(_mm256_extracti128_si256(vhi, 1)));
      // Accumulators 0 to 3 cover codes 0-15, 16-31, 32-47 and 48-63, which is the order in which
      // the scores are written out.
      acc[2 * h] = _mm256_add_epi16(acc[2 * h], a0);
      acc[2 * h + 1] = _mm256_add_epi16(acc[2 * h + 1], a1);
    }
  }
  const __m256 sc = _mm256_set1_ps(lut.scale);
  for (int a = 0; a < 4; ++a) {
    __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(acc[a])));
    __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(acc[a], 1)));
    _mm256_storeu_ps(out + 16 * a, _mm256_mul_ps(f0, sc));
    _mm256_storeu_ps(out + 16 * a + 8, _mm256_mul_ps(f1, sc));
  }
}

// Handles a whole 64-byte column per step and needs VBMI for the byte permute, so it is selected
// by has_vbmi() rather than by the plain AVX-512 switch.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vbmi")))
void score_code_block64_transposed_avx512(const uint8_t* block, uint64_t n, const LutQuery& lut, float* out) {
  __m512i acc0 = _mm512_setzero_si512(), acc1 = _mm512_setzero_si512();
  const __m512i mask = _mm512_set1_epi8(15);
  for (uint64_t c = 0; c < n; ++c) {
    const __m512i lo_t = _mm512_broadcast_i32x4(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut.table.data() + 2 * c * 16)));
    const bool has_hi = 2 * c + 1 < lut.groups;
    const __m512i hi_t = has_hi ? _mm512_broadcast_i32x4(_mm_loadu_si128(
                                      reinterpret_cast<const __m128i*>(lut.table.data() + (2 * c + 1) * 16)))
                                : _mm512_setzero_si512();
    const __m512i bytes = _mm512_loadu_si512(block + c * 64);
    // The permute takes the indices first and the table second. Indices stay below 16, so they
    // reach only the first of the four table copies.
    const __m512i vlo = _mm512_permutexvar_epi8(_mm512_and_si512(bytes, mask), lo_t);
    const __m512i vhi = _mm512_permutexvar_epi8(_mm512_and_si512(_mm512_srli_epi16(bytes, 4), mask), hi_t);
    acc0 = _mm512_add_epi16(acc0, _mm512_add_epi16(_mm512_cvtepi8_epi16(_mm512_castsi512_si256(vlo)),
                                                   _mm512_cvtepi8_epi16(_mm512_castsi512_si256(vhi))));
    acc1 = _mm512_add_epi16(acc1, _mm512_add_epi16(_mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(vlo, 1)),
                                                   _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(vhi, 1))));
  }
  const __m512 sc = _mm512_set1_ps(lut.scale);
  const __m512i accs[2] = {acc0, acc1};
  for (int a = 0; a < 2; ++a) {
    __m512 f0 = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(accs[a])));
    __m512 f1 = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(accs[a], 1)));
    _mm512_storeu_ps(out + 32 * a, _mm512_mul_ps(f0, sc));
    _mm512_storeu_ps(out + 32 * a + 16, _mm512_mul_ps(f1, sc));
  }
}

std::optional<CodeBlockKernel> code_block_kernel(uint64_t n, const LutQuery& lut) {
  // The last byte reads at least group 2n - 2, so 2n - 1 groups are required: codes of 3 bytes
  // need 5. The size test covers a table that does not match its group count.
  if (n == 0 || lut.groups + 1 < 2 * n || lut.table.size() < lut.groups * 16) return std::nullopt;
  return simd_dispatch::has_vbmi()     ? score_code_block64_transposed_avx512
         : simd_dispatch::avx2_enabled() ? score_code_block64_transposed_avx2
                                         : score_code_block64_transposed_scalar;
}

// Makes the same checks as code_block_kernel but reports them as errors. The 16-bit bound is not
// among them, so callers test lut.within_bound() first.
VResult<void> for_each_code_block_scores(std::span<const uint8_t> cache, uint64_t n, const LutQuery& lut,
                                         const std::function<void(uint64_t, const float*)>& callback) {
  if (n == 0) return unexpected(VectorError::invariant("code block scoring with 0 bytes per code"));
  if (lut.groups + 1 < 2 * n || lut.table.size() < lut.groups * 16)
    return unexpected(VectorError::invariant("lookup table shorter than the code length"));
  const uint64_t bs = n * 64;
  // Rounds down, so trailing bytes that do not fill a block are not scored.
  const uint64_t blocks = cache.size() / bs;
  auto kernel = simd_dispatch::has_vbmi()     ? score_code_block64_transposed_avx512
                : simd_dispatch::avx2_enabled() ? score_code_block64_transposed_avx2
                                                : score_code_block64_transposed_scalar;
  alignas(64) float buf[64];
  for (uint64_t b = 0; b < blocks; ++b) {
    kernel(cache.data() + b * bs, n, lut, buf);
    // The buffer is reused for the next block, so the callback must copy what it keeps. Padding
    // slots of a last block get scores too, and the callback has to ignore indices at or past the
    // real code count.
    callback(64 * b, buf);
  }
  return {};
}

void lut_overflow_fallback_warn_once(uint64_t groups) {
  static std::atomic<bool> warned{false};
  // The exchange returns the old value, so exactly one caller gets past it even when several
  // threads arrive together.
  if (warned.exchange(true)) return;
  log::warn("korvel::superfile::vector",
            "vector scan: FastScan LUT path disabled for this query shape (i16 accumulator bound); using the "
            "exact row-major estimator",
            {{"groups", std::to_string(groups)}});
}

namespace {
inline uint32_t share_bucket(float a, uint32_t buckets, float e) {
  const float share = std::min(std::max((a - e) / (2 * a), 0.0f), 1.0f);
  return std::min<uint32_t>(uint32_t(float(buckets) * share), buckets - 1);
}

// The lanes' max and min part from std::max and std::min only on zeros of either sign
// (the same slot) and NaN (unspecified).
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
size_t share_buckets_avx512(float a, uint32_t buckets, const float* e, size_t n, uint32_t* out) {
  const __m512 av = _mm512_set1_ps(a), twice = _mm512_set1_ps(2 * a), scale = _mm512_set1_ps(float(buckets));
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f);
  const __m512i last = _mm512_set1_epi32(static_cast<int>(buckets - 1));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 share = _mm512_min_ps(_mm512_max_ps(_mm512_div_ps(_mm512_sub_ps(av, _mm512_loadu_ps(e + i)), twice), zero), one);
    const __m512i slot = _mm512_min_epu32(_mm512_cvttps_epu32(_mm512_mul_ps(scale, share)), last);
    _mm512_storeu_si512(out + i, slot);
  }
  // The count handled is a multiple of 16; the caller finishes the rest with share_bucket.
  return i;
}
}  // namespace

void share_buckets(float a, uint32_t buckets, std::span<const float> e, std::span<uint32_t> out) {
  const size_t n = std::min(e.size(), out.size());
  // With zero buckets, buckets - 1 wraps around, so that case stays on the scalar loop, where each
  // slot comes out as 0.
  size_t i = simd_dispatch::avx512_enabled() && buckets > 0 ? share_buckets_avx512(a, buckets, e.data(), n, out.data()) : 0;
  for (; i < n; ++i) out[i] = share_bucket(a, buckets, e[i]);
}

}  // namespace korvel::superfile::vector
