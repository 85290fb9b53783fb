// Part aggregates: what a manifest part's list entry says about all of its superfiles
// (merged scalar statistics with the birth-version range, the stable-id range and the
// merged full-text summaries). Pruning skips a whole part on them, so they must cover
// every superfile of the part: a column's record or summary that some superfile (or the
// base) lacks, or that failed to merge, is left out rather than narrowed.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/superfile_entry.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::aggregates {

struct PartAggregates {
  list::ScalarStatsMap scalar_stats_agg;
  std::pair<StableId, StableId> id_range{0, 0};
  list::FtsSummaryMap fts_summary_agg;
};

// The aggregates over `entries` (the superfiles a part rebuild adds) and, when given,
// the existing part entry `base` whose superfiles the part keeps.
PartAggregates compute(std::span<const std::shared_ptr<const SuperfileEntry>> entries,
                       const list::ManifestPartEntry* base);

}  // namespace korvel::supertable::manifest::aggregates
