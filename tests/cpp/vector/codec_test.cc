/*
 * Exercises the encoders, decoders, distance kernels and per-codec operations for stored vector
 * rows, using small deterministic inputs. A portable routine or a plain loop in the test supplies
 * the expected value, and AVX2, AVX-512 and VNNI forms are compared with it only when the CPU
 * reports the feature. Rows travel from encoding through decoding, distance or transcoding to
 * another ruler, meaning a per-dimension scale and offset, and are checked at each stage. The
 * clamp counter is shared between calls, so tests read it before transcoding and compare
 * afterwards. Exact equality is kept for integer results and fixed rounding, tolerances for the
 * rest.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/simd_dispatch.h"
#include "superfile/vector/sq8_simd.h"

using namespace korvel::superfile::vector;

namespace {
// The generator is seeded afresh on each call, so equal arguments give equal vectors within one
// build. Callers use nearby seeds such as d, d + 1 and d + 2 to get distinct inputs for one
// dimension.
std::vector<float> rnd(size_t n, uint32_t seed, float lo = -1, float hi = 1) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}
// Keeps the low byte of each 32-bit draw, so the full range 0 to 255 can occur, including bytes
// that become negative when seen through i8.
std::vector<uint8_t> rbytes(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& x : v) x = uint8_t(g());
  return v;
}
// Reinterprets the bytes in place without copying, so 0xff reads as -1. The vector must outlive
// the span; a temporary argument lasts only until the end of the full expression that makes it.
std::span<const int8_t> i8(const std::vector<uint8_t>& v) { return {reinterpret_cast<const int8_t*>(v.data()), v.size()}; }
// The tolerance is absolute while the reference b is within 1 in magnitude and relative above
// that: with b = 200 and tol = 1e-5 the allowed gap is 0.002. Pass the reference as b, since the
// test is not symmetric. A NaN on either side fails.
bool close(float a, float b, float tol) { return std::fabs(a - b) <= tol * std::max(1.0f, std::fabs(b)); }
}  // namespace

TEST(VectorRerankCodec, NamesIdsAndMetaLayout) {
  EXPECT_EQ(rerank_codec_from_name("sq16"), RerankCodec::Sq16);
  EXPECT_EQ(rerank_codec_from_name("sq16_adaptive"), RerankCodec::Sq16Adaptive);
  // Name lookup is case-sensitive, and an unknown name gives an empty result instead of a default
  // codec.
  EXPECT_FALSE(rerank_codec_from_name("SQ16"));
  EXPECT_EQ(rerank_codec_id(RerankCodec::Sq16), 4);
  EXPECT_EQ(rerank_codec_id(RerankCodec::Sq16Adaptive), 5);
  EXPECT_EQ(rerank_codec_from_id(2), RerankCodec::RabitqOnly);
  EXPECT_FALSE(rerank_codec_from_id(6));
  // Every id from 0 to 5 must map to a codec and back to itself, so renumbering one without the
  // other fails here.
  for (uint8_t id = 0; id <= 5; ++id) EXPECT_EQ(rerank_codec_id(*rerank_codec_from_id(id)), id);
  for (auto c : {RerankCodec::Sq8Residual, RerankCodec::Sq8FixedResidual, RerankCodec::Sq16Adaptive}) {
    auto l = codec_meta_layout(c, 100, 3, 4, Metric::Cosine);
    // With the metadata starting at 100, each ruler array takes 3 * 4 floats of 4 bytes, or 48
    // bytes: the first is at 100, the second at 148, and the norms follow at 196.
    EXPECT_EQ(l, (CodecMetaLayout{100, 148, true, 196}));
    EXPECT_EQ(cold_path_ops(c)->codec_meta_layout(100, 3, 4, Metric::Cosine), *l);
    // Negative dot product needs no row norm, so the same codecs report no norms for it.
    EXPECT_FALSE(codec_meta_layout(c, 100, 3, 4, Metric::NegDot)->has_norms);
  }
  // Sq16 stores no ruler arrays, which leaves both positions empty and lets the norms begin at the
  // starting offset itself.
  EXPECT_EQ(codec_meta_layout(RerankCodec::Sq16, 100, 3, 4, Metric::L2Sq), (CodecMetaLayout{std::nullopt, std::nullopt, true, 100}));
  EXPECT_FALSE(codec_meta_layout(RerankCodec::Fp32, 0, 1, 1, Metric::L2Sq));
  EXPECT_EQ(cold_path_ops(RerankCodec::Fp32), nullptr);
  EXPECT_EQ(cold_path_ops(RerankCodec::RabitqOnly), nullptr);
  EXPECT_NE(unknown_rerank_codec_message("x").find("\"rabitq_only\""), std::string::npos);
}

TEST(VectorQuantKernels, Sq16MatchesDecodedDistance) {
  // The dimensions cover a row shorter than eight, exactly eight, and lengths that leave a
  // remainder, so both block loops and tails are reached.
  for (size_t d : {5u, 8u, 17u, 100u}) {
    auto q = rnd(d, d);
    auto row = rbytes(2 * d, d + 1);
    std::vector<float> x(d);
    // Codes are little-endian 16-bit values, and the shift binds tighter than the bitwise or. Code
    // 0 decodes to -1, the lower end of the fixed range.
    for (size_t i = 0; i < d; ++i) x[i] = float(row[2 * i] | row[2 * i + 1] << 8) * kSq16Step - 1.0f;
    float norm = *sq16_decoded_norm_sq(row, d);
    EXPECT_NEAR(norm, dot_portable(x, x), 1e-4 * d);
    for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot}) {
      auto k = Sq16Kernel::make(m, q);
      auto got = k.distance_with_norm(row, norm);
      ASSERT_TRUE(got);
      // The norm passed in is the squared row norm, hence the square root for cosine. The query's
      // own length is not divided out, so the expected value matches a true cosine distance only
      // for a unit query.
      float want = m == Metric::NegDot ? -dot_portable(q, x)
                   : m == Metric::L2Sq ? l2_sq_portable(q, x)
                                       : 1.0f - dot_portable(q, x) / std::sqrt(norm);
      EXPECT_NEAR(*got, want, 2e-3) << d;
    }
    auto w = Sq16Kernel::make(Metric::NegDot, q).weights;
    const float p = sq16_cross_wide(w, row.data());
    // The feature check must come before the call, because running these instructions on a CPU
    // that lacks them would stop the whole test binary.
    if (simd_dispatch::cpu_features().avx2) EXPECT_TRUE(close(sq16_cross_avx2(w, row.data()), p, 1e-5f));
    if (simd_dispatch::cpu_features().avx512) EXPECT_TRUE(close(sq16_cross_avx512(w, row.data()), p, 1e-5f));
  }
  auto q = rnd(4, 1);
  std::vector<uint8_t> zeros(8, 0);
  auto k = Sq16Kernel::make(Metric::Cosine, q);
  // Zero codes make the weighted sum vanish, so only the bias remains and the result is 1 - bias.
  // Dividing by the root of a zero norm would give an infinity or NaN instead.
  EXPECT_EQ(*k.distance_with_norm(zeros, 0.0f), 1.0f - k.bias);  // norm 0: no division
  EXPECT_EQ(*Sq16Kernel::make(Metric::NegDot, q).distance_with_norm(zeros, std::nullopt), -k.bias);
  // A missing norm is an error for cosine and L2, distinct from a norm of 0, while negative dot
  // accepts it. The to_string form carries the error kind as a prefix; text holds the message
  // alone.
  auto e = k.distance_with_norm(zeros, std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invariant: Sq16Kernel + Cosine requires per_doc_norms");
  EXPECT_EQ(Sq16Kernel::make(Metric::L2Sq, q).distance_with_norm(zeros, std::nullopt).error().text(),
            "Sq16Kernel + L2Sq requires per_doc_norms");
  // Four dimensions need eight bytes, so a six-byte row is refused even though a norm is supplied.
  EXPECT_FALSE(k.distance_with_norm(std::vector<uint8_t>(6), 1.0f));
  // Codes 65535 and 0 decode to 1 and -1, so nine dimensions at either end give a squared norm of
  // exactly 9.
  std::vector<uint8_t> max(2 * 9, 0xff);
  EXPECT_EQ(*sq16_decoded_norm_sq(max, 9), 9.0f);
  EXPECT_EQ(*sq16_decoded_norm_sq(std::vector<uint8_t>(18, 0), 9), 9.0f);
}

TEST(VectorQuantKernels, Sq8ResidualForms) {
  for (size_t d : {3u, 8u, 21u, 64u, 100u}) {
    auto q = rnd(d, d), scale = rnd(d, d + 1, 0.01f, 0.1f), offset = rnd(d, d + 2);
    auto codes = rbytes(d, d + 3), res = rbytes(d, d + 4);
    std::vector<float> p(d), v(d);
    // The decoded row p is the reference for everything below: the norm computed straight from the
    // codes, the vector forms and the three distances must all agree with it.
    dequantize_sq8_residual_portable(scale.data(), offset.data(), codes.data(), 16.0f, i8(res).data(), p.data(), d);
    const float np = sq8_residual_norm_sq_portable(scale.data(), offset.data(), codes.data(), 16.0f, i8(res).data(), d);
    // The allowance scales with the norm itself, because its size varies with the random scales
    // and offsets as well as the dimension.
    EXPECT_NEAR(np, dot_portable(p, p), 1e-3 * np);
    if (simd_dispatch::cpu_features().avx2) {
      dequantize_sq8_residual_avx2(scale.data(), offset.data(), codes.data(), 16.0f, i8(res).data(), v.data(), d);
      for (size_t i = 0; i < d; ++i) EXPECT_TRUE(close(v[i], p[i], 1e-5f));
      EXPECT_TRUE(close(sq8_residual_norm_sq_avx2(scale.data(), offset.data(), codes.data(), 16.0f, i8(res).data(), d), np, 1e-5f));
    }
    if (simd_dispatch::cpu_features().avx512) {
      dequantize_sq8_residual_avx512(scale.data(), offset.data(), codes.data(), 16.0f, i8(res).data(), v.data(), d);
      for (size_t i = 0; i < d; ++i) EXPECT_TRUE(close(v[i], p[i], 1e-5f));
      EXPECT_TRUE(close(sq8_residual_norm_sq_avx512(scale.data(), offset.data(), codes.data(), 16.0f, i8(res).data(), d), np, 1e-5f));
    }
    for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot}) {
      auto k = *Sq8ResidualKernel::make(m, q, scale, 16.0f, offset);
      float want = m == Metric::NegDot ? -dot_portable(q, p)
                   : m == Metric::L2Sq ? l2_sq_portable(q, p)
                                       : 1.0f - dot_portable(q, p) / std::sqrt(np);
      EXPECT_NEAR(*k.distance_with_norm(codes, i8(res), np), want, 1e-3);
    }
  }
  auto k = *Sq8ResidualKernel::make(Metric::Cosine, rnd(4, 1), rnd(4, 2), 16, rnd(4, 3));
  EXPECT_EQ(k.distance_with_norm(rbytes(4, 1), i8(rbytes(4, 2)), std::nullopt).error().text(),
            "Sq8ResidualKernel + Cosine requires per_doc_norms");
}

TEST(VectorQuantKernels, WalkDotAndFp32Bytes) {
  // These are the extreme operands: 255 * -128 * 4096 = -133693440, which still fits in 32 bits.
  // One adjacent pair already sums to -65280, below the 16-bit minimum, so a kernel that saturates
  // pairs in 16 bits would fail here.
  std::vector<uint8_t> codes(4096, 255);
  std::vector<int8_t> q(4096, -128);
  EXPECT_EQ(sq8_walk_dot_portable(codes, q), -133693440);
  EXPECT_EQ(sq8_walk_dot(codes, q), -133693440);
  if (simd_dispatch::cpu_features().avx2) {
    EXPECT_EQ(sq8_dot_avx2(codes.data(), q.data(), 4096), -133693440);
    // Lengths on both sides of 16 check the remainder handling. The arithmetic is on integers, so
    // the forms must match exactly and not just closely.
    for (size_t n : {1u, 15u, 16u, 17u, 200u}) {
      auto c = rbytes(n, n);
      auto qq = rbytes(n, n + 1);
      EXPECT_EQ(sq8_dot_avx2(c.data(), i8(qq).data(), n), sq8_walk_dot_portable(c, i8(qq)));
    }
  }
  if (simd_dispatch::cpu_features().vnni)
    for (size_t n : {1u, 63u, 64u, 65u, 200u}) {
      // The lengths 63, 64 and 65 put the same check around a 64-byte block.
      auto c = rbytes(n, n);
      auto qq = rbytes(n, n + 1);
      EXPECT_EQ(sq8_dot_vnni(c.data(), i8(qq).data(), n), sq8_walk_dot_portable(c, i8(qq)));
    }
  auto qv = rnd(13, 1), rv = rnd(13, 2);
  // The spare byte lets the 52-byte payload start at index 1, an address not aligned for float.
  // Together with the aligned copy below, it shows that the distance does not depend on where the
  // row lies in memory.
  std::vector<uint8_t> buf(4 * 13 + 1);
  std::memcpy(buf.data() + 1, rv.data(), 52);
  alignas(4) uint8_t aligned[52];
  std::memcpy(aligned, rv.data(), 52);
  for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot}) {
    float a = *distance_bytes(m, qv, std::span<const uint8_t>(aligned, 52));
    float u = *distance_bytes(m, qv, std::span(buf).subspan(1));
    EXPECT_NEAR(a, u, 1e-5);
    EXPECT_NEAR(a, distance(m, qv, rv), 1e-5);
  }
  EXPECT_TRUE(distance_bytes_codec(RerankCodec::Fp32, Metric::L2Sq, qv, std::span<const uint8_t>(aligned, 52)));
  // Coded rows cannot be read as plain floats, so this entry point answers with an error naming
  // the codec family. The two calls after it pass no bytes at all and must still report the codec.
  auto e = distance_bytes_codec(RerankCodec::Sq16, Metric::L2Sq, qv, std::span<const uint8_t>(aligned, 52));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().text().find("single-u16-plane"), std::string::npos);
  EXPECT_NE(distance_bytes_codec(RerankCodec::RabitqOnly, Metric::L2Sq, qv, {}).error().text().find("RabitqOnly"), std::string::npos);
  EXPECT_NE(distance_bytes_codec(RerankCodec::Sq8Residual, Metric::L2Sq, qv, {}).error().text().find("residual-family"), std::string::npos);
}

TEST(VectorSq8Encode, RoundingResidualsAndForms) {
  std::vector<float> scale = {1}, offset = {0};
  auto c = Sq8EncodeConsts::make(scale, offset);
  uint8_t p;
  int8_t r;
  float dec;
  // With scale 1 and offset 0 the code is the rounded value. 2.5 is a tie and goes away from zero
  // to 3, the residual is (2.5 - 3) * 16 = -8, and 3 - 8/16 decodes to 2.5 with squared norm 6.25.
  // The outer layer of the result carries failure, the inner one the norm asked for by the last
  // argument.
  auto norm = encode_sq8_residual_row(std::vector<float>{2.5f}, c, scale, offset, 16, {&p, 1}, {&r, 1}, {&dec, 1}, true);
  ASSERT_TRUE(norm);
  EXPECT_EQ(p, 3);
  EXPECT_EQ(r, -8);
  EXPECT_EQ(dec, 2.5f);
  EXPECT_EQ(**norm, 6.25f);
  ASSERT_TRUE(encode_sq8_residual_row(std::vector<float>{2.4f}, c, scale, offset, 16, {&p, 1}, {&r, 1}, {&dec, 1}, false));
  EXPECT_EQ(p, 2);
  // The primary code stops at 0, but the residual can still make up the difference: -5 * 16 = -80,
  // which lies within int8.
  encode_sq8_residual_row(std::vector<float>{-5.0f}, c, scale, offset, 16, {&p, 1}, {&r, 1}, {&dec, 1}, false);
  EXPECT_EQ(p, 0);
  EXPECT_EQ(r, -80);
  // Here both parts saturate. The remainder (400 - 255) * 16 = 2320 is cut to 127, so the row
  // decodes to about 262.9 and the original value is lost.
  encode_sq8_residual_row(std::vector<float>{400.0f}, c, scale, offset, 16, {&p, 1}, {&r, 1}, {&dec, 1}, false);
  EXPECT_EQ(p, 255);
  EXPECT_EQ(r, 127);
  // Fixed ruler: 0.001 above the level of code 128 gives residual 33.
  std::vector<float> fs = {2.0f / 255.0f}, fo = {-1.0f};
  auto fc = Sq8EncodeConsts::make(fs, fo);
  // The fused multiply-add rounds once, giving the level of code 128 as closely as a float can.
  // The added 0.001 divided by a residual step of 2/255/256 is 32.64, which rounds to 33.
  const float level = std::fmaf(128.0f, fs[0], fo[0]);
  encode_sq8_residual_row(std::vector<float>{level + 0.001f}, fc, fs, fo, 256, {&p, 1}, {&r, 1}, {&dec, 1}, false);
  EXPECT_EQ(p, 128);
  EXPECT_EQ(r, 33);
  // A zero residual step gives residual 0 and the primary value.
  std::vector<float> zs = {0.0f};
  encode_sq8_residual_row(std::vector<float>{0.3f}, Sq8EncodeConsts::make(zs, offset), zs, offset, 16, {&p, 1}, {&r, 1}, {&dec, 1}, false);
  EXPECT_EQ(r, 0);

  for (size_t d : {7u, 8u, 29u, 100u}) {
    // The ranges are chosen so that nothing clamps: offsets stay below the lowest row value of -3,
    // and the lowest possible top, -3.5 + 255 * 0.03 = 4.15, is above 3. The error bound further
    // down relies on this.
    auto row = rnd(d, d, -3, 3), sc = rnd(d, d + 1, 0.03f, 0.05f), of = rnd(d, d + 2, -3.5f, -3.2f);
    auto k = Sq8EncodeConsts::make(sc, of);
    std::vector<uint8_t> a(d), b(d);
    sq8_encode_row_portable(row.data(), k.inv_scale.data(), k.bias.data(), a.data(), d);
    if (simd_dispatch::cpu_features().avx2) {
      sq8_encode_row_avx2(row.data(), k.inv_scale.data(), k.bias.data(), b.data(), d);
      // A value close to a rounding boundary may fall to either side in the two forms, so
      // neighbouring codes are accepted.
      for (size_t i = 0; i < d; ++i) EXPECT_LE(std::abs(int(a[i]) - int(b[i])), 1);
    }
    std::vector<uint8_t> pc(d);
    std::vector<int8_t> rc(d);
    std::vector<float> de(d);
    ASSERT_TRUE(encode_sq8_residual_row(row, k, sc, of, 16, pc, rc, de, false));
    std::vector<float> back(d);
    dequantize_sq8_residual_portable(sc.data(), of.data(), pc.data(), 16, rc.data(), back.data(), d);
    for (size_t i = 0; i < d; ++i) {
      EXPECT_NEAR(de[i], back[i], 1e-5);
      // Rounding to the nearest residual step leaves at most half a step, scale / 16 / 2. The
      // factor 0.51 and the small constant leave room for float error.
      EXPECT_NEAR(de[i], row[i], sc[i] / 16 * 0.51 + 1e-6);
    }
  }
}

TEST(VectorSq8Encode, MinMaxForms) {
  for (size_t d : {5u, 16u, 37u}) {
    auto row = rnd(d, d);
    // A NaN must leave the running bounds as they were, and a negative zero must not replace the
    // positive zero already held, although the two compare equal.
    row[1] = NAN;
    row[2] = -0.0f;
    std::vector<float> mn(d, 0.0f), mx(d, 0.0f), mn2 = mn, mx2 = mx;
    update_min_max_portable(row.data(), mn.data(), mx.data(), d);
    EXPECT_EQ(mn[1], 0.0f);
    EXPECT_FALSE(std::signbit(mn[2]));
    if (simd_dispatch::cpu_features().avx2) {
      update_min_max_avx2(row.data(), mn2.data(), mx2.data(), d);
      // Comparing bytes rather than values also catches a zero of the wrong sign, which an
      // ordinary float comparison would accept.
      EXPECT_EQ(0, std::memcmp(mn.data(), mn2.data(), 4 * d));
      EXPECT_EQ(0, std::memcmp(mx.data(), mx2.data(), 4 * d));
    }
  }
}

TEST(VectorRerankCodecOps, TranscodeAndParse) {
  const uint64_t d = 6;
  auto sc = std::make_shared<const std::vector<float>>(rnd(d, 1, 0.01f, 0.02f));
  auto of = std::make_shared<const std::vector<float>>(rnd(d, 2, -1, -0.9f));
  auto row = rnd(d, 3, -0.9f, 1.0f);
  EncodedCellRow er;
  er.codec = RerankCodec::Sq8Residual;
  er.scale = sc;
  er.offset = of;
  er.codes.resize(d);
  std::vector<int8_t> res(d);
  std::vector<float> dec(d);
  er.norm_sq = **encode_sq8_residual_row(row, Sq8EncodeConsts::make(*sc, *of), *sc, *of, 16, er.codes, res, dec, true);
  er.residuals.assign(reinterpret_cast<uint8_t*>(res.data()), reinterpret_cast<uint8_t*>(res.data()) + d);
  const auto* ops = cold_path_ops(RerankCodec::Sq8Residual);
  // Same ruler: the bytes and the stored norm come back unchanged.
  std::vector<uint8_t> out(2 * d);
  // Other transcodes in the same process may already have raised this counter, so only the growth
  // from here on has meaning.
  const uint64_t before = transcode_clamped_components().load();
  auto n = ops->materialize_row_into_cluster_quant(er, *sc, *of, d, out, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(**n, *er.norm_sq);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + d), er.codes);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + d, out.end()), er.residuals);
  // Another ruler: one component far outside → code 255 and one count; a zero scale → residual 0.
  std::vector<float> ts(*sc), to(*of);
  // Moving the offset to -100 puts the value thousands of steps above the top code, since a step
  // is at most 0.02. The primary code and the residual therefore both reach their maximum.
  to[0] = -100.0f;
  ts[1] = 0.0f;
  ASSERT_TRUE(ops->materialize_row_into_cluster_quant(er, ts, to, d, out, false));
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(int8_t(out[d]), 127);
  EXPECT_EQ(out[d + 1], 0);
  // Only a lower bound is asked for, which leaves open whether the component with the zero scale
  // is counted too.
  EXPECT_GE(transcode_clamped_components().load(), before + 1);
  // Wrong codec: schema mismatch, nothing written.
  auto wrong = er;
  wrong.codec = RerankCodec::Sq8FixedResidual;
  // The filler 7 makes any write before the codec check visible.
  std::vector<uint8_t> untouched(2 * d, 7);
  auto err = ops->materialize_row_into_cluster_quant(wrong, *sc, *of, d, untouched, false);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(),
            "vector schema mismatch \"cannot transcode residual-family row from sq8_fixed_residual to sq8_residual\"");
  EXPECT_EQ(untouched, std::vector<uint8_t>(2 * d, 7));
  // Parse and norm agree.
  std::vector<uint8_t> stored(er.codes);
  stored.insert(stored.end(), er.residuals.begin(), er.residuals.end());
  // A stored row is d codes followed by d residual bytes. The extra byte shows that a longer
  // buffer is accepted and its tail ignored, while one byte fewer than 2 * d is refused below.
  stored.push_back(99);
  auto parsed = ops->parse_materialized_row(stored, d, *sc, *of, true);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->codes, er.codes);
  EXPECT_NEAR(*parsed->norm_sq, *ops->decoded_norm_sq(stored, d, *sc, *of), 1e-6);
  EXPECT_FALSE(ops->parse_materialized_row(std::span(stored).first(2 * d - 1), d, *sc, *of, false));

  // sq16_adaptive: non-positive scale gives code 0 without a count; d = 0 gives norm 0.
  const auto* a16 = cold_path_ops(RerankCodec::Sq16Adaptive);
  EncodedCellRow ar;
  ar.codec = RerankCodec::Sq16Adaptive;
  ar.scale = std::make_shared<const std::vector<float>>(std::vector<float>{0.001f, 0.001f});
  ar.offset = std::make_shared<const std::vector<float>>(std::vector<float>{0.0f, 0.0f});
  ar.codes = {100, 0, 200, 0};
  std::vector<uint8_t> o16(4);
  const uint64_t c0 = transcode_clamped_components().load();
  // The first component meets a scale of -1 and becomes code 0 without raising the counter. The
  // second keeps its ruler, so 200 survives; o16[2] is its low byte.
  ASSERT_TRUE(a16->materialize_row_into_cluster_quant(ar, std::vector<float>{-1.0f, 0.001f}, std::vector<float>{0, 0}, 2, o16, false));
  EXPECT_EQ(o16[0], 0);
  EXPECT_EQ(o16[2], 200);
  EXPECT_EQ(transcode_clamped_components().load(), c0);
  EncodedCellRow empty = ar;
  empty.codes.clear();
  EXPECT_EQ(**a16->materialize_row_into_cluster_quant(empty, {}, {}, 0, {}, true), 0.0f);
  const auto* s16 = cold_path_ops(RerankCodec::Sq16);
  EncodedCellRow s;
  s.codec = RerankCodec::Sq16;
  s.codes = {0xff, 0xff, 0, 0};
  // Sq16 has a fixed ruler, so the empty scale and offset are valid. Codes 65535 and 0 decode to 1
  // and -1, giving a squared norm of 2.
  EXPECT_EQ(**s16->materialize_row_into_cluster_quant(s, {}, {}, 2, o16, true), 2.0f);
  EXPECT_EQ(s16->materialize_row_into_cluster_quant(ar, {}, {}, 2, o16, true).error().text(),
            "cannot transcode Sq16 row from sq16_adaptive to sq16");
}

// sq16_adaptive rows decode to code * scale + offset, each value rounded twice as when
// taken one at a time: dimensions below, at and around the sixteen-wide steps, codes at
// both ends of the range.
TEST(VectorCodecOps, AdaptiveDequantizeRoundsEachValueTwice) {
  const auto* ops = cold_path_ops(RerankCodec::Sq16Adaptive);
  ASSERT_NE(ops, nullptr);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> real(-3.0f, 3.0f);
  for (size_t d : {1u, 15u, 16u, 17u, 64u, 100u}) {
    std::vector<float> s(d), o(d), out(d, -1.0f);
    std::vector<uint8_t> codes(2 * d);
    for (size_t i = 0; i < d; ++i) {
      s[i] = std::fabs(real(rng)) * 1e-3f;
      o[i] = real(rng);
      const uint16_t c = i % 7 == 0 ? 65535 : i % 7 == 1 ? 0 : uint16_t(rng());
      codes[2 * i] = uint8_t(c), codes[2 * i + 1] = uint8_t(c >> 8);
    }
    // This codec has no residual plane, so the residual span is empty and its divisor is 0.
    ASSERT_TRUE(ops->dequantize_row_into(codes, {}, 0, s, o, out));
    for (size_t i = 0; i < d; ++i) {
      const float c = float(uint16_t(codes[2 * i] | (codes[2 * i + 1] << 8)));
      // The volatile variable forces the product to be rounded to float before the addition.
      // Without it the compiler could fuse both steps into one rounding, and the bitwise
      // comparison below could differ in the last bit.
      const volatile float scaled = c * s[i];
      EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(scaled + o[i])) << d << " " << i;
    }
  }
}

// Re-coding adaptive rows against another ruler gives, component by component, the
// decoded value's code under the new ruler rounded half away from zero and clamped, 0
// where the scale is not positive, and counts the components out of range: halves,
// values past both ends, a NaN ruler and zero or negative scales among the lanes.
TEST(VectorCodecOps, AdaptiveTranscodeCodesEachComponentAlone) {
  const auto* ops = cold_path_ops(RerankCodec::Sq16Adaptive);
  ASSERT_NE(ops, nullptr);
  std::mt19937 rng(9);
  for (size_t d : {5u, 16u, 17u, 64u, 70u}) {
    EncodedCellRow row;
    row.codec = RerankCodec::Sq16Adaptive;
    std::vector<float> rs(d), ro(d), s(d), o(d);
    row.codes.resize(2 * d);
    for (size_t i = 0; i < d; ++i) {
      const uint16_t c = uint16_t(rng());
      row.codes[2 * i] = uint8_t(c), row.codes[2 * i + 1] = uint8_t(c >> 8);
      // The row's own ruler is the identity, so each decoded value equals its code exactly and the
      // cases below depend on the new ruler alone.
      rs[i] = 1.0f, ro[i] = 0.0f;
      // The new ruler: halves (t = k + 0.5 exactly), below 0, past the top, plain.
      switch (i % 6) {
        // The offset is picked by parity so that the quotient always ends in one half: code 5
        // gives 5 / 2 = 2.5, and code 4 gives (4 - 1) / 2 = 1.5.
        case 0: s[i] = 2.0f, o[i] = float(c % 2 ? 0 : 1); break;
        case 1: s[i] = 0.25f, o[i] = 1e6f; break;
        case 2: s[i] = 1e-3f, o[i] = -3.0f; break;
        // Indices that reach this case are 3, 9, 15, 21 and so on, whose remainders by 4 alternate
        // between 3 and 1, so zero and negative scales take turns.
        case 3: s[i] = i % 4 == 3 ? 0.0f : -1.0f, o[i] = 0.0f; break;
        case 4: s[i] = 0.5f + float(rng() % 100) * 0.01f, o[i] = float(rng() % 1000); break;
        default: s[i] = 1.0f, o[i] = i == 5 ? NAN : 0.0f; break;
      }
    }
    row.scale = std::make_shared<const std::vector<float>>(rs);
    row.offset = std::make_shared<const std::vector<float>>(ro);
    std::vector<uint8_t> out(2 * d, 0xAA);
    const uint64_t before = transcode_clamped_components().load();
    ASSERT_TRUE(ops->materialize_row_into_cluster_quant(row, s, o, d, out, false));
    uint64_t clamped = 0;
    for (size_t i = 0; i < d; ++i) {
      const float y = float(uint16_t(row.codes[2 * i] | (row.codes[2 * i + 1] << 8))) * rs[i] + ro[i];
      uint16_t want = 0;
      if (s[i] > 0) {
        const float t = (y - o[i]) / s[i];
        // A value counts as clamped only when it lies more than half a step outside the range:
        // -0.5 and 65535.5 are cut to the end codes without being counted. NaN fails both
        // comparisons and needs its own test.
        clamped += t < -0.5f || t > 65535.5f || std::isnan(t);
        const float r = std::round(t);
        // NaN and the limits are settled before the cast, because converting an out-of-range float
        // to uint16_t is undefined.
        want = std::isnan(r) || r <= 0 ? 0 : r >= 65535 ? 65535 : uint16_t(r);
      }
      EXPECT_EQ(out[2 * i] | (out[2 * i + 1] << 8), want) << d << " " << i;
    }
    EXPECT_EQ(transcode_clamped_components().load() - before, clamped) << d;
  }
}

// Encoding a row under an adaptive ruler: each code is (x - offset) / scale rounded half
// away from zero, kept above 0 and capped at 65535 (0 for a NaN or a scale that is not
// positive), and the norm is summed in component order over the decoded codes.
TEST(VectorCodecOps, AdaptiveEncodeCodesEachComponentAlone) {
  std::mt19937 rng(13);
  for (size_t d : {5u, 16u, 17u, 64u, 70u}) {
    std::vector<float> row(d), scale(d), offset(d);
    for (size_t i = 0; i < d; ++i) {
      offset[i] = 0.0f;
      scale[i] = 1.0f;
      switch (i % 6) {
        case 0: row[i] = float(rng() % 60000) + 0.5f; break;    // a half
        case 1: row[i] = -float(rng() % 100) - 0.5f; break;     // below 0
        case 2: row[i] = 70000.0f + float(rng() % 100); break;  // past the top
        case 3: scale[i] = i % 4 == 3 ? 0.0f : -2.0f, row[i] = 5.0f; break;
        case 4: scale[i] = 0.01f + float(rng() % 100) * 1e-3f, row[i] = float(rng() % 500) * 0.37f; break;
        // 65534.5 rounds up to 65535, the highest code reached without capping. The NaN appears
        // only at index 5, so the five-dimensional row has none.
        default: row[i] = i == 5 ? NAN : 65534.5f; break;
      }
    }
    std::vector<uint8_t> out(2 * d, 0xAA);
    const float norm = sq16_adaptive_encode_row(row, scale, offset, out.data());
    float want_norm = 0;
    for (size_t i = 0; i < d; ++i) {
      uint16_t want = 0;
      if (scale[i] > 0) {
        const float q = std::round((row[i] - offset[i]) / scale[i]);
        // A NaN quotient fails this comparison and leaves the code at 0, so no separate check is
        // needed.
        if (q > 0) want = q >= 65535.0f ? 65535 : uint16_t(q);
      }
      EXPECT_EQ(out[2 * i] | (out[2 * i + 1] << 8), want) << d << " " << i;
      // The norm uses the value the stored code decodes to, not the input: a row value of 70000 at
      // scale 1 contributes 65535 squared.
      const float x = float(want) * scale[i] + offset[i];
      want_norm = want_norm + x * x;
    }
    // Float addition depends on order, so bit equality holds only if the encoder adds the squares
    // one component after another, as this loop does. Summing in separate lanes could change the
    // last bits.
    EXPECT_EQ(std::bit_cast<uint32_t>(norm), std::bit_cast<uint32_t>(want_norm)) << d;
  }
}
