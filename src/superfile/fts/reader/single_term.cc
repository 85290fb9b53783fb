// Top-k of a single term: block bounds from the block table and 32-block group bounds from
// the coarse table decide what is decoded. Blocks are scored highest bound first, so the
// bar rises early and the walk stops at the first bound it rules out: lists of fewer than
// 256 blocks in one order of all their blocks, longer ones group by group (highest group
// bound first), each group's blocks in order of their bounds. A list with a must-not
// filter walks in document order, passing over the blocks and groups its bar rules out.
#include <algorithm>
#include <bit>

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
// order): one 64-bit key per index, the value's bits in float order inverted above it.
template <class Value>
std::vector<uint32_t> by_descending(size_t n, Value value) {
  std::vector<uint64_t> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const float x = value(i);
    const uint32_t u = std::bit_cast<uint32_t>(x);
    const uint32_t o = std::isnan(x) ? 0xffffffffu : (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    keys[i] = (uint64_t{~o} << 32) | i;
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(keys[i]);
  return out;
}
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
  alignas(64) uint32_t docs[128], tfs[128];
  alignas(64) float scores[128];
  auto score_block = [&](size_t b) {
    const uint32_t cnt = c.decode_block_into(b, false, docs, tfs);
    if (cnt == 0) return false;
    score_postings(w, docs, tfs, cnt, norms, scores);
    kernel::offer_scored(heap, exclude, floor, docs, scores, cnt);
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
    if (n < kSortAllBlocks) {
      for (const uint32_t b : by_descending(n, bound_of)) {
        if (stops(bound_of(b))) break;
        if (!score_block(b)) return unexpected(*c.fault_error());
      }
    } else {
      for (const uint32_t g : by_descending(groups, [&](size_t i) { return gb[i]; })) {
        if (stops(gb[g])) break;
        const size_t lo = size_t{g} * kGroup, m = std::min(n, lo + kGroup) - lo;
        for (const uint32_t j : by_descending(m, [&](size_t i) { return bound_of(lo + i); })) {
          if (stops(bound_of(lo + j))) break;
          if (!score_block(lo + j)) return unexpected(*c.fault_error());
        }
      }
    }
  }
  if (auto f = first_fault({}, exclude)) return unexpected(*f);
  return std::move(heap).drain();
}

}  // namespace korvel::superfile::fts::reader
