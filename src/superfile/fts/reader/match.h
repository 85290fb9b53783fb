// Unranked matching and counting over one superfile: the documents (or their number) that
// hold any or all of a list of terms or atoms, without scores. Walks are synchronous and
// consume their cursors; a corrupt block ends them with the malformed-region error.
#pragma once
#include <cstdint>
#include <vector>

#include "superfile/fts/reader/phrase_cursor.h"
#include "superfile/fts/reader/search.h"

namespace korvel::superfile::fts::reader {

enum class MatchMode { Or, And };

// The union's documents, ascending, no duplicates.
Result<std::vector<uint32_t>, FtsError> or_merge_unranked(std::vector<TermCursor>& cursors);
// The number of distinct documents in the union.
Result<uint64_t, FtsError> or_count_unranked(std::vector<TermCursor>& cursors);
// Token match over term cursors built for `n_terms` query terms (absent terms have no
// cursor: AND then matches nothing).
Result<std::vector<uint32_t>, FtsError> token_match(std::vector<TermCursor>& cursors, MatchMode mode, size_t n_terms);

// Documents matching the atoms in `mode` and admitted by `exclude`; appended to `ids`
// (when given) and counted in `count` (when given). AND requires at least one cursor.
Result<void, FtsError> walk_atoms_match(std::vector<AnyCursor>& cursors, MatchMode mode, AtomExcludeFilter* exclude,
                                        std::vector<uint32_t>* ids, uint64_t* count);

}  // namespace korvel::superfile::fts::reader
