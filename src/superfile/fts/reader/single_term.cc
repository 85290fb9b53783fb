// Top-k of a single term: block bounds from the block table and 32-block group bounds from
// the coarse table decide what is decoded. Blocks are scored highest bound first, so the
// bar rises early and the walk stops at the first bound it rules out: lists of fewer than
// 256 blocks in one order of all their blocks, longer ones group by group (highest group
// bound first), each group's blocks in order of their bounds. A list with a must-not
// filter walks in document order, passing over the blocks and groups its bar rules out.
#include <algorithm>
#include <functional>
#include <bit>
#include <cstdint>

#include "superfile/fts/reader/kernel_support.h"

namespace korvel::superfile::fts::reader {

namespace {
using kernel::kGroup;
using kernel::kSortAllBlocks;

float max_keep_nan(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  return std::max(a, b);
}

// [0, n) by descending value(i) (NaN, which never prunes, first; equal values in index
// order), one at a time: one 64-bit key per index, the value's bits in float order
// inverted above it, in a min-heap. A walk that stops after a few blocks pays for the
// heap and its few pops, not for sorting every block.
class Descending {
 public:
  template <class Value>
  Descending(size_t n, Value value) : keys_(n) {
    for (size_t i = 0; i < n; ++i) {
      const float x = value(i);
      const uint32_t u = std::bit_cast<uint32_t>(x);
      const uint32_t o = std::isnan(x) ? 0xffffffffu : (u & 0x80000000u) ? ~u : (u | 0x80000000u);
      keys_[i] = (uint64_t{~o} << 32) | i;
    }
    std::make_heap(keys_.begin(), keys_.end(), std::greater<>());
  }
  bool empty() const { return keys_.empty(); }
  uint32_t peek() const { return static_cast<uint32_t>(keys_.front()); }
  uint32_t pop() {
    std::pop_heap(keys_.begin(), keys_.end(), std::greater<>());
    const uint32_t i = static_cast<uint32_t>(keys_.back());
    keys_.pop_back();
    return i;
  }

 private:
  std::vector<uint64_t> keys_;
};

// Two decode buffers for a walk over a term's blocks: while one block is scored, the
// next is already decoded and its documents' norm codes are on their way. The codes
// are scattered over the column (a cache miss per posting), and a block's scoring
// otherwise waits on them.
struct BlockPair {
  alignas(64) uint32_t doc_buf[2][128];
  alignas(64) uint32_t tf_buf[2][128];
  alignas(64) float scores[128];
  int cur = 0;
  size_t ahead = SIZE_MAX;  // the block decoded into the other buffer
  uint32_t ahead_cnt = 0;

  const uint32_t* docs() const { return doc_buf[cur]; }
  const uint32_t* tfs() const { return tf_buf[cur]; }
  void decode_ahead(const TermCursor& c, size_t b, const ColumnNorms& norms) {
    const int other = cur ^ 1;
    ahead_cnt = c.decode_block_ahead(b, doc_buf[other], tf_buf[other]);
    ahead = ahead_cnt ? b : SIZE_MAX;
    if (ahead_cnt == 0) return;
    const std::vector<uint8_t>& codes = *norms.table.codes;
    const uint8_t* at = codes.data();
    const size_t end = codes.size();
    const uint32_t* d = doc_buf[other];
    const uint32_t first = d[0], last = d[ahead_cnt - 1];  // the ids ascend
    if (last < end && (last - first) / 64 < ahead_cnt) {
      // A dense block's codes lie on fewer lines than it has postings: one load a line.
      for (size_t o = first & ~size_t{63}; o <= last; o += 64) __builtin_prefetch(at + o);
      __builtin_prefetch(at + last);
      return;
    }
    for (uint32_t i = 0; i < ahead_cnt; ++i)
      if (d[i] < end) __builtin_prefetch(at + d[i]);
  }
  // Block b in the current buffer: the one decoded ahead, else decoded now; its posting
  // count, 0 on a fault. The other buffer is free again once this returns.
  uint32_t take(const TermCursor& c, size_t b) {
    if (ahead == b) {
      cur ^= 1;
      ahead = SIZE_MAX;
      return ahead_cnt;
    }
    return c.decode_block_into(b, false, doc_buf[cur], tf_buf[cur]);
  }
};
}  // namespace

Result<Hits, FtsError> run_single_term(TermCursor& c, const ColumnNorms& norms, uint64_t k, float floor,
                                       ExcludeFilter* exclude, HeapHint heap_hint) {
  if (k == 0) return Hits{};
  heap_hint.reserve = std::max<uint64_t>(1, std::min<uint64_t>(c.df(), k));
  TopK heap(k, heap_hint);
  const float w = c.weight();
  if (c.resident()) {
    const auto docs = c.resident_docs();
    const auto tfs = c.resident_tfs();
    // Scored together, as a decoded block is. A must-not filter keeps the walk below,
    // which asks it of every posting in order.
    if (!exclude && !c.exhausted() && c.pos() == 0 && tfs.size() == docs.size() && docs.size() <= 128) {
      alignas(64) float scores[128];
      score_postings(w, docs.data(), tfs.data(), docs.size(), norms, scores);
      kernel::offer_scored(heap, nullptr, floor, docs.data(), scores, docs.size());
      return std::move(heap).drain();
    }
    for (; !c.exhausted(); c.next()) {
      const uint32_t d = c.doc();
      if (exclude && !exclude->admits(d)) continue;
      const float s = posting_score(w, c.tf(), norms.norm(d));
      if (s > floor) heap.offer(s, d);
    }
    if (auto f = first_fault({}, exclude)) return unexpected(*f);
    return std::move(heap).drain();
  }
  const size_t n = c.n_blocks();
  const size_t groups = (n + kGroup - 1) / kGroup;
  // Group bounds come from the term's coarse table; the block table serves when the
  // header does not parse.
  std::vector<float> gb(groups, 0.0f);
  const auto coarse = c.coarse_group_bounds(0, groups);
  if (coarse.size() == groups) {
    for (const auto& [bound, g] : coarse) gb[g] = bound;
  } else {
    for (size_t b = 0; b < n; ++b) gb[b / kGroup] = max_keep_nan(gb[b / kGroup], c.block_ref(b).bound);
  }
  BlockPair blocks;
  // Scores block b; `next` (when not SIZE_MAX) is decoded ahead before b is scored.
  auto score_block = [&](size_t b, size_t next = SIZE_MAX) {
    const uint32_t cnt = blocks.take(c, b);
    if (cnt == 0) return false;
    if (next != SIZE_MAX) blocks.decode_ahead(c, next, norms);
    score_postings(w, blocks.docs(), blocks.tfs(), cnt, norms, blocks.scores);
    kernel::offer_scored(heap, exclude, floor, blocks.docs(), blocks.scores, cnt);
    return true;
  };
  auto bound_of = [&](size_t b) { return c.block_ref(b).bound; };

  if (exclude && !exclude->must_not.empty()) {
    // A must-not filter is asked in document order. Once the bar (floor or the full
    // heap's root) reaches a bound, nothing under it can enter.
    auto out = [&](float bound) { return kernel::prunes(kernel::bar(heap, floor), bound); };
    for (size_t b = 0; b < n;) {
      if (b % kGroup == 0 && out(gb[b / kGroup])) {
        b = std::min(n, b + kGroup);
        continue;
      }
      if (!out(bound_of(b)) && !score_block(b)) return unexpected(*c.fault_error());
      ++b;
    }
  } else {
    // The heap's result does not depend on the order its pairs come in. A walk by
    // descending bound stops at the first bound the bar lies strictly above (a later
    // block may hold a pair that ties the k-th score and wins the tie).
    auto stops = [&](float bound) { return kernel::bar(heap, floor) > safe_bound(bound); };
    // Blocks in the given order from `lo`, each with the next one the bar does not rule
    // out yet decoded ahead; false on a fault.
    auto walk = [&](Descending order, size_t lo) {
      while (!order.empty()) {
        const size_t b = lo + order.pop();
        if (stops(bound_of(b))) break;
        const bool more = !order.empty() && !stops(bound_of(lo + order.peek()));
        if (!score_block(b, more ? lo + order.peek() : SIZE_MAX)) return false;
      }
      return true;
    };
    if (n < kSortAllBlocks) {
      if (!walk(Descending(n, bound_of), 0)) return unexpected(*c.fault_error());
    } else {
      Descending by_group(groups, [&](size_t i) { return gb[i]; });
      while (!by_group.empty()) {
        const uint32_t g = by_group.pop();
        if (stops(gb[g])) break;
        const size_t lo = size_t{g} * kGroup, m = std::min(n, lo + kGroup) - lo;
        if (!walk(Descending(m, [&](size_t i) { return bound_of(lo + i); }), lo))
          return unexpected(*c.fault_error());
      }
    }
  }
  if (auto f = first_fault({}, exclude)) return unexpected(*f);
  return std::move(heap).drain();
}

}  // namespace korvel::superfile::fts::reader
