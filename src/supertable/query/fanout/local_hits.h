// The local-hits body: turns a search that yields (local row, score) pairs for one unit
// (a superfile, or a document range of one) into a fan-out work whose result is a list
// of SuperfileHit: every hit gets its superfile id, its stable id when the superfile's
// id span is dense (and the row lies inside it), and hits of deleted rows are removed.
//
// Two local searches are provided: token match (unranked, score 0) and BM25 over the
// dictionary terms starting with a prefix (one cursor set per superfile shared by its
// ranged units; a prefix of many terms is scored term at a time instead, each unit from
// its own expansion, so that no cursor per term is held). The table-level BM25 search does not come through here: it runs its
// own unit work (query/fts/bm25_search.cc), which merges into its shared top-k.
// Works are called from several korvel-io threads at once.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "superfile/fts/query.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/drivers.h"
#include "supertable/query/superfile_hit.h"

namespace korvel::memory {
class ConnectionMemoryBudget;
}

namespace korvel::superfile::fts::reader {
class FetchedTermMemo;
struct OrCursorSet;
}  // namespace korvel::superfile::fts::reader

namespace korvel::supertable::query::fanout {

using Hits = std::vector<SuperfileHit>;
using superfile::reader::RowHits;

// The search of one unit: (local row, score) pairs in the search's order.
template <class P>
using LocalSearch =
    std::function<Result<RowHits, QueryError>(const ReaderPtr& reader, const EntryPtr& entry, const P& payload,
                                              const FanoutContext& ctx)>;

// The hits of one superfile from its local rows: superfile id, row, score, and the
// dense stable id when the entry's span is dense and the row is below n_docs.
Hits hits_from_rows(const manifest::SuperfileEntry& entry, const RowHits& rows);

// Whether a superfile's ranked kernels must keep every hit tying their k-th score. The
// table orders tied hits by stable id; the kernels settle ties by row (through the
// document map of a merged superfile), which is stable-id order when the rows hold
// their ids in order (a dense span, or ids found to rise row by row).
bool kernel_keeps_ties(const manifest::SuperfileEntry& entry, const superfile::reader::SuperfileReader& reader);

// apply_tombstone_filter with the context's sidecars and start instant.
Result<void, QueryError> apply_tombstone_filter_hits(const FanoutContext& ctx, const manifest::SuperfileEntry& entry,
                                                     Hits& hits);

template <class P>
UnitWork<P, Hits> local_hits_body(LocalSearch<P> search) {
  return [search = std::move(search)](const ReaderPtr& reader, const EntryPtr& entry, P payload,
                                      const FanoutContext& ctx) -> Result<Hits, QueryError> {
    KORVEL_TRY_ASSIGN(auto rows, search(reader, entry, payload, ctx));
    Hits hits = hits_from_rows(*entry, rows);
    KORVEL_TRY(apply_tombstone_filter_hits(ctx, *entry, hits));
    return hits;
  };
}

// The wave over local hits: sidecar prefetch on, mode fill().
template <class P>
Result<std::vector<Hits>, QueryError> fanout_local_hits(const table::SupertableReader& reader,
                                                        std::vector<Unit<P>> units, LocalSearch<P> search) {
  FanoutOptions o;
  o.prefetch_sidecars = true;
  o.mode = OpenMode::fill();
  return fanout_with<P, Hits>(reader, std::move(units), local_hits_body<P>(std::move(search)), o);
}

// The ceiling-ordered driver over local hits: sidecar prefetch on, mode fill().
template <class P>
Result<std::vector<Hits>, QueryError> fanout_local_hits_ordered(const table::SupertableReader& reader,
                                                                std::vector<Unit<P>> units, LocalSearch<P> search,
                                                                const ThresholdFn& threshold,
                                                                size_t window = kCeilingWindow) {
  FanoutOptions o;
  o.prefetch_sidecars = true;
  o.mode = OpenMode::fill();
  return fanout_with_ordered<P, Hits>(reader, std::move(units), local_hits_body<P>(std::move(search)), threshold,
                                      window, o);
}

// ---------------------------------------------------------------- the column searched

// A full-text column as the table knows it; each superfile may store it under another
// name (written before a rename), found by field id.
struct ColumnRef {
  std::string name;
  std::optional<uint32_t> field_id;
};

// The postings a table-level search prefetched for one superfile (null: none).
using MemoPtr = std::shared_ptr<const superfile::fts::reader::FetchedTermMemo>;
using MemoFn = std::function<MemoPtr(const ReaderPtr& reader, const manifest::SuperfileId& superfile)>;

// ---------------------------------------------------------------- token match

// An unranked query: rows matching all (or any) of the positive terms and phrases,
// minus rows matching any negated term or phrase.
struct TokenMatchQuery {
  ColumnRef column;
  std::vector<std::string> terms;
  std::vector<superfile::fts::query::Phrase> phrases;
  std::vector<std::string> negated_terms;
  std::vector<superfile::fts::query::Phrase> negated_phrases;
  bool match_any = false;
  MemoFn memo;  // empty: no prefetched postings
  runtime_metrics::op_stats::CollectorRef stats;
};
LocalSearch<manifest::SuperfileId> token_match_search(std::shared_ptr<const TokenMatchQuery> query);

// ---------------------------------------------------------------- prefix BM25

// Document range [lo, hi) of a unit; none for the whole superfile.
using DocRange = std::optional<std::pair<uint32_t, uint32_t>>;

struct PrefixUnit {
  DocRange range;
  manifest::SuperfileId superfile;
};

// One search call's cursor sets, one per superfile, built once and shared by the
// ranged units of that superfile. A failed build fills nothing: the next unit retries.
class CursorSetMap {
 public:
  using SetPtr = std::shared_ptr<const superfile::fts::reader::OrCursorSet>;
  // The superfile's set, built by `build` unless another unit has built it; concurrent
  // callers of one superfile wait for the one builder.
  Result<SetPtr, QueryError> get_or_build(const manifest::SuperfileId& id,
                                          const std::function<Result<SetPtr, QueryError>()>& build);
  size_t builds() const;

 private:
  struct Cell {
    std::mutex build_mu;  // one builder at a time
    std::mutex mu;
    SetPtr set;
  };
  mutable std::mutex mu_;
  std::map<manifest::SuperfileId, std::shared_ptr<Cell>> cells_;
  size_t builds_ = 0;
};

struct PrefixQuery {
  ColumnRef column;
  std::string prefix;  // as typed; lower-cased like indexed text before the lookup
  uint64_t k = 10;
  runtime_bridge::CpuPool* pool = nullptr;  // null: the context's reader pool
  runtime_metrics::op_stats::CollectorRef stats;
  std::shared_ptr<CursorSetMap> cursor_sets = std::make_shared<CursorSetMap>();
  // The connection's budget (may be null): a prefix of many terms reserves its expansion,
  // its scores and its postings batches here, and is refused when they do not fit.
  std::shared_ptr<memory::ConnectionMemoryBudget> budget;
  // False under diagnostics.disable_fast_paths: each ranged unit builds its own cursors.
  bool fast_paths = true;
};
LocalSearch<PrefixUnit> prefix_search(std::shared_ptr<const PrefixQuery> query);

// ---------------------------------------------------------------- scoped BM25

// A BM25 work unit; `ceiling` bounds every score a hit of it can have (positive
// infinity when the superfile has none).
struct Bm25Unit {
  DocRange range;
  manifest::SuperfileId superfile;
  float ceiling = INFINITY;
  size_t order = 0;  // the superfile's place among the query's selected superfiles
};

using CandidateBitmap = std::shared_ptr<const ::Roaring>;
// Superfile -> candidate local rows of a query scoped by a filter.
using CandidateMap = std::map<manifest::SuperfileId, CandidateBitmap>;

// A kernel that scores one BM25 unit (it merges into the query's shared top-k itself).
using Bm25Kernel = std::function<Result<RowHits, QueryError>(
    const ReaderPtr& reader, const EntryPtr& entry, const Bm25Unit& unit, const CandidateBitmap& candidates,
    const FanoutContext& ctx)>;

// Adapts a caller-supplied kernel to a local search (the fan-out tests drive the
// BM25 unit shape through it; the table-level search does not use it). A scoped query
// (candidates given) passes the superfile's candidate bitmap, an empty one for a
// superfile the map lacks; an unscoped query passes null.
LocalSearch<Bm25Unit> scoped_bm25_search(Bm25Kernel kernel, std::shared_ptr<const CandidateMap> candidates);

}  // namespace korvel::supertable::query::fanout
