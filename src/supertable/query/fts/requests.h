// The requests of the full-text searches. A caller fills one request and every layer
// (the Python binding, the catalog's table, the handle-level and reader-level drivers)
// passes it on unchanged, so a new search setting is one new field.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/filter/candidate_scope.h"
#include "supertable/query/fts/bm25_params.h"
#include "supertable/query/fts/selection.h"

namespace korvel::supertable::query::fts {

// Output column names in the caller's order; none: the id column and "score".
using Names = std::optional<std::vector<std::string>>;

// The superfiles a caller's filters allow and, optionally, per superfile the rows they
// allow.
struct SearchScope {
  EntryList superfiles;
  filter::CandidateScope rows;
};

// BM25 top-k search of one full-text column.
struct Bm25Request {
  std::string column;
  std::string query;
  uint64_t k = 10;
  MatchMode mode = MatchMode::Or;
  std::optional<Bm25Params> bm25{};    // none: the column's own parameters
  Names projection{};                  // read when the hits become rows
  std::optional<SearchScope> scope{};  // none: the whole table; set by the SQL search functions
};

// Unranked token match: every live row holding one (Or) or all (And) of the terms.
struct TokenMatchRequest {
  std::string column;
  std::string query;
  MatchMode mode = MatchMode::Or;
  Names projection{};
};

// Unranked exact match of a whole value.
struct ExactMatchRequest {
  std::string column;
  std::string value;
  Names projection{};
};

// The number of rows a token match would return, without fetching them.
struct CountRequest {
  std::string column;
  std::string query;
  MatchMode mode = MatchMode::Or;
};

}  // namespace korvel::supertable::query::fts
