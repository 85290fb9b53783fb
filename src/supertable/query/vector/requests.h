// The request of a table's nearest-neighbour search. A caller fills one request and
// every layer (the Python binding, the catalog's table, the handle-level and
// reader-level drivers) passes it on unchanged, so a new search setting is one new
// field.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fts/selection.h"

namespace korvel::supertable::query::vector {

// A caller's per-call overrides; all absent on the ordinary paths (the engine decides).
struct VectorSearchTuning {
  std::optional<uint64_t> width;        // cells served (0 counts as 1)
  std::optional<uint64_t> rerank_mult;  // exact rerank of k × this many rows
  std::optional<uint64_t> probe;        // search width of a resident graph walk
};

// Only rows whose full-text column `column` holds all (And) or any (Or) of the
// analysed terms of `query` are ranked.
struct VectorFilter {
  std::string column;
  std::string query;
  fts::MatchMode mode = fts::MatchMode::Or;
};

// The k nearest rows of one vector column, closest first.
struct VectorRequest {
  std::string column;
  std::vector<float> query;  // as given: prepared for the column's metric by the search
  uint64_t k = 10;
  VectorSearchTuning tuning{};
  std::optional<VectorFilter> filter{};                  // none: every row ranks
  std::optional<std::vector<std::string>> projection{};  // none: the id column and "score"
};

}  // namespace korvel::supertable::query::vector
