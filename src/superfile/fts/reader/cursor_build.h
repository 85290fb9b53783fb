// Building the term cursors of a query's terms for one column of one superfile: each term
// comes from a memo of postings the table-level search prefetched, or from the region's
// dictionary (read at most once per build); every postings body still needed is fetched
// in one coalesced batch.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "superfile/fts/reader/term_cursor.h"
#include "utils/function_ref.h"

namespace korvel::superfile::fts::reader {

using GlobalIdf = std::unordered_map<std::string, float>;

// A term's prefetched postings.
struct FetchedTermSlot {
  struct Inline {
    uint32_t doc = 0;
    uint32_t payload = 0;  // tf, or the single position of a positional column
  };
  struct Fetched {
    Bytes body;
    bool short_form = false;
    uint64_t df = 0;
    // Set in a memo kept for later queries: how its cursors lay out the body's postings.
    std::shared_ptr<KnownLayout> known_layout;
  };
  std::variant<Inline, Fetched> v;
};

// Per superfile and column: term text -> slot, or no slot for a term known absent.
// A table query builds one per superfile it scores, for a handful of terms: the
// entries sit in one vector searched in order, and a hash index is kept only once
// there are more than a few.
class FetchedTermMemo {
 public:
  enum class Found { Inline, Fetched, Absent, NotMemoed };
  struct Lookup {
    Found found = Found::NotMemoed;
    const FetchedTermSlot* slot = nullptr;
  };
  void reserve(size_t terms) { entries_.reserve(terms); }
  void insert(std::string term, FetchedTermSlot slot);
  // Records a term as absent; an existing entry stays.
  void note_absent(const std::string& term);
  Lookup lookup(const std::string& term) const;
  // 1 for an inline slot, the stored df for a fetched one, else 0.
  uint64_t df(const std::string& term) const;
  // Whether every term is a key (an empty list is covered).
  bool covers(const std::vector<std::string>& terms) const;
  // A memo made for one unit and dropped after it takes its entries' room from the
  // thread's spares and gives it back emptied (as cursor lists do), so that a query's
  // units do not allocate one each.
  void take_spare_room();
  void recycle_room();

 private:
  struct Entry {
    std::string term;
    uint64_t key = 0;  // key_of(term)
    std::optional<FetchedTermSlot> slot;
  };
  // A term's length and first bytes in one word: the linear search compares these
  // first, so terms of one length (most of a query's) rarely reach a byte compare.
  static uint64_t key_of(const std::string& term);
  static constexpr size_t kLinearEntries = 8;
  // The index of `term`'s entry, entries_.size() when it has none.
  size_t position(const std::string& term) const;
  const Entry* find(const std::string& term) const;
  // Appends an entry, indexing it once the memo outgrows the linear search.
  void append(std::string term, std::optional<FetchedTermSlot> slot);

  static std::vector<std::vector<Entry>>& spare_rooms();

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // empty up to kLinearEntries entries
};

// Unique terms in order of first appearance, with their counts.
std::pair<std::vector<std::string>, std::vector<uint32_t>> dedup_terms_with_qtf(const std::vector<std::string>& terms);

// A clause's terms each once with their counts in the query. Most queries repeat no
// term: their list is used as it is, with no counts (every count 1), and not copied
// for every superfile.
class UniqueTerms {
 public:
  explicit UniqueTerms(const std::vector<std::string>& terms);
  UniqueTerms(const UniqueTerms&) = delete;
  UniqueTerms& operator=(const UniqueTerms&) = delete;
  const std::vector<std::string>& terms() const { return *given_; }
  std::vector<uint32_t> qtf;  // empty: every term once

 private:
  const std::vector<std::string>* given_;
  std::vector<std::string> owned_;
};

struct CursorBuildInputs {
  const std::vector<uint32_t>* qtf = nullptr;
  const Bytes* dict_bytes = nullptr;
  const GlobalIdf* global_idf = nullptr;
  const FetchedTermMemo* memo = nullptr;
  CursorMode mode = CursorMode::Scored;
  // False: short-form cursors skip their bound (see TermCursor::for_body).
  bool short_bounds = true;
  // One per term (null: none): short-form bounds kept from an earlier build.
  KnownBound* known_bounds = nullptr;
  // True: the caller decodes the blocks it reads itself, so none is decoded up front
  // (see TermCursor::new_block).
  bool blocks_by_caller = false;
  // True (Scored mode): the column's norms are made ready only once a term is found, so
  // that terms all absent answer without them (the single-term search's rule).
  bool norms_once_found = false;
};

// One optional cursor per term, in term order (none for an absent term).
Result<std::vector<std::optional<TermCursor>>, FtsError> build_term_cursors_opt(
    const FtsReader& reader, uint32_t column_id, const std::vector<std::string>& terms, const CursorBuildInputs& in);
// Hands each term's cursor to emit(i, cursor) in term order, null for an absent term; the
// cursor may be moved from (a caller building its own lists saves a move of each).
Result<void, FtsError> each_term_cursor(const FtsReader& reader, uint32_t column_id,
                                        const std::vector<std::string>& terms, const CursorBuildInputs& in,
                                        utils::FunctionRef<void(size_t, TermCursor*)> emit);
// Appends the present terms' cursors to `out` in term order, each with slot = slot_base
// plus its index in `terms`, built straight into the list; the number of absent terms.
Result<size_t, FtsError> append_term_cursors(const FtsReader& reader, uint32_t column_id,
                                             const std::vector<std::string>& terms, const CursorBuildInputs& in,
                                             std::vector<TermCursor>& out, uint32_t slot_base);
// The present terms' cursors, in term order.
Result<std::vector<TermCursor>, FtsError> build_term_cursors(const FtsReader& reader, uint32_t column_id,
                                                             const std::vector<std::string>& terms,
                                                             const CursorBuildInputs& in);

// A cursor carries its two posting buffers inline, so even a two-term list is past the
// sizes the allocator serves from its per-thread cache, and a query builds one per
// superfile it scores: emptied lists are kept with their capacity on the thread that
// dropped them (a few, none past kSpareCursors) for the next unit's build.
// spare_cursor_list hands out an empty list (one kept, else a new one);
// recycle_cursor_list empties `v` and keeps its capacity.
inline constexpr size_t kSpareCursors = 16;
std::vector<TermCursor> spare_cursor_list();
void recycle_cursor_list(std::vector<TermCursor>& v);
// A spare list held for one scope and given back when it ends.
struct ScopedCursorList {
  std::vector<TermCursor> v = spare_cursor_list();
  ScopedCursorList() = default;
  ScopedCursorList(const ScopedCursorList&) = delete;
  ScopedCursorList& operator=(const ScopedCursorList&) = delete;
  ~ScopedCursorList() { recycle_cursor_list(v); }
};

// The cursors of one OR query over one superfile, shared by its ranged work units (each
// clones them).
struct OrCursorSet {
  std::vector<TermCursor> cursors;
  uint32_t column = 0;
};
Result<std::shared_ptr<const OrCursorSet>, FtsError> build_or_cursor_set(const FtsReader& reader,
                                                                         std::string_view column,
                                                                         const std::vector<std::string>& terms,
                                                                         const GlobalIdf* global_idf,
                                                                         const FetchedTermMemo* memo);

}  // namespace korvel::superfile::fts::reader
