// Hydration of a table's persisted resident vector index (an HNSW graph or a 4-bit flat
// index) from its content-addressed blob. A bundle mapped from a local file is decoded
// without copying, so the decoded index keeps the file mapped while it lives. Callers
// cache the result by uri; nothing is cached here.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/sq4_flat_index.h"
#include "supertable/slow_vector_state/blob_store.h"
#include "utils/int128.h"

namespace korvel::supertable::slow_vector_state {

using ResidentIndexKind = std::variant<superfile::vector::HnswIndex, superfile::vector::Sq4FlatIndex>;

struct ResidentVectorIndex {
  std::optional<ResidentIndexKind> index;  // none when the bundle carries no usable index
  StableId max_id = 0;                     // the highest row id the index covers, as stamped
  uint64_t population_key = 0;             // the digest of the population it was built over
  std::string uri;                         // the reference it was read from
};

// Walk-plane codes of the graph decoder: 0 sq16, 1 sq8, 2 sq4, 3 sq4 residual, and
// kKeepStoredWalkPlane to keep the plane the graph was stamped with.
inline constexpr uint8_t kKeepStoredWalkPlane = 4;

// Fetches (fetch_resident_index_blob), verifies and decodes the bundle named by `ref`
// with walk plane `plane_code`. A frame that is not a resident-index envelope is Parse
// "graph bundle frame"; an envelope without an index, or whose index does not decode,
// is a success without an index.
Result<std::shared_ptr<const ResidentVectorIndex>, SlowVectorStateError> hydrate_resident_index(
    storage::StorageProvider& provider, const RoutingRef& ref, uint8_t plane_code);

}  // namespace korvel::supertable::slow_vector_state
