// One committed superfile as a manifest part lists it: identity, data-object locator,
// row count, stable-id range, partition, per-column statistics and summaries, region
// offsets, vector layout, birth version, name stem and physical schema. Entries are
// immutable once built and shared by reference count.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "superfile/vector/vector_layout.h"
#include "supertable/manifest/list/fts_summary_agg.h"
#include "supertable/manifest/list/scalar_stats.h"
#include "supertable/schema/physical.h"
#include "supertable/manifest/subsection_offsets.h"
#include "supertable/manifest/uuid.h"
#include "supertable/manifest/vector_summary.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest {

// Layout of a superfile's vector region ("ivf", "cell_posting", "multi_cell_ivf").
using VectorLayout = superfile::vector::VectorLayout;

struct SuperfileEntry {
  SuperfileId superfile_id;
  SuperfileUri uri;
  uint64_t n_docs = 0;
  StableId id_min = 0;
  StableId id_max = 0;
  std::string partition_key;  // encoded partition key; empty: not assigned yet
  std::optional<int32_t> partition_hint;
  list::ScalarStatsMap scalar_stats;
  list::FtsSummaryMap fts_summary;
  VectorSummaryMap vector_summary;
  std::optional<SubsectionOffsets> subsection_offsets;
  VectorLayout vector_layout = VectorLayout::Ivf;
  uint64_t birth_version = 0;
  std::optional<std::string> stem;
  std::shared_ptr<const schema::PhysicalSchema> physical_schema;

  // The data object key under the table prefix: "data/seg-<uri>.sf.parquet" or
  // "data/<stem>-<uri>.sf.parquet".
  std::string storage_path() const;
  bool operator==(const SuperfileEntry& o) const;
};

// Signed 128-bit decimal text (a leading "-" for negatives).
std::string int128_to_string(StableId v);
// An optional "+" or "-", then one or more ASCII digits, within range; none otherwise.
std::optional<StableId> parse_int128(std::string_view text);

}  // namespace korvel::supertable::manifest
