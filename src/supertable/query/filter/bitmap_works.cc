/*
 * Each factory captures a shared query and returns a closure that the fan-out calls once per
 * superfile. The three bitmap closures compute local rows first and then go through finish, which
 * subtracts the deleted rows and pairs the bitmap with the superfile id. The rerank closure skips
 * finish: it turns the rows it gets back into hits and attaches stable ids. Statistics go to a
 * collector shared by concurrent units.
 */
#include "supertable/query/filter/bitmap_works.h"

#include <algorithm>
#include <limits>

#include "superfile/fts/reader/fts_reader.h"
#include "superfile/vector/reader/vector_reader.h"
#include "supertable/query/fanout/stable_ids.h"
#include "supertable/query/fanout/tombstone_ops.h"
#include "supertable/query/filter/candidate_eval.h"
#include "supertable/read_error_conversion.h"
#include "supertable/query/read_errors.h"
#include "utils/int128.h"

namespace korvel::supertable::query::filter {

namespace {

// Counters are added atomically because units on several threads may share the collector. A null
// collector means nothing is counted.
void add_to(const runtime_metrics::op_stats::CollectorRef& c, const FtsCallStats& s) {
  if (!c) return;
  c->fts_postings_bytes.fetch_add(s.fts_postings_bytes);
  c->planned_read_ranges.fetch_add(s.planned_read_ranges);
  c->kernel_cpu_ns.fetch_add(s.kernel_cpu_ns);
}

// The shared end of every bitmap work: deleted rows out, then the result.
Result<BitmapResult, QueryError> finish(::Roaring rows, const manifest::SuperfileEntry& entry,
                                        const fo::FanoutContext& ctx) {
  // The sidecar is consulted even when `rows` is empty, so an unreadable sidecar fails the work in
  // that case too.
  KORVEL_TRY(fo::subtract_tombstones(rows, entry, ctx.sidecars(), ctx.started()));
  return BitmapResult{entry.superfile_id, std::move(rows)};
}

}  // namespace

::Roaring all_rows(uint64_t n_docs) {
  ::Roaring r;
  // Local ids are 32-bit, so the end is capped at 2^32. With n_docs = 70000 the loop adds [0,
  // 65536) and then [65536, 70000); with 0 it adds nothing.
  const uint64_t end = std::min<uint64_t>(n_docs, uint64_t{1} << 32);
  for (uint64_t lo = 0; lo < end; lo += 65536) r.addRange(lo, std::min<uint64_t>(end, lo + 65536));
  return r;
}

fo::UnitWork<fo::NoPayload, BitmapResult> plan_bitmap_work(std::shared_ptr<const PlanBitmapQuery> query) {
  return [query](const fo::ReaderPtr& reader, const fo::EntryPtr& entry, fo::NoPayload,
                 const fo::FanoutContext& ctx) -> Result<BitmapResult, QueryError> {
    TermMemos memos;
    // An absent function or a null memo leaves the column out of the map, which evaluate treats as
    // "nothing prefetched".
    for (const auto& [column, memo_fn] : query->memos)
      if (memo_fn)
        if (auto memo = memo_fn(reader, entry->superfile_id)) memos.emplace(column, std::move(memo));
    auto evaluated = evaluate(query->plan, *reader, &memos, query->pool);
    if (!evaluated) return unexpected(from_read(evaluated.error()));
    add_to(query->stats, evaluated->stats);
    if (evaluated->rows) return finish(std::move(*evaluated->rows), *entry, ctx);
    // Missing rows mean the plan does not restrict this superfile, which differs from an empty
    // bitmap. Only a query that opted in may widen to every row.
    if (!query->allow_unconstrained)
      return unexpected(QueryError::internal("bounded CandidatePlan evaluated to Unbounded — planner bug"));
    return finish(all_rows(reader->n_docs()), *entry, ctx);
  };
}

fo::UnitWork<fo::NoPayload, BitmapResult> token_bitmap_work(std::shared_ptr<const TokenBitmapQuery> query) {
  return [query](const fo::ReaderPtr& reader, const fo::EntryPtr& entry, fo::NoPayload,
                 const fo::FanoutContext& ctx) -> Result<BitmapResult, QueryError> {
    fo::MemoPtr memo = query->memo ? query->memo(reader, entry->superfile_id) : nullptr;
    // Superfiles written before a rename store the column under its old name.
    const std::string alias = reader->column_alias(query->column.field_id, query->column.name);
    // A superfile written before the column was indexed holds no postings: no row matches.
    if (!reader->fts() || !reader->fts()->resolve_column_id(alias)) return finish(::Roaring{}, *entry, ctx);
    auto matched = reader->token_match_prefetched(alias, query->terms, memo.get(), query->match_any);
    if (!matched) return unexpected(from_read(matched.error()));
    add_to(query->stats, matched->second);
    ::Roaring rows;
    rows.addMany(matched->first.size(), matched->first.data());
    return finish(std::move(rows), *entry, ctx);
  };
}

AllowBitmapQuery::AllowBitmapQuery(table::SupertableReader r, std::vector<StableId> allowed,
                                   runtime_metrics::op_stats::CollectorRef s)
    : reader(std::move(r)), ids(std::move(allowed)), stats(std::move(s)) {
  // Sorting must come first: unique removes only neighbouring repeats, and allows() needs
  // ascending order for its binary search.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

bool AllowBitmapQuery::allows(StableId id) const { return std::binary_search(ids.begin(), ids.end(), id); }

fo::UnitWork<fo::NoPayload, BitmapResult> allow_bitmap_work(std::shared_ptr<const AllowBitmapQuery> query) {
  return [query](const fo::ReaderPtr& reader, const fo::EntryPtr& entry, fo::NoPayload,
                 const fo::FanoutContext& ctx) -> Result<BitmapResult, QueryError> {
    // Position i of `ids` is the stable id of local row i, so the loop index below becomes the
    // bitmap entry.
    KORVEL_TRY_ASSIGN(auto ids, fo::stable_ids_by_local_for_routing(query->reader, *entry, *reader, query->stats));
    ::Roaring rows;
    if (!query->ids.empty())
      for (size_t i = 0; i < ids.size() && i <= std::numeric_limits<uint32_t>::max(); ++i)
        if (query->allows(ids[i])) rows.add(static_cast<uint32_t>(i));
    return finish(std::move(rows), *entry, ctx);
  };
}

// With k = 10, 120 vector rows and 100 documents, the limit is 10 + 20 = 30. With no more vector
// rows than documents it stays k. The comparison subtracts from the maximum so that the check
// itself cannot overflow.
uint64_t rerank_limit(uint64_t k, uint64_t vector_rows, uint64_t n_docs) {
  const uint64_t extra = vector_rows > n_docs ? vector_rows - n_docs : 0;
  return k > std::numeric_limits<uint64_t>::max() - extra ? std::numeric_limits<uint64_t>::max() : k + extra;
}

fo::UnitWork<RerankPayload, fo::Hits> rerank_work(std::shared_ptr<const RerankQuery> query) {
  return [query](const fo::ReaderPtr& reader, const fo::EntryPtr& entry, RerankPayload selected,
                 const fo::FanoutContext&) -> Result<fo::Hits, QueryError> {
    const auto& vr = reader->vector_reader();
    // A superfile without a vector reader counts as 0 vector rows, which leaves the limit at k.
    const uint64_t limit = rerank_limit(query->k, vr ? vr->n_docs() : 0, reader->n_docs());
    auto reranked = reader->vector_rerank_selected(
        {.column = query->column, .query = query->query, .selected = std::move(selected), .k = limit, .pool = query->pool});
    if (!reranked) return unexpected(from_read(reranked.error()));
    if (query->stats) query->stats->kernel_cpu_ns.fetch_add(reranked->second);
    // Dense spans give ids by arithmetic (rows past n_docs excepted); the rest are read.
    fo::Hits hits = fo::hits_from_rows(*entry, reranked->first);
    KORVEL_TRY(fo::attach_stable_ids(hits, *reader, *entry, query->stats));
    return hits;
  };
}

}  // namespace korvel::supertable::query::filter
