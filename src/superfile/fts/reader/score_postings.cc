// Posting scores of a decoded run, eight at a time where the processor allows it. The
// scalar loop spends most of its time waiting on one division per posting; the vector form
// does the same multiply, add and divide per lane (IEEE single precision, so every lane's
// bits are the scalar result's).
#include <immintrin.h>

#include <cstdint>

#include "superfile/fts/reader/kernels.h"

namespace korvel::superfile::fts::reader {

void score_postings_scalar(float w, const uint32_t* docs, const uint32_t* tfs, size_t n, const ColumnNorms& norms,
                           float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = posting_score(w, tfs[i], norms.norm(docs[i]));
}

namespace {
// The norms of d[0, 8) as one vector, from eight scalar loads put together in registers;
// false when one of the documents lies past the codes (norm() reads code 0 for it). Stored
// to a small array and loaded from it whole instead, the load would wait for all eight
// stores to leave the store buffer, since no one store can forward it.
__attribute__((target("avx2"))) inline bool norms_of_8(const uint32_t* d, const ColumnNorms& norms, __m256& out) {
  const auto& codes = *norms.table.codes;
  if (codes.size() <= UINT32_MAX) {
    // Unsigned d < size as a signed compare of both biased.
    const __m256i bias = _mm256_set1_epi32(INT32_MIN);
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)), bias);
    const __m256i end = _mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(codes.size())), bias);
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(end, v)) != -1) return false;
  }
  const uint8_t* c = codes.data();
  const float* t = norms.table.norms->data();
  out = _mm256_setr_ps(t[c[d[0]]], t[c[d[1]]], t[c[d[2]]], t[c[d[3]]], t[c[d[4]]], t[c[d[5]]], t[c[d[6]]],
                       t[c[d[7]]]);
  return true;
}

// The same through the one-document path, for a group with a document past the codes.
__attribute__((target("avx2"))) inline __m256 norms_of_8_checked(const uint32_t* d, const ColumnNorms& norms) {
  __m256 K;
  if (norms_of_8(d, norms, K)) return K;
  alignas(32) float k[8];
  for (size_t j = 0; j < 8; ++j) k[j] = norms.norm(d[j]);
  return _mm256_load_ps(k);
}
}  // namespace

__attribute__((target("avx2"))) void score_postings_avx2(float w, const uint32_t* docs, const uint32_t* tfs, size_t n,
                                                         const ColumnNorms& norms, float* out) {
  const __m256 wv = _mm256_set1_ps(w);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tfs + i));
    // A frequency of 2^31 or more would convert as negative: such a run keeps the scalar form.
    if (_mm256_movemask_ps(_mm256_castsi256_ps(t)) != 0) break;
    const __m256 K = norms_of_8_checked(docs + i, norms);
    const __m256 f = _mm256_cvtepi32_ps(t);
    const __m256 s = _mm256_div_ps(_mm256_mul_ps(wv, f), _mm256_add_ps(f, K));
    _mm256_storeu_ps(out + i, s);
  }
  score_postings_scalar(w, docs + i, tfs + i, n - i, norms, out + i);
}

void score_postings(float w, const uint32_t* docs, const uint32_t* tfs, size_t n, const ColumnNorms& norms,
                    float* out) {
  if (kernels_use_avx2()) score_postings_avx2(w, docs, tfs, n, norms, out);
  else score_postings_scalar(w, docs, tfs, n, norms, out);
}

void score_pairs_scalar(float wa, float wb, const uint32_t* docs, const uint32_t* ta, const uint32_t* tb, size_t n,
                        const ColumnNorms& norms, float* out) {
  for (size_t i = 0; i < n; ++i) {
    const float K = norms.norm(docs[i]);
    out[i] = posting_score(wa, ta[i], K) + posting_score(wb, tb[i], K);
  }
}

__attribute__((target("avx2"))) void score_pairs_avx2(float wa, float wb, const uint32_t* docs, const uint32_t* ta,
                                                      const uint32_t* tb, size_t n, const ColumnNorms& norms,
                                                      float* out) {
  const __m256 wav = _mm256_set1_ps(wa), wbv = _mm256_set1_ps(wb);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ta + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tb + i));
    // A frequency of 2^31 or more would convert as negative: such a run keeps the scalar form.
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_or_si256(x, y))) != 0) break;
    const __m256 K = norms_of_8_checked(docs + i, norms);
    const __m256 f = _mm256_cvtepi32_ps(x), g = _mm256_cvtepi32_ps(y);
    const __m256 sa = _mm256_div_ps(_mm256_mul_ps(wav, f), _mm256_add_ps(f, K));
    const __m256 sb = _mm256_div_ps(_mm256_mul_ps(wbv, g), _mm256_add_ps(g, K));
    _mm256_storeu_ps(out + i, _mm256_add_ps(sa, sb));
  }
  score_pairs_scalar(wa, wb, docs + i, ta + i, tb + i, n - i, norms, out + i);
}

void score_pairs(float wa, float wb, const uint32_t* docs, const uint32_t* ta, const uint32_t* tb, size_t n,
                 const ColumnNorms& norms, float* out) {
  if (kernels_use_avx2()) score_pairs_avx2(wa, wb, docs, ta, tb, n, norms, out);
  else score_pairs_scalar(wa, wb, docs, ta, tb, n, norms, out);
}

}  // namespace korvel::superfile::fts::reader
