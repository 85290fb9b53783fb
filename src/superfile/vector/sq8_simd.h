// SQ8 residual row encoding: one f32 row becomes an 8-bit primary code per dimension
// (the nearest level of the cluster's ruler, halves upward, clamped to 0..255) and a
// signed 8-bit residual code (the remaining error in steps of scale / divisor), with
// the decoded values and optionally their squared norm. Builds also widen a running
// per-dimension minimum and maximum by each row to derive rulers.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// Per-dimension constants of the primary encoding, made once per ruler.
struct Sq8EncodeConsts {
  std::vector<float> inv_scale;  // 1 / scale_i
  std::vector<float> bias;       // fma(-offset_i, inv_scale_i, 0.5)

  static Sq8EncodeConsts make(std::span<const float> scale, std::span<const float> offset);
};

// Encodes one row (d = row.size()) into the outputs; returns the squared norm of the
// decoded row when `want_norm`. Every list holds at least d values.
VResult<std::optional<float>> encode_sq8_residual_row(std::span<const float> row, const Sq8EncodeConsts& consts,
                                                      std::span<const float> scale, std::span<const float> offset,
                                                      float divisor, std::span<uint8_t> primary,
                                                      std::span<int8_t> residual, std::span<float> decoded,
                                                      bool want_norm);

// The primary-code step (n = row length) at each level.
void sq8_encode_row_portable(const float* row, const float* inv_scale, const float* bias, uint8_t* out, size_t n);
void sq8_encode_row_avx2(const float* row, const float* inv_scale, const float* bias, uint8_t* out, size_t n);
void sq8_encode_row_avx512(const float* row, const float* inv_scale, const float* bias, uint8_t* out, size_t n);

// Widens min and max by the row (NaN changes nothing; -0.0 and +0.0 do not replace
// each other). The lists hold at least row.size() values.
void update_min_max_portable(const float* row, float* mn, float* mx, size_t n);
void update_min_max_avx2(const float* row, float* mn, float* mx, size_t n);
void update_min_max_avx512(const float* row, float* mn, float* mx, size_t n);
VResult<void> update_min_max(std::span<const float> row, std::span<float> mn, std::span<float> mx);

}  // namespace korvel::superfile::vector
