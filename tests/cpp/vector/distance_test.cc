#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/share_buckets.h"
#include "superfile/vector/simd_dispatch.h"
#include "support/random_vectors.h"

using namespace korvel::superfile::vector;
using korvel::testing::normal_floats;

namespace {
bool near(float a, float b, float rel = 1e-5f) {
  return std::fabs(a - b) <= rel * std::max(1.0f, std::max(std::fabs(a), std::fabs(b)));
}
}  // namespace

TEST(VectorMetric, NamesAndIds) {
  EXPECT_EQ(metric_from_name("cosine"), Metric::Cosine);
  EXPECT_EQ(metric_from_name("l2sq"), Metric::L2Sq);
  EXPECT_EQ(metric_from_name("negdot"), Metric::NegDot);
  for (const char* bad : {"Cosine", "L2SQ", "l2sq ", "NegDot", ""}) EXPECT_FALSE(metric_from_name(bad)) << bad;
  EXPECT_EQ(metric_id(Metric::L2Sq), 0u);
  EXPECT_EQ(metric_id(Metric::Cosine), 1u);
  EXPECT_EQ(metric_id(Metric::NegDot), 2u);
  EXPECT_FALSE(metric_from_metric_id(3));
  for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot}) {
    EXPECT_EQ(metric_from_metric_id(metric_id(m)), m);
    EXPECT_EQ(metric_from_name(metric_name(m)), m);
  }
  EXPECT_EQ(metric_display(Metric::L2Sq), "L2Sq");
}

TEST(VectorDistance, EmptyVectors) {
  std::vector<float> e;
  EXPECT_EQ(distance(Metric::Cosine, e, e), 1.0f);
  EXPECT_EQ(distance(Metric::L2Sq, e, e), 0.0f);
  float nd = distance(Metric::NegDot, e, e);
  EXPECT_EQ(nd, 0.0f);
  EXPECT_TRUE(std::signbit(nd));
}

TEST(VectorDistance, PortableOrderIsFixed) {
  // Length 11: one group of 8 folded, then 3 tail terms in order.
  auto a = normal_floats(11, 1), b = normal_floats(11, 2);
  float lane[8];
  for (int j = 0; j < 8; ++j) lane[j] = 0.0f + a[j] * b[j];
  float r = (((lane[0] + lane[1]) + lane[2]) + lane[3]) + (((lane[4] + lane[5]) + lane[6]) + lane[7]);
  for (int i = 8; i < 11; ++i) r = r + a[i] * b[i];
  EXPECT_EQ(dot_portable(a, b), r);
}

TEST(VectorDistance, Avx512MatchesPortableOnTails) {
  if (!simd_dispatch::cpu_features().avx512) GTEST_SKIP() << "no AVX-512 on this processor";
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 100u, 768u, 1537u}) {
    auto a = normal_floats(n, n), b = normal_floats(n, n + 1);
    EXPECT_TRUE(near(dot_avx512(a, b), dot_portable(a, b), 1e-4f)) << n;
    EXPECT_TRUE(near(l2_sq_avx512(a, b), l2_sq_portable(a, b), 1e-4f)) << n;
    float s = 0;
    for (float x : a) s += x;
    EXPECT_TRUE(near(sum_f32_avx512(a), s, 1e-4f)) << n;
    EXPECT_EQ(l2_sq_avx512(a, a), 0.0f);
  }
}

// The AVX2 forms keep the portable lane order and rounding: equal bits, tails included.
TEST(VectorDistance, Avx2EqualsPortable) {
  if (!simd_dispatch::cpu_features().avx2) GTEST_SKIP() << "no AVX2 on this processor";
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 100u, 768u, 1537u}) {
    auto a = normal_floats(n, n), b = normal_floats(n, n + 1);
    EXPECT_EQ(dot_avx2(a, b), dot_portable(a, b)) << n;
    EXPECT_EQ(l2_sq_avx2(a, b), l2_sq_portable(a, b)) << n;
  }
}

// Scoring several rows in one pass gives each row the bits of distance() alone: every
// metric, lengths with and without a tail, row counts around the four-row pass.
TEST(VectorDistance, DistancesToRowsEqualOneRowDistances) {
  for (Metric m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot})
    for (size_t n : {1u, 7u, 8u, 13u, 16u, 17u, 64u, 768u})
      for (size_t rows : {0u, 1u, 4u, 5u, 11u}) {
        auto a = normal_floats(n, 3 * n + rows);
        std::vector<std::vector<float>> b;
        std::vector<const float*> ptrs;
        for (size_t r = 0; r < rows; ++r) b.push_back(normal_floats(n, 1000 + 7 * r + n));
        for (const auto& row : b) ptrs.push_back(row.data());
        std::vector<float> out(rows, -1.0f);
        distances_to_rows(m, a, ptrs, out);
        for (size_t r = 0; r < rows; ++r) EXPECT_EQ(out[r], distance(m, a, b[r])) << n << " " << rows << " " << r;
      }
}

// Rows kept in blocks of 16 score with the bits of distance(): dimensions that block
// and one that does not, row counts around a block, a NaN component.
TEST(VectorDistance, DistanceBlocksEqualOneRowDistances) {
  for (Metric m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot})
    for (size_t n : {16u, 17u, 64u, 128u})
      for (size_t rows : {1u, 15u, 16u, 17u, 253u}) {
        auto a = normal_floats(n, 5 * n + rows);
        std::vector<float> flat;
        for (size_t r = 0; r < rows; ++r) {
          auto row = normal_floats(n, 2000 + 11 * r + n);
          flat.insert(flat.end(), row.begin(), row.end());
        }
        if (rows > 3) flat[2 * n + 1] = NAN;
        const DistanceBlocks blocks(flat, n);
        ASSERT_EQ(blocks.size(), rows);
        std::vector<float> out(rows, -1.0f);
        blocks.distances(m, a, out);
        for (size_t r = 0; r < rows; ++r) {
          const float want = distance(m, a, std::span<const float>(flat).subspan(r * n, n));
          uint32_t x, y;
          std::memcpy(&x, &out[r], 4);
          std::memcpy(&y, &want, 4);
          EXPECT_EQ(x, y) << n << " " << rows << " " << r;
        }
      }
}

// Codes kept in blocks of 16 estimate with the bits of the one-code estimate; a code of
// the wrong length estimates +inf.
TEST(VectorDistance, BitCodeBlocksEqualOneCodeEstimates) {
  for (size_t dim : {16u, 24u, 64u, 128u})
    for (size_t rows : {1u, 16u, 17u, 40u}) {
      const BitQuantizer quantizer(dim);
      const auto q = normal_floats(dim, 7 * dim + rows);
      float total = 0;
      for (float x : q) total += x;
      std::vector<std::vector<uint8_t>> codes;
      for (size_t r = 0; r < rows; ++r) codes.push_back(pack_sign_bits(normal_floats(dim, 500 + 13 * r + dim)));
      if (rows > 2) codes[2].pop_back();
      std::vector<std::span<const uint8_t>> spans(codes.begin(), codes.end());
      const BitCodeBlocks blocks(quantizer, spans);
      std::vector<float> out(rows, 0.0f);
      blocks.estimates(q, total, out);
      for (size_t r = 0; r < rows; ++r) {
        const float want = codes[r].size() == (dim + 7) / 8 ? quantizer.estimate_dot_rotated_with_total(q, codes[r], total)
                                                            : std::numeric_limits<float>::infinity();
        EXPECT_EQ(std::bit_cast<uint32_t>(out[r]), std::bit_cast<uint32_t>(want)) << dim << " " << rows << " " << r;
      }
    }
}

TEST(VectorDistance, SelfL2IsZeroAndNanPropagates) {
  auto a = normal_floats(37, 5);
  EXPECT_EQ(l2_sq_portable(a, a), 0.0f);
  EXPECT_EQ(distance(Metric::L2Sq, a, a), 0.0f);
  a[3] = NAN;
  EXPECT_TRUE(std::isnan(distance(Metric::NegDot, a, a)));
}

TEST(VectorDistance, UnalignedBytesDot) {
  auto q = normal_floats(19, 7), r = normal_floats(19, 8);
  std::vector<uint8_t> buf(1 + 4 * 19 + 3);
  std::memcpy(buf.data() + 1, r.data(), 4 * 19);
  auto d = dot_le_bytes_unaligned(q, std::span(buf).subspan(1));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, dot_portable(q, r));
  EXPECT_FALSE(dot_le_bytes_unaligned(q, std::span(buf).subspan(1, 4 * 18)));
}

TEST(VectorDistance, DecodeF32Planes) {
  std::vector<uint8_t> seven(7, 0);
  float one = 1.5f;
  std::memcpy(seven.data(), &one, 4);
  auto v = decode_f32_le_vec(seven);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 1.5f);
  EXPECT_TRUE(decode_f32_le_vec(std::vector<uint8_t>(3)).empty());

  alignas(4) uint8_t aligned[16] = {};
  std::vector<float> out3(3);
  auto bad = decode_f32_le_into(std::span<const uint8_t>(aligned, 16), out3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("invariant: "));

  auto src = normal_floats(40, 9);
  std::vector<uint8_t> buf(1 + 4 * 40 + 1);
  std::memcpy(buf.data() + 1, src.data(), 160);
  std::vector<float> out(4);
  ASSERT_TRUE(decode_f32_le_into(std::span(buf).subspan(1, 17), out));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], src[i]);
  // Every level kernel copies the same values, including the tail.
  std::vector<float> p(39), w(39);
  decode_f32_le_portable(buf.data() + 1, p.data(), 39);
  if (simd_dispatch::cpu_features().avx2) {
    decode_f32_le_avx2(buf.data() + 1, w.data(), 39);
    EXPECT_EQ(p, w);
  }
  if (simd_dispatch::cpu_features().avx512) {
    decode_f32_le_avx512(buf.data() + 1, w.data(), 39);
    EXPECT_EQ(p, w);
  }
}

TEST(VectorSimdDispatch, SwitchRules) {
  simd_dispatch::CpuFeatures all{true, true, true, true};
  auto s = simd_dispatch::choose_switches(false, true, all);
  EXPECT_TRUE(s.avx512);
  EXPECT_FALSE(s.avx2);
  EXPECT_TRUE(s.avx512vnni);
  s = simd_dispatch::choose_switches(true, false, all);
  EXPECT_FALSE(s.avx512);
  EXPECT_TRUE(s.avx2);
  EXPECT_FALSE(s.avx512vnni);
  EXPECT_FALSE(s.vbmi);
  // Once evaluated, the switches never change.
  (void)simd_dispatch::avx2_enabled();
  EXPECT_FALSE(simd_dispatch::set_diagnostics_flags(true, true));
}

namespace {
uint32_t scanned_nearest(Metric m, std::span<const float> q, std::span<const float> rows, size_t dim) {
  uint64_t best = UINT64_MAX;
  for (size_t r = 0; r * dim < rows.size(); ++r) {
    const float d = distance(m, q, rows.subspan(r * dim, dim));
    uint32_t u;
    std::memcpy(&u, &d, 4);
    const uint32_t key = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    best = std::min(best, (uint64_t(key) << 32) | r);
  }
  return uint32_t(best);
}
}  // namespace

// The nearest row found through the bounded product is the one a scan of every row finds
// (least distance, then lower row): spread rows, rows a few ulps apart and repeated rows
// (which only the exact distances can order), queries on the rows, and the inputs that
// must fall back to the scan (a NaN, an overflowing query, a row that is not finite).
TEST(VectorDistance, NearestRowsEqualsScanningEveryRow) {
  std::mt19937 rng(11);
  for (Metric m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot})
    for (size_t dim : {1u, 7u, 16u, 64u})
      for (size_t rows : {1u, 15u, 17u, 253u})
        for (int shape = 0; shape < 3; ++shape) {
          std::vector<float> flat;
          const auto base = normal_floats(dim, 31 * dim + rows);
          for (size_t r = 0; r < rows; ++r) {
            auto row = normal_floats(dim, 3000 + 17 * r + dim);
            if (shape == 1) {  // a few ulps from one point, every fourth a repeat of the last
              row = base;
              if (r % 4 != 3)
                for (auto& x : row) x = std::nextafter(x, rng() % 2 ? INFINITY : -INFINITY);
            }
            if (shape == 1 && r % 4 == 3) row.assign(flat.end() - long(dim), flat.end());
            flat.insert(flat.end(), row.begin(), row.end());
          }
          if (shape == 2) flat[flat.size() / 2] = INFINITY;
          std::vector<float> queries;
          const size_t nq = 37;
          for (size_t i = 0; i < nq; ++i) {
            auto q = i % 3 == 0 ? std::vector<float>(flat.begin() + long((i % rows) * dim),
                                                    flat.begin() + long((i % rows + 1) * dim))
                                : normal_floats(dim, 9000 + 5 * i + dim);
            if (shape == 1 && i % 3 == 1) q = base;
            if (i == 5) q[0] = NAN;
            if (i == 7) q[0] = 1e20f;
            queries.insert(queries.end(), q.begin(), q.end());
          }
          const NearestRows nearest(flat, dim);
          ASSERT_EQ(nearest.size(), rows);
          std::vector<uint32_t> got(nq, UINT32_MAX);
          nearest.nearest(m, queries, got);
          for (size_t i = 0; i < nq; ++i)
            EXPECT_EQ(got[i], scanned_nearest(m, std::span<const float>(queries).subspan(i * dim, dim), flat, dim))
                << metric_name(m) << " dim " << dim << " rows " << rows << " shape " << shape << " query " << i;
        }
}

// Histogram slots of estimates on a scale equal the one-value formula: estimates at both
// ends and past them, on a slot's edge, and counts on either side of the sixteen-wide steps.
TEST(VectorDistance, ShareBucketsEqualOneValueSlots) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> real(-2.5f, 2.5f);
  for (float a : {1.0f, 37.25f, 1e-3f})
    for (size_t n : {1u, 16u, 37u}) {
      std::vector<float> e(n);
      for (size_t i = 0; i < n; ++i) e[i] = a * real(rng);
      e[0] = a;  // share 0
      if (n > 1) e[1] = -a;  // share 1
      if (n > 2) e[2] = a - 2 * a * (1000.0f / 4096);  // on a slot's edge
      if (n > 3) e[3] = 5 * a;
      std::vector<uint32_t> out(n, UINT32_MAX);
      share_buckets(a, 4096, e, out);
      for (size_t i = 0; i < n; ++i) {
        const float share = std::min(std::max((a - e[i]) / (2 * a), 0.0f), 1.0f);
        EXPECT_EQ(out[i], std::min<uint32_t>(uint32_t(4096.0f * share), 4095)) << a << " " << n << " " << i;
      }
    }
}
