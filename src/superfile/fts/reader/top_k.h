// The k best (score, document) pairs of one kernel run: higher score first, equal scores
// by lower document (-0.0 ranks as 0.0). NaN scores never enter; each document is
// offered at most once.
//
// A binary min-heap of one 64-bit key per pair (the score's bits in float order above the
// inverted document), so one unsigned comparison ranks two pairs and a sift costs a
// comparison and a conditional move per level; comparing (score, document) pairs took up
// to three branches per level, which the processor mostly mispredicted. The root is the
// bar: the k-th best pair once k were accepted.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace korvel::superfile::fts::reader {

using Hits = std::vector<std::pair<uint32_t, float>>;  // (blob document id, score), best first

// How a kernel's TopK is sized, and whether it also keeps the documents that tie its k-th
// score. A table orders tied hits by stable id, not by the superfile's document order (a
// merged superfile renumbers its documents), so its units need every tie.
struct HeapHint {
  uint64_t reserve = 0;
  bool keep_ties = false;
  HeapHint(uint64_t r = 0, bool ties = false) : reserve(r), keep_ties(ties) {}  // NOLINT: from a plain size
};

class TopK {
 public:
  explicit TopK(uint64_t k, HeapHint hint = {});
  uint64_t k() const { return k_; }
  // Whether there is a bar: k pairs were accepted.
  bool full() const { return full_; }
  // The bar's pair; only when full().
  float bar_score() const { return bar_s_; }
  uint32_t bar_doc() const { return bar_d_; }
  // Whether (s, d) would enter: it beats the bar (any non-NaN pair before there is one).
  // With ties kept, a pair tying the bar's score enters too (as a tie).
  bool would_enter(float s, uint32_t d) const {
    if (!full_) return k_ != 0 && !std::isnan(s);
    return s > bar_s_ || (s == bar_s_ && (d < bar_d_ || keep_ties_));
  }
  void offer(float s, uint32_t d) {
    if (!would_enter(s, d)) return;
    if (s == 0.0f && std::signbit(s)) negative_zeros_.push_back(d);
    if (!full_) return push(key_of(s, d));
    if (keep_ties_ && s == bar_s_ && d > bar_d_) return ties_.push_back(d);
    const float was_s = bar_s_;
    const uint32_t was_d = bar_d_;
    replace_root(key_of(s, d));
    if (!keep_ties_) return;
    if (bar_s_ == was_s) ties_.push_back(was_d);  // the pair pushed out still ties the bar
    else ties_.clear();
  }
  // The k best, best first; with ties kept, then every other pair tying the k-th score
  // (by ascending document).
  Hits drain() &&;

 private:
  static uint64_t key_of(float s, uint32_t d) {
    const uint32_t u = std::bit_cast<uint32_t>(s == 0.0f ? 0.0f : s);
    const uint32_t o = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    return (uint64_t{o} << 32) | ~d;
  }
  static float score_of(uint64_t key) {
    const uint32_t o = static_cast<uint32_t>(key >> 32);
    return std::bit_cast<float>((o & 0x80000000u) ? (o & 0x7fffffffu) : ~o);
  }
  static uint32_t doc_of(uint64_t key) { return ~static_cast<uint32_t>(key); }
  void push(uint64_t key);
  void replace_root(uint64_t key);
  uint64_t k_;
  bool keep_ties_ = false;
  bool full_ = false;
  float bar_s_ = 0.0f;
  uint32_t bar_d_ = 0;
  std::vector<uint64_t> keys_;            // min-heap: the worst kept pair at the root
  std::vector<uint32_t> negative_zeros_;  // documents accepted with a -0.0 score
  std::vector<uint32_t> ties_;            // beyond the k: documents tying the bar's score, each above bar_d_
};

// Sorts hits best first (score descending; equal or NaN scores by ascending doc).
void sort_hits(Hits& hits);

}  // namespace korvel::superfile::fts::reader
