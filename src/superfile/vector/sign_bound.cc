#include "superfile/vector/sign_bound.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace korvel::superfile::vector {

namespace {

// A² of the four values of one nibble for each of its 16 patterns: a set bit agrees
// with a positive value, a clear one with a negative value. Each pattern adds one
// value's square to the pattern without its lowest bit.
void nibble_sums(std::span<const float> rotated, uint64_t first, double out[16]) {
  double if_set[4] = {}, if_clear[4] = {};
  out[0] = 0;
  for (unsigned t = 0; t < 4 && first + t < rotated.size(); ++t) {
    const double v = rotated[first + t];
    (v > 0 ? if_set[t] : if_clear[t]) = v * v;
    out[0] += if_clear[t];
  }
  for (unsigned p = 1; p < 16; ++p) {
    const unsigned t = unsigned(__builtin_ctz(p));
    out[p] = std::max(0.0, out[p & (p - 1)] - if_clear[t] + if_set[t]);
  }
}

}  // namespace

std::optional<SignBound> SignBound::make(std::span<const float> rotated, std::span<const float> query) {
  const uint64_t dim = rotated.size();
  if (dim < 8) return std::nullopt;
  double head = 0, all = 0;
  for (float v : rotated) {
    if (!std::isfinite(v)) return std::nullopt;
    head += double(v) * v;
  }
  for (float v : query) {
    if (!std::isfinite(v)) return std::nullopt;
    all += double(v) * v;
  }
  SignBound b;
  b.dim_ = dim;
  b.query_norm_ = float(std::sqrt(all));
  // The rotations round: B² is taken a little larger than the difference of the two.
  b.tail_sq_ = float(std::max(0.0, all - head) + 1e-6 * all);
  const uint64_t bytes = (dim + 7) / 8;
  std::vector<double> sums(32 * bytes);
  double widest = 0;
  for (uint64_t j = 0; j < bytes; ++j) {
    nibble_sums(rotated, 8 * j, sums.data() + 32 * j);
    nibble_sums(rotated, 8 * j + 4, sums.data() + 32 * j + 16);
    widest = std::max(widest, *std::max_element(sums.begin() + 32 * j, sums.begin() + 32 * j + 32));
  }
  // Each nibble's sum rounded up to whole units, at most 127, so a byte's two fit 255.
  b.unit_ = widest > 0 ? float(widest / 126.0) * (1.0f + 0x1p-20f) : 1.0f;
  const double per_unit = 1.0 / double(b.unit_);
  b.table_.assign(256 * bytes, 0);
  for (uint64_t j = 0; j < bytes; ++j) {
    uint8_t lo[16], hi[16];
    for (unsigned p = 0; p < 16; ++p) {
      lo[p] = uint8_t(std::ceil(sums[32 * j + p] * per_unit));
      hi[p] = uint8_t(std::ceil(sums[32 * j + 16 + p] * per_unit));
    }
    uint8_t* row = b.table_.data() + 256 * j;
    for (unsigned h = 0; h < 16; ++h)
      for (unsigned l = 0; l < 16; ++l) row[16 * h + l] = uint8_t(lo[l] + hi[h]);
  }
  return b;
}

bool SignBound::all_clear(const uint8_t* code) const {
  const uint64_t bytes = (dim_ + 7) / 8;
  uint64_t any = 0;
  uint64_t j = 0;
  for (; j + 8 <= bytes; j += 8) {
    uint64_t w;
    std::memcpy(&w, code + j, 8);
    any |= w;
  }
  for (; j < bytes; ++j) any |= code[j];
  return any == 0;
}

float SignBound::alignment_bound(const uint8_t* code) const {
  const uint64_t bytes = (dim_ + 7) / 8;
  const uint8_t* t = table_.data();
  uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  uint64_t j = 0;
  for (; j + 4 <= bytes; j += 4) {
    a0 += t[256 * j + code[j]];
    a1 += t[256 * (j + 1) + code[j + 1]];
    a2 += t[256 * (j + 2) + code[j + 2]];
    a3 += t[256 * (j + 3) + code[j + 3]];
  }
  for (; j < bytes; ++j) a0 += t[256 * j + code[j]];
  return std::sqrt(float((a0 + a1) + (a2 + a3)) * unit_ + tail_sq_);
}

}  // namespace korvel::superfile::vector
