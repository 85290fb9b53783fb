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

// One document's gain and its position within its half.
struct Gain {
  float gain;
  uint32_t pos;
};

// Largest gain first; equal gains by ascending position, so the order is deterministic.
inline bool gain_before(const Gain& a, const Gain& b) {
  uint32_t ka = total_order_key(a.gain), kb = total_order_key(b.gain);
  if (ka != kb) return ka > kb;
  return a.pos < b.pos;
}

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

inline float cost_at(const std::vector<float>& table, uint32_t d, float s) {
  return d < table.size() ? table[d] : cost_of(d, s);
}

// Orders the first `m` of `g` as a full sort by gain_before would (the order is total,
// so the first m are the same whoever sorts them).
void sort_front(std::vector<Gain>& g, size_t m) {
  m = std::min(m, g.size());
  if (m < g.size()) std::nth_element(g.begin(), g.begin() + static_cast<ptrdiff_t>(m), g.end(), gain_before);
  std::sort(g.begin(), g.begin() + static_cast<ptrdiff_t>(m), gain_before);
}

// The number of leading pairs of the two lists, each sorted by gain_before, whose gains
// add up to more than 0. Both lists fall, so the sums do: only a front somewhat longer
// than that count needs sorting. `guess` is where to start (the last pass's count,
// doubled); the front grows fourfold until the count ends inside it.
size_t sorted_swap_count(std::vector<Gain>& gl, std::vector<Gain>& gr, size_t guess, bool use_pool) {
  const size_t most = std::min(gl.size(), gr.size());
  size_t m = std::min(most, std::max<size_t>(guess, 256));
  for (size_t sorted = 0;; m = std::min(most, 4 * m)) {
    if (m > sorted) {
      if (use_pool) {
        tbb::parallel_invoke([&] { sort_front(gl, m); }, [&] { sort_front(gr, m); });
      } else {
        sort_front(gl, m);
        sort_front(gr, m);
      }
      sorted = m;
    }
    size_t k = 0;
    while (k < m && gl[k].gain + gr[k].gain > 0.0f) ++k;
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

BisectState::BisectState(size_t n_terms)
    : left_count_(n_terms, 0), right_count_(n_terms, 0), gain_lr_(n_terms, 0.0f),
      gain_rl_(n_terms, 0.0f) {}

void BisectState::refine(const ForwardIndex& fwd, std::span<uint32_t> range, size_t h,
                         bool use_pool) {
  ++refinements_;
  last_passes_ = 0;
  const size_t n = range.size();
  h = std::min(h, n);
  const size_t nr = n - h;

  // 1. Per-term counts of each half, remembering which terms this range touches.
  for (size_t i = 0; i < n; ++i) {
    auto& side = i < h ? left_count_ : right_count_;
    for (uint32_t t : fwd.doc(range[i])) {
      if (left_count_[t] == 0 && right_count_[t] == 0) touched_.push_back(t);
      ++side[t];
    }
  }

  // 2. Cost tables of both halves.
  build_cost_table(cost_left_, h);
  build_cost_table(cost_right_, nr);
  const float sl = static_cast<float>(h), sr = static_cast<float>(nr);

  std::vector<Gain> gl(h), gr(nr);
  auto doc_gain = [&](uint32_t doc, const std::vector<float>& term_gain) {
    float g = 0.0f;
    for (uint32_t t : fwd.doc(doc)) g += term_gain[t];
    return g;
  };
  auto fill_gains = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      if (i < h) gl[i] = Gain{doc_gain(range[i], gain_lr_), static_cast<uint32_t>(i)};
      else gr[i - h] = Gain{doc_gain(range[i], gain_rl_), static_cast<uint32_t>(i - h)};
    }
  };

  // 3. Swap passes.
  size_t guess = std::min(h, nr);
  for (int pass = 0; pass < kMaxIterations; ++pass) {
    ++last_passes_;
    for (uint32_t t : touched_) {
      uint32_t a = left_count_[t], b = right_count_[t];
      gain_lr_[t] = 0.0f;
      gain_rl_[t] = 0.0f;
      if (a > 0)
        gain_lr_[t] = cost_at(cost_left_, a, sl) - cost_at(cost_left_, a - 1, sl) +
                      cost_at(cost_right_, b, sr) - cost_at(cost_right_, b + 1, sr);
      if (b > 0)
        gain_rl_[t] = cost_at(cost_right_, b, sr) - cost_at(cost_right_, b - 1, sr) +
                      cost_at(cost_left_, a, sl) - cost_at(cost_left_, a + 1, sl);
    }
    if (use_pool)
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024),
                        [&](const tbb::blocked_range<size_t>& r) { fill_gains(r.begin(), r.end()); });
    else
      fill_gains(0, n);
    const size_t swaps = sorted_swap_count(gl, gr, guess, use_pool);
    guess = 2 * swaps;

    size_t swapped = 0;
    for (size_t i = 0; i < swaps; ++i) {
      uint32_t& left_doc = range[gl[i].pos];
      uint32_t& right_doc = range[h + gr[i].pos];
      for (uint32_t t : fwd.doc(left_doc)) {
        --left_count_[t];
        ++right_count_[t];
      }
      for (uint32_t t : fwd.doc(right_doc)) {
        --right_count_[t];
        ++left_count_[t];
      }
      std::swap(left_doc, right_doc);
      ++swapped;
    }
    if (swapped == 0) break;
  }

  // 4. Leave the state clean for the next range.
  for (uint32_t t : touched_) {
    left_count_[t] = 0;
    right_count_[t] = 0;
  }
  touched_.clear();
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
