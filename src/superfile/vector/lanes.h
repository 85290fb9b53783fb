// The fixed summation order of the portable kernels (internal to this directory).
// Dimensions are taken in chunks of 8; lane j collects the terms of position j of every
// chunk; after the last whole chunk the total is (((l0+l1)+l2)+l3) + (((l4+l5)+l6)+l7)
// and the remaining terms are added one by one. Every term is a separate multiply and
// add (the build disables contraction), so the result is the same on every processor.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korvel::superfile::vector::detail {

// Sums term(i) for i < n in the 8-lane arrangement.
template <class Term>
inline float eight_lane_sum(size_t n, Term term) {
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) lane[j] = lane[j] + term(i + j);
  float s = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  float t = ((lane[4] + lane[5]) + lane[6]) + lane[7];
  float r = s + t;
  for (; i < n; ++i) r = r + term(i);
  return r;
}

// Round to nearest, halves away from zero (the rounding of every code in this
// directory); NaN stays NaN.
inline float round_half_away(float x) { return std::round(x); }

// Clamps and converts; NaN gives 0.
inline int32_t clamp_to_i32(float x, int32_t lo, int32_t hi) {
  if (!(x == x)) return 0;
  if (x <= float(lo)) return lo;
  if (x >= float(hi)) return hi;
  return int32_t(x);
}

}  // namespace korvel::superfile::vector::detail
