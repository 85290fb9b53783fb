// Which superfiles a full-text call on one column must visit, and the parse of its
// query. A query is parsed with the column's analyzer into clause lists; its positive
// side becomes one presence leaf; pruning (manifest statistics, full-text summaries,
// term-index routing) drops superfiles that cannot hold the terms, and the field-id
// filter drops superfiles that do not store the column at all.
//
// Blocking calls that read one immutable snapshot (and, through pruning, its parts and
// term index); safe from any thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "superfile/fts/query.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/prune.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::fts {

using error::QueryError;
using manifest::EntryList;
using superfile::fts::query::Phrase;

// The match mode of the full-text calls: a row needs all (And) or one (Or) of the
// positive terms and phrases.
enum class MatchMode : uint8_t { And = 0, Or = 1 };
inline const char* mode_name(MatchMode m) { return m == MatchMode::And ? "And" : "Or"; }

// The positive side of an unranked match.
struct UnrankedMatchSet {
  std::vector<std::string> terms;  // each once, in order of first appearance
  std::vector<Phrase> phrases;
  bool any = true;
};
// The negated side: a row holding any of these is excluded.
struct UnrankedNegatives {
  std::vector<std::string> terms;
  std::vector<Phrase> phrases;
};

// "no full-text index for column {quoted}: this table has no full-text-indexed columns"
// or "no full-text index for column {quoted}; full-text-indexed columns: {a, b}".
std::string no_fts_index_message(std::string_view column, const std::vector<supertable::schema::FtsConfig>& configs);
// The analyzer of a full-text column, or InvalidQuery with no_fts_index_message.
Result<std::shared_ptr<const superfile::fts::tokenize::Tokenizer>, QueryError> column_analyzer(
    const manifest::ManifestSnapshot& snapshot, std::string_view column);

// The presence leaf of a query's positive side: the terms, then each phrase's terms.
// A lone phrase needs every one of its terms whatever `any` says.
prune::TermsLeaf presence_leaf(std::string_view column, const std::vector<std::string>& terms,
                               const std::vector<Phrase>& phrases, bool any);

// Whether the entry stores the column of field id `field`: it records no physical
// schema, or the first of its columns with that field id is not a vector column.
bool stores_column(const manifest::SuperfileEntry& entry, uint32_t field);

// Pruning by `leaves`, then only superfiles that store the column: an entry without a
// physical schema stays; one whose first column with the field id is a vector column,
// or that has no such column, is dropped. A name the schema lacks is not filtered.
Result<EntryList, QueryError> select_fts_superfiles(const manifest::ManifestSnapshot& snapshot,
                                                    std::span<const prune::PruneLeaf> leaves, std::string_view column);

// What parse_and_prune yields.
struct PrunedQuery {
  UnrankedMatchSet positive;
  UnrankedNegatives negatives;
  EntryList superfiles;
};

// "only negated terms; at least one positive term is required".
inline constexpr std::string_view kOnlyNegated = "only negated terms; at least one positive term is required";

// Parses the query with the column's analyzer, picks its positive side (the must side
// when it has one, else the should side with any = true) and selects the superfiles.
// A query that analyses to nothing gives an empty result without pruning.
Result<PrunedQuery, QueryError> parse_and_prune(const manifest::ManifestSnapshot& snapshot, std::string_view column,
                                                std::string_view query, MatchMode mode);

}  // namespace korvel::supertable::query::fts
