// 4-bit row kernels: a query prepared once against a per-dimension ruler (offset, step)
// scores rows of 4-bit codes (two dimensions per byte, even dimension in the low
// nibble), optionally refined by a 4-bit residual plane, by the negated inner product
// of the query with the decoded row. Where the VNNI switch is on, the query is also
// quantised to signed bytes and rows are scored by exact integer dot products.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// The query weights as signed bytes in the blocked layout (per 64 dimensions: 32 even
// dimensions, then 32 odd ones).
struct Sq4IntQuery {
  std::vector<int8_t> code_i8;
  std::optional<std::vector<int8_t>> residual_i8;
  float code_scale = 1.0f;
  float residual_scale = 1.0f;

  // d rounded up to 64 bytes: round(values_k / scale) clamped to [-127, 127] at the
  // blocked position of k; NaN gives 0. values holds at least d entries.
  static std::vector<int8_t> blocked_i8(uint64_t d, std::span<const float> values, float scale);
};

struct Sq4Kernel {
  std::vector<float> code_weights;                     // step_i × q_i
  std::optional<std::vector<float>> residual_weights;  // code_weights_i / 15
  std::optional<Sq4IntQuery> int_query;                // present when VNNI is switched on
  uint64_t dim = 0;
  float bias = 0;  // Σ q_i × offset_i, less 7.5 × Σ b_i with residual weights
  // The float dot form of the process's level, chosen once when prepared.
  float (*dot)(const float*, const uint8_t*, uint64_t) = nullptr;

  static Sq4Kernel make(std::span<const float> query, std::span<const float> offset,
                        std::span<const float> step, bool with_residual);
  // As make(), choosing the integer form explicitly (tests of both forms).
  static Sq4Kernel make_with(std::span<const float> query, std::span<const float> offset,
                             std::span<const float> step, bool with_residual, bool int_query);

  // -(estimate of the inner product with the decoded row); rows of ceil(dim/2) bytes.
  float distance_negdot(const uint8_t* codes, const uint8_t* residual) const;
  // The scores of rows r..r+7 of a plane with the given stride; equal bit for bit to
  // eight distance_negdot calls. The caller has checked the rows lie in the planes.
  void distance_negdot_rows(const uint8_t* plane, const uint8_t* residual_plane, uint64_t stride, uint64_t r,
                            float out[8]) const;
};

// Σ_k weights_k × nibble_k over `dim` dimensions.
float sq4_dot(std::span<const float> weights, const uint8_t* codes, uint64_t dim);
float sq4_dot_portable(const float* weights, const uint8_t* codes, uint64_t dim);
float sq4_dot_avx2(const float* weights, const uint8_t* codes, uint64_t dim);
float sq4_dot_avx512(const float* weights, const uint8_t* codes, uint64_t dim);
// Exact integer form over a blocked byte query; call only where VNNI is available.
int32_t sq4_dot_vnni(const int8_t* query, const uint8_t* codes, uint64_t dim);
void sq4_dot_vnni_rows(const int8_t* query, const uint8_t* plane, uint64_t stride, uint64_t r, uint64_t dim,
                       int32_t out[8]);

}  // namespace korvel::superfile::vector
