/*
 * Computes, writes and reads the binary form of one inverted-file subsection, and encodes vector
 * rows as 16-bit codes. IvfLayout::make is the single source of offsets: parse_ivf_subsection
 * rebuilds the layout from the stored header and rejects bytes that disagree with it, so a change
 * to the arithmetic changes which data can be read. On the building side, centroid_storage_order
 * picks the cluster order, plan_ivf_cluster_blocks turns it into block positions, and
 * write_ivf_subsection_header stores the offsets, mean and centroids. On the reading side, the
 * parser returns a view whose cluster and stable_id methods index the bytes without further
 * checks, relying on what parsing established.
 */
#include "superfile/vector/ivf_subsection.h"

#include <fmt/format.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "superfile/vector/simd_dispatch.h"
#include "utils/crc32c.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

namespace {

using namespace utils::le;

// Round half away from zero, as the encoders define it.
float round_away(float x) { return std::round(x); }

}  // namespace

// The answer sizes the ruler table, which shifts every offset behind it. The parser compares the
// resulting M with the stored codec_meta_size, so changing a case makes existing subsections of
// that codec unreadable.
bool IvfLayout::stores_rulers(RerankCodec c) {
  return c == RerankCodec::Sq8Residual || c == RerankCodec::Sq8FixedResidual || c == RerankCodec::Sq16Adaptive;
}

// Independent of stores_rulers: Sq16 keeps norms but no rulers, while Sq8Residual under NegDot
// keeps rulers but no norms.
bool IvfLayout::stores_norms(RerankCodec c, Metric m) {
  switch (c) {
    case RerankCodec::Sq8Residual:
    case RerankCodec::Sq16Adaptive: return m != Metric::NegDot;
    case RerankCodec::Sq8FixedResidual:
    case RerankCodec::Sq16: return true;
    default: return false;
  }
}

// Nothing is validated and the products can wrap, so callers must bound d, k and n first. With d =
// 10 and k = 3, C is 2, centroids_off is 56 + 40 = 96, cluster_idx_off is 56 + 40 · 4 = 216 and
// meta_off is 216 + 24 = 240.
IvfLayout IvfLayout::make(uint64_t d, uint64_t k, uint64_t n, RerankCodec codec, Metric metric, bool stable_ids) {
  IvfLayout l;
  l.d = d;
  l.k = k;
  l.n = n;
  l.codec = codec;
  l.metric = metric;
  l.stable_ids = stable_ids;
  l.C = (d + 7) / 8;
  l.R = rerank_row_bytes(codec, d);
  l.S = l.C + 4 + l.R;
  l.rulers = stores_rulers(codec) ? 8 * k * d : 0;
  l.norms = stores_norms(codec, metric) ? 4 * n : 0;
  l.M = l.rulers + l.norms;
  l.centroids_off = kCentroidMeanOff + 4 * d;
  l.cluster_idx_off = kCentroidMeanOff + 4 * d * (k + 1);
  l.meta_off = l.cluster_idx_off + 8 * k;
  l.per_cluster_blocks_off = l.meta_off + l.M + (stable_ids ? 16 * n : 0);
  l.total = l.per_cluster_blocks_off + l.S * n;
  return l;
}

BResult<void> write_ivf_subsection_header(std::span<uint8_t> buf, uint64_t centroids_off, uint64_t cluster_idx_off,
                                          uint64_t per_cluster_blocks_off, uint32_t codec_meta_size,
                                          std::span<const float> mean, std::span<const float> centroids) {
  // The second test puts the centroids behind the mean, so once the centroids fit the mean fits
  // too. The offset is compared with the buffer size before the subtraction, which would otherwise
  // wrap. The other two offsets are stored as given.
  if (buf.size() < kCentroidMeanOff || centroids_off < kCentroidMeanOff + mean.size_bytes() ||
      centroids_off > buf.size() || buf.size() - centroids_off < centroids.size_bytes())
    return unexpected(build_invariant("ivf subsection header write outside the buffer"));
  // Eight bytes leave out the array's terminating zero. Bytes 24 to 31 are not written here, so
  // the reserved field keeps whatever the buffer held.
  std::memcpy(buf.data(), kIvfSubsectionMagic, 8);
  store_u32(buf.data() + 8, 2);
  store_u32(buf.data() + 12, codec_meta_size);
  store_u64(buf.data() + 16, kCentroidMeanOff);
  store_u64(buf.data() + 32, centroids_off);
  store_u64(buf.data() + 40, cluster_idx_off);
  store_u64(buf.data() + 48, per_cluster_blocks_off);
  std::memcpy(buf.data() + kCentroidMeanOff, mean.data(), mean.size_bytes());
  std::memcpy(buf.data() + centroids_off, centroids.data(), centroids.size_bytes());
  return {};
}

// Walks the clusters in storage order with two running totals, r in rows and b in bytes, so blocks
// are contiguous. With row_counts {2, 0, 3}, order {2, 0, 1}, C = 1 and R = 4, cluster 2 starts at
// row 0 and cluster 0 at row 3, 27 bytes further on. Cluster 1 gets start row 5 and no block.
std::vector<ClusterBlock> plan_ivf_cluster_blocks(uint64_t cluster_idx_off, uint64_t per_cluster_blocks_off,
                                                  std::span<const uint64_t> storage_order,
                                                  std::span<const uint32_t> row_counts, uint64_t C, uint64_t R) {
  std::vector<ClusterBlock> out;
  out.reserve(storage_order.size());
  uint64_t r = 0, b = per_cluster_blocks_off;
  for (uint64_t c : storage_order) {
    const uint64_t m = row_counts[c];
    ClusterBlock cb;
    cb.cluster = c;
    // Index entries are addressed by cluster id, not by position in the storage order, so a reader
    // finds cluster c without knowing that order.
    cb.index_entry = cluster_idx_off + 8 * c;
    cb.start_row = r;
    cb.row_count = m;
    // Codes, document ids and rerank rows are three separate runs inside the block, so each run's
    // start depends on m and not only on the per-row widths.
    if (m > 0) cb.block = ClusterBlock::Block{b, b + C * m, b + (C + 4) * m, r, m};
    out.push_back(cb);
    r += m;
    b += m * (C + 4 + R);
  }
  return out;
}

namespace {

// Stable merge sort that stays memory-safe with a comparator that is not a strict weak
// order (values that do not compare are kept in their current order).
template <class Less>
void stable_merge_sort(std::span<uint64_t> v, std::vector<uint64_t>& tmp, Less less) {
  // Both halves are sorted before tmp is filled, so one scratch vector can serve the whole
  // recursion. The merge takes from the right half only when its element is strictly less, which
  // keeps ties in their current order.
  if (v.size() < 2) return;
  const size_t mid = v.size() / 2;
  stable_merge_sort(v.first(mid), tmp, less);
  stable_merge_sort(v.subspan(mid), tmp, less);
  tmp.assign(v.begin(), v.end());
  size_t i = 0, j = mid, o = 0;
  while (i < mid && j < tmp.size()) v[o++] = less(tmp[j], tmp[i]) ? tmp[j++] : tmp[i++];
  while (i < mid) v[o++] = tmp[i++];
  while (j < tmp.size()) v[o++] = tmp[j++];
}

}  // namespace

// Reorders ids in place: sort along the dimension with the widest spread, cut in the middle, then
// repeat on each half, so centroids near each other tend to end up close in storage. The cut is by
// count, five ids giving two and three, which keeps the depth logarithmic even when many centroids
// are equal.
void order_centroids_recursive(std::span<uint64_t> ids, std::span<const float> centroids, uint64_t d) {
  if (ids.size() <= 1 || d == 0) return;
  uint64_t split = 0;
  float best = 0;
  for (uint64_t i = 0; i < d; ++i) {
    bool any = false;
    float lo = 0, hi = 0;
    for (uint64_t id : ids) {
      const float x = centroids[id * d + i];
      // A NaN would otherwise stick in lo or hi, depending on where it came in the order. A
      // dimension holding nothing but NaN gets spread 0.
      if (std::isnan(x)) continue;
      if (!any) {
        lo = hi = x;
        any = true;
      } else {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    }
    const float spread = any ? hi - lo : 0.0f;
    // The strict comparison gives ties to the lowest dimension and turns down a NaN spread, such
    // as infinity minus infinity. If no dimension wins, split stays 0.
    if (spread > best) {
      best = spread;
      split = i;
    }
  }
  std::vector<uint64_t> tmp;
  stable_merge_sort(ids, tmp, [&](uint64_t a, uint64_t b) {
    return centroids[a * d + split] < centroids[b * d + split];
  });
  const size_t half = ids.size() / 2;
  order_centroids_recursive(ids.first(half), centroids, d);
  order_centroids_recursive(ids.subspan(half), centroids, d);
}

// Starting from ascending ids makes the result deterministic: centroids that tie in each sort stay
// in id order.
std::vector<uint64_t> centroid_storage_order(std::span<const float> centroids, uint64_t k, uint64_t d) {
  std::vector<uint64_t> ids(k);
  for (uint64_t i = 0; i < k; ++i) ids[i] = i;
  order_centroids_recursive(ids, centroids, d);
  return ids;
}

Ruler fixed_sq8_quantizer(uint64_t d) {
  return Ruler{std::vector<float>(d, 2.0f / 255.0f), std::vector<float>(d, -1.0f)};
}

// Maps mn to code 0 and mx to code `levels`. For mn = -1, mx = 3 and levels = 255 the scale is
// 4/255. The length comes from mn, so mx must have at least as many values.
Ruler derive_quantizer_from_min_max(std::span<const float> mn, std::span<const float> mx, float levels) {
  Ruler r;
  const size_t d = mn.size();
  r.scale.resize(d);
  r.offset.resize(d);
  for (size_t i = 0; i < d; ++i) {
    const float range = mx[i] - mn[i];
    // Fails for a constant dimension, a reversed range, NaN and overflow to infinity. The fallback
    // scale of 1 avoids a division by zero, and a constant dimension then encodes as 0 and decodes
    // exactly to its offset.
    if (range > 0 && std::isfinite(range)) {
      r.scale[i] = range / levels;
      r.offset[i] = mn[i];
    } else {
      r.scale[i] = 1.0f;
      r.offset[i] = std::isfinite(mn[i]) ? mn[i] : 0.0f;
    }
  }
  return r;
}

// Maps -1 to 0, 0 to 32768 (32767.5 rounded away from zero) and 1 to 65535. Both limits are
// handled before the cast, because converting an out-of-range float to uint16_t is undefined.
uint16_t sq16_encode_value(float x) {
  const float q = round_away((x + 1.0f) * 32767.5f);
  if (!(q > 0)) return 0;  // also NaN
  if (q >= 65535.0f) return 65535;
  return uint16_t(q);
}

namespace {
// Eight codes per step. Rounding half away from zero is exact: q − trunc(q) has no
// rounding error, so comparing its size with 0.5 decides as std::round does. NaN and
// values not above 0 give 0, as the comparison of the one-value form does.
__attribute__((target("avx2"))) size_t sq16_encode_avx2(const float* x, size_t n, uint8_t* out) {
  const __m256 one = _mm256_set1_ps(1.0f), scale = _mm256_set1_ps(32767.5f), half = _mm256_set1_ps(0.5f);
  const __m256 top = _mm256_set1_ps(65535.0f), zero = _mm256_setzero_ps();
  const __m256 sign = _mm256_set1_ps(-0.0f);
  size_t i = 0;
  // Handles whole groups of eight only; the returned count tells the caller where its scalar loop
  // must take over.
  for (; i + 8 <= n; i += 8) {
    const __m256 q = _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(x + i), one), scale);
    const __m256 t = _mm256_round_ps(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_andnot_ps(sign, _mm256_sub_ps(q, t));
    const __m256 step = _mm256_or_ps(_mm256_and_ps(q, sign), one);  // ±1 with q's sign
    const __m256 r = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(frac, half, _CMP_GE_OQ), step));
    // For a NaN, min returns its second operand, here 65535, so the comparison mask is what turns
    // it into 0. The mask tests r itself rather than the capped value.
    const __m256 c = _mm256_and_ps(_mm256_min_ps(r, top), _mm256_cmp_ps(r, zero, _CMP_GT_OQ));
    const __m256i v = _mm256_cvttps_epi32(c);
    // The two 128-bit halves are packed explicitly because the 256-bit pack works within lanes and
    // would leave the codes out of order.
    const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), packed);
  }
  return i;
}
}  // namespace

// `out` must hold two bytes per value. The scalar loop encodes the tail, or the whole row when
// AVX2 is off, and writes the low byte first to match the vector store.
void sq16_encode_row(std::span<const float> row, uint8_t* out) {
  size_t i = simd_dispatch::avx2_enabled() ? sq16_encode_avx2(row.data(), row.size(), out) : 0;
  for (; i < row.size(); ++i) {
    const uint16_t c = sq16_encode_value(row[i]);
    out[2 * i] = uint8_t(c);
    out[2 * i + 1] = uint8_t(c >> 8);
  }
}

namespace {
// sq16_adaptive_encode_row's codes, sixteen components at a time with its arithmetic:
// (x - offset) / scale rounded half away from zero (the truncation, one further out when
// the dropped part is a half or more), kept when above 0 and capped at 65535; 0 where the
// scale is not positive. Returns the components done.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
size_t sq16_adaptive_codes_avx512(const float* row, const float* scale, const float* offset, size_t n, uint8_t* out) {
  const __m512 zero = _mm512_setzero_ps(), half = _mm512_set1_ps(0.5f), top = _mm512_set1_ps(65535.0f);
  const __m512 sign = _mm512_set1_ps(-0.0f), one = _mm512_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 sv = _mm512_loadu_ps(scale + i);
    // The division below still runs in lanes with a zero or negative scale; this mask discards
    // their results afterwards.
    const __mmask16 live = _mm512_cmp_ps_mask(sv, zero, _CMP_GT_OQ);
    const __m512 q = _mm512_div_ps(_mm512_sub_ps(_mm512_loadu_ps(row + i), _mm512_loadu_ps(offset + i)), sv);
    const __m512 t = _mm512_roundscale_ps(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask16 away = _mm512_cmp_ps_mask(_mm512_andnot_ps(sign, _mm512_sub_ps(q, t)), half, _CMP_GE_OQ);
    const __m512 r = _mm512_mask_add_ps(t, away, t, _mm512_or_ps(_mm512_and_ps(q, sign), one));
    const __mmask16 kept = live & _mm512_cmp_ps_mask(r, zero, _CMP_GT_OQ);  // false for NaN
    const __m512i c = _mm512_maskz_cvttps_epi32(kept, _mm512_min_ps(r, top));
    // Narrowing keeps the low 16 bits of each lane, which loses nothing because the codes were
    // already capped at 65535.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm512_cvtepi32_epi16(c));
  }
  return i;
}
}  // namespace

// Returns the sum of squares of the decoded values, with no square root taken. With scale 0.5 and
// offset -1, the value 0.3 gives 2.6, is stored as 3, decodes to 0.5 and adds 0.25. Float addition
// depends on order, so the sum stays scalar even when the codes come from the vector path.
float sq16_adaptive_encode_row(std::span<const float> row, std::span<const float> scale,
                               std::span<const float> offset, uint8_t* out) {
  float norm = 0;
  const size_t done =
      simd_dispatch::avx512_enabled() ? sq16_adaptive_codes_avx512(row.data(), scale.data(), offset.data(), row.size(), out)
                                      : 0;
  // The norm sums in component order, over the codes as stored.
  for (size_t i = 0; i < done; ++i) {
    const uint16_t code = uint16_t(out[2 * i] | (out[2 * i + 1] << 8));
    const float x = float(code) * scale[i] + offset[i];
    norm = norm + x * x;
  }
  for (size_t i = done; i < row.size(); ++i) {
    uint16_t code = 0;
    // A scale that is not positive, or NaN, leaves code 0, so the component decodes to its offset
    // and still counts towards the norm.
    if (scale[i] > 0) {
      const float q = round_away((row[i] - offset[i]) / scale[i]);
      if (q > 0) code = q >= 65535.0f ? 65535 : uint16_t(q);
    }
    out[2 * i] = uint8_t(code);
    out[2 * i + 1] = uint8_t(code >> 8);
    const float x = float(code) * scale[i] + offset[i];
    norm = norm + x * x;
  }
  return norm;
}

// ---------------------------------------------------------------- decoder

IvfSubsectionView::Cluster IvfSubsectionView::cluster(uint64_t c) const {
  const IvfLayout& l = layout;
  Cluster out;
  const uint64_t s = start_row[c], m = row_count[c];
  if (m > 0) {
    // start_row counts rows over all blocks and each row takes S bytes, so one multiplication
    // finds the block without consulting the storage order.
    const uint64_t b = l.per_cluster_blocks_off + l.S * s;
    out.codes = bytes.subspan(b, l.C * m);
    out.doc_ids.resize(m);
    for (uint64_t j = 0; j < m; ++j) out.doc_ids[j] = load_u32(bytes.data() + b + l.C * m + 4 * j);
    out.rows = bytes.subspan(b + (l.C + 4) * m, l.R * m);
  }
  if (l.norms > 0) {
    out.norms.resize(m);
    std::memcpy(out.norms.data(), bytes.data() + l.norms_off() + 4 * s, 4 * m);
  }
  // Rulers are stored per cluster id, all k scale vectors before the first offset vector, which
  // explains the extra 4·k·d. They are filled in even for a cluster without rows.
  if (l.rulers > 0) {
    out.scale.resize(l.d);
    out.offset.resize(l.d);
    std::memcpy(out.scale.data(), bytes.data() + l.meta_off + 4 * l.d * c, 4 * l.d);
    std::memcpy(out.offset.data(), bytes.data() + l.meta_off + 4 * l.k * l.d + 4 * l.d * c, 4 * l.d);
  }
  return out;
}

// r is a document id, not a row number in block order. Check layout.stable_ids first: without
// stored ids this position is where the cluster blocks begin. The low 64 bits come first.
UInt128 IvfSubsectionView::stable_id(uint64_t r) const {
  const uint8_t* p = bytes.data() + layout.meta_off + layout.M + 16 * r;
  return (UInt128)load_u64(p) | (UInt128)load_u64(p + 8) << 64;
}

bool IvfSubsectionHeader::magic_ok() const { return std::memcmp(magic.data(), kIvfSubsectionMagic, 8) == 0; }

std::optional<IvfSubsectionHeader> decode_ivf_subsection_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < kIvfSubsectionHeaderLen) return std::nullopt;
  IvfSubsectionHeader h;
  std::memcpy(h.magic.data(), bytes.data(), 8);
  h.layout = load_u32(bytes.data() + 8);
  h.codec_meta_size = load_u32(bytes.data() + 12);
  h.mean_off = load_u64(bytes.data() + 16);
  h.reserved = load_u64(bytes.data() + 24);
  h.centroids_off = load_u64(bytes.data() + 32);
  h.cluster_idx_off = load_u64(bytes.data() + 40);
  h.per_cluster_blocks_off = load_u64(bytes.data() + 48);
  return h;
}

// Each check makes the arithmetic after it valid, so their order matters. k is derived from the
// gap between two offsets and n from the size of the block area, as neither is stored as a field.
Result<IvfSubsectionView, error::ReadError> parse_ivf_subsection(std::span<const uint8_t> bytes, uint64_t d,
                                                                  RerankCodec codec, Metric metric) {
  auto bad = [](std::string m) { return unexpected(error::ReadError::malformed("IVF subsection: " + std::move(m))); };
  if (d == 0) return bad("dimension 0");
  // Sixty bytes cover the header and the checksum, so the header decode below cannot come back
  // empty.
  if (bytes.size() < kCentroidMeanOff + 4) return bad(fmt::format("{} bytes is too short", bytes.size()));
  const uint64_t len = bytes.size();
  const uint32_t stored_crc = load_u32(bytes.data() + len - 4);
  if (utils::checksum::crc32c(bytes.first(len - 4)) != stored_crc) return bad("checksum mismatch");
  const IvfSubsectionHeader h = *decode_ivf_subsection_header(bytes);
  if (!h.magic_ok()) return bad("bad magic");
  if (h.layout != 2) return bad(fmt::format("layout {} is not 2", h.layout));
  const uint64_t M = h.codec_meta_size;
  if (h.mean_off != kCentroidMeanOff) return bad("centroid mean offset is not 56");
  const uint64_t centroids_off = h.centroids_off;
  const uint64_t cluster_idx_off = h.cluster_idx_off;
  const uint64_t pcbo = h.per_cluster_blocks_off;
  const uint64_t body = len - 4;
  // Bounding d by the body length comes first so that 4·d cannot wrap in the comparison or in the
  // later divisions.
  if (d > body / 4 || centroids_off != kCentroidMeanOff + 4 * d) return bad("centroids offset disagrees with dim");
  if (cluster_idx_off < centroids_off || cluster_idx_off > body || (cluster_idx_off - centroids_off) % (4 * d) != 0)
    return bad("cluster index offset");
  // With d = 10, offsets 96 and 216 give 120 / 40 = 3 clusters.
  const uint64_t k = (cluster_idx_off - centroids_off) / (4 * d);
  if (k == 0) return bad("no clusters");
  if (k > (body - cluster_idx_off) / 8) return bad("cluster index past the end");
  const uint64_t meta_off = cluster_idx_off + 8 * k;
  if (pcbo < meta_off || pcbo > body) return bad("blocks offset");
  // The row size S does not depend on n, so a layout for zero rows is enough to obtain it. S is at
  // least 5 here because d is not 0, so the remainder is well defined.
  const IvfLayout probe = IvfLayout::make(d, k, 0, codec, metric, false);
  if ((body - pcbo) % probe.S != 0) return bad("blocks are not a whole number of rows");
  const uint64_t n = (body - pcbo) / probe.S;
  // Start rows and row counts are stored as 32-bit values.
  if (n > UINT32_MAX) return bad("more than 2^32 - 1 rows");
  IvfLayout l = IvfLayout::make(d, k, n, codec, metric, false);
  if (l.M != M) return bad(fmt::format("codec_meta_size {} != expected {}", M, l.M));
  // If the blocks offset lies before the end of the metadata, the subtraction wraps to a value
  // close to 2^64. That can equal neither 0 nor 16·n, so the next check rejects it.
  const uint64_t gap = pcbo - (meta_off + M);
  if (gap != 0 && gap != 16 * n) return bad("stable-id gap");
  // The size of the gap is the sole sign that stable ids are present. With no rows the gap is 0
  // either way, and the flag is reported as false.
  l = IvfLayout::make(d, k, n, codec, metric, gap != 0 && n > 0);
  if (l.total != body) return bad("length disagrees with the header");

  IvfSubsectionView v;
  v.layout = l;
  v.bytes = bytes;
  v.centroid_mean.resize(d);
  std::memcpy(v.centroid_mean.data(), bytes.data() + kCentroidMeanOff, 4 * d);
  v.centroids.resize(k * d);
  std::memcpy(v.centroids.data(), bytes.data() + centroids_off, 4 * k * d);
  v.start_row.resize(k);
  v.row_count.resize(k);
  uint64_t sum = 0;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (uint64_t c = 0; c < k; ++c) {
    v.start_row[c] = load_u32(bytes.data() + cluster_idx_off + 8 * c);
    v.row_count[c] = load_u32(bytes.data() + cluster_idx_off + 8 * c + 4);
    // Testing the start first keeps n - start_row from wrapping. A start equal to n is accepted
    // because an empty cluster placed last in storage order has it.
    if (uint64_t(v.start_row[c]) > n || uint64_t(v.row_count[c]) > n - v.start_row[c])
      return bad(fmt::format("cluster {} rows out of range", c));
    sum += v.row_count[c];
    // Empty clusters stay out of the tiling check, since their start row may coincide with that of
    // another cluster.
    if (v.row_count[c] > 0) spans.emplace_back(v.start_row[c], v.row_count[c]);
  }
  if (sum != n) return bad(fmt::format("cluster rows sum to {}, blocks hold {}", sum, n));
  std::sort(spans.begin(), spans.end());
  uint64_t at = 0;
  // Sorted by start, each span must begin where the previous one ended: (0, 3), (3, 2) passes,
  // while (0, 3), (2, 3) fails. Together with the sum check this proves that each row belongs to
  // exactly one cluster.
  for (auto [s, m] : spans) {
    if (s != at) return bad("cluster blocks overlap or leave gaps");
    at += m;
  }
  return v;
}

}  // namespace korvel::superfile::vector
