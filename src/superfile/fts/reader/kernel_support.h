// Small pieces shared by the ranked kernels: the bar a document must beat, the pruning
// test against widened bounds, and the offer of an exactly summed score to the heap.
// Internal to the kernels; callers use kernels.h.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>

#include "superfile/fts/reader/kernels.h"

namespace korvel::superfile::fts::reader::kernel {

inline constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Blocks walked as one group by their largest bound, and the block count below which a
// term's blocks are simply sorted by bound instead.
inline constexpr size_t kGroup = 32;
inline constexpr size_t kSortAllBlocks = 256;

// The score a new document must exceed: the floor, raised to the root of a full heap.
inline float bar(const TopK& heap, float floor) {
  if (!heap.full() || heap.k() == 0) return floor;
  const float r = heap.bar_score();
  if (std::isnan(r)) return floor;
  return r > floor ? r : floor;
}

inline bool finite_bar(float t) { return t != kNegInf && !std::isnan(t); }

// Whether nothing bounded by `bound` can beat `theta`. The widened bound lies strictly
// above every positive score it bounds, so a document that only ties theta is never
// passed over: where ties go by rank (a merged superfile's rows), a later document may
// win one.
inline bool prunes(float theta, float bound) { return theta >= safe_bound(bound); }

// Offers (s, d) when it passes the floor, would enter the heap and the filter admits it.
inline void offer(TopK& heap, ExcludeFilter* exclude, float floor, uint32_t d, float s) {
  if (!(s > floor) || !heap.would_enter(s, d)) return;
  if (exclude && !exclude->admits(d)) return;
  heap.offer(s, d);
}

// Offers scored documents (docs[i], scores[i]) in order, as `offer` does each. Once the
// heap is full most fall below its bar, so eight scores are compared with the floor and
// the bar of the moment at a time where AVX2 is there; a lane that passes is offered
// singly (the bar may have risen since its group was compared, which the offer checks).
void offer_scored(TopK& heap, ExcludeFilter* exclude, float floor, const uint32_t* docs, const float* scores,
                  size_t n);

// Sum of a document's per-slot contributions in slot order (the exhaustive scorer's
// order), clearing them.
inline float sum_and_clear(float* row, size_t n) {
  float s = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    s += row[i];
    row[i] = 0.0f;
  }
  return s;
}

}  // namespace korvel::superfile::fts::reader::kernel
