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
}  // namespace

// Eight ids of each side at a time: a's lanes are compared with every rotation of b's, so
// one pass finds which ids of a's group b's group holds without a branch per id; the side
// whose group ends lower (both on a tie) moves on by eight. Ids are unique on each side,
// so a matching lane of a has exactly one partner in b's group.
__attribute__((target("avx2"))) MergeStop merge_ids_avx2(const uint32_t* a, size_t i, size_t na, const uint32_t* b,
                                                          size_t j, size_t nb, uint8_t* ia, uint8_t* jb) {
  size_t n = 0;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i seven = _mm256_set1_epi32(7);
  while (i + 8 <= na && j + 8 <= nb) {
    const uint32_t amax = a[i + 7], bmax = b[j + 7];
    // Groups that cannot overlap are passed over whole.
    if (amax < b[j]) {
      i += 8;
      continue;
    }
    if (bmax < a[i]) {
      j += 8;
      continue;
    }
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    __m256i hit = _mm256_setzero_si256();
    for (int r = 0; r < 8; ++r) {
      const __m256i idx = _mm256_and_si256(_mm256_add_epi32(lanes, _mm256_set1_epi32(r)), seven);
      hit = _mm256_or_si256(hit, _mm256_cmpeq_epi32(va, _mm256_permutevar8x32_epi32(vb, idx)));
    }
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
