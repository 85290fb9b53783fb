// Table-wide inverse document frequencies of a query's positive terms, so that BM25
// scores of different superfiles are comparable. The values come from the cheapest
// source valid for the reader's snapshot: the handle's cache, else the term index when
// the manifest marks it complete, else the term-statistics sidecar for the superfiles it
// covers plus one open wave over the other superfiles that may hold a term (which also
// prefetches the postings of the superfiles the query will score).
//
// No tombstone is consulted: N and df count every row the superfiles were written with.
// Blocking calls; many queries of one handle may run them at once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "superfile/builder/options.h"
#include "supertable/manifest/term_index/term_index.h"
#include "supertable/query/fts/unit_kernel.h"
#include "supertable/table/supertable_reader.h"

namespace korvel::supertable::manifest::term_stats {
class TermStatsSidecar;
}

namespace korvel::supertable::query::fts {

using table::SupertableReader;

// ln((N - m + 0.5) / (m + 0.5) + 1) with m = min(df, N), in f64, rounded to f32.
float bm25_idf(uint64_t n, uint64_t df);

// The document count N: the scored-document count of the length statistics when every
// listed superfile has the column's totals, else the documents of every superfile the
// snapshot lists.
uint64_t idf_doc_count(const EntryList& all, const std::optional<superfile::builder::ColumnLengthStats>& lengths,
                       std::optional<uint32_t> field);

// What the open wave hands the work units.
struct GlobalStats {
  std::shared_ptr<const GlobalIdf> idf;
  std::shared_ptr<const MemoMap> prefetched;  // null unless the wave gathered
};

// Per-superfile answer of the gather: one df per term and, for a superfile the query
// scores, the memo of the terms' postings.
struct GatheredDfs {
  std::vector<uint64_t> dfs;
  std::shared_ptr<const FetchedTermMemo> memo;
};
// One superfile's share of the gather. With `prefetch` its postings are fetched too.
Result<GatheredDfs, QueryError> gather_superfile_dfs(const superfile::reader::SuperfileReader& reader,
                                                     std::string_view column, std::optional<uint32_t> field_id,
                                                     const std::vector<std::string>& terms, bool prefetch);

// The term-index answer: one table-wide df per term over the superfiles the snapshot
// lists; none when the index is not complete, not loadable, or cannot count a term
// exactly. A failed postings lookup is an error ("term index unreadable for global
// stats: {}").
// Postings the caller already had from the term index: `runs[i]` those of `keys[i]`
// (sorted, distinct) in the snapshot's index.
struct KnownRuns {
  const std::vector<std::string>* keys = nullptr;
  const std::vector<manifest::term_index::PostingList>* runs = nullptr;
  // The postings of `term`, null when it is not among the keys.
  const manifest::term_index::PostingList* of(const std::string& term) const;
};
// `known` (may be null) saves the lookup of the terms it holds.
Result<std::optional<std::vector<uint64_t>>, QueryError> term_index_dfs(const manifest::ManifestSnapshot& snapshot,
                                                                        uint32_t field,
                                                                        const std::vector<std::string>& terms,
                                                                        const KnownRuns* known = nullptr);

// The handle's term-statistics sidecar when it is valid for the reader's snapshot
// (loaded, digest-checked and coverage-tested at most once per manifest id, kept in the
// handle's slot; every call when `use_slot` is false); null otherwise.
std::shared_ptr<const manifest::term_stats::TermStatsSidecar> term_stats_sidecar(const SupertableReader& reader,
                                                                                  bool use_slot = true);

// Opens the given superfiles through the table's fan-out and gathers the dfs of
// `terms` (one per term, in their order); the first failure fails the call. Supplied by
// the driver's fan-out.
using GatherFn = std::function<Result<std::vector<std::pair<SuperfileId, GatheredDfs>>, QueryError>(
    const EntryList& superfiles, const std::vector<uint8_t>& prefetch, const std::vector<std::string>& terms)>;

// The idf of every term (distinct, positive) for the reader's snapshot. Without
// `fast_paths` (diagnostics.disable_fast_paths) the handle's idf cache and sidecar slot
// are neither read nor written, and the wave prefetches no postings.
Result<GlobalStats, QueryError> global_idf_open_wave(const SupertableReader& reader, std::string_view column,
                                                     const std::vector<std::string>& terms,
                                                     const EntryList& selected,
                                                     const std::optional<superfile::builder::ColumnLengthStats>& lengths,
                                                     const GatherFn& gather, bool fast_paths = true,
                                                     const KnownRuns* known = nullptr);

// The idf of `terms` (distinct, positive) on a table whose snapshot lists one superfile,
// `sole` (an open reader of it), read on this thread from its own dictionary. The term
// index and the term-statistics sidecar record the counts of that same dictionary, and
// N is the one global_idf_open_wave takes, so the values are the table-wide ones to the
// bit. The terms' postings are fetched on the way, as the prefetched memo of `sole`'s
// unit. The handle's idf cache is neither read nor written.
Result<GlobalStats, QueryError> sole_superfile_idf(const SupertableReader& reader, std::string_view column,
                                                   uint32_t field, const std::vector<std::string>& terms,
                                                   const manifest::SuperfileEntry& entry,
                                                   const superfile::reader::SuperfileReader& sole);

}  // namespace korvel::supertable::query::fts
