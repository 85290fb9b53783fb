// Windowed MaxScore. Scores are kept per (window document, query slot) so that a
// document's final score is summed in slot order, bit for bit the exhaustive scorer's; the
// running (cursor-order) sums only drive pruning, always against bounds widened by
// safe_bound.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <tuple>
#include <cstring>

#include "superfile/fts/reader/kernel_support.h"
#include "superfile/fts/reader/search.h"
#include "superfile/vector/simd_dispatch.h"

namespace korvel::superfile::fts::reader {

using kernel::bar;
using kernel::finite_bar;
using kernel::prunes;

namespace {

constexpr uint32_t kWindow = 4096;

// Entry m: the positions of the bits set in m, ascending, then zeros.
constexpr std::array<uint64_t, 256> make_left_pack() {
  std::array<uint64_t, 256> t{};
  for (uint32_t m = 0; m < 256; ++m) {
    uint64_t v = 0;
    uint32_t k = 0;
    for (uint32_t b = 0; b < 8; ++b)
      if (m & (1u << b)) v |= uint64_t{b} << (8 * k++);
    t[m] = v;
  }
  return t;
}
constexpr std::array<uint64_t, 256> LEFT_PACK = make_left_pack();

}  // namespace

bool kernels_use_avx2() {
  static const bool on = vector::simd_dispatch::avx2_enabled();
  return on;
}

size_t filter_survivors_scalar(uint32_t* docs, float* scores, size_t n, float theta, float rest) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i)
    if (!prunes(theta, scores[i] + rest)) {
      docs[out] = docs[i];
      scores[out] = scores[i];
      ++out;
    }
  return out;
}

__attribute__((target("avx2"))) size_t filter_survivors_avx2(uint32_t* docs, float* scores, size_t n, float theta,
                                                              float rest) {
  const __m256 th = _mm256_set1_ps(theta), rv = _mm256_set1_ps(rest), widen = _mm256_set1_ps(0x1p-12f);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  size_t out = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = _mm256_loadu_ps(scores + i);
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(docs + i));
    // safe_bound(s + rest) = x + |x| * 2^-12, the same operations as the scalar form.
    const __m256 x = _mm256_add_ps(s, rv);
    const __m256 b = _mm256_add_ps(x, _mm256_mul_ps(_mm256_and_ps(x, abs_mask), widen));
    // Survives when !(theta >= bound): not-greater-or-equal, unordered true.
    const uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(th, b, _CMP_NGE_UQ)));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(LEFT_PACK[m])));
    _mm256_storeu_ps(scores + out, _mm256_permutevar8x32_ps(s, idx));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(docs + out), _mm256_permutevar8x32_epi32(d, idx));
    out += static_cast<size_t>(__builtin_popcount(m));
  }
  for (; i < n; ++i)
    if (!prunes(theta, scores[i] + rest)) {
      docs[out] = docs[i];
      scores[out] = scores[i];
      ++out;
    }
  return out;
}

size_t filter_survivors(uint32_t* docs, float* scores, size_t n, float theta, float rest) {
  return kernels_use_avx2() ? filter_survivors_avx2(docs, scores, n, theta, rest)
                            : filter_survivors_scalar(docs, scores, n, theta, rest);
}

namespace {

// Clears a row of a few slots (a plain loop: a library call costs more at this size).
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void zero_row(float* row, size_t n) {
  for (size_t i = 0; i < n; ++i) row[i] = 0.0f;
}

// Window buffers, kept per thread across calls. Every call leaves `rows` and `acc` all
// zero (entries are reset as candidates are collected and offered), so none is cleared
// up front.
struct WindowScratch {
  std::vector<float> rows;  // kWindow x slots contributions
  std::vector<float> acc;   // kWindow running sums (cursor order)
  std::vector<uint32_t> cand_doc, all_doc;
  std::vector<float> cand_sc;
};

struct MaxScoreRun {
  const ColumnNorms& norms;
  uint64_t k;
  float floor;
  ExcludeFilter* exclude;
  uint64_t hi;
  std::atomic<uint32_t>* shared;  // bits of the k-th score across the query's other kernels
  TopK heap;

  std::vector<TermCursor*> cs;  // by maximum score, descending
  size_t n = 0;
  size_t ns = 0;                 // slots per document row
  std::vector<uint32_t> slot;    // slot of cs[i]
  std::vector<size_t> by_slot;   // indices into cs in ascending slot order
  std::vector<float> ub;         // ub[i] = sum of max scores of cs[i..n)
  std::vector<float> others;     // others[i] = sum of max scores of every cursor but cs[i]
  std::vector<float> ub2;        // window bounds
  std::vector<float> wrest;      // wrest[i]: the window's block maxima of cs[i..n), summed
  std::vector<float> wmax, west; // per-cursor window maxima and estimated postings
  std::vector<float> bnd, rest;  // single-essential step: non-essential block maxima, suffix sums
  WindowScratch& scratch;
  std::vector<float>& rows;
  std::vector<float>& acc;
  std::array<uint64_t, kWindow / 64> bits{};
  std::vector<uint32_t>& cand_doc;
  std::vector<uint32_t>& all_doc;
  std::vector<float>& cand_sc;

  MaxScoreRun(const ColumnNorms& nm, uint64_t k_, float fl, ExcludeFilter* ex, uint64_t hi_, HeapHint reserve,
              std::atomic<uint32_t>* sh)
      : norms(nm),
        k(k_),
        floor(fl),
        exclude(ex),
        hi(hi_),
        shared(sh),
        heap(k_, reserve),
        scratch(thread_scratch()),
        rows(scratch.rows),
        acc(scratch.acc),
        cand_doc(scratch.cand_doc),
        all_doc(scratch.all_doc),
        cand_sc(scratch.cand_sc) {}

  static WindowScratch& thread_scratch() {
    thread_local WindowScratch s;
    return s;
  }

  float theta() const { return bar(heap, floor); }

  // Trades bars with the kernels running beside this one (the other ranges of the
  // superfile, the other superfiles): a full heap's lowest score bounds the query's k-th
  // from below, so it is published, and a higher published one becomes the floor. The
  // floor sits one step below it, so a document tying that k-th is still offered.
  void trade_bar() {
    publish_bar(shared, heap);
    floor = floor_with_shared(shared, floor);
  }

  // A document's contributions summed in slot order, the row left as it is.
  float row_sum(const float* row) const {
    float s = 0.0f;
    for (size_t i = 0; i < ns; ++i) s += row[i];
    return s;
  }

  void offer_exact(uint32_t d, float* row) {
    kernel::offer(heap, exclude, floor, d, kernel::sum_and_clear(row, ns));
  }

  void setup(std::vector<TermCursor>& cursors) {
    for (auto& c : cursors) cs.push_back(&c);
    // Stable, so equal bounds keep query order.
    std::stable_sort(cs.begin(), cs.end(), [](auto* a, auto* b) { return a->max_score() > b->max_score(); });
    n = cs.size();
    for (auto* c : cs) ns = std::max<size_t>(ns, c->slot + 1);
    slot.resize(n);
    for (size_t i = 0; i < n; ++i) slot[i] = cs[i]->slot;
    by_slot.resize(n);
    for (size_t i = 0; i < n; ++i) by_slot[i] = i;
    std::stable_sort(by_slot.begin(), by_slot.end(), [&](size_t a, size_t b) { return slot[a] < slot[b]; });
    ub.assign(n + 1, 0.0f);
    for (size_t i = n; i-- > 0;) ub[i] = ub[i + 1] + cs[i]->max_score();
    others.assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (j != i) others[i] += cs[j]->max_score();
    ub2.assign(n + 1, 0.0f);
    wrest.assign(n + 1, 0.0f);
    wmax.assign(n, 0.0f);
    west.assign(n, 0.0f);
    bnd.assign(n, 0.0f);
    rest.assign(n, 0.0f);
  }

  // The first i with theta >= ub[i] (n when none): cursors [0, p) are essential.
  size_t essential_count(float th, const std::vector<float>& b) const {
    if (!finite_bar(th)) return n;
    for (size_t i = 0; i < n; ++i)
      if (prunes(th, b[i])) return i;
    return n;
  }

  // One essential cursor: walks its current block document at a time, probing the others.
  // Returns false when the search is over.
  bool single_step() {
    TermCursor& c0 = *cs[0];
    if (c0.exhausted() || c0.doc() >= hi) return false;
    float th = theta();
    if (finite_bar(th) && prunes(th, others[0] + c0.current_block().bound)) {
      const uint32_t last = c0.current_block().last_doc;
      if (last == kNoDoc) return false;
      c0.skip_to(last + 1);
      return true;
    }
    if (rows.size() < ns) rows.resize(ns, 0.0f);
    float* row = rows.data();
    const size_t blk = c0.block_index();
    bool have_bounds = false;
    uint32_t bounds_until = 0;
    float total = 0.0f;
    while (!c0.exhausted() && c0.block_index() == blk) {
      const uint32_t d = c0.doc();
      if (d >= hi) return false;
      if (!have_bounds || d > bounds_until) {
        bounds_until = kNoDoc;
        for (size_t i = 1; i < n; ++i) {
          bnd[i] = cs[i]->bm(d);
          bounds_until = std::min(bounds_until, cs[i]->probe_block_end());
        }
        rest[n - 1] = 0.0f;
        for (size_t i = n - 1; i-- > 1;) rest[i] = rest[i + 1] + bnd[i + 1];
        total = n > 1 ? rest[1] + bnd[1] : 0.0f;
        have_bounds = true;
      }
      const float K = norms.norm(d);
      float s = posting_score(c0.weight(), c0.tf(), K);
      if (finite_bar(th) && prunes(th, s + total)) {
        c0.next();
        continue;
      }
      row[slot[0]] = s;
      bool dropped = false;
      for (size_t i = 1; i < n; ++i) {
        TermCursor& c = *cs[i];
        if (auto tf = c.probe_tf(d)) {
          const float v = posting_score(c.weight(), *tf, K);
          row[slot[i]] = v;
          s += v;
        }
        if (finite_bar(th) && prunes(th, s + rest[i])) {
          dropped = true;
          break;
        }
      }
      if (dropped) zero_row(row, ns);
      else {
        offer_exact(d, row);
        th = theta();
        if (finite_bar(th) && prunes(th, ub[0])) {
          c0.next();
          return true;
        }
      }
      c0.next();
    }
    return true;
  }

  // Adds cursor i's contributions to the candidates it holds (documents ascending).
  void score_noness_batched(size_t i, uint32_t start, size_t cnt) {
    TermCursor& c = *cs[i];
    const float w = c.weight();
    const uint32_t sl = slot[i];
    for (size_t x = 0; x < cnt; ++x) {
      const uint32_t d = cand_doc[x];
      if (c.exhausted()) break;
      if (auto tf = c.probe_tf(d)) {
        const float v = posting_score(w, *tf, norms.norm(d));
        rows[size_t{d - start} * ns + sl] = v;
        cand_sc[x] += v;
      }
    }
  }

  // Several essential cursors: one window, term at a time. Returns false when over.
  bool window_step(size_t p) {
    uint32_t m1 = kNoDoc, m2 = kNoDoc;
    uint64_t e = UINT64_MAX;
    for (size_t i = 0; i < p; ++i) {
      TermCursor& c = *cs[i];
      if (c.exhausted()) continue;
      const uint32_t d = c.doc();
      if (d < m1) {
        m2 = m1;
        m1 = d;
      } else if (d < m2) m2 = d;
      e = std::min<uint64_t>(e, uint64_t{c.current_block().last_doc} + 1);
    }
    if (m1 >= hi) return false;
    const uint32_t start = m1 & ~63u;
    const uint64_t wend = std::min<uint64_t>(uint64_t{start} + kWindow, hi);
    float th = theta();
    const bool pruning = finite_bar(th);
    const bool lone = m2 >= wend;  // only one essential cursor has postings in the window
    uint64_t limit;
    size_t pw = p;
    const std::vector<float>* wub = &ub;
    bool skipping = pruning;
    if (lone) {
      limit = wend;
    } else {
      limit = std::min(e, wend);
      if (pruning) {
        const uint32_t last = static_cast<uint32_t>(limit == 0 ? 0 : limit - 1);
        const float bm = cs[p - 1]->block_max_and_density_in_range(start, last).first;
        if (prunes(th, ub[p] + bm)) {
          for (size_t i = 0; i < p; ++i) std::tie(wmax[i], west[i]) = cs[i]->block_max_and_density_in_range(start, last);
          for (size_t i = p; i < n; ++i) wmax[i] = cs[i]->max_score();
          ub2[n] = 0.0f;
          for (size_t i = n; i-- > 0;) ub2[i] = ub2[i + 1] + wmax[i];
          size_t pp = p;
          for (size_t i = 0; i < p; ++i)
            if (prunes(th, ub2[i])) {
              pp = i;
              break;
            }
          if (pp == 0) {  // nothing in the window can enter
            for (size_t i = 0; i < p; ++i) cs[i]->skip_to(static_cast<uint32_t>(limit));
            return true;
          }
          float dem = 0.0f, keep = 0.0f;
          for (size_t i = 0; i < pp; ++i) keep += west[i];
          for (size_t i = pp; i < p; ++i) dem += west[i];
          if (dem >= 8.0f * std::max(1.0f, keep)) {
            pw = pp;
            wub = &ub2;
          }
        }
      }
    }
    if (rows.size() < size_t{kWindow} * ns) rows.resize(size_t{kWindow} * ns, 0.0f);
    if (acc.size() < kWindow) {
      acc.resize(kWindow, 0.0f);
      cand_doc.resize(kWindow);
      all_doc.resize(kWindow);
      cand_sc.resize(kWindow);
    }

    // Accumulate the essential cursors' postings below limit. When every cursor is
    // essential here, they are taken in slot order: each window document's running sum
    // then adds its contributions in slot order, so it is the exact score (a missing
    // slot's zero adds nothing) and no per-slot row is written.
    const bool exact_sums = pw == n;
    for (size_t k = 0; k < pw; ++k) {
      const size_t i = exact_sums ? by_slot[k] : k;
      TermCursor& c = *cs[i];
      const float base = lone ? ub[p] : others[i];
      const float w = c.weight();
      const uint32_t sl = slot[i];
      size_t checked = SIZE_MAX;
      while (!c.exhausted() && c.doc() < limit) {
        if (skipping && c.block_index() != checked) {
          checked = c.block_index();
          const BlockRef& b = c.current_block();
          if (prunes(th, base + b.bound)) {
            if (lone && b.last_doc >= limit) {  // only the part inside the window is ruled out
              c.skip_to(static_cast<uint32_t>(limit));
              break;
            }
            size_t j = checked;
            while (j + 1 < c.n_blocks() && c.block_ref(j + 1).last_doc < limit &&
                   prunes(th, base + c.block_ref(j + 1).bound))
              ++j;
            const uint32_t last = c.block_ref(j).last_doc;
            if (last == kNoDoc) c.exhaust();
            else c.skip_to(last + 1);
            continue;
          }
        }
        const uint32_t* docs = c.docs();
        const uint32_t* tfs = c.tfs();
        size_t pos = c.pos();
        const size_t buf = c.buffered();
        if (exact_sums) {
          for (; pos < buf && docs[pos] < limit; ++pos) {
            const uint32_t d = docs[pos];
            const uint32_t j = d - start;
            acc[j] += posting_score(w, tfs[pos], norms.norm(d));
            bits[j >> 6] |= uint64_t{1} << (j & 63);
          }
        } else {
          for (; pos < buf && docs[pos] < limit; ++pos) {
            const uint32_t d = docs[pos];
            const uint32_t j = d - start;
            const float v = posting_score(w, tfs[pos], norms.norm(d));
            rows[size_t{j} * ns + sl] = v;
            acc[j] += v;
            bits[j >> 6] |= uint64_t{1} << (j & 63);
          }
        }
        c.advance_to(pos);
      }
    }

    // Collect the candidates in document order, resetting the bitmap and sums.
    const size_t words = static_cast<size_t>((limit - start + 63) / 64);
    size_t cnt = 0;
    for (size_t wi = 0; wi < words; ++wi) {
      uint64_t word = bits[wi];
      bits[wi] = 0;
      while (word) {
        const uint32_t j = static_cast<uint32_t>(wi * 64 + std::countr_zero(word));
        word &= word - 1;
        cand_doc[cnt] = start + j;
        cand_sc[cnt] = acc[j];
        acc[j] = 0.0f;
        ++cnt;
      }
    }

    if (pw < n) {
      std::copy_n(cand_doc.begin(), cnt, all_doc.begin());
      const size_t total = cnt;
      if (finite_bar(theta())) {
        // The probed terms' block maxima over this window bound what they can add more
        // tightly than their maxima over the whole list.
        const uint32_t last = static_cast<uint32_t>(limit - 1);
        wrest[n] = 0.0f;
        for (size_t i = n; i-- > pw;) wrest[i] = wrest[i + 1] + cs[i]->block_max_and_density_in_range(start, last).first;
        wub = &wrest;
      }
      for (size_t i = pw; i < n && cnt > 0; ++i) {
        th = theta();
        if (finite_bar(th)) cnt = filter_survivors(cand_doc.data(), cand_sc.data(), cnt, th, (*wub)[i]);
        if (cnt == 0) break;
        score_noness_batched(i, start, cnt);
      }
      for (size_t i = pw; i < p; ++i) cs[i]->skip_to(static_cast<uint32_t>(limit));
      // A survivor's running sum holds every term's contribution, so one that cannot beat
      // the bar even widened is passed over before its row is summed.
      for (size_t x = 0; x < cnt; ++x) {
        const float t = theta();
        if (finite_bar(t) && prunes(t, cand_sc[x])) continue;
        const uint32_t d = cand_doc[x];
        kernel::offer(heap, exclude, floor, d, row_sum(&rows[size_t{d - start} * ns]));
      }
      // Every candidate's row, offered or dropped.
      for (size_t x = 0; x < total; ++x) zero_row(&rows[size_t{all_doc[x] - start} * ns], ns);
    } else {
      // Every cursor was essential: the sums are the exact scores and no row was written.
      for (size_t x = 0; x < cnt; ++x) {
        if (pruning && prunes(theta(), cand_sc[x])) continue;
        kernel::offer(heap, exclude, floor, cand_doc[x], cand_sc[x]);
      }
    }
    return true;
  }
};

}  // namespace

Result<Hits, FtsError> run_maxscore(std::vector<TermCursor>& cursors, const ColumnNorms& norms, uint64_t k, float floor,
                                    ExcludeFilter* exclude, uint32_t lo, uint64_t hi, HeapHint heap_hint,
                                    std::atomic<uint32_t>* shared_kth) {
  if (k == 0 || cursors.empty() || lo >= hi) return Hits{};
  MaxScoreRun run(norms, k, floor, exclude, hi, heap_hint, shared_kth);
  for (auto& c : cursors)
    if (lo > 0) c.skip_to(lo);
  run.setup(cursors);
  for (;;) {
    run.trade_bar();
    const size_t p = run.essential_count(run.theta(), run.ub);
    if (p == 0) break;
    const bool more = p == 1 ? run.single_step() : run.window_step(p);
    if (!more) break;
  }
  run.trade_bar();
  if (auto f = first_fault(cursors, exclude)) return unexpected(*f);
  return std::move(run.heap).drain();
}

}  // namespace korvel::superfile::fts::reader
