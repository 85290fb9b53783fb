// Candidate bitmaps of a filtered search: per superfile, the body rows a filter (or a set
// of stable ids) admits, deleted rows already removed. The same shape serves as the allow
// map of a vector fan-out, which carries body rows over to a cell-packed superfile's
// vector numbering itself.
//
// - fanout_candidate_bitmaps runs one per-superfile bitmap work over a list of
//   superfiles through the search fan-out (tiered open, tier counts, codec check) and
//   collects one entry per superfile, empty bitmaps included.
// - candidate_bitmaps_from_plan evaluates a candidate plan of pushed filters.
// - candidate_scope selects the superfiles pushed filters may match and, unless the plan
//   cannot narrow rows, their candidate rows.
//
// Blocking calls pinned to the reader's snapshot; the first failing superfile fails the
// call and no partial map is returned.
#pragma once
#include <vector>

#include "supertable/query/filter/bitmap_works.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/vector/fanout_driver.h"

namespace korvel::supertable::query::vector {

// Superfile id -> its candidate body rows.
using CandidateMap = AllowMap;
using BitmapWork = fanout::UnitWork<fanout::NoPayload, filter::BitmapResult>;

// One entry per listed superfile; an empty list opens nothing.
Result<CandidateMap, QueryError> fanout_candidate_bitmaps(const table::SupertableReader& reader,
                                                          const manifest::EntryList& superfiles,
                                                          const BitmapWork& work);

// The plan's rows in each superfile (`plan` must not be the unconstrained form). A plan
// holding a LIKE leaf may leave a superfile unnarrowed: all its live rows then. Internal
// "bounded CandidatePlan evaluated to Unbounded — planner bug" otherwise.
Result<CandidateMap, QueryError> candidate_bitmaps_from_plan(const table::SupertableReader& reader,
                                                             const manifest::EntryList& superfiles,
                                                             const filter::CandidatePlan& plan);

// Whether the plan holds a LIKE leaf anywhere under its AND and OR nodes.
bool possibly_unbounded(const filter::CandidatePlan& plan);

// The superfiles the filters may match (pruned, then the plan's survivors, in selection
// order) and their candidate rows: none for an unconstrained plan, an empty map when no
// superfile is left.
Result<fts::SearchScope, QueryError> candidate_scope(const table::SupertableReader& reader,
                                                     const std::vector<filter::ExprPtr>& filters,
                                                     const filter::CandidatePlan& plan);

}  // namespace korvel::supertable::query::vector
