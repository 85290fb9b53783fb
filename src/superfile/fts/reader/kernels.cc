#include "superfile/fts/reader/kernels.h"

#include "superfile/fts/reader/intersect.h"
#include "superfile/fts/reader/kernel_support.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <span>
#include <vector>
#include <roaring/roaring.hh>

namespace korvel::superfile::fts::reader {

using kernel::bar;
using kernel::finite_bar;
using kernel::kNegInf;
using kernel::offer;

namespace {

// Whether a document whose score can reach at most `best` is below the bar.
bool theta_blocks(const TopK& heap, float floor, float best) {
  const float t = bar(heap, floor);
  return finite_bar(t) && t >= safe_bound(best);
}

// n values of T, zeroed: in place for a query's few terms, on the heap past that. A
// kernel is set up once per superfile, and most queries have a handful of terms.
template <class T>
class FewOrMany {
 public:
  explicit FewOrMany(size_t n) : n_(n) {
    if (n > kFew) many_.assign(n, T{});
    p_ = n > kFew ? many_.data() : few_.data();
  }
  FewOrMany(const FewOrMany&) = delete;
  FewOrMany& operator=(const FewOrMany&) = delete;
  T* data() const { return p_; }
  size_t size() const { return n_; }

 private:
  static constexpr size_t kFew = 8;
  std::array<T, kFew> few_{};
  std::vector<T> many_;
  T* p_;
  size_t n_;
};

// Per-slot contributions of one document, summed in slot order.
class Contributions {
 public:
  explicit Contributions(size_t n) : c_(n) {}
  void set(uint32_t slot, float v) { c_.data()[slot] = v; }
  float sum_and_clear() {
    float* c = c_.data();
    float s = 0.0f;
    for (size_t i = 0; i < c_.size(); ++i) {
      s += c[i];
      c[i] = 0.0f;
    }
    return s;
  }
  void clear() { std::fill_n(c_.data(), c_.size(), 0.0f); }

 private:
  FewOrMany<float> c_;
};

// A conjunction's followers (every must cursor but the lead), fewest postings first and
// ties in term order, as a stable sort leaves them: an insertion sort into held room,
// without the buffer std::stable_sort allocates.
class Followers {
 public:
  Followers(std::vector<TermCursor>& must, size_t lead) : room_(must.empty() ? 0 : must.size() - 1) {
    TermCursor** out = room_.data();
    size_t n = 0;
    for (size_t i = 0; i < must.size(); ++i) {
      if (i == lead) continue;
      TermCursor* x = &must[i];
      size_t j = n++;
      for (; j > 0 && x->df() < out[j - 1]->df(); --j) out[j] = out[j - 1];
      out[j] = x;
    }
  }
  std::span<TermCursor*> list() const { return {room_.data(), room_.size()}; }

 private:
  FewOrMany<TermCursor*> room_;
};

size_t slot_count(const std::vector<TermCursor>& a, const std::vector<TermCursor>* b = nullptr) {
  size_t n = 0;
  for (const auto& c : a) n = std::max<size_t>(n, c.slot + 1);
  if (b)
    for (const auto& c : *b) n = std::max<size_t>(n, c.slot + 1);
  return n;
}

Result<Hits, FtsError> finish(TopK& heap, const std::vector<TermCursor>& a, const std::vector<TermCursor>* b,
                              const ExcludeFilter* exclude) {
  if (auto f = first_fault(a, exclude)) return unexpected(*f);
  if (b)
    if (auto f = first_fault(*b)) return unexpected(*f);
  return std::move(heap).drain();
}
}  // namespace

bool ExcludeFilter::admits(uint32_t d) {
  const uint32_t row = doc_map && d < doc_map->size() ? (*doc_map)[d] : d;
  if (allow && !allow->contains(row)) return false;
  if (deny && deny->contains(row)) return false;
  for (auto& c : must_not) {
    c.skip_to(d);
    if (c.doc() == d) return false;
  }
  return true;
}

std::optional<FtsError> ExcludeFilter::fault() const { return first_fault(must_not); }

namespace {
__attribute__((target("avx2"))) void offer_scored_avx2(TopK& heap, ExcludeFilter* exclude, float floor,
                                                       const uint32_t* docs, const float* scores, size_t n) {
  const __m256 fv = _mm256_set1_ps(floor);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(scores + i);
    __m256 pass = _mm256_cmp_ps(v, fv, _CMP_GT_OQ);
    if (heap.full()) pass = _mm256_and_ps(pass, _mm256_cmp_ps(v, _mm256_set1_ps(heap.bar_score()), _CMP_GE_OQ));
    for (uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(pass)); m != 0; m &= m - 1) {
      const size_t j = i + static_cast<size_t>(std::countr_zero(m));
      offer(heap, exclude, floor, docs[j], scores[j]);
    }
  }
  for (; i < n; ++i) offer(heap, exclude, floor, docs[i], scores[i]);
}
}  // namespace

void kernel::offer_scored(TopK& heap, ExcludeFilter* exclude, float floor, const uint32_t* docs, const float* scores,
                          size_t n) {
  if (kernels_use_avx2()) return offer_scored_avx2(heap, exclude, floor, docs, scores, n);
  for (size_t i = 0; i < n; ++i) offer(heap, exclude, floor, docs[i], scores[i]);
}

std::optional<FtsError> first_fault(const std::vector<TermCursor>& cursors, const ExcludeFilter* exclude) {
  for (const auto& c : cursors)
    if (auto f = c.fault_error()) return f;
  if (exclude) return exclude->fault();
  return std::nullopt;
}

namespace {

// Readies a cursor built with no block decoded for a walk from document lo: its first
// block is decoded only when lo falls in it, a later one by the skip.
void start_at(TermCursor& c, uint32_t lo) {
  if (!c.exhausted() && c.block_ref(0).last_doc >= lo) c.decode_first_block(false);
  if (lo > 0) c.skip_to(lo);
}

// Matches of a two-term conjunction without optional terms, kept across block merges and
// scored a batch at a time: a match's norm read is a cache miss, and a block merge finds
// fewer than one match on average, so scoring each at once left every miss in the way of
// the next merge. The batch's codes are prefetched as matches are kept and read together
// at the flush. Offers stay in ascending document order; the bar only lags, which prunes
// less, never more.
class PendingPairs {
 public:
  PendingPairs(const TermCursor& A, const TermCursor& B, const ColumnNorms& norms)
      : wa_(A.weight()), wb_(B.weight()), norms_(norms) {}
  // Keeps a merge's n matches: A's ids and frequencies at mi, B's frequencies at mj.
  void keep(const uint32_t* ad, const uint32_t* at, const uint32_t* bt, const uint8_t* mi, const uint8_t* mj,
            size_t n) {
    const auto& c = *norms_.table.codes;
    for (size_t m = 0; m < n; ++m) {
      const uint32_t d = ad[mi[m]];
      if (d < c.size()) _mm_prefetch(reinterpret_cast<const char*>(c.data() + d), _MM_HINT_T0);
      x_[n_ + m] = d;
      ta_[n_ + m] = at[mi[m]];
      tb_[n_ + m] = bt[mj[m]];
    }
    n_ += n;
  }
  // Whether another block merge's matches fit.
  bool room_for_block() const { return n_ + 128 <= kCap; }
  // Scores and offers the kept matches.
  void flush(TopK& heap, ExcludeFilter* exclude, float floor) {
    if (n_ == 0) return;
    score_pairs(wa_, wb_, x_, ta_, tb_, n_, norms_, s_);
    kernel::offer_scored(heap, exclude, floor, x_, s_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kCap = 256;
  float wa_, wb_;
  const ColumnNorms& norms_;
  size_t n_ = 0;
  alignas(32) uint32_t x_[kCap], ta_[kCap], tb_[kCap];
  alignas(32) float s_[kCap];
};

// Two required terms, A leading: whole stretches are passed over on block bounds, then
// the two decoded blocks are merged from their current positions, a block at a time.
// Without optional terms the matches go to `pending` (the caller flushes it at the end),
// else each is scored and offered at once.
void and_two(TermCursor& A, TermCursor& B, std::vector<TermCursor>& should, TopK& heap, Contributions& contrib,
             const ColumnNorms& norms, float floor, ExcludeFilter* exclude, float should_max, PendingPairs* pending,
             uint32_t lo, uint32_t hi) {
  // B is first read by a skip to A's document: a first block ending below it is never
  // decoded.
  start_at(A, lo);
  if (!A.exhausted() && !B.exhausted() && B.block_ref(0).last_doc >= A.doc()) B.decode_first_block(false);
  while (!A.exhausted() && !B.exhausted() && A.doc() < hi) {
    const float theta = bar(heap, floor);
    if (finite_bar(theta)) {
      const float wb = B.bm(A.doc());
      if (theta >= safe_bound(A.current_block().bound + wb + should_max)) {
        const uint32_t e = std::min(A.current_block().last_doc, B.probe_block_end());
        if (e == kNoDoc) return;
        A.skip_to(e + 1);
        continue;
      }
    }
    const uint32_t d = A.doc();
    B.skip_to(d);
    if (B.exhausted()) return;
    if (B.doc() > d) {
      const uint32_t a_end = A.current_block().last_doc;
      A.skip_to(B.doc());
      if (A.exhausted()) return;
      if (B.doc() > a_end) continue;
    }
    // The two decoded blocks merged from their current positions; matches are scored in
    // ascending order, as a document-at-a-time walk would.
    uint8_t mi[128], mj[128];
    MergeStop ms = merge_ids(A.docs(), A.pos(), A.buffered(), B.docs(), B.pos(), B.buffered(), mi, mj);
    // Matches at or past the range's end belong to the next range, and so does the rest.
    bool past_end = false;
    if (hi != kNoDoc && ms.n > 0 && A.docs()[mi[ms.n - 1]] >= hi) {
      while (ms.n > 0 && A.docs()[mi[ms.n - 1]] >= hi) --ms.n;
      past_end = true;
    }
    if (ms.n > 0) {
      const uint32_t* ad = A.docs();
      const uint32_t *at = A.tfs(), *bt = B.tfs();  // frequencies decoded once a block matches
      if (pending) {
        pending->keep(ad, at, bt, mi, mj, ms.n);
        if (!pending->room_for_block()) pending->flush(heap, exclude, floor);
      } else {
        for (size_t m = 0; m < ms.n; ++m) {
          const uint32_t x = ad[mi[m]];
          const float K = norms.norm(x);
          const float sa = posting_score(A.weight(), at[mi[m]], K), sb = posting_score(B.weight(), bt[mj[m]], K);
          if (theta_blocks(heap, floor, sa + sb + should_max)) continue;
          contrib.set(A.slot, sa);
          contrib.set(B.slot, sb);
          for (auto& sh : should) {
            sh.skip_to(x);
            if (sh.doc() == x) contrib.set(sh.slot, posting_score(sh.weight(), sh.tf(), K));
          }
          offer(heap, exclude, floor, x, contrib.sum_and_clear());
        }
      }
    }
    if (past_end) return;
    // About half of the longer list's blocks hold no match: their frequencies are decoded
    // only when one does.
    A.advance_to_ids(ms.i);
    B.advance_to_ids(ms.j);
  }
}

}  // namespace

Result<Hits, FtsError> run_and(std::vector<TermCursor>& must, std::vector<TermCursor>& should, const ColumnNorms& norms,
                               uint64_t k, float floor, ExcludeFilter* exclude, HeapHint heap_hint, uint32_t lo,
                               uint32_t hi) {
  TopK heap(k, heap_hint);
  if (must.empty() || k == 0 || lo >= hi) return Hits{};
  if (must.size() == 2) {
    const size_t li = must[1].n_blocks() < must[0].n_blocks() ? 1 : 0;
    float should_max = 0.0f;
    for (const auto& s : should) should_max += s.max_score();
    // Without optional terms the rows are never used: no allocation per superfile.
    Contributions contrib(should.empty() ? 0 : slot_count(must, &should));
    if (should.empty()) {
      PendingPairs pending(must[li], must[1 - li], norms);
      and_two(must[li], must[1 - li], should, heap, contrib, norms, floor, exclude, should_max, &pending, lo, hi);
      pending.flush(heap, exclude, floor);
    } else {
      and_two(must[li], must[1 - li], should, heap, contrib, norms, floor, exclude, should_max, nullptr, lo, hi);
    }
    return finish(heap, must, &should, exclude);
  }
  for (auto& c : must) c.decode_first_block(false);
  size_t li = 0;
  for (size_t i = 1; i < must.size(); ++i)
    if (must[i].n_blocks() < must[li].n_blocks()) li = i;
  TermCursor* lead = &must[li];
  if (lo > 0) lead->skip_to(lo);
  const Followers followers(must, li);
  const std::span<TermCursor*> fol = followers.list();
  float should_max = 0.0f;
  for (const auto& s : should) should_max += s.max_score();
  Contributions contrib(slot_count(must, &should));

  while (!lead->exhausted() && lead->doc() < hi) {
    const uint32_t d = lead->doc();
    const float theta = bar(heap, floor);
    const bool pruning = finite_bar(theta);
    if (pruning) {
      float w = 0.0f;
      uint32_t e = lead->current_block().last_doc;
      for (auto* f : fol) {
        w += f->bm(d);
        e = std::min(e, f->probe_block_end());
      }
      if (theta >= safe_bound(lead->current_block().bound + w + should_max)) {
        if (e == kNoDoc) break;
        lead->skip_to(e + 1);
        continue;
      }
    }
    bool done = false, aligned = true;
    for (auto* f : fol) {
      f->skip_to(d);
      if (f->exhausted()) {
        done = true;
        break;
      }
      if (f->doc() > d) {
        lead->skip_to(f->doc());
        aligned = false;
        break;
      }
    }
    if (done) break;
    if (!aligned) continue;
    if (d >= hi) break;
    const float K = norms.norm(d);
    float partial = posting_score(lead->weight(), lead->tf(), K);
    contrib.set(lead->slot, partial);
    for (auto* f : fol) {
      const float v = posting_score(f->weight(), f->tf(), K);
      contrib.set(f->slot, v);
      partial += v;
    }
    if (pruning && theta >= safe_bound(partial + should_max)) {
      contrib.clear();
      lead->next();
      continue;
    }
    for (auto& s : should) {
      s.skip_to(d);
      if (s.doc() == d) contrib.set(s.slot, posting_score(s.weight(), s.tf(), K));
    }
    offer(heap, exclude, floor, d, contrib.sum_and_clear());
    lead->next();
  }
  return finish(heap, must, &should, exclude);
}

bool and_prefer_membership(const std::vector<TermCursor>& cs) {
  if (cs.size() < 2) return false;
  auto sat = [](uint64_t a, uint64_t m) { return a > UINT64_MAX / m ? UINT64_MAX : a * m; };
  // Probing costs a block search per lead document; leapfrogging merges decoded lists.
  // Probing pays when the rarest list is sparse against the document range, and when only
  // the frequent list is stored as bitsets (probed by bit tests, never unpacked). Two
  // terms are weighed against each other, not against the range: a pair sparse against
  // the range but of like frequencies probes a follower block it decodes anyway at every
  // lead document, where the merge compares them a block at a time (on the million-passage
  // benchmark's two-term queries, leapfrogging such pairs took first calls over one
  // superfile from 85-90 to 55-60 us and over 21 from 170 to 150, answers unchanged).
  if (cs.size() == 2) {
    const TermCursor& rare = cs[1].df() < cs[0].df() ? cs[1] : cs[0];
    const TermCursor& frequent = &rare == &cs[0] ? cs[1] : cs[0];
    if (frequent.is_bitset_dense() && !rare.is_bitset_dense()) return true;
    if (rare.is_bitset_dense()) return false;
    return sat(rare.df(), 32) <= frequent.df();
  }
  uint64_t range = 0;
  for (const auto& c : cs)
    if (c.n_blocks() > 0) range = std::max<uint64_t>(range, c.block_ref(c.n_blocks() - 1).last_doc);
  uint64_t rarest = UINT64_MAX, sum = 0;
  for (const auto& c : cs) {
    rarest = std::min(rarest, c.df());
    sum = sum > UINT64_MAX - c.df() ? UINT64_MAX : sum + c.df();
  }
  if (sat(rarest, 64) < range) return true;
  if (sat(rarest, 8) >= range) return false;
  return sum - rarest >= sat(rarest, 4);
}

Result<Hits, FtsError> run_and_membership(std::vector<TermCursor>& must, std::vector<TermCursor>& should,
                                          const ColumnNorms& norms, uint64_t k, float floor, ExcludeFilter* exclude,
                                          HeapHint heap_hint, uint32_t lo, uint32_t hi) {
  TopK heap(k, heap_hint);
  if (must.empty() || k == 0 || lo >= hi) return Hits{};
  size_t li = 0;
  for (size_t i = 1; i < must.size(); ++i)
    if (must[i].n_blocks() < must[li].n_blocks()) li = i;
  TermCursor& lead = must[li];
  // The followers are only probed, which decodes the blocks it looks into.
  start_at(lead, lo);
  const Followers followers(must, li);
  const std::span<TermCursor*> fol = followers.list();
  const size_t m = fol.size();
  float should_max = 0.0f;
  for (const auto& s : should) should_max += s.max_score();
  Contributions row(slot_count(must, &should));
  // The followers' frequencies at the current document, in place for a few of them.
  const FewOrMany<uint32_t> tf_room(m);
  uint32_t* const ftf = tf_room.data();

  while (!lead.exhausted() && lead.doc() < hi) {
    uint32_t d = lead.doc();
    float th = bar(heap, floor);
    const bool pruning = finite_bar(th);
    uint32_t a = lead.current_block().last_doc;
    float W = 0.0f;
    if (pruning) {
      for (size_t i = 0; i < m; ++i) {
        W += fol[i]->bm(d);
        a = std::min(a, fol[i]->probe_block_end());
      }
      if (th >= safe_bound(lead.current_block().bound + W + should_max)) {
        if (a == kNoDoc) break;
        lead.skip_to(a + 1);
        continue;
      }
    }
    while (!lead.exhausted() && (d = lead.doc()) <= a && d < hi) {
      // Presence before scores: most lead documents miss a follower, and a probe is
      // cheaper than the norm lookup a score needs.
      size_t held = 0;
      for (; held < m; ++held) {
        const auto tf = fol[held]->probe_tf(d);
        if (!tf) break;
        ftf[held] = *tf;
      }
      if (held < m) {
        lead.next();
        continue;
      }
      const float K = norms.norm(d);
      float s = posting_score(lead.weight(), lead.tf(), K);
      row.set(lead.slot, s);
      for (size_t i = 0; i < m; ++i) {
        const float v = posting_score(fol[i]->weight(), ftf[i], K);
        row.set(fol[i]->slot, v);
        s += v;
      }
      if (pruning && th >= safe_bound(s + should_max)) {
        row.clear();
        lead.next();
        continue;
      }
      for (auto& sh : should)
        if (auto tf = sh.probe_tf(d)) row.set(sh.slot, posting_score(sh.weight(), *tf, K));
      offer(heap, exclude, floor, d, row.sum_and_clear());
      lead.next();
      th = bar(heap, floor);
      if (!pruning && finite_bar(th)) break;  // bounds were not gathered for this stretch
    }
  }
  return finish(heap, must, &should, exclude);
}

namespace {
// The two-term mode of WAND: S's postings in order, W probed where S's score plus W's
// block maximum can still beat the bar; whole blocks of S are passed over on bounds.
void two_term(TermCursor& S, TermCursor& W, TopK& heap, Contributions& contrib, const ColumnNorms& norms,
              float floor, ExcludeFilter* exclude, uint64_t hi) {
  size_t checked = SIZE_MAX;
  float th = bar(heap, floor);
  while (!S.exhausted() && S.doc() < hi) {
    const uint32_t d = S.doc();
    if (S.block_index() != checked) {
      checked = S.block_index();
      const uint32_t last = S.current_block().last_doc;
      const float wb = W.block_max_and_density_in_range(d, last).first;
      if (th >= safe_bound(S.current_block().bound + wb)) {
        if (last == kNoDoc) return;
        S.skip_to(last + 1);
        continue;
      }
    }
    const float K = norms.norm(d);
    const float s = posting_score(S.weight(), S.tf(), K);
    if (th >= safe_bound(s + W.bm(d))) {
      S.next();
      continue;
    }
    contrib.set(S.slot, s);
    if (auto tf = W.probe_tf(d)) contrib.set(W.slot, posting_score(W.weight(), *tf, K));
    offer(heap, exclude, floor, d, contrib.sum_and_clear());
    th = bar(heap, floor);
    S.next();
  }
}
}  // namespace

Result<Hits, FtsError> run_wand_bmw(std::vector<TermCursor>& cursors, const ColumnNorms& norms, uint64_t k, float floor,
                                    ExcludeFilter* exclude, uint32_t lo, uint64_t hi, HeapHint heap_hint) {
  TopK heap(k, heap_hint);
  if (k == 0 || cursors.empty() || lo >= hi) return Hits{};
  Contributions contrib(slot_count(cursors));
  std::vector<TermCursor*> order;
  for (auto& c : cursors) {
    c.skip_to(lo);
    order.push_back(&c);
  }
  for (;;) {
    std::erase_if(order, [&](TermCursor* c) { return c->exhausted() || c->doc() >= hi; });
    if (order.empty()) break;
    if (order.size() == 2) {
      const float th = bar(heap, floor);
      const float weaker = std::min(order[0]->max_score(), order[1]->max_score());
      if (finite_bar(th) && th > 0.0f && th >= safe_bound(weaker)) {
        // A document of the weaker term alone can no longer enter: walk the stronger
        // one and probe the weaker at its documents.
        const bool second = order[1]->max_score() >= order[0]->max_score();
        TermCursor* S = second ? order[1] : order[0];
        TermCursor* W = second ? order[0] : order[1];
        two_term(*S, *W, heap, contrib, norms, floor, exclude, hi);
        break;
      }
    }
    // Stable by current document: equal documents keep list order.
    for (size_t i = 1; i < order.size(); ++i)
      for (size_t j = i; j > 0 && order[j]->doc() < order[j - 1]->doc(); --j) std::swap(order[j], order[j - 1]);
    const float theta = bar(heap, floor);
    float acc = 0.0f;
    size_t p = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
      acc += order[i]->max_score();
      if (!(theta >= safe_bound(acc))) {
        p = i;
        break;
      }
    }
    if (p == order.size()) break;
    const uint32_t P = order[p]->doc();
    while (p + 1 < order.size() && order[p + 1]->doc() == P) ++p;
    if (finite_bar(theta)) {
      float B = 0.0f;
      for (size_t i = 0; i <= p; ++i) B += order[i]->bm(P);
      if (theta >= safe_bound(B)) {
        uint64_t T = UINT64_MAX;
        for (size_t i = 0; i <= p; ++i) {
          const uint32_t e = order[i]->probe_block_end();  // kNoDoc: nothing left at or after P
          if (e != kNoDoc) T = std::min<uint64_t>(T, uint64_t{e} + 1);
        }
        for (size_t i = p + 1; i < order.size(); ++i) T = std::min<uint64_t>(T, order[i]->doc());
        order[0]->skip_to(static_cast<uint32_t>(std::min<uint64_t>(T, kNoDoc)));
        continue;
      }
    }
    bool aligned = true;
    for (size_t i = 0; i <= p; ++i)
      if (order[i]->doc() < P) {
        order[i]->skip_to(P);
        if (order[i]->doc() != P) {
          aligned = false;
          break;
        }
      }
    if (!aligned) continue;
    const float K = norms.norm(P);
    for (size_t i = 0; i <= p; ++i) contrib.set(order[i]->slot, posting_score(order[i]->weight(), order[i]->tf(), K));
    offer(heap, exclude, floor, P, contrib.sum_and_clear());
    for (size_t i = 0; i <= p; ++i) order[i]->next();
  }
  return finish(heap, cursors, nullptr, exclude);
}

}  // namespace korvel::superfile::fts::reader
