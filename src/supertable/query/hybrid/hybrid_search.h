// Hybrid search: one request with a text part and a vector part over one table. A BM25
// search of a full-text column and a nearest-neighbour search of a vector column run side
// by side on the same pinned snapshot, each asked for k hits; their rankings are fused by
// reciprocal rank (rrf_fuse) into at most k rows, higher score better.
//
// Both columns and the query vector are checked before anything runs, k = 0 included,
// so a bad request never passes as an empty result. Not counted as a foreground query.
// Blocking; any number may run at once on one handle.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/hybrid/requests.h"
#include "supertable/query/vector/fanout_driver.h"
#include "supertable/table/supertable.h"
#include "utils/korvel_error.h"

namespace korvel::supertable::query::hybrid {

using error::QueryError;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using Projection = std::optional<std::vector<std::string>>;

// The fused hits on an existing reader. Errors: the text side's checks and failures
// first, then the vector side's; InvalidQuery "query vector holds a non-finite value
// at position {}" for a NaN or infinite component.
Result<std::vector<SuperfileHit>, QueryError> hybrid_search_scoped(const table::SupertableReader& reader,
                                                                   const HybridRequest& request);

// One batch of the fused rows in fused order: the projected columns with "score" the
// fused score; no projection gives the id column and "score". The projection is checked
// before any search; hybrid_search_scoped does not read it.
Result<Batches, QueryError> reader_hybrid_search(const table::SupertableReader& reader, const HybridRequest& request);

// A reader on the current snapshot (refreshed when the policy says so) serves both
// sides and the resolution; query failures come back as "hybrid_search: {}".
Result<Batches, KorvelError> hybrid_search(const table::Supertable& table, const HybridRequest& request);

}  // namespace korvel::supertable::query::hybrid
