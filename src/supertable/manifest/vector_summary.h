// Per-column vector summary of a superfile: its summary centroid and, per IVF cell
// present in it, the cell's cluster centroids with row counts.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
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

struct VectorSummary {
  std::vector<float> centroid;
  std::vector<CellVectorSummary> cells;  // in the writer's order
  bool operator==(const VectorSummary&) const = default;
};

using VectorSummaryMap = std::map<uint32_t, VectorSummary>;

}  // namespace korvel::supertable::manifest
