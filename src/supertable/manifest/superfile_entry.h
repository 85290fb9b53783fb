// One committed superfile as a manifest part lists it: identity, data-object locator,
// row count, stable-id range, partition, per-column statistics and summaries, region
// offsets, vector layout, birth version, name stem and physical schema. Entries are
// immutable once built and shared by reference count.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "supertable/manifest/list/fts_summary_agg.h"
#include "supertable/manifest/list/scalar_stats.h"
#include "supertable/manifest/physical_schema.h"
#include "supertable/manifest/subsection_offsets.h"
#include "supertable/manifest/uuid.h"
#include "supertable/manifest/vector_summary.h"

namespace korvel::supertable::manifest {

// Layout of a superfile's vector region ("ivf", "cell_posting", "multi_cell_ivf").
enum class VectorLayout { Ivf, CellPosting, MultiCellIvf };
const char* vector_layout_name(VectorLayout l);

using Int128 = __int128;

struct SuperfileEntry {
  SuperfileId superfile_id;
  SuperfileUri uri;
  uint64_t n_docs = 0;
  Int128 id_min = 0;
  Int128 id_max = 0;
  std::string partition_key;  // encoded partition key; empty: not assigned yet
  std::optional<int32_t> partition_hint;
  list::ScalarStatsMap scalar_stats;
  list::FtsSummaryMap fts_summary;
  VectorSummaryMap vector_summary;
  std::optional<SubsectionOffsets> subsection_offsets;
  VectorLayout vector_layout = VectorLayout::Ivf;
  uint64_t birth_version = 0;
  std::optional<std::string> stem;
  std::shared_ptr<const PhysicalSchema> physical_schema;

  // The data object key under the table prefix: "data/seg-<uri>.sf.parquet" or
  // "data/<stem>-<uri>.sf.parquet".
  std::string storage_path() const;
  bool operator==(const SuperfileEntry& o) const;
};

// Signed 128-bit decimal text (a leading "-" for negatives).
std::string int128_to_string(Int128 v);
// An optional "+" or "-", then one or more ASCII digits, within range; none otherwise.
std::optional<Int128> parse_int128(std::string_view text);

}  // namespace korvel::supertable::manifest
