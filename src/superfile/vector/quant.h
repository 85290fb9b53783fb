// Quantised row kernels: a query is prepared once per codec ruler (the codec's scale
// and offset folded into query weights and a bias) and then scores stored rows straight
// from their bytes. Distances follow the metrics of distance.h, smaller being closer;
// Cosine and L2Sq need the row's stored squared norm.
//
// Forms: AVX-512 (switch avx512), AVX2 (switch avx2) and portable; they agree up to
// rounding. The 8-bit walk dot product uses VNNI whenever the processor has it and
// gives the same integer either way.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/distance.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

// The nearest f32 to 2/65535: the step of the fixed sq16 range [-1, 1].
inline constexpr float kSq16Step = 2.0f / 65535.0f;

// A query prepared for SQ16 rows (fixed range or one adaptive ruler).
struct Sq16Kernel {
  std::vector<float> weights;  // q_i times the decoding scale of dimension i
  uint64_t dim = 0;            // weights.size()
  float bias = 0;              // the query's dot product with the decoding offsets
  float query_norm_sq = 0;     // |q|² under L2Sq, else 0
  Metric metric = Metric::NegDot;
  // The cross-product form of the process's level, chosen once when prepared.
  float (*cross)(std::span<const float>, const uint8_t*) = nullptr;

  // For `sq16` rows.
  static Sq16Kernel make(Metric metric, std::span<const float> query);
  // For `sq16_adaptive` rows of one ruler; scale and offset hold query.size() values.
  static VResult<Sq16Kernel> make_adaptive(Metric metric, std::span<const float> query,
                                           std::span<const float> scale, std::span<const float> offset);
  // Distance to a row of 2·dim bytes; `norm` is the row's stored squared norm
  // (required for Cosine and L2Sq).
  VResult<float> distance_with_norm(std::span<const uint8_t> row, std::optional<float> norm) const;
  // cross(weights, row) of n rows of 2·dim bytes each, bit for bit; four rows at a time
  // where the level has a batched form.
  void cross_many(const uint8_t* const* rows, size_t n, float* out) const;
  // The distance of a row whose cross product is `c` (as distance_with_norm).
  VResult<float> distance_from_cross(float c, std::optional<float> norm) const;
  // The same without the checks; the caller guarantees the row length and the norm.
  float distance_unchecked(const uint8_t* row, std::optional<float> norm) const {
    return distance_from_cross_unchecked(cross(weights, row), norm);
  }
  // distance_from_cross_unchecked of n rows, row j's norm norms[j], equal to it bit for
  // bit: eight rows at a time where AVX2 is on, so the rows' square roots and divisions
  // overlap instead of following each other.
  void distances_from_cross(const float* cross, const float* norms, size_t n, float* out) const;
  // distance_from_cross without the norm check.
  float distance_from_cross_unchecked(float c, std::optional<float> norm) const {
    const float g = c + bias;
    switch (metric) {
      case Metric::Cosine: {
        const float n = norm.value_or(0.0f);
        return n > 0 ? 1.0f - g / __builtin_sqrtf(n) : 1.0f - g;
      }
      case Metric::L2Sq: return norm.value_or(0.0f) + (query_norm_sq - 2.0f * g);
      case Metric::NegDot: return -g;
    }
    return -g;
  }
};

// The SQ16 cross-product form the switches select.
using Sq16CrossFn = float (*)(std::span<const float>, const uint8_t*);
Sq16CrossFn sq16_cross_fn();

// Sum over i of weights_i × code_i for a row of little-endian u16 codes.
float sq16_cross_avx512(std::span<const float> weights, const uint8_t* row);
float sq16_cross_avx2(std::span<const float> weights, const uint8_t* row);
// The four cross products of four rows, each equal to sq16_cross_avx2's (AVX2).
void sq16_cross4_avx2(std::span<const float> weights, const uint8_t* const rows[4], float out[4]);
// The same with AVX-512, each equal to sq16_cross_avx512's.
void sq16_cross4_avx512(std::span<const float> weights, const uint8_t* const rows[4], float out[4]);
float sq16_cross_wide(std::span<const float> weights, const uint8_t* row);
float sq16_cross(std::span<const float> weights, const uint8_t* row);  // dispatched
// Squared norm of the fixed-range decoding of a row's first dim codes (portable).
VResult<float> sq16_decoded_norm_sq(std::span<const uint8_t> row, uint64_t dim);

// A query prepared for SQ8-residual rows of one ruler.
struct Sq8ResidualKernel {
  std::vector<float> code_weights;      // scale_i × q_i
  std::vector<float> residual_weights;  // code_weights_i × (1 / divisor)
  uint64_t dim = 0;
  float bias = 0;  // Σ q_i × offset_i
  float query_norm_sq = 0;
  Metric metric = Metric::NegDot;

  static VResult<Sq8ResidualKernel> make(Metric metric, std::span<const float> query,
                                         std::span<const float> scale, float divisor,
                                         std::span<const float> offset);
  // Distance to a row given as its dim primary codes and dim residual codes.
  VResult<float> distance_with_norm(std::span<const uint8_t> codes, std::span<const int8_t> residuals,
                                    std::optional<float> norm) const;
};

// Squared norm of a decoded SQ8-residual row (dimension = scale.size()).
VResult<float> sq8_residual_norm_sq(std::span<const float> scale, std::span<const float> offset,
                                    std::span<const uint8_t> codes, float divisor,
                                    std::span<const int8_t> residuals);
float sq8_residual_norm_sq_portable(const float* scale, const float* offset, const uint8_t* codes,
                                    float divisor, const int8_t* residuals, size_t dim);
float sq8_residual_norm_sq_avx2(const float* scale, const float* offset, const uint8_t* codes,
                                float divisor, const int8_t* residuals, size_t dim);
float sq8_residual_norm_sq_avx512(const float* scale, const float* offset, const uint8_t* codes,
                                  float divisor, const int8_t* residuals, size_t dim);

// Decodes an SQ8-residual row into `out` (dimension = out.size()).
VResult<void> dequantize_sq8_residual_into(std::span<const float> scale, std::span<const float> offset,
                                           std::span<const uint8_t> codes, float divisor,
                                           std::span<const int8_t> residuals, std::span<float> out);
void dequantize_sq8_residual_portable(const float* scale, const float* offset, const uint8_t* codes,
                                      float divisor, const int8_t* residuals, float* out, size_t dim);
void dequantize_sq8_residual_avx2(const float* scale, const float* offset, const uint8_t* codes,
                                  float divisor, const int8_t* residuals, float* out, size_t dim);
void dequantize_sq8_residual_avx512(const float* scale, const float* offset, const uint8_t* codes,
                                    float divisor, const int8_t* residuals, float* out, size_t dim);

// Σ query_i (signed) × codes_i (unsigned) over min(lengths), exact in 32 bits.
int32_t sq8_walk_dot(std::span<const uint8_t> codes, std::span<const int8_t> query);
// The form sq8_walk_dot uses, for callers scoring many rows of one query.
using Sq8DotFn = int32_t (*)(const uint8_t*, const int8_t*, size_t);
Sq8DotFn sq8_walk_dot_fn();
int32_t sq8_walk_dot_portable(std::span<const uint8_t> codes, std::span<const int8_t> query);
// The AVX2 form (16-bit products summed in 32-bit lanes, exact).
int32_t sq8_dot_avx2(const uint8_t* codes, const int8_t* query, size_t len);
// The VNNI form; call only where the processor reports AVX-512 VNNI.
int32_t sq8_dot_vnni(const uint8_t* codes, const int8_t* query, size_t len);

// Distance between an f32 query and a row of 4·query.size() little-endian f32 bytes.
VResult<float> distance_bytes(Metric metric, std::span<const float> query, std::span<const uint8_t> row);
// The rerank entry for codecs without per-row context: only Fp32 is scored.
VResult<float> distance_bytes_codec(RerankCodec codec, Metric metric, std::span<const float> query,
                                    std::span<const uint8_t> row);

}  // namespace korvel::superfile::vector
