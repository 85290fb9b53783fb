// BM25 search over one superfile: preparation turns a query's clauses for one column into
// cursors (or finished hits for single-term and phrase queries), the driver runs the
// prepared value through a conjunctive or disjunctive kernel. Hits are blob document ids,
// best first, equal scores by ascending id.
//
// Preparation reads the dictionary at most once per clause group and fetches every
// postings body of a group in one coalesced batch; kernels are synchronous (callers put
// them on the reader pool).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "superfile/fts/query.h"
#include "superfile/fts/reader/cursor_build.h"
#include "superfile/fts/reader/kernels.h"
#include "superfile/fts/reader/phrase_cursor.h"

namespace korvel::superfile::fts::reader {

struct PreparedClauses {
  // The cursor lists, taken from the thread's spare lists (spare_cursor_list), go back
  // to them.
  PreparedClauses() = default;
  ~PreparedClauses();
  PreparedClauses(PreparedClauses&&) noexcept = default;
  PreparedClauses& operator=(PreparedClauses&&) noexcept = default;
  enum class Shape { Hits, And, MustShould, Or };
  Shape shape = Shape::Hits;
  // Hits
  Hits hits;
  uint64_t stored_postings_bytes = 0;
  uint64_t stored_planned_ranges = 0;
  uint64_t kernel_cpu_ns = 0;
  // And / Or: `cursors`; MustShould: `cursors` are the must cursors, `should` the optional
  std::vector<TermCursor> cursors;
  std::vector<TermCursor> should;
  std::optional<ExcludeFilter> exclude;
  uint64_t k = 0;
  uint64_t lookup_groups = 0;
  uint32_t column = 0;
  float floor = 0;
  std::atomic<uint32_t>* shared_kth = nullptr;  // the table-wide k-th score's bits, if any
  bool keep_ties = false;                       // the kernels keep every tie of their k-th
  // And / MustShould: the documents scored, [lo, hi).
  uint32_t lo = 0;
  uint32_t hi = kNoDoc;

  // Fetched body bytes of every cursor (must-not cursors included).
  uint64_t postings_bytes() const;
  // Non-empty fetched bodies plus dictionary lookup groups.
  uint64_t planned_ranges() const;
};

// A query's clause lists for one column.
struct ClauseTerms {
  std::vector<std::string> must_terms, should_terms, must_not_terms;
  std::vector<query::Phrase> must_phrases, should_phrases, must_not_phrases;
};

// The rest of what one superfile's preparation takes.
struct ClauseOptions {
  std::string column;
  const GlobalIdf* global_idf = nullptr;
  const FetchedTermMemo* memo = nullptr;
  std::atomic<uint32_t>* shared_kth = nullptr;        // bits of the table-wide k-th score
  std::shared_ptr<const ::Roaring> allow;      // local rows that may be returned
  std::shared_ptr<const ::Roaring> deny;       // local rows that never may (deleted rows)
  uint64_t k = 10;
  float threshold = -std::numeric_limits<float>::infinity();
  // Hits tying the k-th score are all kept, beyond the k (HeapHint).
  bool keep_ties = false;
  // One per distinct must term in order of first appearance (null: none): their
  // short-form bounds kept across builds in this superfile (the caller's weights and
  // BM25 parameters must be the same at every build).
  KnownBound* must_bounds = nullptr;
  // Only documents in [lo, hi) are scored: a large superfile's phrase query or
  // conjunction of two or more distinct terms may be cut into document ranges that
  // threads share. Other queries take the whole.
  uint32_t lo = 0;
  uint32_t hi = kNoDoc;
};

struct ClauseInputs : ClauseTerms, ClauseOptions {};

Result<PreparedClauses, FtsError> prepare_clauses(const FtsReader& reader, const ClauseInputs& in);
// The same over clause lists held apart from the options: a table query prepares every
// superfile it scores from one copy of them.
Result<PreparedClauses, FtsError> prepare_clauses(const FtsReader& reader, const ClauseTerms& terms,
                                                  const ClauseOptions& in);
// Runs a prepared value; hits in blob document ids.
Result<Hits, FtsError> run_prepared_in_blob_ids(const FtsReader& reader, PreparedClauses prepared);
// An OR query over blob ids [lo, hi) with a shared cursor set (cloned); hits in local rows.
// Rows in `deny` (deleted rows; may be null) are never returned. `shared_kth` (may be
// null): bits of the query-wide k-th score, read and raised while the range runs.
Result<Hits, FtsError> search_or_range_prebuilt(const FtsReader& reader, const OrCursorSet& set, uint64_t k,
                                                uint32_t lo, uint32_t hi, float threshold,
                                                std::shared_ptr<const ::Roaring> deny = nullptr,
                                                std::atomic<uint32_t>* shared_kth = nullptr, bool keep_ties = false);
// Ranked search over term and phrase atoms (consumed); `exclude` may hold must-not atoms.
struct AtomExcludeFilter {
  std::vector<AnyCursor> must_not;
  std::shared_ptr<const ::Roaring> allow;
  std::shared_ptr<const ::Roaring> deny;
  std::shared_ptr<const std::vector<uint32_t>> doc_map;
  Result<bool, FtsError> admits(uint32_t d);
};
Result<Hits, FtsError> run_atoms_search(const FtsReader& reader, uint32_t column_id, std::vector<AnyCursor>& must,
                                        std::vector<AnyCursor>& should, uint64_t k, float floor,
                                        AtomExcludeFilter* exclude, std::atomic<uint32_t>* shared_kth,
                                        bool keep_ties = false, uint32_t lo = 0, uint32_t hi = kNoDoc);

// The order-preserving key of an f32 bit pattern (IEEE total order as signed ints).
inline int32_t score_key(uint32_t bits) {
  const int32_t x = static_cast<int32_t>(bits);
  return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
}

// The bar kernels share while they run (bits of the query's k-th score, ordered by
// score_key). A full heap's bar bounds the query's k-th from below, so it raises the
// shared value; the shared value raises a kernel's floor to one step below it, so a
// document tying that k-th is still offered. Both do nothing without a shared value.
void publish_bar(std::atomic<uint32_t>* shared, const TopK& heap);
float floor_with_shared(const std::atomic<uint32_t>* shared, float floor);

}  // namespace korvel::superfile::fts::reader
