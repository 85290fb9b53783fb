// The CPU-bound step of extending a stamped resident HNSW graph after a pure append:
// insert the new rows into the prior graph, then measure the recall of the extended
// graph, the one about to be registered. Run as one job on the reader pool; the resident
// graph build awaits it and decides from the recall whether to register the graph.
//
// Above the probe cap the recall is still measured on the extended graph, over fewer
// sampled queries (each costs an exact scan of every row), never on a stand-in graph.
#pragma once
#include <cstdint>
#include <optional>

#include "runtime_bridge.h"
#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"
#include "supertable/table_error.h"

namespace korvel::supertable::query::vector {

struct GraphExtendInput {
  std::optional<superfile::vector::Sq4Scorer> walk;  // covers every row; none: walk on SQ16
  superfile::vector::Hnsw prior;                     // nodes are the prior rows
  superfile::vector::Sq16Scorer rerank;              // every row, prior rows first
  uint64_t ef_construction = 200;
  uint64_t m0 = 32;
  uint64_t rows = 0;        // rows after the append
  uint64_t probe_cap = 100000;
  uint64_t dim = 0;
  uint64_t ef = 0;          // the prior index's default search width
};

struct GraphExtendOutput {
  superfile::vector::Sq16Scorer rerank;
  std::optional<superfile::vector::Sq4Scorer> walk;
  superfile::vector::Hnsw graph;
  double recall = 0;
};

inline constexpr uint64_t kExtendRecheckQueries = 200;
inline constexpr uint64_t kExtendRecheckK = 10;
inline constexpr uint64_t kExtendRecheckSeed = 0xc0ffee00ca11b000ull;

// Queries of the recheck: 200, scaled down by probe_cap / rows above the cap (at least 1).
uint64_t extend_recheck_queries(uint64_t rows, uint64_t probe_cap);

// Internal "hnsw incremental extend + recheck: reader pool dropped result" when the pool
// drops the job; Internal with the graph error when the extension fails.
Result<GraphExtendOutput, error::QueryError> extend_and_recheck(runtime_bridge::CpuPool* pool, GraphExtendInput in);

}  // namespace korvel::supertable::query::vector
