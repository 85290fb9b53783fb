// RerankCodec: how a vector column stores the rerank row of each vector (the row from
// which a shortlisted candidate's distance is recomputed), and where the per-cluster
// rulers ("codec meta") of a quantised IVF subsection lie. Documents carry a codec by
// name, region formats by a one-byte id; the ids are not the declaration order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/vocab/metric.h"

namespace korvel::vocab {

enum class RerankCodec : uint8_t {
  Fp32,              // 4·d bytes, little-endian f32; id 0
  Sq8Residual,       // d primary u8 + d residual i8, divisor 16; id 1
  Sq8FixedResidual,  // as above with the fixed ruler, divisor 256, cosine only; id 3
  Sq16,              // d little-endian u16 on the fixed range [-1, 1], cosine only; id 4
  Sq16Adaptive,      // d little-endian u16 on a per-cluster ruler; id 5
  RabitqOnly,        // no rerank row; id 2
};

// "fp32", "sq8_residual", "sq8_fixed_residual", "sq16", "sq16_adaptive", "rabitq_only".
std::string_view rerank_codec_name(RerankCodec c);
// Exact, case-sensitive; none for any other text.
std::optional<RerankCodec> rerank_codec_from_name(std::string_view name);
// The message a document reader gives for an unknown codec name (lists the six).
std::string unknown_rerank_codec_message(std::string_view name);
// The on-disk id (0 to 5).
uint8_t rerank_codec_id(RerankCodec c);
// The codec of an on-disk id; none above 5.
std::optional<RerankCodec> rerank_codec_from_id(uint64_t id);
// The residual divisor of the residual family (16 or 256); 0 for other codecs.
float residual_divisor(RerankCodec c);
// Bytes of one rerank row of a d-dimensional vector.
uint64_t rerank_row_bytes(RerankCodec c, uint64_t dim);

// Where the rulers of a quantised subsection's clusters lie (absolute positions).
struct CodecMetaLayout {
  std::optional<uint64_t> scales_off;   // n·d f32, cluster-major
  std::optional<uint64_t> offsets_off;  // same shape
  bool has_norms = false;               // per-row norms follow at end_off
  uint64_t end_off = 0;                 // first byte after the rulers
  bool operator==(const CodecMetaLayout&) const = default;
};

// The codec meta layout of a meta block that begins at `base`; none for Fp32 and
// RabitqOnly, which have no codec meta.
std::optional<CodecMetaLayout> codec_meta_layout(RerankCodec c, uint64_t base, uint64_t n_clusters,
                                                 uint64_t dim, Metric metric);

}  // namespace korvel::vocab
