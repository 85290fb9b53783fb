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

// How a kernel's TopK is sized and how it settles ties at its k-th score. A table orders
// tied hits by stable id; a merged superfile renumbers its documents, so there the order
// of its rows (`tie_rank`: document to row, the document map) is the one the table wants
// when its rows hold ascending stable ids. With neither, ties go to the lower document.
// `keep_ties` keeps every hit tying the k-th score, for superfiles whose rows are not in
// stable-id order.
struct HeapHint {
  uint64_t reserve = 0;
  bool keep_ties = false;
  const std::vector<uint32_t>* tie_rank = nullptr;
  HeapHint(uint64_t r = 0, bool ties = false, const std::vector<uint32_t>* rank = nullptr)  // NOLINT: from a plain size
      : reserve(r), keep_ties(ties), tie_rank(rank) {}
};

class TopK {
 public:
  explicit TopK(uint64_t k, HeapHint hint = {});
  // Gives its heap's and tie list's storage back to the thread for the next TopK built
  // there (one per superfile and query).
  ~TopK();
  TopK(TopK&&) noexcept = default;
  TopK& operator=(TopK&&) noexcept = default;
  uint64_t k() const { return k_; }
  // Whether there is a bar: k pairs were accepted.
  bool full() const { return full_; }
  // The bar's pair; only when full().
  float bar_score() const { return bar_s_; }
  uint32_t bar_doc() const { return bar_d_; }
  // Whether (s, d) would enter: it beats the bar (any non-NaN pair before there is one).
  // With ties kept or ranked, a pair tying the bar's score enters too (as a tie).
  bool would_enter(float s, uint32_t d) const {
    if (!full_) return k_ != 0 && !std::isnan(s);
    return s > bar_s_ || (s == bar_s_ && (d < bar_d_ || keep_ties_));
  }
  void offer(float s, uint32_t d) {
    if (!would_enter(s, d)) return;
    if (s == 0.0f && std::signbit(s)) negative_zeros_.push_back(d);
    if (!full_) return push(key_of(s, d));
    if (keep_ties_ && s == bar_s_ && d > bar_d_) return keep_tie(key_of(s, d));
    const uint64_t was = keys_.front();
    replace_root(key_of(s, d));
    // The pair pushed out may still tie the final bar: that is settled at the drain, so
    // no test here waits for the sift's new root.
    if (keep_ties_) keep_tie(was);
  }
  // The k best, best first (equal scores by ascending document); with ties kept, then
  // every other pair tying the k-th score. With a tie rank, the k-th score's pairs of
  // lowest rank are the ones that fill the k.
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
  [[gnu::always_inline]] void keep_tie(uint64_t key) {
    ties_.push_back(key);
    if (ties_.size() >= ties_cap_) drop_stale_ties();
  }
  // Drops the kept ties below the bar; widens the cap when most remain.
  [[gnu::noinline]] void drop_stale_ties();
  // Cuts `out` (more than k, best first) to the k, the k-th score's pairs by rank.
  void cut_ranked_ties(Hits& out) const;
  uint64_t k_;
  bool keep_ties_ = false;  // collects the k-th score's ties (asked for, or to rank them)
  bool cut_ties_ = false;   // ranked ties: only the best ranked fill the k
  const std::vector<uint32_t>* rank_ = nullptr;
  bool full_ = false;
  float bar_s_ = 0.0f;
  uint32_t bar_d_ = 0;
  std::vector<uint64_t> keys_;            // min-heap: the worst kept pair at the root
  std::vector<uint32_t> negative_zeros_;  // documents accepted with a -0.0 score
  // Beyond the k: pairs that tied the bar's score when kept, each below the kept pairs of
  // that score; those the bar has since risen above are dropped at the cap and the drain.
  std::vector<uint64_t> ties_;
  size_t ties_cap_ = 1024;
};

// Sorts hits best first (score descending; equal or NaN scores by ascending doc).
void sort_hits(Hits& hits);

}  // namespace korvel::superfile::fts::reader
