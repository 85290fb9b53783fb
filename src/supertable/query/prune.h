// Superfile selection: which superfiles of one snapshot a query with a conjunction of
// prunable conditions ("prune leaves") must visit. Whole manifest parts are dropped
// first from their aggregated statistics, full-text summaries and the term index's
// routing (only the kept parts are then loaded); the entries of the loaded parts are then
// tested one by one. Every test is conservative: a part or superfile is dropped only
// when recorded statistics or the term index prove it holds no matching row.
//
// Calls block on the term-index load and on part loads; they only read the snapshot
// and may run concurrently on any threads.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "supertable/table_error.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/query/skip.h"
#include "utils/int128.h"

namespace korvel::supertable::manifest::term_index {
class TermIndex;
}

namespace korvel::supertable::query::prune {

using error::QueryError;
using manifest::EntryList;
using manifest::EntryPtr;
using skip::ScalarPtr;

// One prunable condition taken from a query's filters.
struct TermsLeaf {
  std::string column;
  std::vector<std::string> terms;  // analysed full-text terms
  bool any = true;                 // a row holds one of the terms (true) or all of them
};
struct PrefixLeaf {
  std::string column;
  std::string prefix;
};
struct ValueSetLeaf {  // column IN (values)
  std::string column;
  std::vector<ScalarPtr> values;
};
struct NullTestLeaf {
  std::string column;
  bool is_null = true;  // IS NULL; false: IS NOT NULL
};
using PruneLeaf = std::variant<TermsLeaf, PrefixLeaf, skip::ScalarPredicate, ValueSetLeaf, NullTestLeaf>;

// The column a leaf tests.
const std::string& leaf_column(const PruneLeaf& leaf);

// The superfiles to visit, in candidate order; the leaves form a conjunction. Fails only
// when a manifest part cannot be loaded. Adds to the thread's operation statistics
// (superfiles considered / pruned).
Result<EntryList, QueryError> select_superfiles(const manifest::ManifestSnapshot& snapshot,
                                                std::span<const PruneLeaf> leaves);

// The ids of the parts (in list order) that may hold a row matching the leaf.
std::vector<manifest::Uuid> keep_parts(const PruneLeaf& leaf, std::span<const manifest::list::ManifestPartEntry> parts,
                                       const manifest::ManifestSnapshot& snapshot);

// (minimum, maximum) of a part's aggregated statistics record; none when unreadable.
std::optional<std::pair<ScalarPtr, ScalarPtr>> agg_minmax(const manifest::list::ScalarStatsAgg& record);

// The leaf's mask with the term index's routing applied: for a superfile the index
// covers, the routed answer replaces the mask's entry (in both directions).
std::vector<uint8_t> with_routing(std::vector<uint8_t> mask, std::span<const EntryPtr> candidates,
                                  const PruneLeaf& leaf, manifest::term_index::TermIndex* index,
                                  const manifest::ManifestSnapshot& snapshot);

// The parts holding at least one of the routed superfiles, found by their smallest
// stable ids (sorted ascending) against each part's inclusive id range.
std::vector<manifest::Uuid> parts_holding_routed_superfiles(std::span<const manifest::list::ManifestPartEntry> parts,
                                                            std::span<const StableId> sorted_id_mins);

}  // namespace korvel::supertable::query::prune
