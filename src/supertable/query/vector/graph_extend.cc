/*
 * Extends an existing HNSW graph on a reader pool and returns it with a freshly measured recall,
 * leaving the caller to judge that figure. The input is moved through the job and its vectors come
 * back in the output; on failure the prior graph is not returned.
 */
#include "supertable/query/vector/graph_extend.h"

#include <algorithm>

#include "superfile/vector/calibration.h"

namespace korvel::supertable::query::vector {

namespace {

namespace sv = superfile::vector;
constexpr uint64_t kExtendLevelSeed = 0x51ed270b2e676da5ull;

sv::VResult<GraphExtendOutput> run(GraphExtendInput in) {
  const sv::HnswParams params{16, in.m0, in.ef_construction, kExtendLevelSeed};
  auto extended = in.walk ? sv::Hnsw::extend(std::move(in.prior), *in.walk, params)
                          : sv::Hnsw::extend(std::move(in.prior), in.rerank, params);
  if (!extended) return unexpected(std::move(extended).error());
  const uint64_t queries = extend_recheck_queries(in.rows, in.probe_cap);
  // With a walk set, the graph is extended and searched over it, while the rerank set is still
  // passed for the measurement. This must precede the moves below, which empty both.
  const double recall =
      in.walk ? sv::measure_recall(*extended, *in.walk, in.rerank, in.ef, kExtendRecheckK, queries, kExtendRecheckSeed)
              : sv::measure_recall(*extended, in.rerank, in.rerank, in.ef, kExtendRecheckK, queries,
                                   kExtendRecheckSeed);
  return GraphExtendOutput{std::move(in.rerank), std::move(in.walk), std::move(*extended), recall};
}

}  // namespace

uint64_t extend_recheck_queries(uint64_t rows, uint64_t probe_cap) {
  if (rows <= probe_cap || rows == 0) return kExtendRecheckQueries;
  // Each query is checked against an exact scan of every row: keep the scanned rows
  // near what the cap allows.
  const long double scaled = static_cast<long double>(kExtendRecheckQueries) * probe_cap / rows;
  // The fraction is truncated, so a huge table or a zero cap still gets one query.
  return std::max<uint64_t>(1, static_cast<uint64_t>(scaled));
}

Result<GraphExtendOutput, error::QueryError> extend_and_recheck(runtime_bridge::CpuPool* pool, GraphExtendInput in) {
  auto job = runtime_bridge::run_on_pool(pool, "hnsw incremental extend + recheck: reader pool dropped result",
                                         [in = std::move(in)]() mutable { return run(std::move(in)); });
  if (!job) return unexpected(error::QueryError::internal(job.error().to_string()));
  // The outer result reports the pool job, the inner one the extension itself.
  if (!*job) return unexpected(error::QueryError::internal("hnsw incremental extend: " + job->error().to_string()));
  return std::move(**job);
}

}  // namespace korvel::supertable::query::vector
