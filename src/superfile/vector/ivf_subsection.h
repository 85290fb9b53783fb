// IVF cell subsection "KRVVECC1": the self-contained inverted-file index of one set of
// vector rows (one column of a superfile, or one cell of the hidden vector index).
// This file holds the layout arithmetic, the pieces every writer uses (header writer,
// cluster-block planner, centroid storage order, rulers, 16-bit encoders) and the one
// decoder of the format.
//
// Layout (little-endian, no padding; offsets from the subsection's first byte; d the
// dimension, k clusters, n rows, C = ceil(d/8), R the rerank row bytes of the codec, M
// the codec metadata size, I = 16·n when stable ids are stored else 0, S = C + 4 + R):
//
//   0   8   magic "KRVVECC1"
//   8   4   layout, always 2
//   12  4   codec_meta_size M
//   16  8   centroid_mean_off, always 56
//   24  8   reserved, zero
//   32  8   centroids_off = 56 + 4d
//   40  8   cluster_idx_off = 56 + 4d(k+1)
//   48  8   per_cluster_blocks_off = cluster_idx_off + 8k + M + I
//   56      centroid mean (d f32), then the k centroids (d f32 each, cluster-id order)
//   cluster_idx_off: k entries (start_row u32, row_count u32), cluster-id order
//   meta_off = cluster_idx_off + 8k: codec metadata M: rulers (k·d scales, then k·d
//       offsets; sq8_residual, sq8_fixed_residual, sq16_adaptive), then n f32 norms
//       (when the metric is not negdot; always for sq16 and sq8_fixed_residual)
//   meta_off + M: I bytes of u128 stable ids indexed by document id
//   per_cluster_blocks_off: one block per non-empty cluster in storage order; the block
//       of a cluster with (start_row s, row_count m) sits at per_cluster_blocks_off + S·s
//       and holds m codes (C each), m u32 document ids, m rerank rows (R each)
//   end - 4: CRC-32C of every byte before it
//
// Rows are numbered in block order; norms are indexed by that row number.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/vector/distance.h"
#include "superfile/vector/rerank_codec.h"
#include "superfile/vector/writer_io.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

inline constexpr char kIvfSubsectionMagic[9] = "KRVVECC1";
inline constexpr uint64_t kCentroidMeanOff = 56;

// A malformed region or subsection met by a decoder.
struct VectorFormatError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// The offsets and sizes of one subsection.
struct IvfLayout {
  uint64_t d = 0, k = 0, n = 0;
  RerankCodec codec = RerankCodec::Fp32;
  Metric metric = Metric::L2Sq;
  bool stable_ids = false;
  uint64_t C = 0, R = 0, S = 0;
  uint64_t rulers = 0;     // bytes of rulers (8·k·d or 0)
  uint64_t norms = 0;      // bytes of norms (4·n or 0)
  uint64_t M = 0;          // rulers + norms
  uint64_t centroids_off = 0, cluster_idx_off = 0, meta_off = 0, per_cluster_blocks_off = 0;
  uint64_t total = 0;      // bytes before the checksum

  static IvfLayout make(uint64_t d, uint64_t k, uint64_t n, RerankCodec codec, Metric metric, bool stable_ids);
  uint64_t norms_off() const { return meta_off + rulers; }
  static bool stores_rulers(RerankCodec c);
  static bool stores_norms(RerankCodec c, Metric m);
};

// Writes the 56 header bytes, the mean and the centroids into `buf` (zero-filled by the
// caller); a buffer too short is a programming fault.
BResult<void> write_ivf_subsection_header(std::span<uint8_t> buf, uint64_t centroids_off, uint64_t cluster_idx_off,
                                          uint64_t per_cluster_blocks_off, uint32_t codec_meta_size,
                                          std::span<const float> mean, std::span<const float> centroids);

// One entry of a cluster-block plan.
struct ClusterBlock {
  struct Block {
    uint64_t codes_off, doc_ids_off, rows_off, start_row, row_count;
  };
  std::optional<Block> block;  // present when the cluster has rows
  uint64_t cluster = 0;
  uint64_t index_entry = 0;    // where the cluster's index entry goes
  uint64_t start_row = 0;
  uint64_t row_count = 0;
};

std::vector<ClusterBlock> plan_ivf_cluster_blocks(uint64_t cluster_idx_off, uint64_t per_cluster_blocks_off,
                                                  std::span<const uint64_t> storage_order,
                                                  std::span<const uint32_t> row_counts, uint64_t C, uint64_t R);

// The k cluster ids in storage order: a recursive split along the widest dimension.
std::vector<uint64_t> centroid_storage_order(std::span<const float> centroids, uint64_t k, uint64_t d);
void order_centroids_recursive(std::span<uint64_t> ids, std::span<const float> centroids, uint64_t d);

// A per-dimension ruler: x is represented as (x - offset) / scale.
struct Ruler {
  std::vector<float> scale, offset;
};
// scale 2/255, offset -1: [-1, 1] onto the 8-bit levels.
Ruler fixed_sq8_quantizer(uint64_t d);
Ruler derive_quantizer_from_min_max(std::span<const float> mn, std::span<const float> mx, float levels);

// The fixed-range 16-bit code of a value: clamp(round((x + 1) · 32767.5), 0, 65535).
uint16_t sq16_encode_value(float x);
// The codes of a row, little-endian, into 2·row.size() bytes: the same codes as
// sq16_encode_value value by value (eight values per step where AVX2 is on).
void sq16_encode_row(std::span<const float> row, uint8_t* out);
// Encodes a row against an adaptive ruler into 2·d bytes; returns the decoded norm.
float sq16_adaptive_encode_row(std::span<const float> row, std::span<const float> scale,
                               std::span<const float> offset, uint8_t* out);

// The 56 header bytes, decoded without checks (none when fewer are given). Every
// reader of a subsection decodes its header through this function.
struct IvfSubsectionHeader {
  std::array<uint8_t, 8> magic{};
  uint32_t layout = 0;
  uint32_t codec_meta_size = 0;
  uint64_t mean_off = 0;
  uint64_t reserved = 0;
  uint64_t centroids_off = 0;
  uint64_t cluster_idx_off = 0;
  uint64_t per_cluster_blocks_off = 0;
  bool magic_ok() const;
};
inline constexpr uint64_t kIvfSubsectionHeaderLen = 56;
std::optional<IvfSubsectionHeader> decode_ivf_subsection_header(std::span<const uint8_t> bytes);

// A decoded subsection: checked against its own header, the caller's dimension, codec
// and metric, and its checksum. Views point into the given bytes.
struct IvfSubsectionView {
  IvfLayout layout;
  std::span<const uint8_t> bytes;
  std::vector<float> centroid_mean;  // d values
  std::vector<float> centroids;      // k·d values
  std::vector<uint32_t> start_row, row_count;

  struct Cluster {
    std::span<const uint8_t> codes;     // C·m
    std::vector<uint32_t> doc_ids;      // m
    std::span<const uint8_t> rows;      // R·m
    std::vector<float> norms;           // m, when stored
    std::vector<float> scale, offset;   // d each, when stored
  };
  Cluster cluster(uint64_t c) const;
  // The stable id of document r (when stored).
  UInt128 stable_id(uint64_t r) const;
};

Result<IvfSubsectionView, VectorFormatError> parse_ivf_subsection(std::span<const uint8_t> bytes, uint64_t d,
                                                                  RerankCodec codec, Metric metric);

}  // namespace korvel::superfile::vector
