// The per-unit body of a table-level BM25 search: scores one work unit (a whole
// superfile or a document range of it) with the per-superfile kernels, returns its
// candidates (local row, score; at most k, best first) and merges them into the query's
// SharedTopK.
//
// Deleted rows never take a place: the unit looks the superfile's tombstone bitmap up
// once and hands that same bitmap to the kernel as its deny set, to the merge, and back
// to the caller for its tombstone filter, so a sidecar refreshed meanwhile cannot make
// the three disagree. Ranged units of one superfile share one cursor set, built once
// per query. Large work runs on the reader pool.
//
// One UnitContext per query, shared by every unit; run_unit may be called from many
// threads at once.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime_metrics/op_stats.h"
#include "superfile/fts/query.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/search.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/query/fanout/local_hits.h"
#include "supertable/query/fts/locations.h"
#include "supertable/query/fts/work_units.h"

namespace korvel::runtime_bridge {
class CpuPool;
}
namespace korvel::supertable::tombstones {
class PinnedSidecars;
}

namespace korvel::supertable::query::fts {

using superfile::fts::query::Phrase;
using superfile::fts::reader::GlobalIdf;
using superfile::fts::reader::OrCursorSet;
using superfile::reader::Bm25Override;
using superfile::reader::RowHits;
using RowSet = ::Roaring;

// The six clause lists of a parsed query, shared by every unit that scores it.
struct ClauseLists : superfile::fts::reader::ClauseTerms {
  bool has_phrases() const {
    return !must_phrases.empty() || !should_phrases.empty() || !must_not_phrases.empty();
  }
  // A pure disjunction of two or more terms.
  bool pure_disjunction() const {
    return !has_phrases() && must_terms.empty() && must_not_terms.empty() && should_terms.size() >= 2;
  }
  // A conjunction of two or more distinct terms (optional and negated terms beside it),
  // without phrases.
  bool conjunction() const {
    if (has_phrases()) return false;
    for (size_t i = 1; i < must_terms.size(); ++i)
      if (must_terms[i] != must_terms[0]) return true;
    return false;
  }
  // The shapes whose superfiles may be cut into document ranges: pure disjunctions share
  // one cursor set per superfile; queries with phrases and conjunctions build their
  // cursors per range.
  bool splits_into_ranges() const { return pure_disjunction() || has_phrases() || conjunction(); }
};

using MemoMap = std::unordered_map<SuperfileId, std::shared_ptr<const FetchedTermMemo>,
                                   manifest::term_index::SuperfileIdHash>;

// Estimated postings at or above which a whole-superfile kernel goes to the reader pool.
inline constexpr uint64_t kPoolWorkThreshold = 20000;
// Ranged kernels go to the reader pool from this many should terms on.
inline constexpr size_t kPoolRangedTerms = 3;

struct UnitContext {
  std::string column;
  std::optional<uint32_t> field_id;
  std::shared_ptr<const ClauseLists> clauses;
  uint64_t k = 0;
  Bm25Override bm25;
  std::shared_ptr<SharedTopK> top;
  // The cursor sets of the ranged units, one per superfile, shared by its ranges.
  std::shared_ptr<fanout::CursorSetMap> cursor_sets = std::make_shared<fanout::CursorSetMap>();
  runtime_bridge::CpuPool* pool = nullptr;  // null: the shared reader pool
  LocatedPtr located;                       // may be null
  // The reader's sidecars, by its snapshot's sequence numbers; null: no deletions possible.
  std::shared_ptr<const tombstones::PinnedSidecars> tombstones;
  std::shared_ptr<const GlobalIdf> idf;        // null: each superfile's own idf
  std::shared_ptr<const MemoMap> prefetched;   // null: none prefetched
  runtime_metrics::op_stats::CollectorRef stats;
  // False under diagnostics.disable_fast_paths: each ranged unit builds its own cursors,
  // and each unit its own view rescored for a BM25 override (the reader keeps none).
  bool fast_paths = true;
  // Whether the search met its superfiles on storage: only then do units read ahead
  // what the search needs after them (the winners' stable ids).
  bool cold = false;
  // Whether units take and fill the plan's kept memos: only once the plan is met again.
  // A query seen once never reads them back, and filling them (a memo and a postings
  // layout copied out per superfile) would cost its one call more than it saves.
  bool kept_memos = true;
};

// The term memos a kept plan holds, one per selected superfile, each for the reader it
// was made from: a warm unit takes its memo instead of finding its terms' locations and
// cutting their bodies afresh. The bodies are borrowed from that reader's resident
// region, so a kept memo holds no bytes and keeps no superfile alive that the caches
// dropped. Key: the superfile's place in the plan and the reader, compared by ownership
// (a new reader at the old one's address never matches), so a memo serves only a unit
// holding that same reader, whose region outlives the unit's cursors; this is what
// makes the memo's kept postings layouts, keyed by body address, sound. Filled once per
// superfile, by the first unit over a resident reader; a unit over another reader of it
// (after an eviction, say) builds its own memo as before. Thread-safe.
class KeptMemos {
 public:
  using ReaderRef = std::shared_ptr<const superfile::reader::SuperfileReader>;
  // `layouts` (may be null: no bound) is the budget of the memos' postings layouts.
  explicit KeptMemos(size_t superfiles, std::shared_ptr<superfile::fts::reader::LayoutBudget> layouts = nullptr);
  ~KeptMemos();
  KeptMemos(const KeptMemos&) = delete;
  KeptMemos& operator=(const KeptMemos&) = delete;

  // The memo kept at `order` when it was made from `reader`, else null.
  const FetchedTermMemo* find(size_t order, const ReaderRef& reader) const;
  // The memo kept at `order` for `reader`, else one borrowed from its resident region and
  // kept there when the place is empty; null when none is kept for `reader` (a region
  // that is not resident, no located terms, another reader's memo kept first).
  const FetchedTermMemo* fill(size_t order, const ReaderRef& reader, const LocatedTerms& located,
                              const SuperfileId& id) const;

 private:
  struct Kept {
    std::weak_ptr<const superfile::reader::SuperfileReader> reader;
    FetchedTermMemo memo;
  };
  size_t n_;
  std::unique_ptr<std::atomic<Kept*>[]> slots_;
  std::shared_ptr<superfile::fts::reader::LayoutBudget> layouts_;
};

// Where a unit finds its kept memo: the plan's memos, the unit's place among them (and
// in the plan's located terms) and the reader it runs on. Empty: the unit builds its own.
struct KeptMemoRef {
  const KeptMemos* memos = nullptr;
  size_t order = 0;
  const KeptMemos::ReaderRef* reader = nullptr;
};

// One unit's answer: its candidates and the deleted-row bitmap it scored against
// (null when the superfile has none), which the caller's tombstone filter reuses.
struct UnitResult {
  RowHits candidates;
  std::shared_ptr<const RowSet> deleted;
};

// Adds postings bytes and planned read ranges to the query's statistics, when collected.
void add_fetch_stats(const UnitContext& ctx, uint64_t bytes, uint64_t ranges);

// The superfile's term memo for this query: the prefetched one (the context keeps it
// alive), else the one `kept` finds or keeps, else `own` filled from the located terms;
// null when none has it. `place`: the superfile's place in the plan, when known.
const FetchedTermMemo* unit_memo(const UnitContext& ctx, const SuperfileId& id,
                                 const superfile::reader::SuperfileReader& reader, FetchedTermMemo& own,
                                 const KeptMemoRef& kept = {}, size_t place = LocatedTerms::kAnyPlace);

// Where to cut a superfile into `parts` document ranges of like work for a conjunction
// or a query with phrases: the first documents of `parts - 1` blocks of its driving term
// (a conjunction's rarest required term; else the rarest member of the phrase whose
// rarest member is most frequent), spaced evenly over that term's blocks, so each range
// walks about as many of its postings. Equal document counts can hold very unequal
// shares of them. Empty when the term's blocks cannot give `parts` distinct cuts inside
// (0, n_docs) or its postings are not at hand (no memo): the caller keeps its cuts.
std::vector<uint32_t> driver_cuts(const UnitContext& ctx, const manifest::SuperfileEntry& entry,
                                  const superfile::reader::SuperfileReader& reader, size_t parts);

// Scores one unit of an opened superfile (`range` of region documents, or the whole
// superfile) and merges it into ctx.top. `allowed` (null: no restriction) are the rows
// the caller's filters allow; `started` is the fan-out's instant for sidecar lookups.
// `must_bounds` (may be null) keeps the superfile's short-form bounds of the distinct
// must terms across calls (see ClauseOptions::must_bounds); `kept` finds the plan's kept
// memo (whole-superfile units only: a ranged unit's cursors are shared past its reader).
// A superfile without the column's full-text index contributes nothing. Fails with the
// superfile's read error converted, a tombstone lookup failure ("tombstone cache: {}"),
// or Internal when the pool drops the job.
Result<UnitResult, QueryError> run_unit(const UnitContext& ctx, const manifest::SuperfileEntry& entry,
                                        std::optional<std::pair<uint32_t, uint32_t>> range,
                                        const superfile::reader::SuperfileReader& reader,
                                        std::shared_ptr<const RowSet> allowed,
                                        std::chrono::steady_clock::time_point started,
                                        superfile::fts::reader::KnownBound* must_bounds = nullptr,
                                        const KeptMemoRef& kept = {});

}  // namespace korvel::supertable::query::fts
