// Reproducible test vectors: `n` floats drawn from the standard normal distribution by
// a Mersenne Twister seeded with `seed`, so a failing case can be replayed exactly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace korvel::testing {

inline std::vector<float> normal_floats(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

}  // namespace korvel::testing
