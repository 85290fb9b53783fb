// The per-snapshot plan of a table-level BM25 query: the superfiles it scores in unit
// order, their score ceilings, the term-index locations of its terms and the table-wide
// idf. All of it follows from the snapshot and the parsed query alone, so a query met
// again on the same snapshot reuses it instead of pruning, asking the term index and
// sorting afresh. Deletions do not enter the plan: each unit still looks its tombstones
// up when it runs.
//
// Plans are kept by the table handle (table::PlanCache: per snapshot identity, bounded
// per snapshot), so each table keeps its own; what a plan keeps for later calls, and
// how each is keyed and bounded, is listed in CACHES.md beside this file.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "supertable/query/fts/locations.h"
#include "supertable/query/fts/unit_kernel.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::query::fts {

// Where each selected superfile's documents take their places in the single-term walk:
// superfiles in stable-id order, each after the last.
struct TermPlaces {
  std::vector<size_t> by_id;     // superfile indices (selection order) by their first id
  std::vector<uint64_t> offset;  // per superfile index: its first place
  std::vector<uint64_t> starts;  // the offsets in by_id order, to find a place's superfile
};

struct Bm25Plan {
  EntryList selected;  // unit order: by ceiling, highest first, when ceilings are known
  bool has_ceilings = false;  // whether the term index gave the units' score ceilings
  // What every call reads, laid out flat: a workload cycling through many queries finds
  // its plan cold, and a hash lookup per superfile then costs a cache miss each before
  // any unit starts. The ceilings in `selected` order (infinite where unknown), the
  // located postings of the query's terms (none without locations), and the selected
  // superfiles' ids sorted and distinct (the fan-out's sidecar prefetch).
  std::vector<float> unit_ceilings;
  std::optional<uint64_t> located_postings;
  std::vector<SuperfileId> sorted_ids;
  // A single-term query's places (term_places), worked out with the plan; none for
  // other shapes or where the walk cannot place the superfiles.
  std::optional<TermPlaces> places;
  LocatedPtr located;
  size_t keys = 0;  // the query's distinct positive terms
  std::shared_ptr<const GlobalIdf> idf;
  std::shared_ptr<const MemoMap> prefetched;  // null in a kept plan
  // Set once every selected superfile was seen held in memory. It only decides whether
  // a small query may skip the reader pool, so a later eviction costs no correctness:
  // the units then open their superfiles on the calling thread.
  mutable std::atomic<bool> seen_all_held{false};
  // The short-form bounds of the query's distinct must terms, `must_terms` per selected
  // superfile in `selected` order; null without must terms, or when the call sets its own
  // BM25 parameters (the plan is shared by calls with other ones).
  std::unique_ptr<superfile::fts::reader::KnownBound[]> must_bounds;
  size_t must_terms = 0;
  // The units' term memos, kept for the readers they were made from; null in a plan
  // that is not kept (built for one call, it would serve each superfile once).
  std::unique_ptr<KeptMemos> memos;
  // A stand-in kept for a query a table of one superfile answered once from that
  // superfile's dictionary, with no plan to keep (see sole_superfile_plan): met again,
  // the query's full plan is made and kept in its place. It holds nothing else.
  bool met_once = false;
  // The document cuts of superfiles cut into ranges by their driving term (see
  // recut_by_driver in bm25_search.cc), kept in a kept plan (one with `memos`) so that
  // only its first call works them out: they follow from the superfile's postings and
  // the query's terms, which the plan's snapshot and key fix. Key: the superfile's place
  // in `selected` and the count of ranges; at most one entry per place and count; owned
  // and dropped with the plan. Not used without the fast paths.
  struct KeptCuts {
    size_t order = 0;
    size_t parts = 0;
    std::vector<uint32_t> cuts;  // empty: the superfile keeps its document-count cuts
  };
  mutable std::mutex cuts_mu;
  mutable std::vector<KeptCuts> kept_cuts;  // guarded by cuts_mu
  // The bounds of the superfile at `order` in `selected`, or null (also past its end).
  superfile::fts::reader::KnownBound* must_bounds_of(size_t order) const {
    return must_bounds && order < selected.size() ? &must_bounds[order * must_terms] : nullptr;
  }
};
using PlanPtr = std::shared_ptr<const Bm25Plan>;

// What identifies a plan within one snapshot. Every field that changes the plan is
// written: the column, the match mode, whether the call sets its own BM25 parameters
// (ceilings and kept bounds are only made without), and the six clause lists in order,
// each term length-prefixed so that no two queries write the same key.
struct PlanKey {
  std::string column;
  bool or_mode = false;
  bool custom_bm25 = false;  // ceilings are only asked for without a k1/b override
  const ClauseLists* clauses = nullptr;

  std::string encode() const;
};

// The plan the reader's handle keeps for `key` on the reader's snapshot; null without a
// handle or a kept plan.
PlanPtr find_plan(const table::SupertableReader& reader, const std::string& key);
// Keeps `plan` on the reader's handle for its snapshot; nothing without a handle.
void keep_plan(const table::SupertableReader& reader, const std::string& key, PlanPtr plan);
// The budget of the postings layouts a plan kept for `reader` may hold; null without a
// handle (no plan is kept then).
std::shared_ptr<superfile::fts::reader::LayoutBudget> layout_budget(const table::SupertableReader& reader);

}  // namespace korvel::supertable::query::fts
