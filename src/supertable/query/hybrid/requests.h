// The request of a hybrid search: a text part and a vector part over one table, fused
// into one ranking. A caller fills one request and every layer (the Python binding, the
// catalog's table, the handle-level and reader-level drivers) passes it on unchanged.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fts/requests.h"
#include "supertable/query/vector/requests.h"

namespace korvel::supertable::query::hybrid {

// One request with a text part and a vector part; k bounds each side and the result.
struct HybridRequest {
  std::string text_column;
  std::string text_query;
  fts::MatchMode mode = fts::MatchMode::Or;
  std::string vector_column;
  std::vector<float> vector_query;          // as given: prepared for the column's metric
  vector::VectorSearchTuning tuning{};      // overrides of the vector side only
  uint64_t k = 10;                          // per side, and the most rows fused
  fts::Names projection{};                  // read when the fused hits become rows
  std::optional<fts::SearchScope> scope{};  // none: the whole table; set by the SQL function
};

}  // namespace korvel::supertable::query::hybrid
