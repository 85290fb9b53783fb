// Document reordering by recursive graph bisection: when the full-text indexes of several
// superfiles are merged, the merged documents may be renumbered so that documents sharing
// terms sit close together; postings then have small gaps and pack into narrower blocks.
//
// The caller builds a ForwardIndex (the term ids of each document, ids dense and chosen by
// the caller) and `bisect_order` returns a permutation: entry k is the document placed at
// position k. The builder stores that permutation as the region's doc-map.
//
// Ranges of 16,384 documents or more are refined and forked on the oneTBB arena of the
// calling thread (the writer pool during a build); smaller ranges run on one thread. The
// result never depends on the scheduling.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvel::superfile::fts::reorder {

// Ranges of at most this many documents are left in their order.
inline constexpr size_t kLeafDocs = 32;
// Ranges deeper than this are left in their order.
inline constexpr uint32_t kMaxDepth = 23;
// Ranges of at least this many documents use the thread pool.
inline constexpr size_t kParallelDocs = 16384;
// Swap passes per refinement at most.
inline constexpr int kMaxIterations = 20;
// Entries of a cost table at most.
inline constexpr size_t kCostTableMax = 65536;

// The term ids of every document, back to back (compressed rows). Built only through
// `from_docs`, so every offset and term id is in range for the bisection.
class ForwardIndex {
 public:
  ForwardIndex() : offsets_{0} {}
  // Document d's terms are docs[d].
  static ForwardIndex from_docs(const std::vector<std::vector<uint32_t>>& docs);

  size_t n_docs() const { return offsets_.size() - 1; }
  // One more than the largest term id present; 0 without any term.
  size_t n_terms() const { return n_terms_; }
  // The term ids of document d.
  std::span<const uint32_t> doc(uint32_t d) const {
    return {terms_.data() + offsets_[d], terms_.data() + offsets_[d + 1]};
  }
  const std::vector<uint32_t>& terms() const { return terms_; }
  const std::vector<uint32_t>& offsets() const { return offsets_; }

 private:
  std::vector<uint32_t> terms_;
  std::vector<uint32_t> offsets_;  // n_docs + 1 entries, first 0, non-decreasing
  size_t n_terms_ = 0;
};

// The work area of one refinement. A refinement first copies its range's documents into
// a compact forward index of its own, with the terms renumbered densely in the order they
// are first met: the swap passes then read a few cache-sized arrays instead of tables
// over the whole term universe. The renumbering changes no count and no sum, so the
// order is the one the universe-wide tables gave. Between refinements the map from term
// ids holds no entry, so one state serves range after range.
class BisectState {
 public:
  explicit BisectState(size_t n_terms);

  // Orders `range` (document indexes) in place on the calling thread, starting at `depth`.
  void split(const ForwardIndex& fwd, std::span<uint32_t> range, uint32_t depth);
  // Rearranges `range` so that its first `h` entries form the left half; with
  // `use_pool` the gain sums and sorts run on the calling thread's arena (same result).
  void refine(const ForwardIndex& fwd, std::span<uint32_t> range, size_t h, bool use_pool);

  // Refinements run so far and swap passes in the last one (for tests and diagnostics).
  uint64_t refinements() const { return refinements_; }
  int last_passes() const { return last_passes_; }

 private:
  // Copies range's documents into the local index and counts each half's terms.
  void gather(const ForwardIndex& fwd, std::span<const uint32_t> range, size_t h);
  // Each term's gains from its counts: all of them, or those changed by the last pass.
  void update_gains(size_t h, size_t nr, bool all);
  // One swap pass; the number of pairs swapped.
  size_t pass(std::span<uint32_t> range, size_t h, size_t& guess, bool use_pool);

  std::vector<uint32_t> local_of_;    // term id -> local id; kNoLocal outside a refinement
  std::vector<uint32_t> term_of_;     // local id -> term id, for clearing local_of_
  std::vector<uint32_t> doc_terms_;   // local ids of the range's documents, back to back
  std::vector<uint32_t> doc_starts_;  // per range entry at the start, its first local id
  std::vector<uint32_t> slot_doc_;    // per range position, the entry whose terms it holds
  std::vector<uint32_t> left_count_;  // per local id
  std::vector<uint32_t> right_count_;
  std::vector<float> gain_lr_;
  std::vector<float> gain_rl_;
  std::vector<uint32_t> changed_;   // local ids whose counts the last pass changed
  std::vector<uint8_t> is_changed_;
  std::vector<float> cost_left_;
  std::vector<float> cost_right_;
  std::vector<uint64_t> gains_left_, gains_right_;  // per half: (gain, position) keys
  std::vector<uint64_t> sort_scratch_left_, sort_scratch_right_;  // per half: keys laid out by top bits
  uint64_t refinements_ = 0;
  int last_passes_ = 0;
};

// Idle states shared by the tasks of one ordering; a task takes one (a new one when none
// is idle) and gives it back when its refinement is done.
class StatePool {
 public:
  explicit StatePool(size_t n_terms) : n_terms_(n_terms) {}
  std::unique_ptr<BisectState> take();
  void give(std::unique_ptr<BisectState> s);
  // States made so far.
  size_t made() const;

 private:
  size_t n_terms_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<BisectState>> idle_;
  size_t made_ = 0;
};

// Orders `range` in place at `depth`: large ranges refine with the pool and fork their
// halves, small ones run `BisectState::split` on one thread.
void split_parallel(const ForwardIndex& fwd, std::span<uint32_t> range, uint32_t depth,
                    StatePool& pool);

// The permutation of fwd's documents (entry k: the document at position k); the identity
// for 32 documents or fewer.
std::vector<uint32_t> bisect_order(const ForwardIndex& fwd);

}  // namespace korvel::superfile::fts::reorder
