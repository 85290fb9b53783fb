// Per-superfile works whose logic belongs to the fan-out itself: exact match of a text
// value (full-text candidates, then a byte-for-byte compare of the stored value) and the
// gathering of document frequencies before a BM25 search (optionally prefetching each
// term's postings once, for the scoring wave that follows).
//
// The works are shared by all units of a fan-out and called from several threads.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "supertable/query/fanout/local_hits.h"

namespace korvel::supertable::query::fanout {

// What exact match captured: the column, the value, the value's terms as the column's
// analyzer produced them, prefetched postings (optional) and the statistics.
struct ExactMatchQuery {
  ColumnRef column;
  std::string value;
  std::vector<std::string> terms;
  MemoFn memo;  // empty: none
  runtime_metrics::op_stats::CollectorRef stats;
};
// No payload. Hits carry score 0 and no stable id; deleted rows are removed.
struct NoPayload {};
UnitWork<NoPayload, Hits> exact_match_work(std::shared_ptr<const ExactMatchQuery> query);

// Document frequencies of the query's terms in one superfile (deleted rows counted).
struct DfPayload {
  manifest::SuperfileId superfile;
  bool want_memo = false;  // also fetch every term's postings into a memo
};
struct DfResult {
  manifest::SuperfileId superfile;
  std::vector<uint64_t> dfs;  // one per query term, in query order
  MemoPtr memo;               // with want_memo
};
struct DfQuery {
  ColumnRef column;
  std::vector<std::string> terms;
  runtime_metrics::op_stats::CollectorRef stats;
};
UnitWork<DfPayload, DfResult> doc_freq_work(std::shared_ptr<const DfQuery> query);

}  // namespace korvel::supertable::query::fanout
