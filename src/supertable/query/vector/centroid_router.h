// The centroid router: an HNSW graph over every fine-cluster centroid of the hidden
// vector index's cells (one node per fine cluster of every cell superfile of one
// column), so a query finds its nearest fine clusters table-wide at once. Node vectors
// are the full-precision centroids read from the snapshot's centroid section (unit
// length under cosine). Its persisted form "KRVCGR01" stores node identities and the
// graph, never the vectors, which are read again when it is decoded.
//
// Positions in a router index the superfile list it was built or decoded against; the
// router cache keys a router by that snapshot's manifest id.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/slow_vector_state/centroid_section.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::vector {

using error::QueryError;
using ReaderList = std::vector<std::shared_ptr<const superfile::reader::SuperfileReader>>;

struct CentroidRouterGraph {
  superfile::vector::Fp32Scorer scorer;
  superfile::vector::Hnsw graph;
  std::vector<std::pair<size_t, uint32_t>> entries;  // node i: (superfile position, fine cluster)
  superfile::vector::Metric metric{};
};

// (fine-cluster id, centroid) of every packed cell of one cell superfile, from the
// centroid section, in cell then cluster order. A cell whose stored dimension is not
// `dim` is Internal: its vectors would score misaligned.
Result<std::vector<std::pair<uint32_t, std::vector<float>>>, QueryError> global_fine_cluster_vectors(
    const superfile::reader::SuperfileReader& reader, std::string_view column, uint32_t field_id,
    const slow_vector_state::CentroidSection& section, const manifest::SuperfileId& superfile_id, uint64_t dim);

Result<CentroidRouterGraph, QueryError> build_centroid_router(const manifest::EntryList& entries,
                                                              const ReaderList& readers, std::string_view column,
                                                              uint32_t field_id,
                                                              const slow_vector_state::CentroidSection& section,
                                                              uint64_t dim, superfile::vector::Metric metric);

struct ClusterVector {
  size_t position = 0;
  uint32_t cluster = 0;
  std::vector<float> centroid;
};
CentroidRouterGraph build_centroid_router_from_cluster_vectors(std::vector<ClusterVector> vectors, uint64_t dim,
                                                               superfile::vector::Metric metric);

// Which fine clusters the router selects for sample queries, per superfile position and
// query (cluster -> rank, 0 closest): the probe-law recalibration's record of the router.
// A rank below F means a query served at fan-out F, with the beam serving uses, selects
// the cluster on this graph.
struct RouterFanoutSelection {
  std::vector<std::vector<std::unordered_map<uint32_t, uint32_t>>> selections;
  size_t fanout_ceiling = 1;
  double recall_floor = 0;
  double parity_gap = 0;
};
// Each query (dim floats of `query_rows`) is jittered by a fixed-seed sequence before
// the walk, so repeated calls select alike.
RouterFanoutSelection build_router_fanout_selection(const CentroidRouterGraph& router,
                                                    std::span<const float> query_rows, uint64_t dim,
                                                    size_t position_count, const config::VectorSettings& settings);

// The persisted section.
std::vector<uint8_t> encode_centroid_router_section(const CentroidRouterGraph& router,
                                                    const manifest::EntryList& entries, uint64_t dim);
// None when the section cannot serve the current list: malformed, another dimension, a
// superfile no longer listed, a cluster the centroid section no longer holds, or a
// fine cluster of the centroid section the section does not cover (newly drained
// clusters must stay reachable).
std::optional<CentroidRouterGraph> decode_centroid_router_section(std::span<const uint8_t> bytes,
                                                                  const manifest::EntryList& entries,
                                                                  const ReaderList& readers, std::string_view column,
                                                                  uint32_t field_id,
                                                                  const slow_vector_state::CentroidSection& section,
                                                                  uint64_t dim, superfile::vector::Metric metric);

// The automatic rule: a large hidden index (documents at or above the scale floor)
// whose smallest stamped fan-out is well below its fine-cluster count.
bool auto_prefers_centroid_graph(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                                 const config::VectorSettings& settings);

// Whether the centroid-graph router serves a hidden-table query at this k.
bool resolve_ivf_router(config::IvfRouter router, std::optional<uint64_t> stamped_fanout,
                        const manifest::ManifestSnapshot& snapshot, std::string_view column,
                        const config::VectorSettings& settings);

// The cached router of one column and the manifest id of the list it indexes.
struct StampedCentroidRouter {
  std::string column;
  CentroidRouterGraph router;
  uint64_t stamp = 0;
};

}  // namespace korvel::supertable::query::vector
