#include "superfile/fts/reorder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace korvel::superfile::fts::reorder {

namespace {

// A key whose unsigned order is the total order of 32-bit floats (-NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN), so the sort is total even for odd values.
inline uint32_t total_order_key(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

constexpr uint32_t kNoLocal = ~0u;

// A document's sort key: largest gain first, equal gains by ascending position, as one
// unsigned integer so that the sort compares plain numbers.
inline uint64_t gain_key(float gain, uint32_t pos) { return (uint64_t{~total_order_key(gain)} << 32) | pos; }
inline float key_gain(uint64_t key) {
  const uint32_t k = ~static_cast<uint32_t>(key >> 32);
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}
inline uint32_t key_pos(uint64_t key) { return static_cast<uint32_t>(key); }

// The estimated cost of storing a term present in d of the s documents of a half; all
// in 32-bit floats so that tables and direct values agree.
inline float cost_of(uint32_t d, float s) {
  if (d == 0) return 0.0f;
  float ratio = s / static_cast<float>(static_cast<uint64_t>(d) + 1);
  return static_cast<float>(d) * std::log2(std::max(ratio, 1.0f));
}

void build_cost_table(std::vector<float>& table, size_t s) {
  size_t len = std::min<size_t>(s + 2, kCostTableMax);
  float sf = static_cast<float>(s);
  table.resize(len);
  for (size_t d = 0; d < len; ++d) table[d] = cost_of(static_cast<uint32_t>(d), sf);
}

// Orders the first `m` of the first `len` of `g` as a full sort of them would (the keys
// are distinct, so the first m are the same whoever sorts them).
void sort_front(std::vector<uint64_t>& g, size_t len, size_t m) {
  m = std::min(m, len);
  const auto end = g.begin() + static_cast<ptrdiff_t>(len);
  if (m < len) std::nth_element(g.begin(), g.begin() + static_cast<ptrdiff_t>(m), end);
  std::sort(g.begin(), g.begin() + static_cast<ptrdiff_t>(m));
}

// The same for long lists, by the keys' top bits first: a counting pass finds the bucket
// the m-th key falls in, the keys of the buckets before it are laid out bucket by bucket
// and only that bucket is selected from; each bucket is then sorted on its own. The first
// `len` stay a permutation of themselves.
void sort_front_by_buckets(std::vector<uint64_t>& g, size_t len, size_t m, std::vector<uint64_t>& scratch) {
  constexpr int kBits = 11;
  constexpr int kShift = 64 - kBits;
  m = std::min(m, len);
  if (m == 0) return;
  std::vector<size_t> at(size_t{1} << kBits, 0);
  for (size_t i = 0; i < len; ++i) ++at[g[i] >> kShift];
  size_t edge = 0, before = 0;
  while (before + at[edge] < m) before += at[edge++];
  // Bucket starts: the buckets up to the edge in order, every later key behind them.
  size_t next = 0;
  for (size_t b = 0; b <= edge; ++b) {
    const size_t c = at[b];
    at[b] = next;
    next += c;
  }
  scratch.resize(len);
  size_t rest = next;
  for (size_t i = 0; i < len; ++i) {
    const uint64_t k = g[i];
    const size_t b = k >> kShift;
    scratch[b <= edge ? at[b]++ : rest++] = k;
  }
  // at[b] is now the end of bucket b (b <= edge).
  const auto base = scratch.begin();
  const auto edge_first = base + static_cast<ptrdiff_t>(before), edge_end = base + static_cast<ptrdiff_t>(at[edge]);
  const auto cut = base + static_cast<ptrdiff_t>(m);
  if (cut < edge_end) std::nth_element(edge_first, cut, edge_end);
  size_t first = 0;
  for (size_t b = 0; b < edge; ++b) {
    std::sort(base + static_cast<ptrdiff_t>(first), base + static_cast<ptrdiff_t>(at[b]));
    first = at[b];
  }
  std::sort(edge_first, cut);
  std::copy(base, base + static_cast<ptrdiff_t>(len), g.begin());
}

// Moves to the front of `g` the keys whose gain is above -`other_largest` (the others
// are dropped) and returns how many they are. A pair's gains add up to more than 0 only
// when each is above minus the largest gain of the other half: with finite gains
// a <= -m and b <= m, the rounded sum a + b stays <= 0. The kept keys are exactly the
// front of the sorted list, so the selection and sort that follow read only them.
size_t swap_candidates(std::vector<uint64_t>& g, float other_largest) {
  const float floor = -other_largest;
  // Branch-free: about half the keys go, in no predictable pattern. The keys left
  // behind are overwritten by the next pass.
  size_t kept = 0;
  for (uint64_t k : g) {
    g[kept] = k;
    kept += key_gain(k) > floor;
  }
  return kept;
}

// The number of leading pairs of the two lists, each sorted by key, whose gains
// add up to more than 0. Both lists fall, so the sums do: only a front somewhat longer
// than that count needs sorting. `guess` is where to start (the last pass's count,
// doubled); the front grows fourfold until the count ends inside it.
size_t sorted_swap_count(std::vector<uint64_t>& gl, std::vector<uint64_t>& gr, size_t guess, bool use_pool,
                         std::vector<uint64_t>& scratch_l, std::vector<uint64_t>& scratch_r) {
  // Below this many keys a plain selection is as quick.
  constexpr size_t kBucketedLen = 2048;
  auto front = [](std::vector<uint64_t>& g, size_t len, size_t m, std::vector<uint64_t>& scratch) {
    if (len >= kBucketedLen) sort_front_by_buckets(g, len, m, scratch);
    else sort_front(g, len, m);
  };
  size_t nl = gl.size(), nr = gr.size();
  if (nl > 0 && nr > 0) {
    // The smallest key holds the largest gain.
    const float ml = key_gain(*std::min_element(gl.begin(), gl.end()));
    const float mr = key_gain(*std::min_element(gr.begin(), gr.end()));
    if (std::isfinite(ml) && std::isfinite(mr)) {
      if (use_pool) {
        tbb::parallel_invoke([&] { nl = swap_candidates(gl, mr); }, [&] { nr = swap_candidates(gr, ml); });
      } else {
        nl = swap_candidates(gl, mr);
        nr = swap_candidates(gr, ml);
      }
    }
  }
  const size_t most = std::min(nl, nr);
  size_t m = std::min(most, std::max<size_t>(guess, 256));
  for (size_t sorted = 0;; m = std::min(most, 4 * m)) {
    if (m > sorted) {
      if (use_pool) {
        tbb::parallel_invoke([&] { front(gl, nl, m, scratch_l); }, [&] { front(gr, nr, m, scratch_r); });
      } else {
        front(gl, nl, m, scratch_l);
        front(gr, nr, m, scratch_r);
      }
      sorted = m;
    }
    size_t k = 0;
    while (k < m && key_gain(gl[k]) + key_gain(gr[k]) > 0.0f) ++k;
    if (k < m || m == most) return k;
  }
}

}  // namespace

ForwardIndex ForwardIndex::from_docs(const std::vector<std::vector<uint32_t>>& docs) {
  ForwardIndex f;
  size_t total = 0;
  for (const auto& d : docs) total += d.size();
  f.terms_.reserve(total);
  f.offsets_.reserve(docs.size() + 1);
  uint64_t max_plus_one = 0;
  for (const auto& d : docs) {
    for (uint32_t t : d) {
      f.terms_.push_back(t);
      max_plus_one = std::max<uint64_t>(max_plus_one, uint64_t{t} + 1);
    }
    f.offsets_.push_back(static_cast<uint32_t>(f.terms_.size()));
  }
  f.n_terms_ = static_cast<size_t>(max_plus_one);
  return f;
}

BisectState::BisectState(size_t n_terms) : local_of_(n_terms, kNoLocal) {}

void BisectState::gather(const ForwardIndex& fwd, std::span<const uint32_t> range, size_t h) {
  const size_t n = range.size();
  term_of_.clear();
  doc_terms_.clear();
  left_count_.clear();
  right_count_.clear();
  doc_starts_.resize(n + 1);
  doc_starts_[0] = 0;
  // The range's documents lie anywhere in the forward index: their rows are fetched a
  // few documents ahead, and the offsets of those further ahead.
  constexpr size_t kRowsAhead = 8, kOffsetsAhead = 32;
  const uint32_t* offsets = fwd.offsets().data();
  const uint32_t* rows = fwd.terms().data();
  for (size_t i = 0; i < n; ++i) {
    if (i + kOffsetsAhead < n) __builtin_prefetch(offsets + range[i + kOffsetsAhead]);
    if (i + kRowsAhead < n) __builtin_prefetch(rows + offsets[range[i + kRowsAhead]]);
    auto& side = i < h ? left_count_ : right_count_;
    for (uint32_t t : fwd.doc(range[i])) {
      uint32_t u = local_of_[t];
      if (u == kNoLocal) {
        u = static_cast<uint32_t>(term_of_.size());
        local_of_[t] = u;
        term_of_.push_back(t);
        left_count_.push_back(0);
        right_count_.push_back(0);
      }
      ++side[u];
      doc_terms_.push_back(u);
    }
    doc_starts_[i + 1] = static_cast<uint32_t>(doc_terms_.size());
  }
  for (uint32_t t : term_of_) local_of_[t] = kNoLocal;
  slot_doc_.resize(n);
  std::iota(slot_doc_.begin(), slot_doc_.end(), 0u);
}

void BisectState::update_gains(size_t h, size_t nr, bool all) {
  const float sl = static_cast<float>(h), sr = static_cast<float>(nr);
  const uint32_t* left = left_count_.data();
  const uint32_t* right = right_count_.data();
  float* lr = gain_lr_.data();
  float* rl = gain_rl_.data();
  const float* cl = cost_left_.data();
  const float* cr = cost_right_.data();
  const uint32_t nl = static_cast<uint32_t>(cost_left_.size()), ncr = static_cast<uint32_t>(cost_right_.size());
  auto left_cost = [&](uint32_t d) { return d < nl ? cl[d] : cost_of(d, sl); };
  auto right_cost = [&](uint32_t d) { return d < ncr ? cr[d] : cost_of(d, sr); };
  auto one = [&](uint32_t u) __attribute__((always_inline)) {
    const uint32_t a = left[u], b = right[u];
    lr[u] = a > 0 ? left_cost(a) - left_cost(a - 1) + right_cost(b) - right_cost(b + 1) : 0.0f;
    rl[u] = b > 0 ? right_cost(b) - right_cost(b - 1) + left_cost(a) - left_cost(a + 1) : 0.0f;
  };
  if (all) {
    for (uint32_t u = 0, n = static_cast<uint32_t>(term_of_.size()); u < n; ++u) one(u);
  } else {
    for (uint32_t u : changed_) {
      one(u);
      is_changed_[u] = 0;
    }
  }
  changed_.clear();
}

size_t BisectState::pass(std::span<uint32_t> range, size_t h, size_t& guess, bool use_pool) {
  const size_t n = range.size();
  auto& gl = gains_left_;
  auto& gr = gains_right_;
  const uint32_t* terms = doc_terms_.data();
  const uint32_t* starts = doc_starts_.data();
  const uint32_t* slots = slot_doc_.data();
  auto doc_gain = [&](uint32_t entry, const float* term_gain) {
    float g = 0.0f;
    for (uint32_t k = starts[entry], e = starts[entry + 1]; k < e; ++k) g += term_gain[terms[k]];
    return g;
  };
  auto fill_gains = [&](size_t lo, size_t hi) {
    const float* lr = gain_lr_.data();
    const float* rl = gain_rl_.data();
    for (size_t i = lo; i < std::min(hi, h); ++i) gl[i] = gain_key(doc_gain(slots[i], lr), static_cast<uint32_t>(i));
    for (size_t i = std::max(lo, h); i < hi; ++i) gr[i - h] = gain_key(doc_gain(slots[i], rl), static_cast<uint32_t>(i - h));
  };
  if (use_pool)
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024),
                      [&](const tbb::blocked_range<size_t>& r) { fill_gains(r.begin(), r.end()); });
  else
    fill_gains(0, n);
  const size_t swaps = sorted_swap_count(gl, gr, guess, use_pool, sort_scratch_left_, sort_scratch_right_);
  guess = 2 * swaps;

  // Only the terms of moved documents change their counts, so only theirs are recomputed.
  uint32_t* left = left_count_.data();
  uint32_t* right = right_count_.data();
  auto moved = [&](uint32_t entry, uint32_t* from, uint32_t* to) {
    for (uint32_t k = starts[entry], e = starts[entry + 1]; k < e; ++k) {
      const uint32_t u = terms[k];
      --from[u];
      ++to[u];
      if (!is_changed_[u]) {
        is_changed_[u] = 1;
        changed_.push_back(u);
      }
    }
  };
  for (size_t i = 0; i < swaps; ++i) {
    const size_t l = key_pos(gl[i]), r = h + key_pos(gr[i]);
    moved(slot_doc_[l], left, right);
    moved(slot_doc_[r], right, left);
    std::swap(range[l], range[r]);
    std::swap(slot_doc_[l], slot_doc_[r]);
  }
  return swaps;
}

void BisectState::refine(const ForwardIndex& fwd, std::span<uint32_t> range, size_t h, bool use_pool) {
  ++refinements_;
  last_passes_ = 0;
  const size_t n = range.size();
  h = std::min(h, n);
  gather(fwd, range, h);
  build_cost_table(cost_left_, h);
  build_cost_table(cost_right_, n - h);
  gains_left_.resize(h);
  gains_right_.resize(n - h);
  gain_lr_.resize(term_of_.size());
  gain_rl_.resize(term_of_.size());
  is_changed_.assign(term_of_.size(), 0);
  changed_.clear();
  size_t guess = std::min(h, n - h);
  for (int p = 0; p < kMaxIterations; ++p) {
    ++last_passes_;
    update_gains(h, n - h, p == 0);
    if (pass(range, h, guess, use_pool) == 0) break;
  }
  // Large work areas are not kept for the many small ranges that follow.
  if (doc_terms_.capacity() > (size_t{1} << 22) && n < kParallelDocs) {
    doc_terms_ = {};
    doc_starts_ = {};
    slot_doc_ = {};
    sort_scratch_left_ = {};
    sort_scratch_right_ = {};
  }
}

void BisectState::split(const ForwardIndex& fwd, std::span<uint32_t> range, uint32_t depth) {
  // The right half continues in the loop rather than in a second call.
  while (range.size() > kLeafDocs && depth <= kMaxDepth) {
    size_t h = range.size() / 2;
    refine(fwd, range, h, false);
    split(fwd, range.first(h), depth + 1);
    range = range.subspan(h);
    ++depth;
  }
}

std::unique_ptr<BisectState> StatePool::take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
    ++made_;
  }
  // Allocated outside the lock: a state's arrays can be large.
  return std::make_unique<BisectState>(n_terms_);
}

void StatePool::give(std::unique_ptr<BisectState> s) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(s));
}

size_t StatePool::made() const {
  std::lock_guard lk(mu_);
  return made_;
}

void split_parallel(const ForwardIndex& fwd, std::span<uint32_t> range, uint32_t depth,
                    StatePool& pool) {
  const size_t n = range.size();
  if (n >= kParallelDocs) {
    if (depth > kMaxDepth) return;
    size_t h = n / 2;
    auto s = pool.take();
    s->refine(fwd, range, h, true);
    pool.give(std::move(s));
    tbb::parallel_invoke([&] { split_parallel(fwd, range.first(h), depth + 1, pool); },
                         [&] { split_parallel(fwd, range.subspan(h), depth + 1, pool); });
    return;
  }
  auto s = pool.take();
  s->split(fwd, range, depth);
  pool.give(std::move(s));
}

std::vector<uint32_t> bisect_order(const ForwardIndex& fwd) {
  const size_t n = fwd.n_docs();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  if (n <= kLeafDocs) return order;
  StatePool pool(fwd.n_terms());
  split_parallel(fwd, order, 0, pool);
  return order;
}

}  // namespace korvel::superfile::fts::reorder
