// Merging quantised IVF subsections cluster by cluster (compaction of vector columns):
// cluster j of the result is the union of cluster j of every input. Rows keep their
// 1-bit codes; rerank rows are copied unless the cluster's quantisation grid had to
// widen, in which case they are re-encoded into the merged grid. Inputs are taken from
// opened vector readers (by column or packed cell) or parsed from subsection bytes.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "superfile/error/build_error.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/merged_ivf_subsection.h"
#include "superfile/vector/rerank_codec.h"
#include "utils/result.h"
#include "utils/int128.h"

class Roaring;

namespace korvel::superfile::vector {
class ClusterCentroids;
}
namespace korvel::superfile::vector::reader {
class VectorReader;
}

namespace korvel::superfile::vector::ivf_merge {

using vector::MergedIvfSubsection;

// One quantised IVF subsection ready for merging.
struct Sq8IvfMergeInput {
  std::vector<uint8_t> bytes;          // the whole subsection, CRC included
  std::vector<float> scales, offsets;  // n_clusters·dim each (empty for sq16)
  std::optional<std::vector<UInt128>> stable_ids;
  std::optional<std::vector<std::optional<uint32_t>>> remap;  // per local row: new number, or dropped
  uint64_t dim = 0;
  uint64_t n_clusters = 0;
  uint32_t n_docs = 0;
  uint64_t cluster_idx_off = 0, centroids_off = 0, per_cluster_blocks_off = 0;
  uint64_t code_bytes = 0, rerank_row_bytes = 0, per_doc_stride = 0;
  uint32_t doc_base = 0;
  Metric metric = Metric::L2Sq;
  RerankCodec codec = RerankCodec::Sq8Residual;
};

// Checks that the cluster index, centroids, rulers and every cluster block of an input
// lie inside its bytes (VectorReadError otherwise); readers of the input rely on it.
Result<void, error::BuildError> check_merge_input(const Sq8IvfMergeInput& in);

// The merge input of a column (refused for a multi-cell region) or of a column/cell by
// index; reads only bytes at hand.
Result<Sq8IvfMergeInput, error::BuildError> sq8_ivf_merge_input(const reader::VectorReader& r, std::string_view column,
                                                                uint32_t doc_base);
Result<Sq8IvfMergeInput, error::BuildError> sq8_ivf_merge_input_at(const reader::VectorReader& r, uint64_t index,
                                                                   uint32_t doc_base);

// One (reader, column, doc_base, deleted rows) per input.
struct MergeItem {
  const reader::VectorReader* reader = nullptr;
  std::string column;
  uint32_t doc_base = 0;
  std::shared_ptr<const ::Roaring> deleted;
};
Result<MergedIvfSubsection, error::BuildError> merge_sq8_ivf_subsections(const std::vector<MergeItem>& items);
Result<MergedIvfSubsection, error::BuildError> merge_sq8_ivf_subsections_from_parsed(
    const std::vector<Sq8IvfMergeInput>& inputs);
// Stable ids of the merged rows in merged local order.
Result<std::vector<UInt128>, error::BuildError> stable_ids_in_merged_local_order(const std::vector<Sq8IvfMergeInput>& inputs);
// ---- splicing whole clusters into cells (the drain's splice mode): rows are copied
// byte for byte with their cluster's rulers, never re-clustered or re-encoded; local
// row numbers become document positions and stable ids travel with the rows.

// One cluster of one parsed subsection, with the stable ids of that subsection's rows
// (indexed by the rows' local numbers there).
struct Fragment {
  const Sq8IvfMergeInput* input = nullptr;
  uint64_t cluster = 0;
  const std::vector<UInt128>* stable_ids = nullptr;
};
// A spliced subsection and the stable id of each of its rows, in local row order.
using SplicedCell = std::pair<MergedIvfSubsection, std::vector<UInt128>>;

// Parses a cell subsection held in memory into a merge input (doc_base 0, no remap).
Result<Sq8IvfMergeInput, error::BuildError> sq8_ivf_merge_input_from_subsection(
    std::span<const uint8_t> bytes, uint64_t dim, uint64_t n_clusters, uint32_t n_docs, Metric metric,
    RerankCodec codec, std::optional<std::vector<UInt128>> stable_ids);
// One cell subsection with one cluster per fragment; none when there are no rows.
Result<std::optional<SplicedCell>, error::BuildError> splice_fragments_into_cell(const std::vector<Fragment>& fragments);
// The clusters of `existing` then those of `incoming` (empty ones kept) as one subsection.
Result<SplicedCell, error::BuildError> merge_fragment_subsections(const MergedIvfSubsection& existing,
                                                                  const std::vector<UInt128>& existing_ids,
                                                                  const MergedIvfSubsection& incoming,
                                                                  const std::vector<UInt128>& incoming_ids, uint64_t dim,
                                                                  Metric metric);
// Routes every non-empty cluster of the inputs to its nearest target cell (by its
// centroid) and splices one subsection per cell, cells in parallel. A single-subsection
// input without inline stable ids uses its entry of `stable_ids_per_input`.
struct RouteInput {
  const reader::VectorReader* reader = nullptr;
  std::string column;
};
Result<std::map<uint32_t, SplicedCell>, error::BuildError> route_clusters_into_cells(
    const std::vector<RouteInput>& inputs, const std::vector<std::vector<UInt128>>& stable_ids_per_input,
    const vector::ClusterCentroids& target, Metric metric);

// How many clusters a cell of n rows should have.
uint64_t effective_fine_n_cent(uint64_t dim, RerankCodec codec, uint64_t n_rows);

}  // namespace korvel::superfile::vector::ivf_merge
