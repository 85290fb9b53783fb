// The building blocks of the ranked kernels: the block unpacker against its one-at-a-time
// reference, the survivor filter's vector and scalar forms, and the windowed MaxScore over
// document ranges against the exhaustive scorer.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "corpus.h"
#include "superfile/fts/posting.h"
#include "superfile/fts/reader/kernels.h"
#include "superfile/fts/reader/search.h"
#include "superfile/vector/simd_dispatch.h"

using namespace ftstest;
namespace posting = korvel::superfile::fts::posting;

namespace {

TEST(FtsKernelUnpack, EveryWidthMatchesReference) {
  std::mt19937 rng(7);
  for (uint32_t w = 0; w <= 32; ++w) {
    uint32_t in[128], packed_len = 16 * w;
    std::vector<uint8_t> packed(packed_len + 16, 0xEE);
    for (auto& x : in) x = w == 0 ? 0 : (w == 32 ? rng() : rng() & ((1u << w) - 1));
    posting::lane_pack(in, w, packed.data());
    uint32_t fast[128], ref[128];
    posting::lane_unpack(packed.data(), w, fast);
    posting::lane_unpack_portable(packed.data(), w, ref);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(fast[i], in[i]) << "width " << w << " index " << i;
      ASSERT_EQ(ref[i], in[i]) << "width " << w << " index " << i;
    }
    // Deltas: running sums from a base, wrapping.
    const uint32_t base = 0xFFFFFF00u;
    uint32_t ids[128], acc = base;
    for (int i = 0; i < 128; ++i) ids[i] = acc += in[i];
    posting::lane_unpack_deltas(base, packed.data(), w, fast);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(fast[i], ids[i]) << "width " << w << " index " << i;
  }
}

TEST(FtsKernelSurvivors, VectorAndScalarKeepTheSameInOrder) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 4.0f);
  const bool avx2 = korvel::superfile::vector::simd_dispatch::cpu_features().avx2;
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 1000u, 4096u}) {
    std::vector<uint32_t> docs(n);
    std::vector<float> sc(n);
    for (size_t i = 0; i < n; ++i) {
      docs[i] = static_cast<uint32_t>(i * 3);
      sc[i] = u(rng);
      if (i % 97 == 5) sc[i] = std::nanf("");
      if (i % 31 == 2) sc[i] = 2.0f;  // ties with the bar
    }
    for (float theta : {-INFINITY, 0.0f, 3.0f, 3.5f, std::nanf("")}) {
      auto d1 = docs, d2 = docs;
      auto s1 = sc, s2 = sc;
      const size_t a = rd::filter_survivors_scalar(d1.data(), s1.data(), n, theta, 1.0f);
      // The rule itself.
      std::vector<uint32_t> want;
      for (size_t i = 0; i < n; ++i)
        if (!(theta >= rd::safe_bound(sc[i] + 1.0f))) want.push_back(docs[i]);
      ASSERT_EQ(a, want.size());
      for (size_t i = 0; i < a; ++i) ASSERT_EQ(d1[i], want[i]);
      if (!avx2) continue;
      const size_t b = rd::filter_survivors_avx2(d2.data(), s2.data(), n, theta, 1.0f);
      ASSERT_EQ(a, b) << "n " << n << " theta " << theta;
      for (size_t i = 0; i < a; ++i) {
        ASSERT_EQ(d1[i], d2[i]);
        ASSERT_EQ(std::bit_cast<uint32_t>(s1[i]), std::bit_cast<uint32_t>(s2[i]));
      }
    }
  }
}

}  // namespace
