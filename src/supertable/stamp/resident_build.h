// The resident indexes of a hidden vector index: an HNSW graph (served under the
// hnsw_ivf search mode) or a 4-bit flat index (flat_ivf) over every live row of the
// first vector column, built from the SQ16 rerank rows the cell shards already store,
// gated on measured recall, and published as a content-addressed envelope blob that
// the manifest's resident-index reference names.
//
// A resident index is an acceleration only: every refusal (a codec or metric the
// resident scorers cannot rank, too many rows, recall below the register floor) is an
// IndexUnavailable reason logged once per text, and queries then serve IVF.
//
// Blocking; the CPU work runs as one job on the table's reader pool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "superfile/vector/metric.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/vector/resident_availability.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

using query::vector::IndexOutcome;
using U128 = unsigned __int128;

// Envelope kinds of a published resident index.
inline constexpr uint8_t kResidentGraph = 1;
inline constexpr uint8_t kResidentFlat = 2;
// Recall gate: depth, query rows, query seed; the 4-bit rotation seed.
inline constexpr uint64_t kGateK = 10;
inline constexpr uint64_t kGateQueries = 200;
inline constexpr uint64_t kGateSeed = 0xc0ffee00ca11b000ull;
inline constexpr uint64_t kFlatRotationSeed = 0x514752407031a11eull;

// The live rows of one column: stable ids and their SQ16 codes (2 x dim bytes a row),
// each stable id once, in shard then cell order.
struct GatheredPlane {
  std::vector<U128> ids;
  std::vector<uint8_t> codes;
  uint64_t dim = 0;
  uint64_t rows() const { return dim == 0 ? 0 : codes.size() / (2 * dim); }
};

// Gathers the rows of `column` over the snapshot's shards, leaving out superseded
// cells and tombstoned rows. A row whose rerank bytes are not 2 x dim long is Internal.
Result<GatheredPlane, error::BuildError> gather_sq16_rows(const table::SupertableInner& hidden,
                                                          const manifest::ManifestSnapshot& snapshot,
                                                          const std::string& column, uint64_t dim);

// FNV-1a 64 of the snapshot's row population: total rows, lowest and highest stable id,
// and the inline deleted-id list when the list document has one.
uint64_t resident_population_key(const manifest::ManifestSnapshot& snapshot);

// The encoded flat index over the gathered rows, or the reason it is refused.
Result<IndexOutcome<std::vector<uint8_t>>, error::BuildError> assemble_flat_index(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot);
// The encoded graph section over the gathered rows, or the reason it is refused.
Result<IndexOutcome<std::vector<uint8_t>>, error::BuildError> assemble_hnsw_index(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot);

// Wraps `payload` in the resident envelope and stores it under its digest; none (after
// a warning) when the upload fails.
std::optional<manifest::list::RoutingRef> publish_resident_index(const table::SupertableInner& hidden,
                                                                 const manifest::ManifestSnapshot& snapshot,
                                                                 const std::vector<uint8_t>& payload, uint8_t kind);

// Builds and publishes the resident index the search mode asks for (none under ivf);
// never fails: a failure is logged and yields no reference.
std::optional<manifest::list::RoutingRef> build_resident_index_ref(const table::SupertableInner& hidden,
                                                                   const manifest::ManifestSnapshot& snapshot);

}  // namespace korvel::supertable::stamp
