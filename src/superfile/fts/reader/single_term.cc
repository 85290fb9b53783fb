// Top-k of a single term: block and 32-block group bounds from the block table decide what
// is decoded. Lists of fewer than 256 blocks are scored highest bound first, so the bar
// rises early and the walk stops at the first block it rules out. Longer ones first score
// the blocks with the highest bounds into a scratch heap, whose k-th score is a bar no
// result can fall below (those documents are scored again in the main pass, so the
// scratch heap never reaches the result), then walk in list order.
#include <immintrin.h>

#include <algorithm>
#include <numeric>

#include "superfile/fts/reader/kernel_support.h"

namespace korvel::superfile::fts::reader {

namespace {
constexpr size_t kGroup = 32;
constexpr size_t kPrimeMinBlocks = 256;

float max_keep_nan(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<float>::quiet_NaN();
  return std::max(a, b);
}

// Highest bounds first; NaN (which never prunes) first of all.
bool higher(float a, float b) {
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a > b;
}
// Offers a scored block's postings that pass the floor to `heap`, through `exclude`.
void offer_block_scalar(TopK& heap, ExcludeFilter* exclude, float floor, const uint32_t* docs, const float* scores,
                        uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t d = docs[i];
    if (exclude && !exclude->admits(d)) continue;
    if (scores[i] > floor && heap.would_enter(scores[i], d)) heap.offer(scores[i], d);
  }
}

// The same offers, eight scores compared at a time with the floor and the bar of the
// moment: once the set is full most postings fall below its bar, and a branch per
// posting cost more than the test. A lane that passes is offered as in the scalar form
// (the bar may have risen since its group was compared, which the offer checks again).
__attribute__((target("avx2"))) void offer_block_avx2(TopK& heap, ExcludeFilter* exclude, float floor,
                                                      const uint32_t* docs, const float* scores, uint32_t n) {
  const __m256 fv = _mm256_set1_ps(floor);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 s = _mm256_loadu_ps(scores + i);
    __m256 pass = _mm256_cmp_ps(s, fv, _CMP_GT_OQ);
    if (heap.full()) pass = _mm256_and_ps(pass, _mm256_cmp_ps(s, _mm256_set1_ps(heap.bar_score()), _CMP_GE_OQ));
    for (uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(pass)); m != 0; m &= m - 1) {
      const uint32_t j = i + static_cast<uint32_t>(__builtin_ctz(m));
      if (exclude && !exclude->admits(docs[j])) continue;
      if (heap.would_enter(scores[j], docs[j])) heap.offer(scores[j], docs[j]);
    }
  }
  offer_block_scalar(heap, exclude, floor, docs + i, scores + i, n - i);
}

void offer_block(TopK& heap, ExcludeFilter* exclude, float floor, const uint32_t* docs, const float* scores,
                 uint32_t n) {
  if (kernels_use_avx2()) offer_block_avx2(heap, exclude, floor, docs, scores, n);
  else offer_block_scalar(heap, exclude, floor, docs, scores, n);
}

// The blocks by descending bound (NaN, which never prunes, first; equal bounds in list
// order): one 64-bit key per block, the bound's bits in float order inverted above the
// block number.
std::vector<uint32_t> blocks_by_bound(const TermCursor& c) {
  const size_t n = c.n_blocks();
  std::vector<uint64_t> keys(n);
  for (size_t b = 0; b < n; ++b) {
    const float x = c.block_ref(b).bound;
    const uint32_t u = std::bit_cast<uint32_t>(x);
    const uint32_t o = std::isnan(x) ? 0xffffffffu : (u & 0x80000000u) ? ~u : (u | 0x80000000u);
    keys[b] = (uint64_t{~o} << 32) | b;
  }
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(keys[i]);
  return out;
}
}  // namespace

Result<Hits, FtsError> run_single_term(TermCursor& c, const ColumnNorms& norms, uint64_t k, float floor,
                                       ExcludeFilter* exclude, uint64_t n_docs, bool keep_ties) {
  if (k == 0) return Hits{};
  TopK heap(k, HeapHint(std::max<uint64_t>(1, std::min<uint64_t>(c.df(), k)), keep_ties));
  const float w = c.weight();
  if (c.resident()) {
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
  std::vector<float> gb(groups, 0.0f);
  for (size_t b = 0; b < n; ++b) gb[b / kGroup] = max_keep_nan(gb[b / kGroup], c.block_ref(b).bound);
  alignas(64) uint32_t docs[128], tfs[128];
  alignas(64) float scores[128];

  float primed = kernel::kNegInf;
  if (n >= kPrimeMinBlocks && !exclude) {
    const uint64_t C = std::min<uint64_t>(2048, std::max<uint64_t>(32, k > UINT64_MAX - k / 4 ? UINT64_MAX : k + k / 4));
    std::vector<uint32_t> gi(groups);
    std::iota(gi.begin(), gi.end(), 0u);
    const size_t ng = std::min<size_t>(C, groups);
    std::nth_element(gi.begin(), gi.begin() + (ng - 1), gi.end(), [&](uint32_t a, uint32_t b) { return higher(gb[a], gb[b]); });
    std::vector<uint32_t> bi;
    for (size_t x = 0; x < ng; ++x)
      for (size_t b = size_t{gi[x]} * kGroup; b < std::min(n, size_t{gi[x] + 1} * kGroup); ++b)
        bi.push_back(static_cast<uint32_t>(b));
    const size_t nb = std::min<size_t>(C, bi.size());
    std::nth_element(bi.begin(), bi.begin() + (nb - 1), bi.end(),
                     [&](uint32_t a, uint32_t b) { return higher(c.block_ref(a).bound, c.block_ref(b).bound); });
    bi.resize(nb);
    std::sort(bi.begin(), bi.end());
    TopK scratch(k, std::max<uint64_t>(1, std::min<uint64_t>(n_docs, k)));
    for (uint32_t b : bi) {
      const uint32_t cnt = c.decode_block_into(b, false, docs, tfs);
      if (cnt == 0) return unexpected(*c.fault_error());
      score_postings(w, docs, tfs, cnt, norms, scores);
      offer_block(scratch, nullptr, floor, docs, scores, cnt);
    }
    if (scratch.full()) primed = scratch.bar_score();
  }

  // A bound rules a stretch out when the primed bar lies above it, or the current bar
  // (floor or the full heap's root) reaches it.
  auto out = [&](float bound) {
    return primed > safe_bound(bound) || kernel::prunes(kernel::bar(heap, floor), bound);
  };
  auto score_block = [&](size_t b) {
    const uint32_t cnt = c.decode_block_into(b, false, docs, tfs);
    if (cnt == 0) return false;
    score_postings(w, docs, tfs, cnt, norms, scores);
    offer_block(heap, exclude, floor, docs, scores, cnt);
    return true;
  };
  // The heap's result does not depend on the order its pairs come in; a must-not
  // filter has to be asked in document order.
  if (n < kPrimeMinBlocks && (!exclude || exclude->must_not.empty())) {
    // Strictly above the bound, since a later block may hold lower documents, which win
    // a tie of the k-th score.
    for (const uint32_t b : blocks_by_bound(c)) {
      if (kernel::bar(heap, floor) > safe_bound(c.block_ref(b).bound)) break;
      if (!score_block(b)) return unexpected(*c.fault_error());
    }
  } else {
    for (size_t b = 0; b < n;) {
      if (b % kGroup == 0 && out(gb[b / kGroup])) {
        b = std::min(n, b + kGroup);
        continue;
      }
      if (!out(c.block_ref(b).bound) && !score_block(b)) return unexpected(*c.fault_error());
      ++b;
    }
  }
  if (auto f = first_fault({}, exclude)) return unexpected(*f);
  return std::move(heap).drain();
}

}  // namespace korvel::superfile::fts::reader
