/*
 * Translates rerank codecs to and from names and stored ids, and computes the sizes and positions
 * that follow from a codec. The functions share no state, but each pair of tables must agree in
 * both directions. A codec's row size and its ruler layout are worked out separately, the first
 * from the dimension alone, the second also from the cluster count and metric.
 */
#include "utils/vocab/rerank_codec.h"

#include "utils/quoted.h"

#include <fmt/format.h>

namespace korvel::vocab {

std::string_view rerank_codec_name(RerankCodec c) {
  switch (c) {
    case RerankCodec::Fp32: return "fp32";
    case RerankCodec::Sq8Residual: return "sq8_residual";
    case RerankCodec::Sq8FixedResidual: return "sq8_fixed_residual";
    case RerankCodec::Sq16: return "sq16";
    case RerankCodec::Sq16Adaptive: return "sq16_adaptive";
    case RerankCodec::RabitqOnly: return "rabitq_only";
  }
  return "fp32";
}

std::optional<RerankCodec> rerank_codec_from_name(std::string_view name) {
  // Compares against rerank_codec_name, so the spellings live in one place; a codec left out of
  // this list would have a name that cannot be read back.
  for (auto c : {RerankCodec::Fp32, RerankCodec::Sq8Residual, RerankCodec::Sq8FixedResidual,
                 RerankCodec::Sq16, RerankCodec::Sq16Adaptive, RerankCodec::RabitqOnly})
    if (rerank_codec_name(c) == name) return c;
  return std::nullopt;
}

std::string unknown_rerank_codec_message(std::string_view name) {
  return fmt::format(
      "unknown rerank codec {}, expected one of \"fp32\", \"sq8_residual\", "
      "\"sq8_fixed_residual\", \"sq16\", \"sq16_adaptive\", \"rabitq_only\"",
      utils::quoted(name));
}

uint8_t rerank_codec_id(RerankCodec c) {
  switch (c) {
    case RerankCodec::Fp32: return 0;
    case RerankCodec::Sq8Residual: return 1;
    // RabitqOnly is declared last yet has id 2, so casting the enumerator would give 5, the id of
    // Sq16Adaptive.
    case RerankCodec::RabitqOnly: return 2;
    case RerankCodec::Sq8FixedResidual: return 3;
    case RerankCodec::Sq16: return 4;
    case RerankCodec::Sq16Adaptive: return 5;
  }
  return 0;
}

std::optional<RerankCodec> rerank_codec_from_id(uint64_t id) {
  switch (id) {
    case 0: return RerankCodec::Fp32;
    case 1: return RerankCodec::Sq8Residual;
    case 2: return RerankCodec::RabitqOnly;
    case 3: return RerankCodec::Sq8FixedResidual;
    case 4: return RerankCodec::Sq16;
    case 5: return RerankCodec::Sq16Adaptive;
    default: return std::nullopt;
  }
}

float residual_divisor(RerankCodec c) {
  if (c == RerankCodec::Sq8Residual) return 16.0f;
  if (c == RerankCodec::Sq8FixedResidual) return 256.0f;
  // Zero marks a codec without a residual, so test for it before dividing.
  return 0.0f;
}

uint64_t rerank_row_bytes(RerankCodec c, uint64_t dim) {
  switch (c) {
    case RerankCodec::Fp32: return 4 * dim;
    case RerankCodec::RabitqOnly: return 0;
    // Both the 8-bit pairs and the 16-bit codes take two bytes per dimension: 32 bytes at dim 16,
    // against 64 for Fp32.
    default: return 2 * dim;
  }
}

std::optional<CodecMetaLayout> codec_meta_layout(RerankCodec c, uint64_t base, uint64_t n_clusters,
                                                 uint64_t dim, Metric metric) {
  CodecMetaLayout l;
  l.has_norms = metric != Metric::NegDot;
  switch (c) {
    case RerankCodec::Sq8Residual:
    case RerankCodec::Sq8FixedResidual:
    case RerankCodec::Sq16Adaptive:
      l.scales_off = base;
      // Each ruler array holds one 4-byte float per cluster and dimension. With base 100, 2
      // clusters and dim 16, scales start at 100, offsets at 228, and the end is 356.
      l.offsets_off = base + 4 * n_clusters * dim;
      l.end_off = base + 8 * n_clusters * dim;
      return l;
    case RerankCodec::Sq16:
      // The fixed range needs no stored rulers, so both offsets stay empty and any norms start at
      // base itself.
      l.end_off = base;
      return l;
    default:
      return std::nullopt;
  }
}

}  // namespace korvel::vocab
