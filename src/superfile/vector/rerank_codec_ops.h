// Cold-path operations of the quantised rerank codecs: parsing stored rows, decoding
// them, recomputing their norms, locating the codec meta, and transcoding a row into
// another cluster's ruler when cells are rebuilt, merged or split. One stateless table
// per codec (sq8_residual, sq8_fixed_residual, sq16, sq16_adaptive); fp32 and
// rabitq_only have none. Search-time scoring does not come through here.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/vector_error.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

// A row encoded for a cell, as rebuilt cells receive it.
struct EncodedCellRow {
  UInt128 stable_id = 0;
  std::shared_ptr<const std::vector<float>> scale;   // the ruler the row was encoded against
  std::shared_ptr<const std::vector<float>> offset;  // (empty for codecs without one)
  std::optional<float> norm_sq;                      // stored squared norm
  std::vector<uint8_t> codes;                        // primary (d) or 16-bit (2d) codes
  std::vector<uint8_t> residuals;                    // d residual bytes (residual family)
  RerankCodec codec = RerankCodec::Fp32;
};

struct ParsedRerankRow {
  std::vector<uint8_t> codes;
  std::vector<uint8_t> residuals;
  std::optional<float> norm_sq;
};

class RerankCodecOps {
 public:
  virtual ~RerankCodecOps() = default;
  virtual RerankCodec codec() const = 0;
  // Copies the codes out of a stored row (at least 2·dim bytes; more are ignored).
  virtual VResult<ParsedRerankRow> parse_materialized_row(std::span<const uint8_t> row, uint64_t dim,
                                                          std::span<const float> scales, std::span<const float> offsets,
                                                          bool want_norm) const = 0;
  // Decodes out.size() components.
  virtual VResult<void> dequantize_row_into(std::span<const uint8_t> codes, std::span<const uint8_t> residuals,
                                            uint64_t dim, std::span<const float> scales,
                                            std::span<const float> offsets, std::span<float> out) const = 0;
  // Squared norm of the decoded row (first 2·dim bytes).
  virtual VResult<float> decoded_norm_sq(std::span<const uint8_t> row, uint64_t dim, std::span<const float> scales,
                                         std::span<const float> offsets) const = 0;
  // Re-encodes a row of this codec against the target ruler into out; the squared norm
  // of the result when asked. A row of another codec is a schema mismatch.
  virtual VResult<std::optional<float>> materialize_row_into_cluster_quant(const EncodedCellRow& row,
                                                                           std::span<const float> scales,
                                                                           std::span<const float> offsets,
                                                                           uint64_t dim, std::span<uint8_t> out,
                                                                           bool want_norm) const = 0;
  // Where the codec meta of a block beginning at `base` lies.
  virtual CodecMetaLayout codec_meta_layout(uint64_t base, uint64_t n_clusters, uint64_t dim, Metric metric) const = 0;
};

// The table of a quantised codec; null for Fp32 and RabitqOnly.
const RerankCodecOps* cold_path_ops(RerankCodec c);

// Components that fell outside a destination ruler while transcoding (process-wide,
// only increased).
std::atomic<uint64_t>& transcode_clamped_components();

}  // namespace korvel::superfile::vector
