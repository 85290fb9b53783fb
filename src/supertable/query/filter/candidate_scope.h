// The table-level side of candidate plans: which superfiles can hold a candidate row at
// all (one superfile selection per OR branch of the plan, united), and whether a
// filtered search's per-superfile candidate bitmaps actually restrict the rows it visits.
#pragma once
#include <roaring/roaring.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::filter {

using error::QueryError;
using manifest::SuperfileId;

// The superfiles that may satisfy some OR branch of `plan`; none when every superfile
// survives (some branch gives no prune leaf). Blocks on manifest part loads.
Result<std::optional<std::set<SuperfileId>>, QueryError> surviving_superfile_ids(
    const CandidatePlan& plan, const manifest::ManifestSnapshot& snapshot);

// The candidate rows of a filtered search.
struct CandidateScope {
  // None: not restricted; else the candidate local doc ids of each superfile.
  std::optional<std::map<SuperfileId, std::shared_ptr<const ::Roaring>>> candidates;

  // Whether the candidates leave out some row of the superfiles about to be visited
  // (each given with its document count).
  bool bounds_rows(std::span<const std::pair<SuperfileId, uint64_t>> superfiles) const;
};

}  // namespace korvel::supertable::query::filter
