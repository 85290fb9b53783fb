#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "superfile/vector/bit_codes.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/sign_bound.h"

using namespace korvel::superfile::vector;

namespace {

std::vector<float> sb_gaussian(std::mt19937_64& g, uint64_t d, float scale = 1.0f) {
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(d);
  for (auto& x : v) x = nd(g);
  return v;
}

double sb_dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

}  // namespace

// No row aligns with the query beyond what its code's signs allow, for dimensions that
// fill their padded rotation or not, odd byte counts, rows of any length, the query
// itself and its opposite; and the bound is not vacuous: a row unrelated to the query
// stays well below full alignment, which is what lets the rerank drop it.
TEST(VectorSignBound, NoRowAlignsBeyondTheBoundOfItsSigns) {
  for (uint64_t d : {8u, 37u, 64u, 200u, 768u}) {
    RandomRotation rot(d, 11 + d);
    std::mt19937_64 g(d);
    double unrelated = 0;
    int unrelated_n = 0;
    for (int qi = 0; qi < 4; ++qi) {
      const auto q = sb_gaussian(g, d, qi == 3 ? 40.0f : 1.0f);  // one query far from unit length
      std::vector<float> rq(d);
      ASSERT_TRUE(rot.rotate_into(q, rq));
      auto bound = SignBound::make(rq, q);
      ASSERT_TRUE(bound) << d;
      std::vector<std::vector<float>> rows;
      for (int i = 0; i < 150; ++i) rows.push_back(sb_gaussian(g, d, i % 3 == 0 ? 0.01f : 1.0f));
      rows.push_back(q);
      std::vector<float> opposite(q);
      for (auto& x : opposite) x = -x;
      rows.push_back(opposite);
      for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<float> rx(d);
        ASSERT_TRUE(rot.rotate_into(rows[i], rx));
        const auto code = pack_sign_bits(rx);
        const double b = bound->alignment_bound(code.data());
        const double x = std::sqrt(sb_dot(rows[i], rows[i]));
        EXPECT_LE(sb_dot(q, rows[i]), x * b + 1e-5 * x * bound->query_norm()) << "d " << d << " row " << i;
        if (i < 150) {
          unrelated += b / bound->query_norm();
          ++unrelated_n;
        }
      }
    }
    if (d >= 64) EXPECT_LT(unrelated / unrelated_n, 0.9) << d;
  }
}

TEST(VectorSignBound, QueriesWithoutABound) {
  const std::vector<float> short_q(7, 1.0f);
  EXPECT_FALSE(SignBound::make(short_q, short_q));
  std::vector<float> q(16, 0.25f), rq(16, 0.25f);
  rq[3] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(SignBound::make(rq, q));
  rq[3] = 0.25f;
  q[5] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(SignBound::make(rq, q));
}
