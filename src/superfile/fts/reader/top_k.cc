#include "superfile/fts/reader/top_k.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

namespace korvel::superfile::fts::reader {

namespace {

// A score's bits turned so that unsigned order is float order (no NaN, no -0.0).
uint32_t ordered_bits(float s) {
  const uint32_t u = std::bit_cast<uint32_t>(s);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
float from_ordered_bits(uint32_t o) { return std::bit_cast<float>((o & 0x80000000u) ? (o & 0x7fffffffu) : ~o); }

// Emptied heaps and tie lists of this thread, kept with their capacity (small ones only).
constexpr size_t kSpareHeaps = 4;
constexpr size_t kSpareKeysMax = 4096;
struct SpareKeys {
  std::array<std::vector<uint64_t>, kSpareHeaps> keys;
  size_t n = 0;
  void take(std::vector<uint64_t>& into) {
    if (n > 0) into.swap(keys[--n]);
  }
  void give(std::vector<uint64_t>& from) {
    if (from.capacity() == 0 || from.capacity() > kSpareKeysMax || n == kSpareHeaps) return;
    from.clear();
    from.swap(keys[n++]);  // the slot is empty: it was taken from, or never filled
  }
};
SpareKeys& spare_heaps() {
  static thread_local SpareKeys s;
  return s;
}
SpareKeys& spare_ties() {
  static thread_local SpareKeys s;
  return s;
}
}  // namespace

TopK::TopK(uint64_t k, HeapHint hint)
    : k_(k), keep_ties_(hint.keep_ties || hint.tie_rank), cut_ties_(hint.tie_rank && !hint.keep_ties),
      rank_(hint.tie_rank) {
  spare_heaps().take(keys_);
  // A kept tie list grows with the ties, which most ranked terms meet.
  if (keep_ties_) spare_ties().take(ties_);
  keys_.reserve(std::max<uint64_t>(1, std::min<uint64_t>(k, hint.reserve ? hint.reserve : k)));
}

TopK::~TopK() {
  spare_heaps().give(keys_);
  spare_ties().give(ties_);
}

void TopK::push(uint64_t key) {
  keys_.push_back(key);
  size_t i = keys_.size() - 1;
  while (i > 0) {
    const size_t p = (i - 1) / 2;
    if (keys_[p] <= key) break;
    keys_[i] = keys_[p];
    i = p;
  }
  keys_[i] = key;
  if (keys_.size() == k_) {
    full_ = true;
    bar_s_ = score_of(keys_.front());
    bar_d_ = doc_of(keys_.front());
  }
}

void TopK::replace_root(uint64_t key) {
  const size_t n = keys_.size();
  size_t i = 0;
  for (;;) {
    const size_t l = 2 * i + 1;
    if (l >= n) break;
    const size_t c = l + 1 < n && keys_[l + 1] < keys_[l] ? l + 1 : l;
    if (keys_[c] >= key) break;
    keys_[i] = keys_[c];
    i = c;
  }
  keys_[i] = key;
  bar_s_ = score_of(keys_.front());
  bar_d_ = doc_of(keys_.front());
}

void TopK::drop_stale_ties() {
  if (!full_) return;
  const uint64_t bar = key_of(bar_s_, 0) >> 32;  // the heap may be sorted already
  std::erase_if(ties_, [&](uint64_t key) { return (key >> 32) != bar; });
  if (ties_.size() * 2 >= ties_cap_) ties_cap_ *= 2;
}

Hits TopK::drain() && {
  std::sort(keys_.begin(), keys_.end(), std::greater<>());
  Hits out;
  out.reserve(keys_.size() + ties_.size());
  auto add = [&](uint32_t d, float s) {
    if (s == 0.0f && std::ranges::find(negative_zeros_, d) != negative_zeros_.end()) s = -0.0f;
    out.emplace_back(d, s);
  };
  for (const uint64_t key : keys_) add(doc_of(key), score_of(key));
  // Every tie lies above each kept document of the bar's score, so they come last.
  drop_stale_ties();
  std::sort(ties_.begin(), ties_.end(), std::greater<>());
  for (const uint64_t key : ties_) add(doc_of(key), bar_s_);
  if (cut_ties_ && out.size() > k_) cut_ranked_ties(out);
  return out;
}

void TopK::cut_ranked_ties(Hits& out) const {
  // Only the k-th score's run is cut, and only its ranks are read: each is a cache miss
  // in a large map, so all are asked for first and overlap.
  const std::vector<uint32_t>& rank = *rank_;
  size_t i = k_ - 1;
  while (i > 0 && out[i - 1].second == out[k_ - 1].second) --i;
  for (size_t x = i; x < out.size(); ++x)
    if (out[x].first < rank.size()) _mm_prefetch(reinterpret_cast<const char*>(rank.data() + out[x].first), _MM_HINT_T0);
  std::vector<uint64_t> keyed;
  keyed.reserve(out.size() - i);
  for (size_t x = i; x < out.size(); ++x) {
    const uint32_t d = out[x].first;
    keyed.push_back((uint64_t{d < rank.size() ? rank[d] : d} << 32) | (x - i));
  }
  const ptrdiff_t want = static_cast<ptrdiff_t>(k_ - i);
  std::nth_element(keyed.begin(), keyed.begin() + want - 1, keyed.end());
  // The run stands by ascending document, and so do the kept: their places in it, in
  // order. Moved whole: -0.0 and 0.0 share a run, and each hit keeps its own sign.
  std::vector<uint32_t> at(static_cast<size_t>(want));
  for (ptrdiff_t x = 0; x < want; ++x) at[static_cast<size_t>(x)] = static_cast<uint32_t>(keyed[static_cast<size_t>(x)]);
  std::sort(at.begin(), at.end());
  for (size_t x = 0; x < at.size(); ++x) out[i + x] = out[i + at[x]];
  out.resize(k_);
}

void sort_hits(Hits& hits) {
  // Best score first, then the lower document: one 64-bit key per hit (the score's bits
  // inverted above, the document below) sorts much faster than pairs under a comparator
  // and gives back the exact scores. A NaN (ranked as negative infinity) or a -0.0 (equal
  // to 0.0) does not fit the key; a list holding one takes the comparator.
  const bool keyed = std::ranges::none_of(hits, [](const auto& h) {
    return std::isnan(h.second) || (h.second == 0.0f && std::signbit(h.second));
  });
  if (keyed) {
    std::vector<uint64_t> keys(hits.size());
    for (size_t i = 0; i < hits.size(); ++i)
      keys[i] = (uint64_t{~ordered_bits(hits[i].second)} << 32) | hits[i].first;
    std::sort(keys.begin(), keys.end());
    for (size_t i = 0; i < hits.size(); ++i)
      hits[i] = {static_cast<uint32_t>(keys[i]), from_ordered_bits(~static_cast<uint32_t>(keys[i] >> 32))};
    return;
  }
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  auto key = [](float s) { return std::isnan(s) ? kNegInf : s; };
  std::sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
    const float x = key(a.second), y = key(b.second);
    if (x != y) return x > y;
    return a.first < b.first;
  });
}

}  // namespace korvel::superfile::fts::reader
