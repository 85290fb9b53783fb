// What a snapshot does with the cell-centroid sets of its superfiles' vector summaries:
// the admission encoders of the table's vector columns, stripping the fp32 centroids of
// tables partitioned by vector cell (keeping 1-bit admission codes), building missing
// admission codes ahead of queries, the user-centroid cache that brings fp32 centroids
// back from fully loaded parts for exact rescoring, and exact distances to listed cells.
//
// strip_summary_centroids changes entries in place and must run before the list is
// shared (it skips entries someone else also holds); the rest only read, or fill
// build-once slots, and may run on any thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "superfile/vector/cluster_centroids.h"
#include "supertable/manifest/part/manifest_part.h"
#include "supertable/manifest/superfile_entry.h"

namespace korvel::runtime_bridge {
class CpuPool;
}
namespace korvel::supertable::schema {
struct TableSchema;
}

namespace korvel::supertable::manifest {

using superfile::vector::ClusterCentroids;
using superfile::vector::Metric;
using superfile::vector::RabitqAdmitContext;
using superfile::vector::VectorError;
using superfile::vector::VResult;

// Field id -> the admission context of that vector column (its dimension and seed).
using AdmitEncoders = std::map<uint32_t, RabitqAdmitContext>;

// One encoder per vector column of a fixed-size-list type.
AdmitEncoders admit_encoders(const schema::TableSchema& schema);

// Replaces the fp32 centroids of every matching cell set (the column's dimension, at
// least one centroid, not stripped) by admission codes built from them, for entries
// only `entries` holds.
void strip_summary_centroids(std::vector<std::shared_ptr<const SuperfileEntry>>& entries,
                             const schema::TableSchema& schema);

// Builds every missing admission code of matching, unstripped cell sets, in parallel on
// `pool` (the default pool when null).
void prewarm_summary_admit_slabs(const std::vector<std::shared_ptr<const SuperfileEntry>>& entries,
                                 const schema::TableSchema& schema, runtime_bridge::CpuPool* pool);

// fp32 centroid blocks of fully loaded parts, by (superfile, field) and cell, for the
// exact rescoring of cells whose snapshot summaries were stripped. Immutable once built;
// its holder rebuilds it when the snapshot version changes.
class UserCentroidCache {
 public:
  using Block = std::shared_ptr<const std::vector<float>>;

  static UserCentroidCache from_parts(std::span<const std::shared_ptr<const part::ManifestPart>> parts,
                                      uint64_t snapshot_version);
  // The block of `cell_id` (or the first block without a cell id when none is asked).
  Block cell(const SuperfileId& superfile, uint32_t field_id, std::optional<uint32_t> cell_id) const;
  uint64_t version() const { return version_; }
  bool empty() const { return blocks_.empty(); }

 private:
  std::map<std::pair<SuperfileId, uint32_t>, std::vector<std::pair<std::optional<uint32_t>, Block>>> blocks_;
  uint64_t version_ = 0;
};

// A candidate of an exact distance request: a cell number, or an index into the
// caller's table of cell numbers.
struct DirectCell {
  uint32_t cell = 0;
};
struct CellTableIndex {
  size_t index = 0;
};
using CellCandidateRef = std::variant<DirectCell, CellTableIndex>;

// (cell, distance to `query`) per candidate, in the candidates' order. Refused for a
// stripped set, a cell outside the set or an index outside `cell_table`.
VResult<std::vector<std::pair<uint32_t, float>>> exact_cell_distances(std::span<const float> query, Metric metric,
                                                                     const ClusterCentroids& centroids,
                                                                     std::span<const CellCandidateRef> candidates,
                                                                     std::span<const uint32_t> cell_table = {});

}  // namespace korvel::supertable::manifest
