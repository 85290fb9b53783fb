/*
 * Pins down the random streams, rotations and 1-bit codes of the vector index with known answers,
 * statistics and cross-checks between kernels. Seeded draws produce the signs and permutations of
 * a rotation, rotated values are packed into sign bits, and a query scores those bits either
 * exactly or through a quantised lookup table. Frozen expectations guard what stored codes depend
 * on, while tolerances appear only where rounding is allowed. Processor-specific kernels are
 * compared with the portable form only when the processor reports the matching feature.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <random>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/chacha_rng.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/simd_dispatch.h"
#include "support/random_vectors.h"

using namespace korvel::superfile::vector;
using korvel::testing::normal_floats;

namespace {
// Sums in double so that accumulated rounding stays far below the 1e-4 relative tolerance of the
// norm comparisons.
double norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}
}  // namespace

TEST(VectorChaCha, CoreKnownAnswer) {
  // The 20-round block function test vector of the ChaCha standard (key 00..1f,
  // block counter 1, nonce 00 00 00 09 00 00 00 4a 00 00 00 00).
  uint32_t in[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                     0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                     0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  uint32_t out[16];
  // The second argument counts double rounds, so 10 runs the 20 rounds the expected words belong
  // to.
  chacha_block(in, 10, out);
  const uint32_t want[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                             0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                             0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(VectorChaCha, StreamsAreFrozen) {
  // Golden draws: stored codes depend on these streams never changing.
  ChaChaRng a(42), b(42);
  std::vector<uint32_t> first;
  for (int i = 0; i < 4; ++i) first.push_back(a.next_u32());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(b.next_u32(), first[i]);
  ChaChaRng c(42);
  // A 64-bit draw consumes two 32-bit draws, the first one becoming the low half.
  EXPECT_EQ(c.next_u64(), uint64_t(first[0]) | uint64_t(first[1]) << 32);
  ChaChaRng h(7);
  // These four draws share one generator, so their order matters: adding or removing a draw shifts
  // every value after it.
  EXPECT_EQ(h.next_u32(), 1789459390u);
  EXPECT_EQ(h.next_u32(), 130212073u);
  EXPECT_EQ(h.uniform_index(1000), 142u);
  EXPECT_FLOAT_EQ(h.standard_normal(), 1.3439204f);
}

TEST(VectorChaCha, UniformIndexAndNormalStatistics) {
  ChaChaRng r(1);
  std::vector<int> hist(10);
  for (int i = 0; i < 100000; ++i) {
    auto x = r.uniform_index(10);
    ASSERT_LT(x, 10u);
    ++hist[x];
  }
  // A bin of 100000 draws has a standard deviation of about 95, so 500 is over five deviations;
  // the fixed seed makes the result repeatable anyway.
  for (int h : hist) EXPECT_NEAR(h, 10000, 500);
  // The limit needs more than 32 bits, so a single 32-bit draw could not cover the range.
  EXPECT_LT(r.uniform_index(uint64_t(1) << 40), uint64_t(1) << 40);
  double s = 0, s2 = 0;
  int pos = 0;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    double x = r.standard_normal();
    s += x;
    s2 += x * x;
    pos += x >= 0;
  }
  EXPECT_NEAR(s / n, 0.0, 0.01);
  EXPECT_NEAR(s2 / n, 1.0, 0.02);
  EXPECT_NEAR(pos, n / 2, 1500);
  for (int i = 0; i < 1000; ++i) {
    double u = r.uniform_double();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(VectorRotation, ShapesAndNorms) {
  // A dimension of zero is treated as one, and 3 pads up to the next power of two, 4.
  RandomRotation r0(0, 5), r1(1, 5), r3(3, 5);
  EXPECT_EQ(r0.dim(), 1u);
  EXPECT_EQ(r0.padded(), 1u);
  EXPECT_EQ(r3.padded(), 4u);
  std::vector<float> x1 = {2.0f}, o1(1);
  ASSERT_TRUE(r1.rotate_into(x1, o1));
  // In one dimension the transform does nothing and the scale is 1, so only the sign can change
  // and the magnitude stays exactly 2.
  EXPECT_EQ(std::fabs(o1[0]), 2.0f);

  // Only at powers of two does rotate_into return the whole padded space. At 100 it would return
  // 100 of 128 values and lose part of the norm, so other dimensions check the norm through
  // rotate_blocked.
  for (uint64_t d : {64u, 128u}) {
    RandomRotation a(d, 9), b(d, 9), c(d, 10);
    auto x = normal_floats(d, 3);
    std::vector<float> oa(d), ob(d), oc(d);
    ASSERT_TRUE(a.rotate_into(x, oa));
    ASSERT_TRUE(b.rotate_into(x, ob));
    ASSERT_TRUE(c.rotate_into(x, oc));
    EXPECT_EQ(oa, ob);
    EXPECT_NE(oa, oc);
    EXPECT_NEAR(norm(oa), norm(x), 1e-4 * norm(x));
  }
  for (uint64_t d : {1000u, 1536u, 100u, 7u}) {
    RandomRotation a(d, 11);
    auto x = normal_floats(d, 4);
    auto y = x;
    ASSERT_TRUE(a.rotate_blocked(y));
    EXPECT_NEAR(norm(y), norm(x), 1e-4 * norm(x)) << d;
  }
  RandomRotation big(1000, 11);
  // The blocks are the powers of two in the binary form of the dimension, largest first: 512 + 256
  // + 128 + 64 + 32 + 8 = 1000.
  EXPECT_EQ(big.blocked().blocks, (std::vector<uint64_t>{512, 256, 128, 64, 32, 8}));
  auto fresh = BlockedState::build(1000, 1024, 11);
  EXPECT_EQ(fresh.perms, big.blocked().perms);
  EXPECT_EQ(fresh.signs, big.blocked().signs);
  std::vector<float> wrong(1001);
  EXPECT_FALSE(big.rotate_blocked(wrong));
  std::vector<float> out(1000);
  EXPECT_FALSE(big.rotate_into(wrong, out));
}

// A dimension read from damaged bytes reaches the rotation before anything else checks
// it: past the largest column dimension it must neither loop on a wrapping size nor try
// to hold gigabytes of signs, and every rotate fails as an error value.
TEST(VectorRotation, DimensionsPastTheLargestColumnDrawNothingAndRefuseToRotate) {
  RandomRotation widest(4096, 3);
  EXPECT_EQ(widest.padded(), 4096u);
  // The next power of two after 2^63 + 1 is 2^64, which does not fit in 64 bits: doubling a size
  // to reach it would wrap to zero.
  for (uint64_t d : {uint64_t{4097}, uint64_t{1} << 30, uint64_t{1} << 40, (uint64_t{1} << 63) + 1, UINT64_MAX}) {
    RandomRotation r(d, 3);
    EXPECT_EQ(r.dim(), d);
    EXPECT_TRUE(r.signs().empty()) << d;
    EXPECT_TRUE(r.blocked().perms.empty()) << d;
    // These lengths do not match the dimension either, yet the error must name the dimension, so
    // that check has to win over the length check.
    std::vector<float> x(16), out(16);
    auto rotated = r.rotate_into(x, out);
    ASSERT_FALSE(rotated) << d;
    EXPECT_EQ(rotated.error().to_string(),
              fmt::format("invariant: rotation of dim {} past the largest vector dimension 4096", d));
    EXPECT_FALSE(r.rotate_blocked(x)) << d;
  }
}

// Stored 1-bit codes come from the rotated values, so the rotation's arithmetic is
// frozen: signs over the zero-padded space, transform, scale, three times, compared
// bit for bit (padding, a dimension of one and an input that is also the output).
TEST(VectorRotation, RotatedValuesFollowTheStagesExactly) {
  for (uint64_t d : {1u, 5u, 16u, 20u, 100u, 768u, 1500u}) {
    RandomRotation r(d, 77);
    auto x = normal_floats(d, 5);
    // With d = 1 the result is then a zero whose sign is the product of three signs, which only a
    // comparison of bits can tell apart.
    x[0] = 0.0f;
    std::vector<float> s(r.padded(), 0.0f);
    std::copy(x.begin(), x.end(), s.begin());
    // The scale comes from the padded length, 8 for d = 5, and is applied by multiplying; dividing
    // by the root could round differently and change bits.
    const float w = 1.0f / std::sqrt(float(r.padded()));
    for (int st = 0; st < 3; ++st) {
      for (size_t j = 0; j < s.size(); ++j) s[j] = s[j] * r.signs()[st][j];
      walsh_hadamard(s.data(), s.size());
      for (auto& v : s) v = v * w;
    }
    std::vector<float> out(d);
    ASSERT_TRUE(r.rotate_into(x, out));
    // Only the first d of the padded values are returned; the rest are dropped.
    for (uint64_t j = 0; j < d; ++j) EXPECT_EQ(std::bit_cast<uint32_t>(out[j]), std::bit_cast<uint32_t>(s[j])) << d << " " << j;
    ASSERT_TRUE(r.rotate_into(x, x));
    EXPECT_EQ(x, out) << d;
  }
}

TEST(VectorRotation, GoldenSigns) {
  // The signs are the rotation; they must never change for a given (dim, seed).
  RandomRotation r(16, 1234);
  std::string s;
  for (int st = 0; st < 3; ++st)
    for (float x : r.signs()[st]) s += x > 0 ? '+' : '-';
  // Three stages of 16 signs each, in stage order.
  EXPECT_EQ(s, "++-++--+---+-+-----+---+--++--++-----+--++----++");
}

TEST(VectorBitCodes, PackAndExactEstimate) {
  std::vector<float> x = {1, -1, 0, -0.0f, 2, 3, -4, 5, NAN, 0.5f};
  auto code = pack_sign_bits(x);
  ASSERT_EQ(code.size(), 2u);
  // Bit i is set only for x[i] > 0, lowest bit first: indices 0, 4, 5 and 7 give 0b10110001. In
  // the second byte NaN at index 8 stays clear and 0.5 at index 9 sets bit 1.
  EXPECT_EQ(code[0], 0b10110001);
  EXPECT_EQ(code[1], 0b10);
  BitQuantizer bq(10);
  auto q = normal_floats(10, 1);
  float total = 0, expect = 0;
  for (int i = 0; i < 10; ++i) {
    total += q[i];
    bool bit = (code[i / 8] >> (i % 8)) & 1;
    expect += bit ? q[i] : -q[i];
  }
  EXPECT_NEAR(bq.estimate_dot_portable(q, code), expect, 1e-5);
  // The 0xff bytes also set bits 10 to 15, past the dimension, and those must not add to the
  // score.
  std::vector<uint8_t> ones(2, 0xff), zeros(2, 0);
  EXPECT_NEAR(bq.estimate_dot_portable(q, ones), total, 1e-5);
  EXPECT_NEAR(bq.estimate_dot_portable(q, zeros), -total, 1e-5);
  if (simd_dispatch::cpu_features().avx512)
    for (size_t d : {10u, 16u, 25u, 100u}) {
      BitQuantizer b(d);
      auto qq = normal_floats(d, d);
      std::vector<float> xs = normal_floats(d, d + 7);
      auto c = pack_sign_bits(xs);
      float t = 0;
      for (float v : qq) t += v;
      // The signed sum equals twice the sum of the values under set bits minus the total, which is
      // why the query's total is passed in.
      EXPECT_NEAR(estimate_dot_rotated_avx512(qq, c, d, t), b.estimate_dot_portable(qq, c), 1e-4);
    }
}

TEST(VectorBitCodes, LutQueryBounds) {
  auto zero = LutQuery::make(std::vector<float>(16, 0.0f));
  EXPECT_EQ(zero.bound, 0);
  for (auto e : zero.table) EXPECT_EQ(e, 0);
  auto e = LutQuery::make({});
  EXPECT_EQ(e.groups, 0u);
  EXPECT_EQ(e.bound, 0);
  // Each group covers four values and its largest entry scales to 127: 1024 / 4 = 256 groups give
  // 256 * 127 = 32512. At 1200 values, 300 groups give 38100, which within_bound rejects.
  EXPECT_EQ(LutQuery::make(std::vector<float>(1024, 1.0f)).bound, 32512);
  auto over = LutQuery::make(std::vector<float>(1200, 1.0f));
  EXPECT_EQ(over.bound, 38100);
  EXPECT_FALSE(over.within_bound());
}

TEST(VectorBitCodes, BlockKernelsAgreeWithExact) {
  for (size_t d : {36u, 64u, 100u, 768u}) {
    // 130 codes fill two blocks of 64 and leave 2 in a third, so the partial last block is
    // exercised too.
    const size_t n = (d + 7) / 8, count = 130;
    std::vector<uint8_t> codes(count * n);
    for (size_t j = 0; j < count; ++j) {
      auto x = normal_floats(d, 100 + j);
      pack_sign_bits(x, std::span(codes).subspan(j * n, n));
    }
    auto q = normal_floats(d, 1);
    auto lut = LutQuery::make(q);
    ASSERT_TRUE(lut.within_bound());
    auto cache = build_transposed_code_cache(codes, count, n);
    ASSERT_EQ(cache.size(), n * 3 * 64);
    BitQuantizer bq(d);
    // Holds all 3 * 64 slots, not just 130, because the callback copies 64 scores per block,
    // padding included.
    std::vector<float> scalar(192);
    ASSERT_TRUE(for_each_code_block_scores(cache, n, lut, [&](uint64_t first, const float* s) {
      for (int j = 0; j < 64; ++j) scalar[first + j] = s[j];
    }));
    // The quantised table estimates the exact score within its rounding.
    for (size_t j = 0; j < count; ++j) {
      float exact = bq.estimate_dot_portable(q, std::span(codes).subspan(j * n, n));
      // Rounding moves each table entry by at most half a step, one entry is added per group, and
      // scale turns steps back into score units.
      EXPECT_NEAR(scalar[j], exact, lut.scale * 0.5f * lut.groups + 1e-3f) << d << " " << j;
    }
    // Missing codes of the last block score as an all-clear code.
    std::vector<uint8_t> zero(n, 0);
    EXPECT_NEAR(scalar[150], bq.estimate_dot_portable(q, zero), lut.scale * 0.5f * lut.groups + 1e-3f);
    float out_s[64], out_v[64];
    for (size_t b = 0; b < 3; ++b) {
      score_code_block64_transposed_scalar(cache.data() + b * n * 64, n, lut, out_s);
      if (simd_dispatch::cpu_features().avx2) {
        score_code_block64_transposed_avx2(cache.data() + b * n * 64, n, lut, out_v);
        // Equality is exact, so scores cannot depend on which kernel the processor selects.
        for (int j = 0; j < 64; ++j) EXPECT_EQ(out_s[j], out_v[j]);
      }
      // This kernel is gated on vbmi, not on the avx512 flag used for the exact estimate.
      if (simd_dispatch::cpu_features().vbmi) {
        score_code_block64_transposed_avx512(cache.data() + b * n * 64, n, lut, out_v);
        for (int j = 0; j < 64; ++j) EXPECT_EQ(out_s[j], out_v[j]);
      }
    }
  }
  EXPECT_TRUE(build_transposed_code_cache({}, 0, 4).empty());
  // With no codes and a zero code length the call reports failure instead of succeeding without
  // visiting a block.
  EXPECT_FALSE(for_each_code_block_scores({}, 0, LutQuery::make({}), [](uint64_t, const float*) {}));
}
