// Byte encodings of cluster-centroid sets and vector summaries (all little-endian).
//
// Cluster centroids, full form:    u32 n, u32 d, "CF32", n x u32 counts, n*d x f32.
// Cluster centroids, routing form: u32 n, u32 d, "CFR0", n x u32 counts, u64 rotation
//   seed, u32 words per code (= ceil(d/64)), n*w x u64 codes, n x f32 norms.
// n = 0 is an empty set whatever follows. Bytes after a block are ignored.
// Vector summary: u32 k, k x f32 centroid, u32 cells, per cell u32 cell id (0xFFFFFFFF:
//   none), u32 block length, block (either form).
// Summary map: as the full-text summary map (u32 count; key length, decimal field id
//   key, value length, value), ascending field id.
#pragma once
#include <span>
#include <string>

#include "supertable/manifest/encoding/decode_error.h"
#include "supertable/manifest/legacy_names.h"
#include "supertable/manifest/vector_summary.h"

namespace korvel::supertable::manifest::encoding {

// The full form. A set without all its floats (stripped) cannot be written: that is a
// programming fault, returned as an "invariant: " text.
Result<std::string, std::string> encode_cluster_centroids(const ClusterCentroids& c);
// The routing form; requires built admission codes (else an "invariant: " text).
Result<std::string, std::string> encode_cluster_centroids_routing(const ClusterCentroids& c);
// Accepts both forms.
Result<ClusterCentroids, DecodeError> decode_cluster_centroids(std::span<const uint8_t> bytes);

// With `routing` set, cells whose admission codes are built take the routing form.
Result<std::string, std::string> encode_vector_summary(const VectorSummary& s, bool routing);
Result<VectorSummary, DecodeError> decode_vector_summary(std::span<const uint8_t> bytes);

Result<std::string, std::string> encode_vector_summary_map(const VectorSummaryMap& m, bool routing);
Result<VectorSummaryMap, DecodeError> decode_vector_summary_map(std::span<const uint8_t> bytes,
                                                                const LegacyNames* legacy);

}  // namespace korvel::supertable::manifest::encoding
