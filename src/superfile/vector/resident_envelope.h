// The resident-index envelope "KRVVGB01": the frame of a table's persisted resident
// vector index. It records the row population the index covers (a digest and the
// highest covered stable id) and carries the encoded index as a typed payload, which
// a reader may take without copying. Layout in resident_envelope.cc.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/shared_bytes.h"
#include "superfile/vector/sq4_flat_index.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

struct ResidentIndexEnvelope {
  uint64_t population_key = 0;
  UInt128 max_id = 0;
  std::vector<uint8_t> graph;  // kept, never interpreted
  uint8_t kind = 0;            // 0 none, 1 graph section, 2 flat index
  SharedBytes payload;         // empty for kind 0
};

// The envelope bytes; payload = (kind 1 or 2, bytes) or none.
std::vector<uint8_t> encode_resident_envelope(uint64_t population_key, uint64_t max_id_low, uint64_t max_id_high,
                                              std::span<const uint8_t> graph,
                                              std::optional<std::pair<uint8_t, std::span<const uint8_t>>> payload);
// None when malformed; with `share` the payload is a slice of `bytes`, else a copy. An
// unknown kind decodes as an envelope without an index.
std::optional<ResidentIndexEnvelope> decode_resident_envelope(const SharedBytes& bytes, bool share);

// A hydrated resident index with the highest stable id it covers.
struct HydratedResidentIndex {
  std::variant<std::monostate, HnswIndex, Sq4FlatIndex> index;
  UInt128 max_id = 0;
  uint64_t population_key = 0;
};

// Decodes an envelope and its payload for a column of `column_dim` dimensions. An index
// whose stored dimension differs from the column's is dropped with a warning (the
// column is then served without a resident index), as is an undecodable payload.
// None only when the envelope frame itself is malformed.
std::optional<HydratedResidentIndex> hydrate_resident_index(const SharedBytes& bytes, uint64_t column_dim,
                                                            uint8_t walk_preference);

// FNV-1a 64 over the population the index covers: total rows (u64 LE), lowest id-range
// start (u128 LE), highest id-range end (u128 LE) and an optional snapshot byte string.
uint64_t resident_index_population_key(uint64_t total_rows, UInt128 lowest_start, UInt128 highest_end,
                                       std::optional<std::span<const uint8_t>> extra);

}  // namespace korvel::superfile::vector
