// Packing a vector table's buffered rows into cell shards: every row is assigned to its
// nearest cell of the table's grid (with optional replicas on the cells it borders),
// cells are spread over at most W shards (cell c goes to shard c mod W), and each shard
// with primary rows becomes one superfile whose vector region holds one IVF subsection
// per cell. The body keeps its rows in ascending stable-id order, as every superfile
// that spans an id range must; the subsections carry the stable ids of their rows.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "superfile/vector/cluster_centroids.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/options.h"
#include "supertable/table_error.h"
#include "supertable/writer/buffered_batch.h"
#include "supertable/writer/shard_build.h"
#include "utils/int128.h"

namespace korvel::supertable::table {
class SupertableInner;
}
namespace korvel::runtime_bridge {
class CpuPool;
}

namespace korvel::supertable::writer {

struct AssignedRow {
  StableId id = 0;
  bool primary = true;
  uint32_t row = 0;  // position in the commit's rows
};

// One cell and its rows: primaries first, then replicas, each by ascending id.
struct AssignedCellGroup {
  uint32_t cell = 0;
  std::vector<AssignedRow> rows;
};

struct PreparedSuperfile;
template <class T>
class ShardChannel;

struct PackOptions {
  superfile::vector::Metric metric = superfile::vector::Metric::L2Sq;
  // When set, each shard is prepared (named after `stem`) and sent here as soon as it
  // is built, for an uploader to store while later shards still build; the result then
  // holds no outputs.
  ShardChannel<std::pair<uint32_t, PreparedSuperfile>>* channel = nullptr;
  std::optional<std::string> stem;
  size_t shards = 1;  // W, at least 1
  runtime_metrics::op_stats::CollectorRef stats;
  float replica_factor = 1.0f;  // > 1 adds replicas on the nearest borders
  // The column the grid record names; the table's first vector column when empty.
  std::string grid_column;
};

// Buckets (cell, payload) pairs by cell mod W; non-empty buckets in index order, each
// with its cells ascending.
template <class P>
std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, P>>>> group_cells_by_packed_shard(
    std::vector<std::pair<uint32_t, P>> cells, size_t w) {
  const size_t n = std::max<size_t>(1, w);
  std::vector<std::vector<std::pair<uint32_t, P>>> buckets(n);
  for (auto& c : cells) buckets[c.first % n].push_back(std::move(c));
  std::vector<std::pair<uint32_t, std::vector<std::pair<uint32_t, P>>>> out;
  for (size_t s = 0; s < n; ++s) {
    if (buckets[s].empty()) continue;
    std::stable_sort(buckets[s].begin(), buckets[s].end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.emplace_back(static_cast<uint32_t>(s), std::move(buckets[s]));
  }
  return out;
}

// Assigns every row (its vector and id) to cells: one primary cell each, plus, with a
// factor above 1, replicas on the alternatives with the smallest margins. Groups by
// ascending cell.
Result<std::vector<AssignedCellGroup>, error::BuildError> assign_commit_rows(
    const std::vector<std::span<const float>>& vectors, const std::vector<StableId>& ids,
    const superfile::vector::ClusterCentroids& grid, const PackOptions& options, uint64_t rot_seed,
    runtime_bridge::CpuPool& pool);

// The packed shards of a commit: one output per shard with primary rows, in shard
// order, each with its shard index as partition hint.
struct PackedShards {
  std::vector<ShardOutput> outputs;
  std::vector<std::optional<uint32_t>> hints;
};
Result<PackedShards, error::BuildError> commit_shards_via_drain(const std::vector<BufferedBatch>& batches,
                                                                const table::SupertableInner& table,
                                                                const manifest::ManifestSnapshot& snapshot,
                                                                const superfile::vector::ClusterCentroids& grid,
                                                                const PackOptions& options);

// A cell's vector configuration: no shared centroids, a codec that keeps a rerank row,
// and about 2 MiB of encoded rows per cluster.
superfile::vector::VectorConfig cell_vector_config(const supertable::schema::VectorConfig& column, uint64_t rows);
// The fine cluster count of a cell of `rows` rows: about 2 MiB of encoded rows per
// cluster, at least 1 (an empty cell still gets one).
uint64_t cell_fine_cluster_count(uint64_t dim, uint64_t rows);

// W, the number of packed cell shards a table's cells are spread over (cell c lives in
// shard c mod W): the width of the table's writer pool, at least 1. Commit-side packing,
// the drain and cell splits all take it from here, so their shards line up.
size_t writer_width(const options::SupertableOptions& options);

}  // namespace korvel::supertable::writer
