// The full-text operations of a table: BM25 top-k search, token match, exact match,
// match count and tokenize, on two levels.
// - Reader level: one pinned snapshot for the whole call; the call counts as a running
//   foreground query (the disk cache's background fill yields to it); failures are
//   QueryErrors.
// - Handle level: takes a fresh reader per call (so it sees the current snapshot) and
//   reports every failure as a KorvelError whose message starts with the operation
//   name ("bm25_search: ..."); a failure to obtain the reader carries no such prefix.
// Blocking calls; any number may run at once on one handle.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/query/fts/bm25_search.h"
#include "supertable/table/supertable.h"
#include "utils/korvel_error.h"

namespace korvel::supertable::query::fts {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using table::Supertable;

// ---- reader level
// The projection is checked first (k = 0 included); then one batch of the ordered hits.
Result<Batches, QueryError> bm25_search(const SupertableReader& reader, const Bm25Request& request);
// The hits alone: the request's projection is not read.
Result<std::vector<SuperfileHit>, QueryError> token_match(const SupertableReader& reader,
                                                          const TokenMatchRequest& request);
Result<std::vector<SuperfileHit>, QueryError> exact_match(const SupertableReader& reader,
                                                          const ExactMatchRequest& request);
Result<uint64_t, QueryError> count(const SupertableReader& reader, const CountRequest& request);

// ---- handle level
Result<Batches, KorvelError> bm25_search(const Supertable& table, const Bm25Request& request);
Result<Batches, KorvelError> token_match(const Supertable& table, const TokenMatchRequest& request);
Result<Batches, KorvelError> exact_match(const Supertable& table, const ExactMatchRequest& request);
Result<uint64_t, KorvelError> count(const Supertable& table, const CountRequest& request);
// The column analyzer's tokens of `text`, in order (empty for only stop words).
Result<std::vector<std::string>, KorvelError> tokenize(const Supertable& table, std::string_view column,
                                                       std::string_view text);

}  // namespace korvel::supertable::query::fts
