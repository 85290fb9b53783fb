// The front door of nearest-neighbour search on one vector column of a table: checks
// the column and the projection, prepares the query for the column's metric (unit
// length for cosine), counts itself as a running foreground query, searches both the
// hidden index and the undrained user superfiles, and returns one batch: the id column
// and "score" when the projection asks for nothing else and every hit carries its
// stable id, otherwise the projected columns of the rows that hold the hits.
//
// Blocking; any number of searches may run on one handle at once.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/query/vector/fanout_driver.h"
#include "supertable/table/supertable.h"
#include "utils/korvel_error.h"

namespace korvel::supertable::query::vector {

using Projection = std::optional<std::vector<std::string>>;
using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

// The query as the column's metric searches it: unit length for cosine (a zero vector
// stays as it is), otherwise unchanged.
std::vector<float> calibrated_query(const schema::VectorConfig& column, std::span<const float> query);

// Which columns of the id/score batch the projection selects (0 the id column, 1
// "score"), or none when the batch cannot serve it.
std::optional<std::vector<int>> id_score_projection_indices(const Projection& projection, std::string_view id_column);

// The id/score batch of a hit list; Internal "hit {}/{} missing stable _id before output
// materialization" for a hit without its stable id.
Result<std::shared_ptr<arrow::RecordBatch>, QueryError> hits_id_score_batch(const table::SupertableReader& reader,
                                                                            std::span<const SuperfileHit> hits);

// One batch of ranked hits in their order: built from the hits alone when the
// projection asks only for the id column and "score" and every hit carries its stable
// id; otherwise the projected columns read from the rows that hold the hits, "score"
// taken from each hit.
Result<Batches, QueryError> ranked_hits_batch(const table::SupertableReader& reader,
                                              const std::vector<SuperfileHit>& hits, const Projection& projection);

// The search on an existing reader (one pinned snapshot): the filtered search (see
// filtered_search.h) when the request has a filter, else the global-index search.
Result<Batches, QueryError> reader_vector_search(const table::SupertableReader& reader, const VectorRequest& request);

// The table handle's search: a reader on the current snapshot (refreshed when the
// policy says so), then the reader's search; query failures come back with the context
// "vector_search".
Result<Batches, KorvelError> vector_search(const table::Supertable& table, const VectorRequest& request);

}  // namespace korvel::supertable::query::vector
