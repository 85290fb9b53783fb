// The statistics records a manifest carries, under the names the manifest code uses.
// The records, their kernels and folds live in the statistics component below the
// superfile layer, so builds can compute them without reaching up into the manifest.
#pragma once
#include "superfile/stats/scalar_stats_agg.h"

namespace korvel::supertable::manifest::list {

using superfile::stats::ScalarStatsAgg;
using superfile::stats::ScalarStatsMap;
using superfile::stats::ScalarValueCounts;
using superfile::stats::StatsMergeMismatch;

}  // namespace korvel::supertable::manifest::list
