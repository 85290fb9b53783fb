/*
 * Produces a ChaCha key stream from a 64-bit seed and turns its words into indices, doubles and
 * normal draws. The constructor fills the key, refill runs the block function at the current
 * counter, and next_u32 hands out the sixteen words in turn. The other draws take their words from
 * next_u32, so the order and kind of calls decide where in the stream each one reads. The normal
 * sampler also reads tables that are built once, on first use. The generator changes its state
 * without a lock, so threads must not share one unguarded.
 */
#include "superfile/vector/chacha_rng.h"
#include "utils/int128.h"

#include <cmath>
#include <cstdlib>

namespace korvel::superfile::vector {
namespace {

// r must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers pass
// 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline void quarter(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 16);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 12);
  s[a] += s[b]; s[d] ^= s[a]; s[d] = rotl(s[d], 8);
  s[c] += s[d]; s[b] ^= s[c]; s[b] = rotl(s[b], 7);
}

// ---- the normal sampler ----
// Ziggurat of Marsaglia and Tsang (2000) with 128 layers on 32-bit draws: a signed
// draw hz picks layer hz & 127 and is accepted at once when |hz| < kn[layer] (about
// 99% of draws), giving hz × wn[layer]; otherwise the wedge or the tail is sampled
// with further draws. The tables are computed once, with exp and log evaluated by the
// fixed operation sequences below (IEEE basic operations only), so the accept and
// reject decisions, and with them the number of words each draw consumes, do not
// depend on the platform's maths library.

double det_exp(double x) {
  if (x < -700) return 0.0;
  const double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
  // x is split into k·ln 2 + r with |r| at most about 0.35, subtracting ln 2 in two parts to keep
  // r's low bits. For x = -1: k = -1, r ≈ -0.307, p ≈ 0.736, and ldexp halves it to 0.368.
  const double k = std::nearbyint(x / 0.6931471805599453);
  const double r = (x - k * ln2_hi) - k * ln2_lo;
  double p = 1.0;
  for (int i = 20; i >= 1; --i) p = 1.0 + p * r / double(i);
  return std::ldexp(p, int(k));
}

double det_log(double x) {  // x > 0, finite
  int e;
  double m = std::frexp(x, &e);  // m in [0.5, 1)
  // This moves m into [0.707, 1.414), so |s| stays below 0.172 and the series in s² converges
  // fast. For x = 1, frexp gives 0.5 and e = 1, which become 1 and 0, so the result is exactly 0.
  if (m < 0.7071067811865476) { m *= 2; --e; }
  const double s = (m - 1) / (m + 1), s2 = s * s;
  double term = s, sum = 0;
  for (int k = 0; k < 40; ++k) {
    sum = sum + term / double(2 * k + 1);
    term = term * s2;
  }
  return double(e) * 0.6931471805599453 + 2 * sum;
}

struct ZigTables {
  uint32_t kn[128];
  double wn[128], fn[128];
  ZigTables() {
    const double m1 = 2147483648.0, vn = 9.91256303526217e-3;
    double dn = 3.442619855899, tn = dn;
    const double q = vn / det_exp(-0.5 * dn * dn);
    kn[0] = uint32_t((dn / q) * m1);
    // No |hz| is below 0, so layer 1 never accepts at once and goes to the wedge test against
    // fn[0].
    kn[1] = 0;
    wn[0] = q / m1;
    wn[127] = dn / m1;
    fn[0] = 1.0;
    fn[127] = det_exp(-0.5 * dn * dn);
    for (int i = 126; i >= 1; --i) {
      // Layers have equal area, so each edge follows from the next wider one; the loop must
      // therefore run downwards.
      dn = std::sqrt(-2.0 * det_log(vn / dn + det_exp(-0.5 * dn * dn)));
      kn[i + 1] = uint32_t((dn / tn) * m1);
      tn = dn;
      fn[i] = det_exp(-0.5 * dn * dn);
      wn[i] = dn / m1;
    }
  }
};

const ZigTables& zig() {
  static const ZigTables t;
  return t;
}

}  // namespace

void chacha_block(const uint32_t in[16], int double_rounds, uint32_t out[16]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < double_rounds; ++r) {
    quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13); quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15);
    quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12); quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

ChaChaRng::ChaChaRng(uint64_t seed) {
  uint64_t s = seed;
  for (auto& w : key_) {
    s = s * 0x5851f42d4c957f2dULL + 0xa17654e46fbe17f3ULL;
    const uint32_t xorshifted = uint32_t(((s >> 18) ^ s) >> 27);
    const uint32_t rot = uint32_t(s >> 59);
    // The mask matters for rot = 0, where 32 - rot would be an undefined shift by 32.
    w = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }
}

void ChaChaRng::refill() {
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key_[i];
  in[12] = uint32_t(counter_);
  in[13] = uint32_t(counter_ >> 32);
  in[14] = 0;
  in[15] = 0;
  chacha_block(in, 6, block_.data());
  ++counter_;
  index_ = 0;
}

uint32_t ChaChaRng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

uint64_t ChaChaRng::next_u64() {
  // Two statements fix which word is drawn first; inside one expression the order would be
  // unspecified.
  const uint64_t lo = next_u32();
  const uint64_t hi = next_u32();
  return lo | (hi << 32);
}

uint64_t ChaChaRng::uniform_index(uint64_t n) {
  if (n < (uint64_t(1) << 32)) {
    const uint64_t m = uint64_t(next_u32()) * n;
    const uint32_t lo = uint32_t(m);
    // With n = 3 and a draw of 0x55555555, m is 0xFFFFFFFF: index 0, low half above 2^32 - 3. The
    // second draw then adds 0, 1 or 2 to the low half, and a carry makes the index 1.
    if (uint64_t(lo) <= (uint64_t(1) << 32) - n) return m >> 32;
    const uint64_t y = uint64_t(next_u32()) * n;
    const uint64_t carry = (uint64_t(lo) + (y >> 32)) >> 32;
    return (m >> 32) + carry;
  }
  const UInt128 m = (UInt128)next_u64() * n;
  const uint64_t lo = uint64_t(m);
  const UInt128 limit = ((UInt128)1 << 64) - n;
  if ((UInt128)lo <= limit) return uint64_t(m >> 64);
  const UInt128 y = (UInt128)next_u64() * n;
  const UInt128 sum = (UInt128)lo + uint64_t(y >> 64);
  return uint64_t(m >> 64) + uint64_t(sum >> 64);
}

double ChaChaRng::uniform_double() { return double(next_u64() >> 11) * (1.0 / 9007199254740992.0); }

float ChaChaRng::standard_normal() {
  const ZigTables& t = zig();
  // The half step keeps the value strictly between 0 and 1, so det_log is never given 0.
  auto uni = [&] { return (double(next_u32()) + 0.5) * (1.0 / 4294967296.0); };
  int32_t hz = int32_t(next_u32());
  uint32_t iz = uint32_t(hz) & 127;
  // llabs widens first, because the smallest int32_t has no positive counterpart in 32 bits.
  if (uint64_t(std::llabs(hz)) < t.kn[iz]) return float(hz * t.wn[iz]);
  const double r = 3.442620;
  for (;;) {
    double x = hz * t.wn[iz];
    if (iz == 0) {
      double y;
      do {
        x = -det_log(uni()) * 0.2904764;
        y = -det_log(uni());
      } while (y + y < x * x);
      return float(hz > 0 ? r + x : -r - x);
    }
    if (t.fn[iz] + uni() * (t.fn[iz - 1] - t.fn[iz]) < det_exp(-0.5 * x * x)) return float(x);
    hz = int32_t(next_u32());
    iz = uint32_t(hz) & 127;
    if (uint64_t(std::llabs(hz)) < t.kn[iz]) return float(hz * t.wn[iz]);
  }
}

}  // namespace korvel::superfile::vector
