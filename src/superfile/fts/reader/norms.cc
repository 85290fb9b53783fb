/*
 * Turns stored document lengths into one-byte codes and a 256-entry table of norms, so scoring
 * looks a norm up instead of computing it. The codes come from one pass over the lengths, which
 * also gathers the totals and the code range. New parameters rebuild just the table: the codes
 * stay shared, and the code range limits which entries can raise the bound scale.
 */
#include "superfile/fts/reader/norms.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvel::superfile::fts::reader {

uint8_t length_code(uint32_t n) {
  if (n < 16) return static_cast<uint8_t>(n);
  if (n > 0xFFFF) n = 0xFFFF;
  // h is the top bit's position; the three bits below it form the mantissa. Length 100 has h = 6
  // and mantissa 4, giving code 36, which code_length maps back to 96.
  const uint32_t h = 31u - static_cast<uint32_t>(std::countl_zero(n));
  return static_cast<uint8_t>(8 * (h - 2) + ((n >> (h - 3)) & 7u));
}

uint32_t code_length(uint32_t j) {
  if (j < 16) return j;
  const uint32_t shift = j / 8 - 1;
  return shift >= 32 ? 0u : (8u + j % 8) << shift;
}

std::array<float, 256> build_norm_table(float k1, float b, float avgdl) {
  std::array<float, 256> t{};
  if (!(avgdl > 0.0f)) {
    t.fill(k1);
    return t;
  }
  for (uint32_t j = 0; j < 256; ++j) {
    const float len = static_cast<float>(code_length(j));
    t[j] = ((len * b) / avgdl + (1.0f - b)) * k1;
  }
  return t;
}

float next_down(float x) { return -next_up(-x); }

NormTable NormTable::empty() {
  static const auto codes = std::make_shared<const std::vector<uint8_t>>();
  static const auto zeros = std::make_shared<const std::array<float, 256>>();
  return NormTable{codes, zeros, 0.0f, 0, 0};
}

std::shared_ptr<const ColumnNorms> ColumnNorms::empty() {
  static const auto e = std::make_shared<const ColumnNorms>(ColumnNorms{NormTable::empty(), 0, 0, 1.0f});
  return e;
}

ColumnNorms ColumnNorms::from_lengths(std::span<const uint8_t> bytes, uint32_t n_docs, float k1, float b,
                                      float avgdl) {
  auto codes = std::make_shared<std::vector<uint8_t>>(n_docs);
  uint8_t lo = 255, hi = 0;
  uint64_t total = 0, nonzero = 0;
  for (uint32_t d = 0; d < n_docs; ++d) {
    // Two bytes are read per document, so `bytes` must hold at least 2 * n_docs.
    const uint32_t len = uint32_t{bytes[2 * size_t{d}]} | (uint32_t{bytes[2 * size_t{d} + 1]} << 8);
    const uint8_t c = length_code(len);
    (*codes)[d] = c;
    lo = std::min(lo, c);
    hi = std::max(hi, c);
    total += len;
    nonzero += len != 0;
  }
  if (nonzero == 0) {
    ColumnNorms e = *empty();
    e.total_len = total;
    return e;
  }
  NormTable t{std::move(codes), std::make_shared<const std::array<float, 256>>(build_norm_table(k1, b, avgdl)),
              avgdl, lo, hi};
  return ColumnNorms{std::move(t), total, nonzero, 1.0f};
}

ColumnNorms ColumnNorms::rescored(float old_k1, float old_b, float new_k1, float new_b) const {
  if (table.codes->empty()) {
    ColumnNorms e = *empty();
    e.bound_scale = bound_scale;
    return e;
  }
  ColumnNorms r = *this;
  r.table.norms = std::make_shared<const std::array<float, 256>>(build_norm_table(new_k1, new_b, table.avgdl));
  const bool same = old_k1 == new_k1 && old_b == new_b && !std::isnan(table.avgdl);
  if (!(table.min_code > table.max_code) && !same) {
    float t = 1.0f;
    for (uint32_t j = table.min_code; j <= table.max_code; ++j) {
      // For tf / (tf + norm), a smaller norm raises the score most at tf 1, hence the + 1. An old
      // norm of 1.2 and a new one of 0.6 give 2.2 / 1.6 = 1.375; starting at 1 keeps the scale
      // from shrinking.
      const float ratio = ((*table.norms)[j] + 1.0f) / ((*r.table.norms)[j] + 1.0f);
      if (!std::isnan(ratio) && ratio > t) t = ratio;
    }
    r.bound_scale = bound_scale * t;
  }
  return r;
}

float local_idf(uint64_t n, uint64_t df) {
  // Converted before subtracting, so a df above n goes negative instead of wrapping.
  const double N = static_cast<double>(n), d = static_cast<double>(df);
  return static_cast<float>(std::log((N - d + 0.5) / (d + 0.5) + 1.0));
}

}  // namespace korvel::superfile::fts::reader
