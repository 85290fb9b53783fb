// Per-column vector summary of a superfile: its summary centroid and, per IVF cell
// present in it, the cell's cluster centroids with row counts.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/cluster_centroids.h"

namespace korvel::supertable::manifest {

using superfile::vector::AdmitCodes;
using superfile::vector::ClusterCentroids;

struct CellVectorSummary {
  std::optional<uint32_t> cell_id;  // none for a region without cells
  ClusterCentroids clusters;
  bool operator==(const CellVectorSummary&) const = default;
};

// The resident fp32 centroids of every cell summary of a column, transposed into one
// table. A cell of a user grid holds a cluster or two; scored alone, each fills a
// padded block of 16 lanes and waits out its own chain of adds, where one table scores
// the clusters of many cells sixteen to a block. Derived data, built on first use: a
// copy starts empty and equality ignores it.
class JointCentroidTable {
 public:
  struct Table {
    std::vector<float> transposed;     // every summary's clusters in summary order
    std::vector<uint64_t> first_lane;  // per summary: the lane of its first cluster
    // Per summary: the centroid storage it was built from (null when stripped or empty).
    std::vector<const float*> built_from;
    uint64_t lanes = 0;
    uint32_t dim = 0;
  };

  JointCentroidTable() = default;
  JointCentroidTable(const JointCentroidTable&) {}
  JointCentroidTable& operator=(const JointCentroidTable&);
  bool operator==(const JointCentroidTable&) const { return true; }

  // The table of `cells` (all of one dimension), built again when a summary no longer
  // holds the centroids it was built from; none when the summaries' dimensions differ.
  std::shared_ptr<const Table> get(std::span<const CellVectorSummary> cells) const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Table> table_;
};

struct VectorSummary {
  std::vector<float> centroid;
  std::vector<CellVectorSummary> cells;  // in the writer's order
  JointCentroidTable joint;              // of `cells`, for query scoring
  bool operator==(const VectorSummary&) const = default;
};

using VectorSummaryMap = std::map<uint32_t, VectorSummary>;

}  // namespace korvel::supertable::manifest
