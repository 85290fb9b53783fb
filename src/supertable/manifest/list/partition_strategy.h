// How a table groups its superfiles into manifest parts. The manifest list records the
// strategy in force; the table options hold the one a new table starts with. Values:
// copying copies the strategy (a vector-cell grid shares its centroid tables).
#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "superfile/vector/cluster_centroids.h"
#include "supertable/manifest/list/routing.h"

namespace korvel::supertable::manifest::list {

using superfile::vector::ClusterCentroids;

// Partition strategies: how superfiles are grouped into parts.
struct TimeRange {
  std::string column;  // an Int64 or Timestamp column
  int64_t granularity_secs = 0;
  bool operator==(const TimeRange&) const = default;
};
struct Hash {
  std::string column;
  uint32_t n_buckets = 0;
  bool operator==(const Hash&) const = default;
};
struct ColumnRange {
  std::string column;
  std::vector<std::string> boundaries;  // byte strings, in order
  bool operator==(const ColumnRange&) const = default;
};
struct VectorCell {
  std::string column;
  ClusterCentroids clusters;  // one cluster per cell
  CellRoutingParams routing;
  bool operator==(const VectorCell&) const = default;
};
struct IngestionTime {
  int64_t granularity_secs = 86400;
  bool operator==(const IngestionTime&) const = default;
};
using PartitionStrategy = std::variant<TimeRange, Hash, ColumnRange, VectorCell, IngestionTime>;

}  // namespace korvel::supertable::manifest::list
