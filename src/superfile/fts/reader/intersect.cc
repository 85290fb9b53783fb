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

// Writes the pairs of a's lanes in `mask` (a's group starting at index ia0, b's group vb
// at jb0); returns how many. Matches are rare next to compares: a matching lane's partner
// is found here, with one more compare of its id against b's group.
__attribute__((target("avx2"))) inline size_t emit_pairs(uint32_t mask, const uint32_t* pa, __m256i vb, size_t ia0,
                                                         size_t jb0, uint8_t* ia, uint8_t* jb) {
  size_t n = 0;
  while (mask) {
    const unsigned l = static_cast<unsigned>(std::countr_zero(mask));
    mask &= mask - 1;
    const __m256i eq = _mm256_cmpeq_epi32(_mm256_set1_epi32(static_cast<int>(pa[l])), vb);
    const uint32_t at = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(eq)));
    ia[n] = static_cast<uint8_t>(ia0 + l);
    jb[n] = static_cast<uint8_t>(jb0 + std::countr_zero(at));
    ++n;
  }
  return n;
}

// The merge once s has fewer than eight ids left (of eight or more) and l eight or more:
// s's last eight ids, the lanes already consumed masked off, are compared with l's groups
// in turn until s is spent or l has fewer than eight left, where seeking each of s's ids
// took a branch per group passed. Matches and stops as the one-at-a-time merge's; a
// consumed lane may equal an id of l's current group, whose pair was written already.
__attribute__((target("avx2"))) size_t tail_window(const uint32_t* s, size_t& i, size_t ns, const uint32_t* l,
                                                   size_t& j, size_t nl, uint8_t* is, uint8_t* jl) {
  const uint32_t* w = s + ns - 8;
  const uint32_t live = (0xFFu << (i - (ns - 8))) & 0xFFu;
  const __m256i vs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
  const uint32_t smax = s[ns - 1];
  size_t n = 0, jj = j;
  do {
    const uint32_t lmax = l[jj + 7];
    const __m256i vl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(l + jj));
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes_in(vs, l + jj)))) & live;
    if (mask) n += emit_pairs(mask, w, vl, ns - 8, jj, is + n, jl + n);
    if (smax <= lmax) {
      i = ns;
      if (lmax <= smax) jj += 8;
      break;
    }
    jj += 8;
  } while (jj + 8 <= nl);
  j = jj;
  return n;
}
}  // namespace

// Eight ids of each side at a time: a's lanes are compared with each of b's ids, so one
// pass finds which ids of a's group b's group holds without a branch per id; the side
// whose group ends lower (both on a tie) moves on by eight. Ids are unique on each side,
// so a matching lane of a has exactly one partner in b's group. Groups that cannot overlap
// are compared like the others: the compares cost less than branching on their bounds.
// The loop walks two pointers against fixed last-group bounds, the pair writes on a cold
// path: with indices and match counts carried through it the compiler kept them on the
// stack, and each step waited on their reload.
__attribute__((target("avx2"))) MergeStop merge_ids_avx2(const uint32_t* a, size_t i, size_t na, const uint32_t* b,
                                                          size_t j, size_t nb, uint8_t* ia, uint8_t* jb) {
  size_t n = 0;
  if (i + 8 <= na && j + 8 <= nb) {
    const uint32_t* pa = a + i;
    const uint32_t* pb = b + j;
    const uint32_t* const la = a + na - 8;  // the last whole group's start
    const uint32_t* const lb = b + nb - 8;
    do {
      const uint32_t amax = pa[7], bmax = pb[7];
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb));
      const __m256i hit = lanes_in(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa)), pb);
      const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(hit)));
      if (mask) [[unlikely]]
        n += emit_pairs(mask, pa, vb, static_cast<size_t>(pa - a), static_cast<size_t>(pb - b), ia + n, jb + n);
      pa += amax <= bmax ? 8 : 0;
      pb += bmax <= amax ? 8 : 0;
    } while (pa <= la && pb <= lb);
    i = static_cast<size_t>(pa - a);
    j = static_cast<size_t>(pb - b);
  }
  // A side with fewer than eight ids left of eight or more (a block's tail): its last
  // group, the consumed lanes masked off, goes on against the other's groups.
  if (i < na && i + 8 > na && na >= 8 && j + 8 <= nb) {
    n += tail_window(a, i, na, b, j, nb, ia + n, jb + n);
    if (i >= na) return {i, j, n};
  } else if (j < nb && j + 8 > nb && nb >= 8 && i + 8 <= na) {
    n += tail_window(b, j, nb, a, i, na, jb + n, ia + n);
    if (j >= nb) return {i, j, n};
  }
  // One side nearly spent (a few candidates against a block): its ids are sought in the
  // other's groups.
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

}  // namespace korvel::superfile::fts::reader
