// Posting scores of a decoded run, eight at a time where the processor allows it. The
// scalar loop spends most of its time waiting on one division per posting; the vector form
// does the same multiply, add and divide per lane (IEEE single precision, so every lane's
// bits are the scalar result's).
#include <immintrin.h>

#include "superfile/fts/reader/kernels.h"

namespace korvel::superfile::fts::reader {

void score_postings_scalar(float w, const uint32_t* docs, const uint32_t* tfs, size_t n, const ColumnNorms& norms,
                           float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = posting_score(w, tfs[i], norms.norm(docs[i]));
}

__attribute__((target("avx2"))) void score_postings_avx2(float w, const uint32_t* docs, const uint32_t* tfs, size_t n,
                                                         const ColumnNorms& norms, float* out) {
  const __m256 wv = _mm256_set1_ps(w);
  alignas(32) float k[8];
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tfs + i));
    // A frequency of 2^31 or more would convert as negative: such a run keeps the scalar form.
    if (_mm256_movemask_ps(_mm256_castsi256_ps(t)) != 0) break;
    for (size_t j = 0; j < 8; ++j) k[j] = norms.norm(docs[i + j]);
    const __m256 f = _mm256_cvtepi32_ps(t);
    const __m256 s = _mm256_div_ps(_mm256_mul_ps(wv, f), _mm256_add_ps(f, _mm256_load_ps(k)));
    _mm256_storeu_ps(out + i, s);
  }
  score_postings_scalar(w, docs + i, tfs + i, n - i, norms, out + i);
}

void score_postings(float w, const uint32_t* docs, const uint32_t* tfs, size_t n, const ColumnNorms& norms,
                    float* out) {
  if (kernels_use_avx2()) score_postings_avx2(w, docs, tfs, n, norms, out);
  else score_postings_scalar(w, docs, tfs, n, norms, out);
}

}  // namespace korvel::superfile::fts::reader
