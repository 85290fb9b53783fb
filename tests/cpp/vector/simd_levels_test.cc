// The instruction-set choice is process-wide and fixed on first use, so each level
// the processor has is exercised in a child process of this binary started with
// KORVEL_VECTOR_TEST_LEVEL set; the child fixes the diagnostics flags before any
// kernel runs and checks that every dispatched kernel agrees with the portable form.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/centroid_table.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/simd_dispatch.h"
#include "superfile/vector/sq4_kernel.h"
#include "support/random_vectors.h"

extern char** environ;

using namespace korvel::superfile::vector;
using korvel::testing::normal_floats;

namespace {

const char* kEnv = "KORVEL_VECTOR_TEST_LEVEL";

const bool g_level_fixed = [] {
  const char* l = std::getenv(kEnv);
  if (!l) return false;
  const std::string s(l);
  if (s == "portable") return simd_dispatch::set_diagnostics_flags(true, true);
  if (s == "avx2") return simd_dispatch::set_diagnostics_flags(true, false);
  if (s == "avx512") return simd_dispatch::set_diagnostics_flags(false, true);
  return false;
}();

// Starts this binary again (spawned, never forked: the test process runs threads).
int run_child(const std::string& level) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kEnv) + "=")) env.emplace_back(*e);
  env.push_back(std::string(kEnv) + "=" + level);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=VectorLevelKernels.*", brief = "--gtest_brief=1";
  std::vector<char*> argv{exe.data(), filter.data(), brief.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(VectorLevelKernels, ChosenLevelMatchesRequest) {
  const char* l = std::getenv(kEnv);
  if (!l) GTEST_SKIP() << "runs in a child process per level";
  ASSERT_TRUE(g_level_fixed);
  EXPECT_EQ(std::string(simd_dispatch::level_name()), std::string(l));
  EXPECT_EQ(simd_dispatch::popcnt_enabled(), std::string(l) != "portable" && simd_dispatch::cpu_features().popcnt);
  EXPECT_FALSE(simd_dispatch::set_diagnostics_flags(false, false));
}

TEST(VectorLevelKernels, DispatchedAgreeWithPortable) {
  for (size_t d : {1u, 7u, 16u, 17u, 100u, 768u, 1537u}) {
    auto a = normal_floats(d, d), b = normal_floats(d, d + 1);
    EXPECT_NEAR(distance(Metric::NegDot, a, b), -dot_portable(a, b), 1e-4 * (1 + std::sqrt(double(d))));
    EXPECT_NEAR(distance(Metric::L2Sq, a, b), l2_sq_portable(a, b), 1e-4 * d);
    std::vector<uint8_t> row(2 * d);
    std::mt19937 g(d);
    for (auto& x : row) x = uint8_t(g());
    auto k = Sq16Kernel::make(Metric::NegDot, a);
    const float wide = sq16_cross_wide(k.weights, row.data());
    EXPECT_NEAR(sq16_cross(k.weights, row.data()), wide, 1e-5 * (1 + std::fabs(wide)));
    std::vector<uint8_t> codes((d + 1) / 2);
    for (auto& x : codes) x = uint8_t(g());
    const float p4 = sq4_dot_portable(a.data(), codes.data(), d);
    EXPECT_NEAR(sq4_dot(a, codes.data(), d), p4, 1e-4 * (1 + std::fabs(p4)));
    BitQuantizer bq(d);
    auto c = pack_sign_bits(b);
    float total = 0;
    for (float x : a) total += x;
    EXPECT_NEAR(bq.estimate_dot_rotated_with_total(a, c, total), bq.estimate_dot_portable(a, c), 1e-3 * (1 + std::sqrt(double(d))));
    std::vector<uint64_t> wa((d + 63) / 64), wb(wa.size());
    for (size_t w = 0; w < wa.size(); ++w) wa[w] = (uint64_t(g()) << 32) | g(), wb[w] = (uint64_t(g()) << 32) | g();
    if (!wa.empty()) wb[0] = ~wa[0];  // one word with every bit differing
    uint64_t want = 0;
    for (size_t w = 0; w < wa.size(); ++w)
      for (int bit = 0; bit < 64; ++bit) want += ((wa[w] ^ wb[w]) >> bit) & 1;
    EXPECT_EQ(xor_popcount(wa.data(), wb.data(), wa.size()), want) << d;
    EXPECT_EQ(xor_popcount_portable(wa.data(), wb.data(), wa.size()), want) << d;
    // The many-codes form over two codes: the first words of both as one strided table.
    std::vector<uint64_t> table = wa;
    table.insert(table.end(), wb.begin(), wb.end());
    uint32_t h[2] = {7, 7};
    xor_popcounts(table.data(), wa.size(), 2, wb.data(), wa.size(), h);
    EXPECT_EQ(h[0], want) << d;
    EXPECT_EQ(h[1], 0u) << d;
  }
}

// The build's nearest-centroid assignment: the AVX2 and AVX-512 forms fuse their
// multiply-adds, so they may differ from the portable form only where two centroids are
// within rounding of each other; the portable level is the portable form itself.
TEST(VectorLevelKernels, NearestCentroidMatchesPortable) {
  for (uint64_t dim : {3u, 64u, 769u})
    for (uint64_t k : {1u, 17u, 100u}) {
      auto c = normal_floats(k * dim, dim + k), rows = normal_floats(50 * dim, dim * k);
      auto t = *transpose_centroids_cluster_major(c, k, dim);
      // The batched form (four rows per pass, then the 50 % 4 rows left) answers each row
      // exactly as the one-row form.
      std::vector<uint32_t> batched(50);
      ASSERT_TRUE(nearest_centroids_transposed(rows, t, k, dim, batched));
      for (uint64_t i = 0; i < 50; ++i) {
        const float* q = rows.data() + i * dim;
        uint32_t want = 0;
        float best = INFINITY, s[16];
        for (uint64_t b = 0; b * 16 < k; ++b) {
          score_centroid_block16_transposed_portable(Metric::L2Sq, q, t.data(), dim, b, s);
          for (uint64_t l = 0; l < 16 && 16 * b + l < k; ++l)
            if (best > s[l]) best = s[l], want = uint32_t(16 * b + l);
        }
        const uint32_t got = *nearest_centroid_transposed({q, dim}, t, k, dim);
        EXPECT_EQ(batched[i], got) << dim << " " << k << " " << i;
        if (simd_dispatch::avx512_enabled() || simd_dispatch::avx2_enabled()) {
          const float gs = distance(Metric::L2Sq, {q, dim}, std::span<const float>(c).subspan(got * dim, dim));
          EXPECT_NEAR(gs, best, 1e-4 * dim);
        } else {
          EXPECT_EQ(got, want) << dim << " " << k << " " << i;
        }
      }
    }
}

// The rotation's transform and the batched rerank scorer promise equality with their
// one-at-a-time forms, not closeness: the rerank order and the stored codes rest on it.
TEST(VectorLevelKernels, TransformAndBatchedCrossAreExact) {
  for (size_t len : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u, 1024u, 2048u}) {
    auto v = normal_floats(len, len + 3), want = v;
    for (size_t h = 1; h < len; h *= 2)
      for (size_t b = 0; b < len; b += 2 * h)
        for (size_t j = b; j < b + h; ++j) {
          const float a = want[j], c = want[j + h];
          want[j] = a + c;
          want[j + h] = a - c;
        }
    walsh_hadamard(v.data(), len);
    for (size_t j = 0; j < len; ++j) ASSERT_EQ(std::bit_cast<uint32_t>(v[j]), std::bit_cast<uint32_t>(want[j])) << len << " " << j;
  }
  for (size_t d : {7u, 17u, 768u}) {
    auto k = Sq16Kernel::make(Metric::NegDot, normal_floats(d, d));
    std::mt19937 g(d);
    std::vector<std::vector<uint8_t>> rows(9, std::vector<uint8_t>(2 * d));
    for (auto& r : rows)
      for (auto& x : r) x = uint8_t(g());
    for (size_t n = 1; n <= rows.size(); ++n) {
      std::vector<const uint8_t*> ptrs;
      for (size_t i = 0; i < n; ++i) ptrs.push_back(rows[i].data());
      std::vector<float> got(n);
      k.cross_many(ptrs.data(), n, got.data());
      for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(k.cross(k.weights, rows[i].data())))
            << d << " " << n << " " << i;
    }
  }
}

// The batched sq16 distances equal the one-row form bit for bit at every level, with
// the values a lane could get wrong: signed zeros (the negation), NaN, infinite and
// subnormal cross products, and zero, negative, NaN and subnormal norms (the cosine
// blend), over batch lengths with and without a tail.
TEST(VectorLevelKernels, BatchedSq16DistancesAreExact) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<float> odd{0.0f, -0.0f, nan, inf, -inf, tiny, -tiny, 1.0f, -1.0f, 3e38f};
  auto cross = normal_floats(64, 5), norms = normal_floats(64, 6);
  for (size_t i = 0; i < odd.size(); ++i) cross[i] = odd[i], norms[63 - i] = odd[i];
  for (size_t i = 0; i < 64; i += 7) norms[i] = std::fabs(norms[i]);
  for (auto m : {Metric::Cosine, Metric::L2Sq, Metric::NegDot})
    for (float bias : {0.0f, -0.0f, 0.25f}) {
      auto k = Sq16Kernel::make(m, normal_floats(12, 7));
      k.bias = bias;
      for (size_t n : {1u, 7u, 8u, 13u, 64u}) {
        std::vector<float> got(n);
        k.distances_from_cross(cross.data(), norms.data(), n, got.data());
        for (size_t j = 0; j < n; ++j)
          EXPECT_EQ(std::bit_cast<uint32_t>(got[j]),
                    std::bit_cast<uint32_t>(k.distance_from_cross_unchecked(cross[j], norms[j])))
              << int(m) << " " << n << " " << j;
      }
    }
}

// The 1-bit scan's lookup table, against the portable formula entry by entry; the
// crafted query makes the scale exactly 1 and puts entries on half-way ties.
TEST(VectorLevelKernels, LookupTableMatchesPortableFormula) {
  std::vector<std::vector<float>> qs = {{127, 0, 0, 0, 2.5f, 0, 0, 0, 0.25f, 0.25f, 0, 0, -1.5f, 0.5f, 0, 0, 3}};
  for (size_t d : {4u, 7u, 768u}) qs.push_back(normal_floats(d, 3 * d));
  for (const auto& q : qs) {
    const auto lut = LutQuery::make(q);
    float max_l1 = 1e-12f;
    for (size_t g = 0; g < lut.groups; ++g) {
      float s = 0;
      for (size_t i = 4 * g; i < std::min(q.size(), 4 * g + 4); ++i) s = s + std::fabs(q[i]);
      if (s > max_l1) max_l1 = s;
    }
    const float a = 127.0f / max_l1;
    int32_t bound = 0;
    for (size_t g = 0; g < lut.groups; ++g) {
      int32_t mx = 0;
      for (int k = 0; k < 16; ++k) {
        float v = 0;
        for (size_t u = 0; u < 4 && 4 * g + u < q.size(); ++u) v = (k >> u) & 1 ? v + q[4 * g + u] : v - q[4 * g + u];
        const int32_t e = int32_t(std::clamp(std::round(v * a), -127.0f, 127.0f));
        ASSERT_EQ(lut.table[g * 16 + k], e) << q.size() << " group " << g << " entry " << k;
        mx = std::max(mx, std::abs(e));
      }
      bound += mx;
    }
    EXPECT_EQ(lut.bound, bound);
  }
}

// Sign packing at each level: bit i is x_i > 0, so zeros of either sign and NaN of
// either sign pack as 0; lengths off a multiple of 8 keep their last partial byte.
TEST(VectorLevelKernels, SignPackingIsExact) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (size_t n : {1u, 8u, 13u, 64u, 771u}) {
    auto x = normal_floats(n, n + 11);
    for (size_t i = 0; i < n; i += 5) x[i] = std::array<float, 4>{0.0f, -0.0f, nan, -nan}[(i / 5) % 4];
    std::vector<uint8_t> want((n + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i)
      if (x[i] > 0) want[i / 8] |= uint8_t(1u << (i % 8));
    std::vector<uint8_t> got(want.size(), 0xA5);
    pack_sign_bits(x, got);
    EXPECT_EQ(got, want) << n;
  }
}

// Row encoding to 16-bit codes at each level, value by value against the one-value
// form: half-way points of the ruler, both clamps, infinities, NaN and a partial tail.
TEST(VectorLevelKernels, Sq16RowEncodingMatchesValueForm) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> x = {-1.0f, 1.0f, 0.0f, -0.0f, 2.0f, -3.0f, inf, -inf, nan, 1.0f / 65535.0f - 1.0f,
                          0.5f / 32767.5f - 1.0f, 1.5f / 32767.5f - 1.0f, 0.999999f, -0.999999f, 1e-7f};
  for (float v : normal_floats(773, 9)) x.push_back(v * 0.6f);
  std::vector<uint8_t> got(2 * x.size());
  sq16_encode_row(x, got.data());
  for (size_t i = 0; i < x.size(); ++i) {
    const uint16_t want = sq16_encode_value(x[i]);
    ASSERT_EQ(uint16_t(got[2 * i] | got[2 * i + 1] << 8), want) << i << " " << x[i];
  }
}

TEST(VectorSimdLevels, EveryLevelInItsOwnProcess) {
  if (std::getenv(kEnv)) GTEST_SKIP() << "already a child";
  std::vector<std::string> levels = {"portable"};
  if (simd_dispatch::cpu_features().avx2) levels.push_back("avx2");
  if (simd_dispatch::cpu_features().avx512) levels.push_back("avx512");
  for (const auto& l : levels) EXPECT_EQ(run_child(l), 0) << l;
}
