// The exact scope of a filtered search: per superfile, the live rows that pass the
// pushed filters, found by reading the filters' columns. A search limited to it ranks only
// matching rows, so its top k is the top k among the rows that match however deep they
// lie in the unfiltered ranking. Filters on "score" cannot be decided before the search;
// they are left out here and applied by the fill.
//
// Blocking; reads the snapshot's superfiles (or those of the scope it narrows).
#pragma once
#include <cstdint>
#include <span>

#include "supertable/query/exec/common/search_tvf.h"
#include "supertable/query/fts/requests.h"

namespace korvel::supertable::query::exec::common {

// The rows of `within` (its candidate rows, or every live row of its superfiles when it
// has no candidate map; every superfile of the snapshot when null) that pass the filters
// which do not read "score" (the engine's check, when pushed, decides those it covers).
// Every superfile of the result has a map entry, empty ones included, so the superfiles
// a search visits (and their statistics) stay the same.
Result<fts::SearchScope, QueryError> exact_filter_scope(const table::SupertableReader& reader,
                                                        const fts::SearchScope* within, const Pushed& filters,
                                                        const SchemaPtr& scalar_schema,
                                                        const SchemaPtr& output_schema);
// The same for hints alone.
inline Result<fts::SearchScope, QueryError> exact_filter_scope(const table::SupertableReader& reader,
                                                               const fts::SearchScope* within,
                                                               std::span<const ExprPtr> hints,
                                                               const SchemaPtr& scalar_schema,
                                                               const SchemaPtr& output_schema) {
  return exact_filter_scope(reader, within, Pushed{hints}, scalar_schema, output_schema);
}

// The number of candidate rows of a scope with a candidate map.
uint64_t candidate_count(const fts::SearchScope& scope);

}  // namespace korvel::supertable::query::exec::common
