// Per-superfile works of filtered and reranked vector searches, run inside the fan-out's
// unit skeleton (open, tier count, codec check) for one superfile each:
// - plan bitmap: the candidate rows of a filter's candidate plan;
// - token bitmap: the rows holding all or any of some terms;
// - allow bitmap: the rows whose stable ids are in an allowed set;
// - rerank: exact distances for the candidates shortlisted for this superfile, as hits
//   carrying their stable ids.
// Bitmap works remove the superfile's deleted rows (after computing the bitmap; without
// a sidecar cache nothing is removed). Columns are resolved per superfile by field id.
//
// The captured queries are shared read-only by all units; works run on several korvel-io
// threads at once and take no lock.
#pragma once
#include <roaring/roaring.hh>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "supertable/query/fanout/local_hits.h"
#include "supertable/query/fanout/task_bodies.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/table/supertable_reader.h"
#include "utils/int128.h"

namespace korvel::superfile::vector::reader {
struct ScanCandidate;
}

namespace korvel::supertable::query::filter {

namespace fo = fanout;
using error::QueryError;

// A superfile's bitmap of local doc ids.
using BitmapResult = std::pair<manifest::SuperfileId, ::Roaring>;

struct PlanBitmapQuery {
  CandidatePlan plan;
  std::map<std::string, fo::MemoFn> memos;  // per table column: prefetched postings
  runtime_bridge::CpuPool* pool = nullptr;  // dictionary walks; null: the default pool
  bool allow_unconstrained = false;         // an unbounded plan admits every row
  runtime_metrics::op_stats::CollectorRef stats;
};
fo::UnitWork<fo::NoPayload, BitmapResult> plan_bitmap_work(std::shared_ptr<const PlanBitmapQuery> query);

struct TokenBitmapQuery {
  fo::ColumnRef column;
  std::vector<std::string> terms;
  bool match_any = false;
  fo::MemoFn memo;  // empty: none
  runtime_metrics::op_stats::CollectorRef stats;
};
fo::UnitWork<fo::NoPayload, BitmapResult> token_bitmap_work(std::shared_ptr<const TokenBitmapQuery> query);

struct AllowBitmapQuery {
  // Builds the query; `ids` in any order, repeats allowed.
  AllowBitmapQuery(table::SupertableReader reader, std::vector<StableId> ids,
                   runtime_metrics::op_stats::CollectorRef stats);
  table::SupertableReader reader;     // the snapshot the superfiles belong to
  std::vector<StableId> ids;  // ascending, unique
  runtime_metrics::op_stats::CollectorRef stats;
  bool allows(StableId id) const;
};
fo::UnitWork<fo::NoPayload, BitmapResult> allow_bitmap_work(std::shared_ptr<const AllowBitmapQuery> query);

// Every local doc id below `n_docs`, one range per container.
::Roaring all_rows(uint64_t n_docs);

struct RerankQuery {
  std::string column;
  std::vector<float> query;
  uint64_t k = 10;  // per superfile
  runtime_bridge::CpuPool* pool = nullptr;
  runtime_metrics::op_stats::CollectorRef stats;
};
using RerankPayload = std::vector<superfile::vector::reader::ScanCandidate>;
fo::UnitWork<RerankPayload, fo::Hits> rerank_work(std::shared_ptr<const RerankQuery> query);

// The rerank's result limit: k plus the vector rows in excess of the documents,
// saturating.
uint64_t rerank_limit(uint64_t k, uint64_t vector_rows, uint64_t n_docs);

}  // namespace korvel::supertable::query::filter
