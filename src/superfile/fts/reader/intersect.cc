#include "superfile/fts/reader/intersect.h"

#include <immintrin.h>

#include <bit>

#include "superfile/fts/reader/kernels.h"

namespace korvel::superfile::fts::reader {

MergeStop merge_ids_scalar(const uint32_t* a, size_t i, size_t na, const uint32_t* b, size_t j, size_t nb,
                           uint8_t* ia, uint8_t* jb) {
  size_t n = 0;
  while (i < na && j < nb) {
    const uint32_t x = a[i], y = b[j];
    if (x < y) {
      ++i;
    } else if (y < x) {
      ++j;
    } else {
      ia[n] = static_cast<uint8_t>(i++);
      jb[n] = static_cast<uint8_t>(j++);
      ++n;
    }
  }
  return {i, j, n};
}

namespace {
// The merge once one side (s) has fewer than eight ids left and the other (l) more: each
// id of s is sought in l, passing l's groups of eight on their last id and counting the
// smaller ids of the group that holds it, instead of stepping through l one id at a time.
// Stops where the one-at-a-time merge would.
__attribute__((target("avx2"))) size_t seek_each(const uint32_t* s, size_t& i, size_t ns, const uint32_t* l,
                                                 size_t& j, size_t nl, uint8_t* is, uint8_t* jl) {
  const __m256i bias = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  size_t n = 0;
  while (i < ns && j < nl) {
    const uint32_t x = s[i];
    while (j + 8 <= nl && l[j + 7] < x) j += 8;
    if (j + 8 <= nl) {
      // Unsigned x > l[j + k] as a signed compare of both biased.
      const __m256i vl = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + j)), bias);
      const __m256i gt = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(x ^ 0x80000000u)), vl);
      j += static_cast<size_t>(std::popcount(static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(gt)))));
    } else {
      while (j < nl && l[j] < x) ++j;
      if (j == nl) break;
    }
    if (l[j] == x) {
      is[n] = static_cast<uint8_t>(i);
      jl[n] = static_cast<uint8_t>(j++);
      ++n;
    }
    ++i;
  }
  return n;
}

// The lanes of va equal to one of b[0..8): each id of b broadcast straight from memory (a
// load, where a rotation of b's register would be a shuffle on the one shuffle port) and
// compared with all of va's lanes.
__attribute__((target("avx2"))) inline __m256i lanes_in(__m256i va, const uint32_t* b) {
  __m256i hit = _mm256_cmpeq_epi32(va, _mm256_set1_epi32(static_cast<int>(b[0])));
#pragma GCC unroll 7
  for (int r = 1; r < 8; ++r)
    hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(va, _mm256_set1_epi32(static_cast<int>(b[r]))));
  return hit;
}
}  // namespace

// Eight ids of each side at a time: a's lanes are compared with each of b's ids, so one
// pass finds which ids of a's group b's group holds without a branch per id; the side
// whose group ends lower (both on a tie) moves on by eight. Ids are unique on each side,
// so a matching lane of a has exactly one partner in b's group. Groups that cannot overlap
// are compared like the others: the compares cost less than branching on their bounds.
__attribute__((target("avx2"))) MergeStop merge_ids_avx2(const uint32_t* a, size_t i, size_t na, const uint32_t* b,
                                                          size_t j, size_t nb, uint8_t* ia, uint8_t* jb) {
  size_t n = 0;
  while (i + 8 <= na && j + 8 <= nb) {
    const uint32_t amax = a[i + 7], bmax = b[j + 7];
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    const __m256i hit = lanes_in(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), b + j);
    uint32_t mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
    // Matches are rare next to compares: a matching lane's partner is found afterwards,
    // with one more compare of its id against b's group.
    while (mask) {
      const unsigned l = static_cast<unsigned>(std::countr_zero(mask));
      mask &= mask - 1;
      const __m256i eq = _mm256_cmpeq_epi32(_mm256_set1_epi32(static_cast<int>(a[i + l])), vb);
      const uint32_t at = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq)));
      ia[n] = static_cast<uint8_t>(i + l);
      jb[n] = static_cast<uint8_t>(j + std::countr_zero(at));
      ++n;
    }
    if (amax <= bmax) i += 8;
    if (bmax <= amax) j += 8;
  }
  // One side nearly spent (a few candidates against a block, or a block's tail): its ids
  // are sought in the other's groups.
  if (i + 8 > na && j + 8 <= nb) {
    n += seek_each(a, i, na, b, j, nb, ia + n, jb + n);
    return {i, j, n};
  }
  if (j + 8 > nb && i + 8 <= na) {
    n += seek_each(b, j, nb, a, i, na, jb + n, ia + n);
    return {i, j, n};
  }
  const MergeStop rest = merge_ids_scalar(a, i, na, b, j, nb, ia + n, jb + n);
  return {rest.i, rest.j, n + rest.n};
}

MergeStop merge_ids(const uint32_t* a, size_t i, size_t na, const uint32_t* b, size_t j, size_t nb, uint8_t* ia,
                    uint8_t* jb) {
  return kernels_use_avx2() ? merge_ids_avx2(a, i, na, b, j, nb, ia, jb)
                            : merge_ids_scalar(a, i, na, b, j, nb, ia, jb);
}

}  // namespace korvel::superfile::fts::reader
