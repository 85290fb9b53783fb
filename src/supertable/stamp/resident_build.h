// The resident indexes of a hidden vector index: an HNSW graph (served under the
// hnsw_ivf search mode) or a 4-bit flat index (flat_ivf) over every live row of the
// first vector column, built from the SQ16 rerank rows the cell shards already store,
// gated on measured recall, and published as a content-addressed envelope blob that
// the manifest's resident-index reference names.
//
// A resident index is an acceleration only: every refusal (a codec or metric the
// resident scorers cannot rank, too many rows, recall below the register floor) is an
// IndexUnavailable reason logged once per text, and queries then serve IVF. The flat
// index is measured on stored rows left out of their own neighbours, which rank as
// queries that are not table rows do, and kept only where it reaches the target recall
// (the IVF laws are calibrated to it): its plain codes, else with its residual plane.
//
// Blocking; the CPU work runs as one job on the table's reader pool.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "superfile/vector/hnsw_index.h"
#include "superfile/vector/metric.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/vector/resident_availability.h"
#include "supertable/stamp/resident_rows.h"
#include "supertable/table_error.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::stamp {

using query::vector::IndexOutcome;

// Envelope kinds of a published resident index.
inline constexpr uint8_t kResidentGraph = 1;
inline constexpr uint8_t kResidentFlat = 2;
// Recall gate: depth, query rows, query seed; the 4-bit rotation seed.
inline constexpr uint64_t kGateK = 10;
inline constexpr uint64_t kGateQueries = 200;
inline constexpr uint64_t kGateSeed = 0xc0ffee00ca11b000ull;
inline constexpr uint64_t kFlatRotationSeed = 0x514752407031a11eull;

// FNV-1a 64 of the snapshot's row population: total rows, lowest and highest stable id,
// and the inline deleted-id list when the list document has one.
uint64_t resident_population_key(const manifest::ManifestSnapshot& snapshot);

// The encoded flat index over the gathered rows, or the reason it is refused: below the
// register floor, or below vector.target_recall with its residual plane too.
Result<IndexOutcome<std::vector<uint8_t>>, error::BuildError> assemble_flat_index(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot);
// A graph built from scratch over every row of `column` (any metric the column can
// declare: cosine from sq16 codes, l2sq and negdot from sq16_adaptive rows), with its
// base degree and search width calibrated against exact search and walked on the
// configured plane; a column above the probe cap is probed on a strided sample first.
// The reason when the column cannot carry one or the recall stays below the floor.
Result<IndexOutcome<std::vector<uint8_t>>, error::BuildError> assemble_hnsw_sections(
    const table::SupertableInner& hidden, const manifest::ManifestSnapshot& snapshot, const std::string& column);

// A published graph extended with appended rows: the encoded section, the largest
// stable id it covers and the rows inserted.
struct ExtendedGraph {
  std::vector<uint8_t> bytes;
  StableId high_water = 0;
  uint64_t inserted = 0;
};

// The prior graph (covering rows up to `prior_high_water`) with the snapshot's rows
// above that inserted, rechecked on the extended graph; the reason when the snapshot
// is not a pure append of the prior rows, the column cannot be extended, or the
// extended graph falls below the register floor.
Result<IndexOutcome<ExtendedGraph>, error::BuildError> assemble_hnsw_incremental(
    const table::SupertableInner& hidden, superfile::vector::HnswIndex prior, StableId prior_high_water,
    const manifest::ManifestSnapshot& snapshot);

// Wraps `payload` in the resident envelope and stores it under its digest; none (after
// a warning) when the upload fails. The high water is the snapshot's unless given.
std::optional<manifest::list::RoutingRef> publish_resident_index(const table::SupertableInner& hidden,
                                                                 const manifest::ManifestSnapshot& snapshot,
                                                                 const std::vector<uint8_t>& payload, uint8_t kind,
                                                                 std::optional<StableId> high_water = std::nullopt);

// The resident graph of the snapshot a drain is about to commit: the graph its list
// names extended with the appended rows where that applies, else one built in full;
// published, and its reference returned for the drain's commit to name. None when the
// table is above vector.hnsw_max_docs, the build is refused or fails (each logged).
std::optional<manifest::list::RoutingRef> build_hnsw_graph_ref(const table::SupertableInner& hidden,
                                                               const manifest::ManifestSnapshot& snapshot);
// The flat index of the snapshot, published; none when refused or failed (logged).
std::optional<manifest::list::RoutingRef> build_flat_index_ref(const table::SupertableInner& hidden,
                                                               const manifest::ManifestSnapshot& snapshot);
// What the search mode asks a drain's commit to name: the graph (hnsw_ivf), the flat
// index (flat_ivf) or nothing (ivf, or a table without storage).
std::optional<manifest::list::RoutingRef> resident_index_for_commit(const table::SupertableInner& hidden,
                                                                    const manifest::ManifestSnapshot& snapshot);

// Publishes the resident index of each attempt's base in a stamp commit of its own,
// keeping `prior` when it already covers the base's rows (a flat one only when this
// process gated it under the current settings) and otherwise building as a
// drain does; a base whose rows are those of the previous
// attempt reuses that attempt's build. True when the list's reference changed;
// `published` tells whether an index was stored.
Result<bool, error::BuildError> stamp_resident_index(const std::shared_ptr<table::SupertableInner>& hidden,
                                                     const std::optional<manifest::list::RoutingRef>& prior,
                                                     bool* published = nullptr);

}  // namespace korvel::supertable::stamp
