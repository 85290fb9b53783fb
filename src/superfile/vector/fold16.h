// The folding of sixteen accumulators into one, shared by the 16-row block kernels: lanes
// i and i + 8, then i + 4, then i + 2, then the last two, the order the one-row kernels'
// horizontal sums fold their lanes in, so a block's row sums carry the one-row bits.
#pragma once
#if defined(__x86_64__)
#include <immintrin.h>

namespace korvel::superfile::vector {

// Taken by value and always inlined, so the accumulators stay in registers.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), always_inline)) inline __m512 fold16_avx512(
    __m512 a0, __m512 a1, __m512 a2, __m512 a3, __m512 a4, __m512 a5, __m512 a6, __m512 a7, __m512 a8, __m512 a9,
    __m512 a10, __m512 a11, __m512 a12, __m512 a13, __m512 a14, __m512 a15) {
  a0 = _mm512_add_ps(a0, a8), a1 = _mm512_add_ps(a1, a9), a2 = _mm512_add_ps(a2, a10);
  a3 = _mm512_add_ps(a3, a11), a4 = _mm512_add_ps(a4, a12), a5 = _mm512_add_ps(a5, a13);
  a6 = _mm512_add_ps(a6, a14), a7 = _mm512_add_ps(a7, a15);
  a0 = _mm512_add_ps(a0, a4), a1 = _mm512_add_ps(a1, a5), a2 = _mm512_add_ps(a2, a6);
  a3 = _mm512_add_ps(a3, a7);
  return _mm512_add_ps(_mm512_add_ps(a0, a2), _mm512_add_ps(a1, a3));
}

}  // namespace korvel::superfile::vector
#endif
