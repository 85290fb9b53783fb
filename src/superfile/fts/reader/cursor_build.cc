/*
 * Turns query terms into cursors over their postings. build_each is the shared path: it resolves
 * each term from the FetchedTermMemo or the dictionary, fetches the remaining bodies in one batch,
 * then emits cursors in term order. The public builders differ in what they do with absent terms
 * and slots. Before an "or" search, UniqueTerms folds repeated terms into one with a count.
 * Emptied vectors are kept in thread-local pools so that later work on the same thread can reuse
 * their capacity.
 */
#include "superfile/fts/reader/cursor_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <span>
#include <tuple>
#include <unordered_set>

#include "superfile/fts/reader/norms_alongside.h"

namespace korvel::superfile::fts::reader {

// Returns entries_.size() for an unknown term. A small memo is scanned by key; once index_ has
// been filled it covers every entry and answers alone.
size_t FetchedTermMemo::position(const std::string& term) const {
  if (!index_.empty()) {
    auto it = index_.find(term);
    return it == index_.end() ? entries_.size() : it->second;
  }
  const uint64_t key = key_of(term);
  const bool whole = term.size() <= 7;  // the key holds every byte
  size_t i = 0;
  for (; i < entries_.size(); ++i)
    if (entries_[i].key == key && (whole || entries_[i].term == term)) break;
  return i;
}

// Packs up to seven leading bytes above a length byte, so most mismatches are settled by one
// integer comparison. On a little-endian machine "ab" gives 0x626102. The length tells "a" from
// "a" followed by a zero byte; longer terms can share a key and still need the full comparison in
// position().
uint64_t FetchedTermMemo::key_of(const std::string& term) {
  uint64_t head = 0;
  std::memcpy(&head, term.data(), std::min<size_t>(term.size(), 7));
  return (head << 8) | std::min<size_t>(term.size(), 255);
}

// The pointer leads into entries_, so a later append may invalidate it. The same holds for the
// slot pointer that lookup returns.
const FetchedTermMemo::Entry* FetchedTermMemo::find(const std::string& term) const {
  const size_t i = position(term);
  return i < entries_.size() ? &entries_[i] : nullptr;
}

// Does not look for an existing entry; callers must have checked that the term is new.
void FetchedTermMemo::append(std::string term, std::optional<FetchedTermSlot> slot) {
  const uint64_t key = key_of(term);
  entries_.push_back(Entry{std::move(term), key, std::move(slot)});
  if (entries_.size() <= kLinearEntries) return;
  // The first append past kLinearEntries indexes all entries so far; later ones add just their
  // own.
  if (index_.empty())
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].term, i);
  else
    index_.emplace(entries_.back().term, entries_.size() - 1);
}

// Replaces whatever was known, including an absent mark, whereas note_absent leaves an existing
// entry alone.
void FetchedTermMemo::insert(std::string term, FetchedTermSlot slot) {
  if (const size_t i = position(term); i < entries_.size()) {
    entries_[i].slot = std::move(slot);
    return;
  }
  append(std::move(term), std::move(slot));
}

namespace {
// Bounds what an idle thread holds on to: up to 4 vectors, each with a capacity of at most 16
// entries.
constexpr size_t kSpareRooms = 4;
constexpr size_t kSpareRoomEntries = 16;
}  // namespace

std::vector<std::vector<FetchedTermMemo::Entry>>& FetchedTermMemo::spare_rooms() {
  // Being per thread, the pool needs no lock; a vector goes to the pool of the thread that
  // recycles it.
  static thread_local std::vector<std::vector<Entry>> spare;
  return spare;
}

void FetchedTermMemo::take_spare_room() {
  auto& spare = spare_rooms();
  // A memo that already holds entries keeps its own vector, since taking a spare would discard
  // them.
  if (!entries_.empty() || spare.empty()) return;
  entries_ = std::move(spare.back());
  spare.pop_back();
}

void FetchedTermMemo::recycle_room() {
  // Emptied first: the bodies are not held past the unit.
  entries_.clear();
  index_.clear();
  if (entries_.capacity() == 0 || entries_.capacity() > kSpareRoomEntries) return;
  auto& spare = spare_rooms();
  if (spare.size() < kSpareRooms) spare.push_back(std::move(entries_));
  entries_ = {};
}

void FetchedTermMemo::note_absent(const std::string& term) {
  if (!find(term)) append(term, std::nullopt);
}

// Keeps two kinds of miss apart: a default Lookup means nothing is known and the dictionary must
// be asked, while Absent means the term was already found missing.
FetchedTermMemo::Lookup FetchedTermMemo::lookup(const std::string& term) const {
  const Entry* e = find(term);
  if (!e) return {};
  if (!e->slot) return {Found::Absent, nullptr};
  const auto& s = *e->slot;
  return {std::holds_alternative<FetchedTermSlot::Inline>(s.v) ? Found::Inline : Found::Fetched, &s};
}

// An inline term stands for a single document, hence 1. Absent and unknown terms both give 0, so a
// caller that must tell them apart uses lookup.
uint64_t FetchedTermMemo::df(const std::string& term) const {
  auto l = lookup(term);
  if (l.found == Found::Inline) return 1;
  if (l.found == Found::Fetched) return std::get<FetchedTermSlot::Fetched>(l.slot->v).df;
  return 0;
}

// Absent marks count as known and an empty list is covered, which lets build_each skip the
// dictionary in both cases.
bool FetchedTermMemo::covers(const std::vector<std::string>& terms) const {
  for (const auto& t : terms)
    if (!find(t)) return false;
  return true;
}

// Keeps the order of first appearance: b, a, b gives the terms b, a with counts 2, 1.
std::pair<std::vector<std::string>, std::vector<uint32_t>> dedup_terms_with_qtf(const std::vector<std::string>& terms) {
  std::vector<std::string> u;
  std::vector<uint32_t> q;
  // Term -> its index in u; a prefix expands to thousands of terms, so no pairwise scan.
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(terms.size());
  for (const auto& t : terms) {
    // The keys view the strings in terms, not those in u, which may move as u grows.
    auto [it, fresh] = at.try_emplace(t, u.size());
    if (fresh) {
      u.push_back(t);
      q.push_back(1);
    } else {
      ++q[it->second];
    }
  }
  return {std::move(u), std::move(q)};
}

// Without repeats this only points at the caller's list, which must then outlive it, and qtf stays
// empty, meaning a count of 1 for each term.
UniqueTerms::UniqueTerms(const std::vector<std::string>& terms) : given_(&terms) {
  // Most lists repeat nothing; a short one is checked pairwise without allocating.
  bool repeats = false;
  // At 16 terms the pairwise check makes at most 120 comparisons.
  if (terms.size() <= 16) {
    for (size_t i = 0; i < terms.size() && !repeats; ++i)
      for (size_t j = i + 1; j < terms.size() && !repeats; ++j) repeats = terms[i] == terms[j];
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(terms.size());
    for (const auto& t : terms)
      if (!seen.insert(t).second) {
        repeats = true;
        break;
      }
  }
  if (!repeats) return;
  std::tie(owned_, qtf) = dedup_terms_with_qtf(terms);
  given_ = &owned_;
}

namespace {
// What is known of one term between the two passes of build_each. The kind decides which fields
// count: doc and payload for Inline, body and known_layout for Body, fetch_index for Fetch, and
// short_form for the last two. known_layout is borrowed from the memo, which must stay alive
// during the build.
struct Resolved {
  enum class Kind { Absent, Inline, Body, Fetch } kind = Kind::Absent;
  uint32_t doc = 0, payload = 0;
  Bytes body;
  bool short_form = false;
  size_t fetch_index = 0;
  std::optional<float> idf;
  KnownLayout* known_layout = nullptr;  // a kept memo's, for a body it holds
};

// Resolves every term (memo, else the dictionary), fetches the bodies still needed in
// one batch and hands each term's cursor to emit(i, cursor), null for an absent term.
template <class Emit>
Result<void, FtsError> build_each(const FtsReader& reader, uint32_t column_id, const std::vector<std::string>& terms,
                                  const CursorBuildInputs& in, Emit&& emit) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  const ColumnMeta& col = reader.columns[column_id];
  // One term missing from the memo is enough to need the dictionary.
  const bool need_dict = !(in.memo && in.memo->covers(terms));
  // Scored cursors need the column's lengths. They are loaded up front unless norms_once_found
  // asks to wait, in which case a query whose terms are all absent never calls ensure_norms.
  const bool norms_first = in.mode == CursorMode::Scored && !in.norms_once_found;
  Bytes dict_bytes;
  std::optional<utils::terms::TermBlocks> dict;
  if (need_dict) {
    Result<Bytes, FtsError> read = in.dict_bytes ? Result<Bytes, FtsError>(*in.dict_bytes) : Bytes();
    {
      // Over a lazily read region the lengths come in while the dictionary does.
      std::optional<NormsAlongside> norms;
      if (in.mode == CursorMode::Scored && !in.dict_bytes) norms.emplace(reader, column_id);
      if (!in.dict_bytes) read = reader.dict_bytes();
    }
    // The lengths' failure comes first, as when they were read before the dictionary.
    if (norms_first) KORVEL_TRY(reader.ensure_norms(column_id));
    if (!read) return unexpected(std::move(read).error());
    dict_bytes = std::move(*read);
    KORVEL_TRY_ASSIGN(auto d, FtsReader::open_dict(dict_bytes));
    dict.emplace(std::move(d));
  } else if (norms_first) {
    KORVEL_TRY(reader.ensure_norms(column_id));
  }
  // A query's few terms resolve on the stack.
  std::array<Resolved, 4> few;
  std::vector<Resolved> many;
  if (terms.size() > few.size()) many.resize(terms.size());
  // The span hides which storage is in use; many has its final size by now, so the span stays
  // valid.
  const std::span<Resolved> res =
      terms.size() > few.size() ? std::span<Resolved>(many) : std::span<Resolved>(few.data(), terms.size());
  // Offset and length of each body to fetch; a term's fetch_index is its place here and in bodies.
  std::vector<std::pair<uint64_t, uint64_t>> plan;
  for (size_t i = 0; i < terms.size(); ++i) {
    Resolved& r = res[i];
    // A term missing from the map leaves idf empty, and the cursor is created without a given
    // value.
    if (in.global_idf)
      if (auto it = in.global_idf->find(terms[i]); it != in.global_idf->end()) r.idf = it->second;
    if (in.memo) {
      auto l = in.memo->lookup(terms[i]);
      // Resolved starts as Absent, so skipping the rest is enough to record the miss.
      if (l.found == FetchedTermMemo::Found::Absent) continue;
      if (l.found == FetchedTermMemo::Found::Inline) {
        const auto& s = std::get<FetchedTermSlot::Inline>(l.slot->v);
        r.kind = Resolved::Kind::Inline;
        r.doc = s.doc;
        r.payload = s.payload;
        continue;
      }
      if (l.found == FetchedTermMemo::Found::Fetched) {
        const auto& s = std::get<FetchedTermSlot::Fetched>(l.slot->v);
        r.kind = Resolved::Kind::Body;
        r.body = s.body;
        r.short_form = s.short_form;
        r.known_layout = s.known_layout.get();
        continue;
      }
    }
    // Without a dictionary the memo covered every term, so getting here would mean that covers and
    // lookup disagree.
    if (!dict) return unexpected(FtsError::invariant("dictionary opened for un-memoed terms"));
    auto e = dict->lookup(utils::terms::make_key(col.name, terms[i]));
    if (!e) return unexpected(FtsError::malformed(fmt::format("term dictionary parse failed: {}", e.error().message)));
    if (!*e) continue;
    if (auto* il = std::get_if<utils::terms::InlineEntry>(&**e)) {
      r.kind = Resolved::Kind::Inline;
      r.doc = il->doc;
      r.payload = il->payload;
    } else {
      const auto& pe = std::get<utils::terms::PostingsEntry>(**e);
      r.kind = Resolved::Kind::Fetch;
      r.short_form = pe.short_form;
      // Taken before the pair is added. If the second and fourth of four terms need fetching, they
      // get 0 and 1.
      r.fetch_index = plan.size();
      plan.emplace_back(pe.offset, pe.len);
    }
  }
  KORVEL_TRY_ASSIGN(auto bodies, reader.fetch_term_postings(plan));
  if (bodies.size() != plan.size()) return unexpected(FtsError::invariant("one fetched range per PFOR term"));
  // Found and fetched first, then the lengths: a postings failure is reported before theirs.
  if (in.mode == CursorMode::Scored && in.norms_once_found &&
      std::any_of(res.begin(), res.end(), [](const Resolved& r) { return r.kind != Resolved::Kind::Absent; }))
    KORVEL_TRY(reader.ensure_norms(column_id));
  // Second pass, in term order. A failure here can come after earlier cursors were emitted, so a
  // receiver may already hold part of the result.
  for (size_t i = 0; i < terms.size(); ++i) {
    Resolved& r = res[i];
    // A missing or too short qtf list counts as 1.
    const uint32_t qtf = in.qtf && i < in.qtf->size() ? (*in.qtf)[i] : 1;
    switch (r.kind) {
      case Resolved::Kind::Absent:
        emit(i, nullptr);
        break;
      case Resolved::Kind::Inline: {
        // In a column with positions the inline payload is not passed on; 1 takes its place.
        KORVEL_TRY_ASSIGN(auto&& c, TermCursor::new_inline(r.doc, col.positions ? 1 : r.payload, col, r.idf, qtf, in.mode));
        emit(i, &c);
        break;
      }
      case Resolved::Kind::Body:
      case Resolved::Kind::Fetch: {
        // Each fetched body belongs to exactly one term, even when terms repeat, so it can be
        // moved out. known_bounds, when given, is indexed by term and needs an element for each
        // one.
        Bytes body = r.kind == Resolved::Kind::Body ? std::move(r.body) : std::move(bodies[r.fetch_index]);
        // Handed over where the result holds it: each move of a cursor copies its buffers.
        KORVEL_TRY_ASSIGN(auto&& c, TermCursor::for_body(std::move(body), r.short_form, col, r.idf, qtf, in.mode,
                                                               in.short_bounds,
                                                               in.known_bounds ? &in.known_bounds[i] : nullptr,
                                                               r.known_layout, in.blocks_by_caller));
        emit(i, &c);
        break;
      }
    }
  }
  return {};
}
}  // namespace

// Absent terms keep an empty place, so element i belongs to terms[i].
Result<std::vector<std::optional<TermCursor>>, FtsError> build_term_cursors_opt(
    const FtsReader& reader, uint32_t column_id, const std::vector<std::string>& terms, const CursorBuildInputs& in) {
  std::vector<std::optional<TermCursor>> out;
  out.reserve(terms.size());
  KORVEL_TRY(build_each(reader, column_id, terms, in, [&](size_t, TermCursor* c) {
    if (c) out.emplace_back(std::move(*c));
    else out.emplace_back();
  }));
  return out;
}

namespace {
constexpr size_t kSpareLists = 4;
std::vector<std::vector<TermCursor>>& spare_cursor_lists() {
  static thread_local std::vector<std::vector<TermCursor>> spare;
  return spare;
}
}  // namespace

// The list comes back empty, possibly with capacity left from earlier use on this thread.
std::vector<TermCursor> spare_cursor_list() {
  auto& spare = spare_cursor_lists();
  if (spare.empty()) return {};
  std::vector<TermCursor> v = std::move(spare.back());
  spare.pop_back();
  return v;
}

void recycle_cursor_list(std::vector<TermCursor>& v) {
  // A list turned away here is left untouched, cursors included. One that finds the pool full is
  // emptied but stays with the caller.
  if (v.capacity() == 0 || v.capacity() > kSpareCursors) return;
  // Emptied first: the cursors' bodies are not held past their list's use.
  v.clear();
  auto& spare = spare_cursor_lists();
  if (spare.size() < kSpareLists) spare.push_back(std::move(v));
}

// Returns how many terms were absent. On an error, out may already have gained some cursors.
Result<size_t, FtsError> append_term_cursors(const FtsReader& reader, uint32_t column_id,
                                             const std::vector<std::string>& terms, const CursorBuildInputs& in,
                                             std::vector<TermCursor>& out, uint32_t slot_base) {
  size_t absent = 0;
  out.reserve(out.size() + terms.size());
  KORVEL_TRY(build_each(reader, column_id, terms, in, [&](size_t i, TermCursor* c) {
    if (!c) {
      ++absent;
      return;
    }
    out.push_back(std::move(*c));
    // The slot follows the term's place, not the cursor's: with slot_base 10 and the second of
    // three terms absent, the slots are 10 and 12 and the return value is 1.
    out.back().slot = slot_base + static_cast<uint32_t>(i);
  }));
  return absent;
}

// The cursor passed to emit lives only for that call, so a receiver that wants to keep it must
// move it out.
Result<void, FtsError> each_term_cursor(const FtsReader& reader, uint32_t column_id,
                                        const std::vector<std::string>& terms, const CursorBuildInputs& in,
                                        utils::FunctionRef<void(size_t, TermCursor*)> emit) {
  return build_each(reader, column_id, terms, in, emit);
}

Result<std::vector<TermCursor>, FtsError> build_term_cursors(const FtsReader& reader, uint32_t column_id,
                                                             const std::vector<std::string>& terms,
                                                             const CursorBuildInputs& in) {
  CursorBuildInputs i2 = in;
  // Drops dictionary bytes given by the caller, so a needed dictionary is read through the reader.
  i2.dict_bytes = nullptr;
  std::vector<TermCursor> out;
  out.reserve(terms.size());
  // Absent terms leave no gap, so a cursor's index may differ from its term's index.
  KORVEL_TRY(build_each(reader, column_id, terms, i2, [&](size_t, TermCursor* c) {
    if (c) out.push_back(std::move(*c));
  }));
  return out;
}

Result<std::shared_ptr<const OrCursorSet>, FtsError> build_or_cursor_set(const FtsReader& reader,
                                                                         std::string_view column,
                                                                         const std::vector<std::string>& terms,
                                                                         const GlobalIdf* global_idf,
                                                                         const FetchedTermMemo* memo) {
  KORVEL_TRY_ASSIGN(uint32_t id, reader.resolve_column_id(column));
  auto set = std::make_shared<OrCursorSet>();
  set->column = id;
  // The column is resolved first, so an unknown one fails even without terms; a known one gives a
  // set with no cursors.
  if (terms.empty()) return set;
  CursorBuildInputs in;
  in.global_idf = global_idf;
  in.memo = memo;
  // A repeated term is one cursor weighted by its count, as the whole-superfile kernels
  // score it: two cursors of one term would sum its part twice, in another order.
  const UniqueTerms unique(terms);
  // in.qtf points into unique, which therefore has to live until the cursors are built.
  if (!unique.qtf.empty()) in.qtf = &unique.qtf;
  KORVEL_TRY_ASSIGN(set->cursors, build_term_cursors(reader, id, unique.terms(), in));
  // Slots number the cursors present, without gaps, unlike those of append_term_cursors.
  for (uint32_t i = 0; i < set->cursors.size(); ++i) set->cursors[i].slot = i;
  return set;
}

}  // namespace korvel::superfile::fts::reader
