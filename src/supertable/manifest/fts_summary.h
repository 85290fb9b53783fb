// Building a full-text summary from a column's sorted distinct terms (what a superfile
// writer does after its full-text index is finished). Merging and prefix questions are
// members of FtsSummaryAgg (list/fts_summary_agg.h), implemented in fts_summary.cc.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "supertable/manifest/list/fts_summary_agg.h"

namespace korvel::supertable::manifest {

// The summary of a column holding `terms` (any order, duplicates allowed): a bloom sized
// for the distinct count, the term range (none when empty) and the distinct count.
list::FtsSummaryAgg summary_of_terms(std::vector<std::string> terms,
                                     std::optional<list::LengthTotals> lengths = std::nullopt);

}  // namespace korvel::supertable::manifest
