/*
 * Answers a scored top-k query over one superfile, from clause terms and phrases down to
 * (document, score) hits. prepare_clauses resolves the column, loads the document map and either
 * finishes the query itself (a phrase anywhere, or a single term) or returns opened cursors with a
 * shape that run_prepared_in_blob_ids later turns into a kernel call. search_or_range_prebuilt is
 * a separate entry for one document range of a disjunction, working on copies of a ready cursor
 * set. Searches given the same shared_kth raise one atomic score bar together, so a good hit found
 * by one lets the others skip work. Cursors, norms and heaps work in document ids; allow and deny
 * sets are in rows, reached through the document map.
 */
#include "superfile/fts/reader/search.h"

#include <bit>
#include <span>
#include <roaring/roaring.hh>
#include <tuple>

#include "runtime_metrics/op_stats.h"
#include "utils/int128.h"

namespace korvel::superfile::fts::reader {

namespace {
namespace rm = runtime_metrics;
// Thread CPU readings only while an operation-statistics scope is active.
std::optional<UInt128> cpu_start() {
  if (rm::op_stats::ACTIVE_SCOPES.load(std::memory_order_relaxed) == 0) return std::nullopt;
  return rm::cpu::thread_cpu_ns();
}
// An empty start gives 0, so a scope that becomes active after cpu_start was called does not count
// this stretch.
uint64_t cpu_since(std::optional<UInt128> t0) {
  return t0 ? rm::cpu::thread_cpu_delta_ns(t0) : 0;
}
// Stands for "no bar yet": a shared bar or floor holding it prunes nothing.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Heap places to reserve, capped by the document count so that a huge k does not allocate for hits
// that cannot exist: k = 1,000,000 over 500 documents reserves 500, and k = 0 still gives 1.
uint64_t heap_reserve(const FtsReader& r, uint64_t k) { return std::max<uint64_t>(1, std::min<uint64_t>(r.n_docs, k)); }
// Ties go to the lower row: through the document map of a merged superfile.
HeapHint heap_hint(const FtsReader& r, uint64_t reserve, bool keep_ties) {
  return HeapHint(reserve, keep_ties, r.doc_map.get());
}

uint64_t bytes_of(const std::vector<TermCursor>& cs) {
  uint64_t n = 0;
  for (const auto& c : cs) n += c.fetched_len();
  return n;
}
uint64_t ranges_of(const std::vector<TermCursor>& cs) {
  uint64_t n = 0;
  // A cursor that fetched nothing is no range: lengths 300, 0 and 120 give 420 bytes but 2 ranges.
  for (const auto& c : cs) n += c.fetched_len() ? 1 : 0;
  return n;
}

// The finished form of a query. Its costs are stored as numbers because no cursors are left to sum
// them from; callers with results move them into hits afterwards.
PreparedClauses empty_hits(uint64_t bytes = 0, uint64_t ranges = 0) {
  PreparedClauses p;
  p.shape = PreparedClauses::Shape::Hits;
  p.stored_postings_bytes = bytes;
  p.stored_planned_ranges = ranges;
  return p;
}

}  // namespace

// Runs on the early returns of prepare_clauses too, so lists taken from spare_cursor_list there go
// back even when the query ends with no hits.
PreparedClauses::~PreparedClauses() {
  recycle_cursor_list(cursors);
  recycle_cursor_list(should);
}

uint64_t PreparedClauses::postings_bytes() const {
  if (shape == Shape::Hits) return stored_postings_bytes;
  return bytes_of(cursors) + bytes_of(should) + (exclude ? bytes_of(exclude->must_not) : 0);
}

uint64_t PreparedClauses::planned_ranges() const {
  if (shape == Shape::Hits) return stored_planned_ranges;
  return ranges_of(cursors) + ranges_of(should) + (exclude ? ranges_of(exclude->must_not) : 0) + lookup_groups;
}

// Takes a document id, while allow and deny hold rows, so the id is mapped first; an id past the
// end of the map is its own row. With a map of {5, 2, 9}, document 1 is tested as row 2 and
// document 3 as row 3. The must_not cursors keep their position between calls, so documents have
// to be asked for in ascending order.
Result<bool, FtsError> AtomExcludeFilter::admits(uint32_t d) {
  const uint32_t row = doc_map && d < doc_map->size() ? (*doc_map)[d] : d;
  if (allow && !allow->contains(row)) return false;
  if (deny && deny->contains(row)) return false;
  for (auto& a : must_not) {
    KORVEL_TRY(a.skip_to(d));
    if (a.doc() == d) return false;
  }
  return true;
}

namespace {
// A query's slots and should atoms are a handful: their per-unit score arrays live on the
// stack unless there are more.
constexpr size_t kLocalFloats = 16;
// The returned span points into the caller's array or vector, so both must outlive it. 16 values
// still fit the array; 17 go to the vector.
std::span<float> filled_floats(float (&local)[kLocalFloats], std::vector<float>& heap, size_t n, float v) {
  if (n <= kLocalFloats) {
    std::fill_n(local, n, v);
    return {local, n};
  }
  heap.assign(n, v);
  return heap;
}
}  // namespace

// Offers this heap's k-th best score to the other searches. Until the heap is full there is no
// k-th score, and publishing a lower-ranked one would let others drop documents that belong in the
// result.
void publish_bar(std::atomic<uint32_t>* shared, const TopK& heap) {
  if (!shared || !heap.full() || heap.k() == 0) return;
  const uint32_t mine = std::bit_cast<uint32_t>(heap.bar_score());
  uint32_t cur = shared->load(std::memory_order_relaxed);
  // The bar only goes up. If this search holds 3.5 over a current 2.0 and another thread stores
  // 4.0 first, the exchange fails, cur is reloaded as 4.0 and the loop ends with 4.0 in place.
  // Keys are compared instead of raw bits because negative floats, minus infinity included, have
  // larger unsigned patterns than positive ones. Relaxed order is enough, as no other data is read
  // on the strength of this value.
  while (score_key(mine) > score_key(cur) && !shared->compare_exchange_weak(cur, mine, std::memory_order_relaxed)) {
  }
}

float floor_with_shared(const std::atomic<uint32_t>* shared, float floor) {
  if (!shared) return floor;
  const float sv = std::bit_cast<float>(shared->load(std::memory_order_relaxed));
  // One step below the shared score, because callers test with a strict "greater than": at a
  // shared bar of 2.5 a document scoring exactly 2.5 must still get through, as a tie may be won
  // by its row.
  return sv != kNegInf && !std::isnan(sv) ? std::max(floor, next_down(sv)) : floor;
}

// Walks documents in ascending order over [lo, hi). With must atoms it leapfrogs them to a common
// document and adds should atoms that also stand there; without them it visits the lowest document
// of any should atom. The cursors are moved by the walk and are spent afterwards.
Result<Hits, FtsError> run_atoms_search(const FtsReader& reader, uint32_t column_id, std::vector<AnyCursor>& must,
                                        std::vector<AnyCursor>& should, uint64_t k, float floor,
                                        AtomExcludeFilter* exclude, std::atomic<uint32_t>* shared_kth,
                                        bool keep_ties, uint32_t lo, uint32_t hi) {
  if (column_id >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  KORVEL_TRY_ASSIGN(const ColumnNorms* norms, reader.columns[column_id].norms_view());
  TopK heap(k, heap_hint(reader, heap_reserve(reader, k), keep_ties));
  if (k == 0 || (must.empty() && should.empty()) || lo >= hi) return Hits{};
  // Slots may have gaps: a should atom that is absent keeps its number, so the array is sized by
  // the highest slot and not by the atom count.
  size_t n_slots = 0;
  for (auto* list : {&must, &should})
    for (const auto& a : *list) n_slots = std::max<size_t>(n_slots, a.slot + 1);
  float contrib_local[kLocalFloats], others_local[kLocalFloats];
  std::vector<float> contrib_heap, others_heap;
  const std::span<float> contrib = filled_floats(contrib_local, contrib_heap, n_slots, 0.0f);
  auto b0 = [&] { return floor_with_shared(shared_kth, floor); };
  // Sums the contributions in slot order, which fixes the float rounding whichever list an atom
  // came from. The slots are zeroed in the same pass, before any rejection, so nothing leaks into
  // the next document.
  auto offer = [&](uint32_t d) -> Result<void, FtsError> {
    float s = 0.0f;
    for (float& v : contrib) {
      s += v;
      v = 0.0f;
    }
    // Written as a negated comparison so that a NaN score is refused too. The exclusion test comes
    // last because it moves cursors and may read postings; it is spent only on documents that
    // would enter the heap.
    if (!(s > b0()) || !heap.would_enter(s, d)) return {};
    if (exclude) {
      KORVEL_TRY_ASSIGN(bool ok, exclude->admits(d));
      if (!ok) return {};
    }
    heap.offer(s, d);
    publish_bar(shared_kth, heap);
    return {};
  };
  // Several cursor moves in the walk return no error, so a failure stays recorded in the cursor.
  // It is collected once after the walk, and any fault discards the hits.
  auto check_faults = [&]() -> std::optional<FtsError> {
    for (auto* list : {&must, &should})
      for (const auto& a : *list)
        if (auto f = a.fault()) return f;
    if (exclude)
      for (const auto& a : exclude->must_not)
        if (auto f = a.fault()) return f;
    return std::nullopt;
  };

  // The walking bar: B0 raised to the root of a full heap.
  auto walking_bar = [&](float b) {
    // Before the heap is full its root is not the k-th score and must not prune.
    if (!heap.full()) return b;
    const float r = heap.bar_score();
    return std::isnan(r) ? b : std::max(b, r);
  };
  // others[i]: the bound of everything but should atom i.
  float must_total = 0.0f;
  for (const auto& a : must) must_total += a.max_score();
  const std::span<float> others = filled_floats(others_local, others_heap, should.size(), must_total);
  // Must maximum 4 and should maxima 1, 2, 3 give others = {9, 8, 7}. A phrase can pass over a
  // match whose own bound plus this value cannot reach the bar.
  for (size_t i = 0; i < should.size(); ++i)
    for (size_t j = 0; j < should.size(); ++j)
      if (j != i) others[i] += should[j].max_score();
  float should_total = 0.0f;
  for (const auto& a : should) should_total += a.max_score();
  // A should phrase's first match is sought under the bar other superfiles have already
  // raised: its leading windows that cannot reach it are passed over unread.
  for (size_t i = 0; i < should.size(); ++i) {
    // Should terms are positioned here only for the pure disjunction; with must atoms the walk
    // skips them to each matched document itself.
    if (auto* p = should[i].phrase(); p && p->pending()) KORVEL_TRY(p->seek_match(lo, norms, b0(), others[i]));
    else if (must.empty()) KORVEL_TRY(should[i].skip_to(lo));
  }

  if (!must.empty()) {
    uint32_t d = lo;
    for (;;) {
      const float B = walking_bar(b0());
      bool end = false;
      for (size_t i = 0; i < must.size();) {
        must[i].approx_skip_to(d);
        const uint32_t x = must[i].doc();
        if (x == kNoDoc) {
          end = true;
          break;
        }
        // A cursor that overshoots sets the new target and the round restarts, since earlier
        // cursors now lag: with positions 10, 10, 17 the target becomes 17 and the first atom is
        // moved again.
        if (x > d) {
          d = x;
          i = 0;
          continue;
        }
        ++i;
      }
      if (end || d >= hi) break;
      // Block bounds of the must atoms, before any positions are read: the whole stretch
      // up to the nearest block end is passed over when it cannot reach the bar.
      if (B != kNegInf && !std::isnan(B)) {
        float bound = 0.0f;
        uint32_t until = kNoDoc;
        for (auto& a : must) {
          if (auto* t = a.term()) {
            bound += t->bm(d);
            until = std::min(until, t->probe_block_end());
          } else {
            bound += a.phrase()->block_bound_at(d, until);
          }
        }
        // The should maximum is added because optional atoms could still lift a document over the
        // bar; leaving it out would lose hits.
        if (B >= safe_bound(bound + should_total)) {
          // No block end lies ahead, so the bound holds for the rest of the lists and the walk is
          // over.
          if (until == kNoDoc) break;
          // With d = 130 and a nearest block end of 255 the walk resumes at 256. Taking the
          // maximum with d guarantees progress even if the block end lies behind.
          d = std::max(d, until) + 1;
          continue;
        }
      }
      bool matched = true;
      // The cursors agreed only on candidate documents; a phrase counts once its positions are
      // verified, and a frequency of 0 rejects the document.
      for (auto& a : must)
        if (auto* p = a.phrase()) {
          KORVEL_TRY_ASSIGN(uint32_t f, p->verify_at(d));
          if (f == 0) {
            matched = false;
            break;
          }
        }
      if (matched) {
        const float K = norms->norm(d);
        for (auto& a : must) contrib[a.slot] = posting_score(a.weight(), a.freq(), K);
        for (size_t i = 0; i < should.size(); ++i) {
          auto& a = should[i];
          if (auto* p = a.phrase()) {
            // A phrase already at or past d stays put. One that skips a match at d for being under
            // the bar just adds nothing, which is harmless because the document could not have
            // qualified.
            if (p->doc() < d) KORVEL_TRY(p->seek_match(d, norms, B, others[i]));
          } else {
            a.term()->skip_to(d);
          }
          if (a.doc() == d) contrib[a.slot] = posting_score(a.weight(), a.freq(), K);
        }
        KORVEL_TRY(offer(d));
      }
      // Stops before the increment could reach the kNoDoc sentinel.
      if (d >= kNoDoc - 1) break;
      ++d;
    }
  } else {
    for (;;) {
      uint32_t d = kNoDoc;
      for (const auto& a : should) d = std::min(d, a.doc());
      if (d >= hi) break;
      const float K = norms->norm(d);
      for (auto& a : should)
        if (a.doc() == d) contrib[a.slot] = posting_score(a.weight(), a.freq(), K);
      KORVEL_TRY(offer(d));
      // Read after the offer, so the document just scored already tightens the next phrase seek.
      const float B = walking_bar(b0());
      for (size_t i = 0; i < should.size(); ++i) {
        auto& a = should[i];
        // Only atoms standing on d advance; the others are already beyond it.
        if (a.doc() != d) continue;
        if (auto* p = a.phrase()) KORVEL_TRY(p->seek_match(d + 1, norms, B, others[i]));
        else a.term()->skip_to(d + 1);
      }
    }
  }
  if (auto f = check_faults()) return unexpected(*f);
  return std::move(heap).drain();
}

Result<PreparedClauses, FtsError> prepare_clauses(const FtsReader& reader, const ClauseInputs& in) {
  return prepare_clauses(reader, static_cast<const ClauseTerms&>(in), static_cast<const ClauseOptions&>(in));
}

Result<PreparedClauses, FtsError> prepare_clauses(const FtsReader& reader, const ClauseTerms& t,
                                                  const ClauseOptions& in) {
  // Resolved before the k test, so an unknown column is an error even when no hits are wanted.
  KORVEL_TRY_ASSIGN(uint32_t column, reader.resolve_column_id(in.column));
  if (in.k == 0) return empty_hits();
  KORVEL_TRY(reader.doc_map.load());
  const bool positive = !t.must_terms.empty() || !t.should_terms.empty() || !t.must_phrases.empty() ||
                        !t.should_phrases.empty();
  // Exclusions alone have nothing to subtract from and are an error, while a wholly empty query
  // simply has no hits.
  if (!positive) {
    if (!t.must_not_terms.empty() || !t.must_not_phrases.empty()) return unexpected(FtsError::negation_only());
    return empty_hits();
  }
  // The kernels get a floor just below the threshold, so under a strict comparison a threshold of
  // 2.0 still admits a score of exactly 2.0.
  const float floor = next_down(in.threshold);

  // One phrase in any clause, a must_not one included, sends the whole query through the atom
  // walk, which runs to the end here.
  if (!t.must_phrases.empty() || !t.should_phrases.empty() || !t.must_not_phrases.empty()) {
    uint64_t bytes = 0, ranges = 0;
    auto account = [&](const AtomCursors& a) {
      ranges += a.lookup_groups;
      for (const auto& c : a.atoms)
        if (c) {
          bytes += c->fetched_bytes();
          ranges += c->planned_ranges();
        }
    };
    // Phrases are left unpositioned: the walk seeks their first match under its bar and
    // verifies it once, where a positioned must phrase was verified again by the walk.
    // An empty list builds nothing.
    auto build = [&](const std::vector<std::string>& terms, const std::vector<query::Phrase>& phrases,
                     bool negated) -> Result<AtomCursors, FtsError> {
      if (terms.empty() && phrases.empty()) return AtomCursors{};
      // Negated atoms contribute no score, so they get no global idf or memo, and they are built
      // positioned because admits() moves them with a plain skip.
      KORVEL_TRY_ASSIGN(auto a, build_atom_cursors(reader, column, terms, phrases, negated ? nullptr : in.global_idf,
                                                   negated ? nullptr : in.memo, negated, /*phrases_pending=*/!negated));
      account(a);
      return a;
    };
    // A missing must atom ends the query before the should and must_not lists are built, sparing
    // their reads; what was already fetched is still reported.
    KORVEL_TRY_ASSIGN(auto must, build(t.must_terms, t.must_phrases, false));
    for (const auto& a : must.atoms)
      if (!a) return empty_hits(bytes, ranges);
    KORVEL_TRY_ASSIGN(auto should, build(t.should_terms, t.should_phrases, false));
    KORVEL_TRY_ASSIGN(auto not_, build(t.must_not_terms, t.must_not_phrases, true));
    std::vector<AnyCursor> must_atoms = spare_atom_list(), should_atoms = spare_atom_list();
    uint32_t slot = 0;
    for (auto& a : must.atoms) {
      a->slot = slot++;
      must_atoms.push_back(std::move(*a));
    }
    // With two must atoms and should atoms {absent, present}, the present one gets slot 3 and slot
    // 2 stays zero.
    for (auto& a : should.atoms) {
      if (a) {
        a->slot = slot;
        should_atoms.push_back(std::move(*a));
      }
      ++slot;
    }
    recycle_atoms(must);
    recycle_atoms(should);
    std::optional<AtomExcludeFilter> ex;
    AtomExcludeFilter f;
    // An absent must_not atom excludes nothing and is dropped.
    for (auto& a : not_.atoms)
      if (a) f.must_not.push_back(std::move(*a));
    if (in.allow || in.deny || !f.must_not.empty()) {
      f.allow = in.allow;
      f.deny = in.deny;
      f.doc_map = reader.doc_map.shared();
      ex = std::move(f);
    }
    const auto t0 = cpu_start();
    KORVEL_TRY_ASSIGN(auto hits, run_atoms_search(reader, column, must_atoms, should_atoms, in.k, floor,
                                                  ex ? &*ex : nullptr, in.shared_kth, in.keep_ties, in.lo, in.hi));
    PreparedClauses p = empty_hits(bytes, ranges);
    p.hits = std::move(hits);
    p.kernel_cpu_ns = cpu_since(t0);
    recycle_atom_list(must_atoms);
    recycle_atom_list(should_atoms);
    return p;
  }

  // Term path. Only conjunctions of two or more terms score a document range here (a
  // disjunction's ranges share one cursor set, search_or_range_prebuilt).
  const bool ranged = in.lo != 0 || in.hi != kNoDoc;
  // Distinct terms are counted: a must list naming one term twice is a single term and is refused
  // a range. Phrase queries have returned above and accept ranges.
  if (ranged && UniqueTerms(t.must_terms).terms().size() < 2)
    return unexpected(FtsError::invariant("document ranges of a term query outside a disjunction or a conjunction"));
  PreparedClauses p;
  p.lo = in.lo;
  p.hi = in.hi;
  p.k = in.k;
  p.column = column;
  p.floor = floor;
  p.shared_kth = in.shared_kth;
  p.keep_ties = in.keep_ties;
  std::vector<TermCursor> must_not;
  if (!t.must_not_terms.empty()) {
    CursorBuildInputs b;
    b.mode = CursorMode::DocIdsOnly;
    KORVEL_TRY_ASSIGN(must_not, build_term_cursors(reader, column, t.must_not_terms, b));
    ++p.lookup_groups;
  }
  if (in.allow || in.deny || !must_not.empty()) {
    ExcludeFilter f;
    f.must_not = std::move(must_not);
    f.allow = in.allow;
    f.deny = in.deny;
    f.doc_map = reader.doc_map.shared();
    p.exclude = std::move(f);
  }
  UniqueTerms must(t.must_terms), should(t.should_terms);
  const std::vector<std::string>& must_u = must.terms();
  const std::vector<std::string>& should_u = should.terms();
  CursorBuildInputs scored;
  scored.global_idf = in.global_idf;
  scored.memo = in.memo;
  // Closes a query early while keeping the cost of the must_not cursors and lookups already made.
  // It reads p by reference, so lookup_groups has to be raised before the call.
  auto hits_of = [&](Hits h, uint64_t extra_bytes, uint64_t extra_ranges) {
    PreparedClauses r = empty_hits(extra_bytes + (p.exclude ? bytes_of(p.exclude->must_not) : 0),
                                   extra_ranges + p.lookup_groups + (p.exclude ? ranges_of(p.exclude->must_not) : 0));
    r.hits = std::move(h);
    return r;
  };

  // Counts the terms as given, before duplicates are folded. A term repeated in the query goes on
  // to the paths below, which pass its qtf to the build; this one passes none.
  if (t.must_terms.size() + t.should_terms.size() == 1) {
    const auto& term = t.must_terms.empty() ? t.should_terms : t.must_terms;
    // The single-term kernel scores every posting of a short list and never reads its
    // bound: the list is not scored twice. It decodes the blocks it scores into its own
    // buffers, highest bound first, so none is decoded at the build.
    CursorBuildInputs single = scored;
    single.short_bounds = false;
    single.blocks_by_caller = true;
    // An absent term answers no hits before any norms are made ready.
    single.norms_once_found = true;
    ScopedCursorList spare;
    std::vector<TermCursor>& one = spare.v;
    KORVEL_TRY(append_term_cursors(reader, column, term, single, one, 0));
    if (one.empty()) return hits_of({}, 0, 1);
    const uint64_t b = one[0].fetched_len(), r = b ? 1 : 0;
    KORVEL_TRY_ASSIGN(auto norms, reader.columns[column].norms());
    const auto t0 = cpu_start();
    KORVEL_TRY_ASSIGN(auto hits,
                      run_single_term(one[0], *norms, in.k, floor, p.exclude ? &*p.exclude : nullptr,
                                      heap_hint(reader, 0, in.keep_ties)));
    // The extra range is the dictionary lookup.
    PreparedClauses out = hits_of(std::move(hits), b, r + 1);
    out.kernel_cpu_ns = cpu_since(t0);
    return out;
  }
  if (!must_u.empty()) {
    scored.qtf = &must.qtf;
    scored.known_bounds = in.must_bounds;
    // The conjunctive kernels decode the blocks they step into (see run_and):
    // a follower's first block is often passed over, and a block's frequencies are
    // needed only where it matches.
    scored.blocks_by_caller = true;
    scored.short_bounds = false;
    p.cursors = spare_cursor_list();
    KORVEL_TRY_ASSIGN(const size_t absent, append_term_cursors(reader, column, must_u, scored, p.cursors, 0));
    ++p.lookup_groups;
    // One absent must term empties the conjunction, whatever the others hold.
    if (absent > 0) return hits_of({}, bytes_of(p.cursors), ranges_of(p.cursors));
    p.shape = PreparedClauses::Shape::And;
    if (should_u.empty()) return p;
    // The same inputs are reused for the should terms, so the settings made for the must list are
    // undone; the known bounds belong to the must terms and would be wrong here.
    scored.blocks_by_caller = false;
    scored.short_bounds = true;
    scored.known_bounds = nullptr;
    scored.qtf = &should.qtf;
    p.should = spare_cursor_list();
    // Should cursors are numbered after the must cursors: with three must terms the build is
    // passed 3.
    KORVEL_TRY(append_term_cursors(reader, column, should_u, scored, p.should, static_cast<uint32_t>(must_u.size())));
    ++p.lookup_groups;
    // If no should term exists here the shape stays And, and the empty list is ignored.
    if (!p.should.empty()) p.shape = PreparedClauses::Shape::MustShould;
    return p;
  }
  scored.qtf = &should.qtf;
  p.cursors = spare_cursor_list();
  KORVEL_TRY(append_term_cursors(reader, column, should_u, scored, p.cursors, 0));
  ++p.lookup_groups;
  if (p.cursors.empty()) return hits_of({}, 0, 0);
  p.shape = PreparedClauses::Shape::Or;
  return p;
}

// Consumes the prepared clauses and returns document ids as the kernels number them; unlike
// search_or_range_prebuilt it does not map them to rows, which is left to the caller.
Result<Hits, FtsError> run_prepared_in_blob_ids(const FtsReader& reader, PreparedClauses p) {
  using S = PreparedClauses::Shape;
  if (p.shape == S::Hits) return std::move(p.hits);
  if (p.cursors.empty()) return Hits{};
  if (p.column >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  KORVEL_TRY_ASSIGN(auto norms, reader.columns[p.column].norms());
  ExcludeFilter* ex = p.exclude ? &*p.exclude : nullptr;
  const HeapHint reserve = heap_hint(reader, heap_reserve(reader, p.k), p.keep_ties);
  switch (p.shape) {
    case S::And: {
      std::vector<TermCursor> none;
      if (and_prefer_membership(p.cursors))
        return run_and_membership(p.cursors, none, *norms, p.k, p.floor, ex, reserve, p.lo, p.hi);
      return run_and(p.cursors, none, *norms, p.k, p.floor, ex, reserve, p.lo, p.hi);
    }
    case S::MustShould:
      if (and_prefer_membership(p.cursors))
        return run_and_membership(p.cursors, p.should, *norms, p.k, p.floor, ex, reserve, p.lo, p.hi);
      return run_and(p.cursors, p.should, *norms, p.k, p.floor, ex, reserve, p.lo, p.hi);
    case S::Or: {
      // WAND is chosen for two very uneven lists, a small k, no floor and no filter. The longer
      // list must have at least 16 times the postings of the shorter: 100 against 1600 qualifies,
      // 100 against 1599 goes to MaxScore. The product saturates so that a huge count cannot wrap
      // to a small one.
      bool wand = p.cursors.size() == 2 && p.k <= 128 && p.floor <= kNegInf && !ex;
      if (wand) {
        const uint64_t a = p.cursors[0].df(), b = p.cursors[1].df();
        const uint64_t lo = std::min(a, b), hi = std::max(a, b);
        const uint64_t prod = lo > UINT64_MAX / 16 ? UINT64_MAX : lo * 16;
        wand = lo >= 1 && hi >= prod;
      }
      if (wand) return run_wand_bmw(p.cursors, *norms, p.k, p.floor, ex, 0, uint64_t{kNoDoc}, reserve);
      // Covers the full document range, because prepare_clauses refuses a range for a disjunction.
      return run_maxscore(p.cursors, *norms, p.k, p.floor, ex, 0, uint64_t{kNoDoc}, reserve, p.shared_kth);
    }
    case S::Hits:
      break;
  }
  return Hits{};
}

Result<Hits, FtsError> search_or_range_prebuilt(const FtsReader& reader, const OrCursorSet& set, uint64_t k,
                                                uint32_t lo, uint32_t hi, float threshold,
                                                std::shared_ptr<const ::Roaring> deny,
                                                std::atomic<uint32_t>* shared_kth, bool keep_ties) {
  if (lo >= hi || k == 0 || set.cursors.empty()) return Hits{};
  if (set.column >= reader.columns.size()) return unexpected(FtsError::invariant("column id below the column count"));
  KORVEL_TRY(reader.doc_map.load());
  // The set is const and may serve other ranges, so the kernel moves copies of its cursors.
  std::vector<TermCursor> clones = set.cursors;
  KORVEL_TRY_ASSIGN(auto norms, reader.columns[set.column].norms());
  // Deleted rows are refused inside the kernel, so they never take one of the k places.
  std::optional<ExcludeFilter> filter;
  // An empty deny set builds no filter, which spares the kernel a test that could not refuse
  // anything. The filter carries the document map because deny holds rows while the kernel sees
  // document ids.
  if (deny && !deny->isEmpty()) filter.emplace(ExcludeFilter{{}, nullptr, std::move(deny), reader.doc_map.shared()});
  KORVEL_TRY_ASSIGN(auto hits, run_maxscore(clones, *norms, k, next_down(threshold), filter ? &*filter : nullptr,
                                            lo, hi, heap_hint(reader, heap_reserve(reader, k), keep_ties), shared_kth));
  // Mapped only after the kernel is done, since lo, hi and the cursors are all in document ids.
  for (auto& h : hits) h.first = reader.row_of(h.first);
  return hits;
}

}  // namespace korvel::superfile::fts::reader
