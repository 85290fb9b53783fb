// Unranked full-text reads over a table: token match (every live row holding all or
// any of the query's terms and phrases and none of its negated ones), exact match
// (every live row whose value equals a string byte for byte) and match counting (the
// number of rows token match would return, without fetching them).
//
// Each selects its superfiles from the manifest and the term index, looks the terms up
// in the term index once, then runs one task per superfile through the fan-out. Hits
// carry score 0 and their stable id, grouped by superfile in selection order and
// ascending by local row inside one. Deleted rows are never returned or counted.
// Blocking calls pinned to the reader's snapshot.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "supertable/query/fts/unit_kernel.h"  // first: see there
#include "supertable/query/fts/selection.h"
#include "supertable/query/superfile_hit.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::fts {

using table::SupertableReader;

Result<std::vector<SuperfileHit>, QueryError> token_match_hits(const SupertableReader& reader, std::string_view column,
                                                               std::string_view query, MatchMode mode);

Result<std::vector<SuperfileHit>, QueryError> exact_match_hits(const SupertableReader& reader, std::string_view column,
                                                               std::string_view value);

Result<uint64_t, QueryError> token_match_count(const SupertableReader& reader, std::string_view column,
                                               std::string_view query, MatchMode mode);

// The count of a single plain term straight from the term index, when it can be exact:
// the index lists every selected superfile and none of them ever had a tombstone.
std::optional<uint64_t> count_from_term_index(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                                              const std::string& term, const EntryList& selected);

}  // namespace korvel::supertable::query::fts
