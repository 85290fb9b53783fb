/*
 * Answers a vector search over one table, from request to record batches. reader_vector_search
 * checks the request, gets ranked hits by the filtered or the global path and passes them to
 * ranked_hits_batch. That builds the output from the hits alone when id and score are enough, and
 * otherwise resolves the rows' columns. vector_search wraps this for callers that hold a table and
 * not a reader, and converts the errors.
 */
#include "supertable/query/vector/table_search.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <cmath>

#include "supertable/manifest/manifest_load_error.h"
#include "supertable/query/exec/common/hit_resolution.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/filter/user_placement.h"
#include "supertable/query/vector/filtered_search.h"
#include "supertable/query/vector/global_search.h"
#include "supertable/reader_cache/disk/foreground.h"
#include "utils/int128.h"
#include "utils/trace.h"

namespace korvel::supertable::query::vector {

namespace {

constexpr std::string_view kScore = "score";

const std::string& id_column_of(const table::SupertableReader& reader) {
  return reader.snapshot()->superfile_list().options->id_column;
}

// Whether the id/score batch can answer: no name clash with "score" or the id column
// in the user schema, a projection it covers, and every hit with its stable id.
std::optional<std::vector<int>> lean_columns(const table::SupertableReader& reader, const Projection& projection,
                                             std::span<const SuperfileHit> hits) {
  const std::string& id = id_column_of(reader);
  if (id == kScore) return std::nullopt;
  // A user column of either name would make a projected name ambiguous, so a clash rules out the
  // lean batch even when the projection does not ask for that column.
  if (const auto& schema = reader.snapshot()->superfile_list().options->schema) {
    for (const auto& f : schema->fields())
      if (f->name() == kScore || f->name() == id) return std::nullopt;
  }
  auto indices = id_score_projection_indices(projection, id);
  if (!indices) return std::nullopt;
  // One hit without a stable id rules out the lean batch, because hits_id_score_batch fails on
  // such a hit and does not skip it. With no hits the loop passes, so an empty result can be lean
  // too.
  for (const auto& h : hits)
    if (!h.stable_id) return std::nullopt;
  return indices;
}

Result<std::shared_ptr<arrow::RecordBatch>, QueryError> select_columns(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                       const std::vector<int>& indices) {
  // {0, 1} is the batch's own column order, so it is returned as it is; a projection of score
  // alone gives {1} and needs the selection below.
  if (indices == std::vector<int>{0, 1}) return batch;
  auto selected = batch->SelectColumns(indices);
  if (!selected.ok()) return unexpected(QueryError::internal(selected.status().ToString()));
  return *selected;
}

}  // namespace

// Scales a Cosine query to unit length and copies it unchanged for other metrics. {3, 4} sums to
// 25, has norm 5 and becomes {0.6, 0.8}. Summing in double keeps large components usable: 1e30
// squared overflows a float but not a double.
std::vector<float> calibrated_query(const schema::VectorConfig& column, std::span<const float> query) {
  std::vector<float> out(query.begin(), query.end());
  if (column.metric != schema::Metric::Cosine) return out;
  double sum = 0;
  for (float v : out) sum += double(v) * double(v);
  const double norm = std::sqrt(sum);
  // Only a finite, positive norm scales: a zero or non-finite vector is left as given.
  if (!(norm > 0) || !std::isfinite(norm)) return out;
  for (float& v : out) v = static_cast<float>(double(v) / norm);
  return out;
}

// Maps a projection to positions in the id/score batch, 0 for the id and 1 for the score; none
// means it needs something else. Order and repeats are kept, so score, id, score gives {1, 0, 1}.
std::optional<std::vector<int>> id_score_projection_indices(const Projection& projection, std::string_view id_column) {
  if (!projection) return std::vector<int>{0, 1};
  // An absent projection means both columns, while a present but empty one is not served here. An
  // id column itself called "score" would make the name match both positions.
  if (projection->empty() || id_column == kScore) return std::nullopt;
  std::vector<int> out;
  for (const auto& name : *projection) {
    if (name == id_column) out.push_back(0);
    else if (name == kScore) out.push_back(1);
    else return std::nullopt;
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>, QueryError> hits_id_score_batch(const table::SupertableReader& reader,
                                                                            std::span<const SuperfileHit> hits) {
  std::vector<StableId> ids;
  std::vector<float> scores;
  ids.reserve(hits.size());
  scores.reserve(hits.size());
  // Entry i of both lists comes from hit i, so the ranking order carries over. A hit without an id
  // fails the whole batch, since dropping it would silently shorten the result.
  for (const auto& h : hits) {
    if (!h.stable_id)
      return unexpected(QueryError::internal(fmt::format("hit SuperfileUri({})/{} missing stable _id before output materialization",
                                                         h.superfile_id.to_string(), h.local_doc_id)));
    ids.push_back(*h.stable_id);
    scores.push_back(h.score);
  }
  return exec::common::id_score_batch(id_column_of(reader), ids, scores);
}

Result<Batches, QueryError> reader_vector_search(const table::SupertableReader& reader, const VectorRequest& request) {
  // The column is checked first, so a bad request fails alike on an empty table.
  KORVEL_TRY_ASSIGN(auto config, vector_column_config(*reader.snapshot(), request.column, request.query.size()));
  KORVEL_TRY(exec::common::check_projection(*reader.snapshot(), request.projection));
  const auto k = static_cast<size_t>(request.k);
  // Lives until the function returns, so it spans the search and the building of the output, but
  // not the request checks above.
  reader_cache::disk::ForegroundQueryGuard foreground;
  // Only the global path gets the calibrated query; the filtered one is handed the vector as the
  // request gave it.
  auto hits = request.filter
                  ? vector_hits_filtered(reader, request.tuning, request.column, request.query, k, *request.filter)
                  : vector_search_global_index(reader, request.column, calibrated_query(config, request.query), k,
                                               request.tuning);
  if (!hits) return unexpected(std::move(hits).error());
  return ranked_hits_batch(reader, *hits, request.projection);
}

Result<Batches, QueryError> ranked_hits_batch(const table::SupertableReader& reader,
                                              const std::vector<SuperfileHit>& hits, const Projection& projection) {
  if (auto lean = lean_columns(reader, projection, hits)) {
    KORVEL_TRY_ASSIGN(auto batch, hits_id_score_batch(reader, hits));
    KORVEL_TRY_ASSIGN(auto selected, select_columns(batch, *lean));
    return Batches{selected};
  }
  // The resolve below must be given `placed`, not `hits`: the placement step comes first because
  // columns are read by the placed rows.
  KORVEL_TRY_ASSIGN(auto placed, filter::user_placement_for_scalar_resolve(reader, hits));
  auto ctx = fanout::hit_read_context(reader, runtime_metrics::op_stats::current());
  KORVEL_TRY_ASSIGN(auto batch, exec::common::resolve_hits_named(ctx, placed, projection));
  return Batches{batch};
}

Result<Batches, KorvelError> vector_search(const table::Supertable& table, const VectorRequest& request) {
  ::korvel::utils::trace::CloseOut close_out;  // released once the batches are produced, or with a failure
  auto reader = table.reader();
  if (!reader) return unexpected(manifest::to_korvel(reader.error()));
  auto out = reader_vector_search(*reader, request);
  // The context is added to search errors only; a failure to get the reader returns above without
  // it.
  if (!out) return unexpected(error::from_query_ref(out.error()).with_context("vector_search"));
  std::move(close_out).finish_batches();
  return std::move(*out);
}

}  // namespace korvel::supertable::query::vector
