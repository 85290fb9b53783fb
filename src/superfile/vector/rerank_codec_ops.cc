/*
 * Decodes stored rerank rows to floats, computes their squared norms and rewrites them for a
 * cluster with another scale and offset. cold_path_ops maps a codec to one of four long-lived
 * objects, which callers then use through the RerankCodecOps interface. Rewriting copies the bytes
 * where the codes keep their meaning and otherwise decodes against the row's own scale and offset
 * and encodes against the target's. For adaptive codes an AVX-512 helper handles whole groups of
 * sixteen components, and a scalar loop finishes the rest with the same arithmetic. The state
 * changed across calls is one process-wide count of components that did not fit the target range.
 */
#include "superfile/vector/rerank_codec_ops.h"

#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "superfile/vector/lanes.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/le_bytes.h"

// gcc 12 reports its own AVX-512 intrinsics headers as reading uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

namespace korvel::superfile::vector {

using utils::le::load_u16;

// A running total for the whole process, created on first use. Rewrites count into a local
// variable and add to it at most once per row, which keeps contention on the atomic low.
std::atomic<uint64_t>& transcode_clamped_components() {
  static std::atomic<uint64_t> c{0};
  return c;
}

namespace {

VectorError short_lists() { return VectorError::invariant("rerank codec: list shorter than the dimension"); }

// Residuals are stored as raw bytes but mean signed values, so byte 253 reads as -3. The result
// views the same memory and must not outlive it.
std::span<const int8_t> as_i8(std::span<const uint8_t> b) {
  return {reinterpret_cast<const int8_t*>(b.data()), b.size()};
}

// Checks no lengths: callers must have ensured 2 * dim code bytes and dim entries in s and o. Code
// 3 with scale 0.5 and offset -1 decodes to 0.5 and adds 0.25. The terms are added strictly in
// order, and regrouping them could change the rounded sum.
float adaptive_norm(std::span<const uint8_t> codes, uint64_t dim, std::span<const float> s, std::span<const float> o) {
  float n = 0;
  for (uint64_t i = 0; i < dim; ++i) {
    const float x = float(load_u16(codes.data() + 2 * i)) * s[i] + o[i];
    n = n + x * x;
  }
  return n;
}

// code * scale + offset per component, sixteen at a time: the same multiply and add
// per value as one at a time (the build never fuses them). Returns the values done.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
size_t adaptive_dequantize_avx512(const uint8_t* codes, const float* s, const float* o, float* out, size_t n) {
  size_t i = 0;
  // A step loads 32 code bytes and 16 floats from each array, so it runs just while sixteen
  // components remain; the caller handles the up to 15 left over.
  for (; i + 16 <= n; i += 16) {
    // Zero extension keeps codes above 32767 positive, and a 16-bit integer converts to float
    // exactly.
    const __m512i c = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 2 * i)));
    const __m512 x = _mm512_mul_ps(_mm512_cvtepi32_ps(c), _mm512_loadu_ps(s + i));
    _mm512_storeu_ps(out + i, _mm512_add_ps(x, _mm512_loadu_ps(o + i)));
  }
  return i;
}

// A row of adaptive codes re-coded against another ruler (s, o), sixteen components at
// a time with the one-at-a-time arithmetic: decode, (y - o) / s rounded half away from
// zero, clamped to the code range; 0 where s is not positive. Adds the components that
// fell outside the range to `clamped` and returns the components done.
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
size_t adaptive_transcode_avx512(const uint8_t* codes, const float* rs, const float* ro, const float* s, const float* o,
                                 uint8_t* out, size_t n, uint64_t& clamped) {
  const __m512 zero = _mm512_setzero_ps(), half = _mm512_set1_ps(0.5f), top = _mm512_set1_ps(65535.0f);
  const __m512 sign = _mm512_set1_ps(-0.0f), one = _mm512_set1_ps(1.0f);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i c = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 2 * i)));
    const __m512 y = _mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(c), _mm512_loadu_ps(rs + i)), _mm512_loadu_ps(ro + i));
    const __m512 sv = _mm512_loadu_ps(s + i);
    // An ordered comparison is false for NaN, so lanes with a zero, negative or NaN scale are not
    // live. Their quotients are still computed, but they are neither counted nor stored.
    const __mmask16 live = _mm512_cmp_ps_mask(sv, zero, _CMP_GT_OQ);
    const __m512 t = _mm512_div_ps(_mm512_sub_ps(y, _mm512_loadu_ps(o + i)), sv);
    // The test looks at the unrounded quotient, with the same bounds as the scalar tail: -0.3
    // rounds to 0 and is not counted, -0.6 is. The last comparison, of t with itself, is true just
    // for NaN.
    const __mmask16 out_of_range = _mm512_mask_cmp_ps_mask(live, t, _mm512_set1_ps(-0.5f), _CMP_LT_OQ) |
                                   _mm512_mask_cmp_ps_mask(live, t, _mm512_set1_ps(65535.5f), _CMP_GT_OQ) |
                                   _mm512_mask_cmp_ps_mask(live, t, t, _CMP_UNORD_Q);
    clamped += std::popcount(uint32_t(out_of_range));
    // Half away from zero: the truncation, one further out when the dropped part is a
    // half or more (x minus its truncation is exact).
    const __m512 tr = _mm512_roundscale_ps(t, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // For t = 2.5 the truncation is 2 and the dropped 0.5 moves it to 3; -2.5 goes to -3 because
    // the added one takes the sign of t. Adding 0.5 and then truncating would instead turn
    // 0.49999997 into 1.
    const __mmask16 away = _mm512_cmp_ps_mask(_mm512_andnot_ps(sign, _mm512_sub_ps(t, tr)), half, _CMP_GE_OQ);
    const __m512 r = _mm512_mask_add_ps(tr, away, tr, _mm512_or_ps(_mm512_and_ps(t, sign), one));
    // NaN and anything at or below 0 give 0 (max keeps its second operand for a NaN).
    const __m512 kept = _mm512_min_ps(_mm512_max_ps(r, zero), top);
    const __m512i q = _mm512_maskz_mov_epi32(live, _mm512_cvttps_epi32(kept));
    // The values are already within 0 to 65535, so keeping the low 16 bits loses nothing. They
    // land in little-endian order, as the scalar tail writes them.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), _mm512_cvtepi32_epi16(q));
  }
  return i;
}

// A row is d unsigned code bytes followed by d signed residual bytes. The code picks a coarse step
// of size s, and the residual refines it in steps of s / div_. The two codecs served here share
// this layout and differ through the divisor.
class ResidualOps final : public RerankCodecOps {
 public:
  explicit ResidualOps(RerankCodec c) : codec_(c), div_(residual_divisor(c)) {}
  RerankCodec codec() const override { return codec_; }

  VResult<ParsedRerankRow> parse_materialized_row(std::span<const uint8_t> row, uint64_t d, std::span<const float> s,
                                                  std::span<const float> o, bool want_norm) const override {
    if (row.size() < 2 * d) return unexpected(short_lists());
    ParsedRerankRow p;
    p.codes.assign(row.begin(), row.begin() + d);
    p.residuals.assign(row.begin() + d, row.begin() + 2 * d);
    // Scale and offset matter for the norm alone, so a caller that does not want it may pass them
    // empty.
    if (want_norm) {
      if (s.size() < d || o.size() < d) return unexpected(short_lists());
      KORVEL_TRY_ASSIGN(p.norm_sq, sq8_residual_norm_sq(s.first(d), o, p.codes, div_, as_i8(p.residuals)));
    }
    return p;
  }

  VResult<void> dequantize_row_into(std::span<const uint8_t> codes, std::span<const uint8_t> res, uint64_t,
                                    std::span<const float> s, std::span<const float> o,
                                    std::span<float> out) const override {
    return dequantize_sq8_residual_into(s, o, codes, div_, as_i8(res), out);
  }

  VResult<float> decoded_norm_sq(std::span<const uint8_t> row, uint64_t d, std::span<const float> s,
                                 std::span<const float> o) const override {
    if (row.size() < 2 * d || s.size() < d || o.size() < d) return unexpected(short_lists());
    return sq8_residual_norm_sq(s.first(d), o, row.first(d), div_, as_i8(row.subspan(d, d)));
  }

  // With equal scale and offset the bytes are copied, which avoids a second rounding. Otherwise
  // the row is decoded to floats and encoded again. The returned norm is empty unless want_norm is
  // set.
  VResult<std::optional<float>> materialize_row_into_cluster_quant(const EncodedCellRow& row,
                                                                   std::span<const float> s, std::span<const float> o,
                                                                   uint64_t d, std::span<uint8_t> out,
                                                                   bool want_norm) const override {
    // Even the other residual codec is refused, because the source residuals are decoded below
    // with this object's div_.
    if (row.codec != codec_)
      return unexpected(VectorError::schema_mismatch(fmt::format("cannot transcode residual-family row from {} to {}",
                                                                 rerank_codec_name(row.codec), rerank_codec_name(codec_))));
    static const std::vector<float> none;
    const auto& rs = row.scale ? *row.scale : none;
    const auto& ro = row.offset ? *row.offset : none;
    if (s.size() < d || o.size() < d) return unexpected(short_lists());
    // Lengths and values must match exactly over the full vectors. A NaN never equals itself, so
    // it forces the re-encoding path.
    bool same = rs.size() == s.size() && ro.size() == o.size();
    for (size_t i = 0; same && i < s.size(); ++i) same = rs[i] == s[i];
    for (size_t i = 0; same && i < o.size(); ++i) same = ro[i] == o[i];
    if (same) {
      if (out.size() < d || row.codes.size() != d || row.residuals.size() != out.size() - d)
        return unexpected(VectorError::invariant("residual-family copy: code lengths vs output"));
      std::copy(row.codes.begin(), row.codes.end(), out.begin());
      std::copy(row.residuals.begin(), row.residuals.end(), out.begin() + d);
      if (!want_norm) return std::optional<float>();
      // The copied bytes decode to the same values as before, so a norm already carried by the row
      // still holds.
      if (row.norm_sq) return row.norm_sq;
      KORVEL_TRY_ASSIGN(float n, sq8_residual_norm_sq(s.first(d), o, out.first(d), div_, as_i8(out.subspan(d, d))));
      return std::optional<float>(n);
    }
    if (out.size() < 2 * d || rs.size() < d || ro.size() < d || row.codes.size() < d || row.residuals.size() < d)
      return unexpected(short_lists());
    std::vector<float> x(d);
    KORVEL_TRY(dequantize_sq8_residual_into(rs, ro, row.codes, div_, as_i8(row.residuals), x));
    uint64_t clamped = 0;
    for (uint64_t i = 0; i < d; ++i) {
      // Computes (x - o) / s + 0.5, so that the cast below, which drops the fraction, picks the
      // nearest code. With s = 0.5, o = -1 and x = 0.3: inv = 2, bias = 2.5, v = 3.1 and the code
      // is 3.
      const float inv = 1.0f / s[i];
      const float bias = std::fmaf(o[i], -1.0f / s[i], 0.5f);
      const float v = std::fmaf(x[i], inv, bias);
      if (v < -0.5f || v > 255.5f || std::isnan(v)) ++clamped;
      // NaN is replaced before the clamp and cast, since converting it to an integer is undefined.
      const uint8_t p = std::isnan(v) ? 0 : uint8_t(std::clamp(v, 0.0f, 255.0f));
      out[i] = p;
      const float step = s[i] / div_;
      int8_t r = 0;
      // Without a positive step there is nothing to divide by, and the residual stays 0. In the
      // example above the code decodes to 0.5, so the residual has to express -0.2 in units of s /
      // div_.
      if (step > 0) {
        const float recon = std::fmaf(float(p), s[i], o[i]);
        const float t = std::round((x[i] - recon) / step);
        // The range is symmetric, so -128 is never written.
        r = std::isnan(t) ? 0 : int8_t(std::clamp(t, -127.0f, 127.0f));
      }
      out[d + i] = uint8_t(r);
    }
    if (clamped) transcode_clamped_components().fetch_add(clamped);
    if (!want_norm) return std::optional<float>();
    // Measured on the bytes just written, because re-encoding moved the values and the row's
    // earlier norm no longer describes them.
    KORVEL_TRY_ASSIGN(float n, sq8_residual_norm_sq(s.first(d), o, out.first(d), div_, as_i8(out.subspan(d, d))));
    return std::optional<float>(n);
  }

  CodecMetaLayout codec_meta_layout(uint64_t base, uint64_t n, uint64_t d, Metric m) const override {
    // The qualifier reaches the free function; the bare name would find this member. The result is
    // dereferenced unchecked, which relies on a layout existing for codec_.
    return *vector::codec_meta_layout(codec_, base, n, d, m);
  }

 private:
  RerankCodec codec_;
  // Residual steps per code step, fixed by the codec at construction.
  float div_;
};

// Two bytes per component on one fixed ruler, so the scale and offset parameters are ignored
// throughout. Codes mean the same in any cluster, and moving a row is therefore a plain copy.
class Sq16OpsImpl final : public RerankCodecOps {
 public:
  RerankCodec codec() const override { return RerankCodec::Sq16; }
  VResult<ParsedRerankRow> parse_materialized_row(std::span<const uint8_t> row, uint64_t d, std::span<const float>,
                                                  std::span<const float>, bool want_norm) const override {
    if (row.size() < 2 * d) return unexpected(short_lists());
    ParsedRerankRow p;
    p.codes.assign(row.begin(), row.begin() + 2 * d);
    if (want_norm) {
      KORVEL_TRY_ASSIGN(p.norm_sq, sq16_decoded_norm_sq(p.codes, d));
    }
    return p;
  }
  VResult<void> dequantize_row_into(std::span<const uint8_t> codes, std::span<const uint8_t>, uint64_t,
                                    std::span<const float>, std::span<const float>,
                                    std::span<float> out) const override {
    if (codes.size() < 2 * out.size()) return unexpected(short_lists());
    // The number of components comes from out.size(), not from the dimension argument. Code 0
    // decodes to -1.0, and each further code adds kSq16Step.
    for (size_t i = 0; i < out.size(); ++i) out[i] = float(load_u16(codes.data() + 2 * i)) * kSq16Step - 1.0f;
    return {};
  }
  VResult<float> decoded_norm_sq(std::span<const uint8_t> row, uint64_t d, std::span<const float>,
                                 std::span<const float>) const override {
    return sq16_decoded_norm_sq(row, d);
  }
  VResult<std::optional<float>> materialize_row_into_cluster_quant(const EncodedCellRow& row, std::span<const float>,
                                                                   std::span<const float>, uint64_t d,
                                                                   std::span<uint8_t> out,
                                                                   bool want_norm) const override {
    if (row.codec != RerankCodec::Sq16)
      return unexpected(VectorError::schema_mismatch(
          fmt::format("cannot transcode Sq16 row from {} to {}", rerank_codec_name(row.codec), "sq16")));
    // The source must be exactly 2 * d bytes, while the output may be longer; bytes past the copy
    // are left untouched.
    if (out.size() < 2 * d || row.codes.size() != 2 * d)
      return unexpected(VectorError::invariant("sq16 copy: code lengths vs output"));
    std::copy(row.codes.begin(), row.codes.end(), out.begin());
    if (!want_norm) return std::optional<float>();
    if (row.norm_sq) return row.norm_sq;
    KORVEL_TRY_ASSIGN(float n, sq16_decoded_norm_sq(row.codes, d));
    return std::optional<float>(n);
  }
  CodecMetaLayout codec_meta_layout(uint64_t base, uint64_t n, uint64_t d, Metric m) const override {
    return *vector::codec_meta_layout(RerankCodec::Sq16, base, n, d, m);
  }
};

// Two little-endian bytes per component, decoded with a scale and offset per component. A code has
// no meaning without them, so decoding, norms and rewriting all require both. Rewriting always
// decodes and encodes again, even when source and target agree.
class Sq16AdaptiveOpsImpl final : public RerankCodecOps {
 public:
  RerankCodec codec() const override { return RerankCodec::Sq16Adaptive; }
  VResult<ParsedRerankRow> parse_materialized_row(std::span<const uint8_t> row, uint64_t d, std::span<const float> s,
                                                  std::span<const float> o, bool want_norm) const override {
    if (row.size() < 2 * d) return unexpected(short_lists());
    ParsedRerankRow p;
    p.codes.assign(row.begin(), row.begin() + 2 * d);
    if (want_norm) {
      if (s.size() < d || o.size() < d) return unexpected(short_lists());
      p.norm_sq = adaptive_norm(p.codes, d, s, o);
    }
    return p;
  }
  VResult<void> dequantize_row_into(std::span<const uint8_t> codes, std::span<const uint8_t>, uint64_t,
                                    std::span<const float> s, std::span<const float> o,
                                    std::span<float> out) const override {
    // The vector helper reads through raw pointers, so all lengths have to be proven here first.
    if (codes.size() < 2 * out.size() || s.size() < out.size() || o.size() < out.size())
      return unexpected(short_lists());
    // done is the largest multiple of 16 not above the size: for 100 components the helper does 96
    // and the loop below the last 4. Without AVX-512 it is 0 and the loop does everything.
    const size_t done = simd_dispatch::avx512_enabled()
                            ? adaptive_dequantize_avx512(codes.data(), s.data(), o.data(), out.data(), out.size())
                            : 0;
    for (size_t i = done; i < out.size(); ++i) out[i] = float(load_u16(codes.data() + 2 * i)) * s[i] + o[i];
    return {};
  }
  VResult<float> decoded_norm_sq(std::span<const uint8_t> row, uint64_t d, std::span<const float> s,
                                 std::span<const float> o) const override {
    if (row.size() < 2 * d || s.size() < d || o.size() < d) return unexpected(short_lists());
    return adaptive_norm(row, d, s, o);
  }
  VResult<std::optional<float>> materialize_row_into_cluster_quant(const EncodedCellRow& row,
                                                                   std::span<const float> s, std::span<const float> o,
                                                                   uint64_t d, std::span<uint8_t> out,
                                                                   bool want_norm) const override {
    if (row.codec != RerankCodec::Sq16Adaptive)
      return unexpected(VectorError::schema_mismatch(fmt::format("cannot transcode Sq16Adaptive row from {} to {}",
                                                                 rerank_codec_name(row.codec), "sq16_adaptive")));
    // The null tests come first, so the size tests after them can dereference scale and offset.
    if (!row.scale || !row.offset || row.scale->size() < d || row.offset->size() < d || row.codes.size() < 2 * d ||
        s.size() < d || o.size() < d || out.size() < 2 * d)
      return unexpected(short_lists());
    uint64_t clamped = 0;
    const size_t done = simd_dispatch::avx512_enabled()
                            ? adaptive_transcode_avx512(row.codes.data(), row.scale->data(), row.offset->data(),
                                                        s.data(), o.data(), out.data(), d, clamped)
                            : 0;
    // Continues where the helper stopped and adds to the same clamped count. Code 6 at scale 0.25
    // and offset 0 is 1.5; against s = 0.5 and o = -1 that gives t = 5, stored as bytes 5 and 0.
    for (uint64_t i = done; i < d; ++i) {
      const float y = float(load_u16(row.codes.data() + 2 * i)) * (*row.scale)[i] + (*row.offset)[i];
      uint16_t c = 0;
      // A target scale that is zero, negative or NaN stores code 0 and is not counted as clamped.
      if (s[i] > 0) {
        const float t = (y - o[i]) / s[i];
        if (t < -0.5f || t > 65535.5f || std::isnan(t)) ++clamped;
        c = uint16_t(detail::clamp_to_i32(detail::round_half_away(t), 0, 65535));
      }
      // Low byte first, as load_u16 reads it: code 300 is stored as 44, then 1.
      out[2 * i] = uint8_t(c);
      out[2 * i + 1] = uint8_t(c >> 8);
    }
    if (clamped) transcode_clamped_components().fetch_add(clamped);
    if (!want_norm) return std::optional<float>();
    // Taken from the new codes, since rounding and clamping may have changed the values; a norm
    // carried by the row is not consulted.
    return std::optional<float>(adaptive_norm(out, d, s, o));
  }
  CodecMetaLayout codec_meta_layout(uint64_t base, uint64_t n, uint64_t d, Metric m) const override {
    return *vector::codec_meta_layout(RerankCodec::Sq16Adaptive, base, n, d, m);
  }
};

}  // namespace

// The objects are built on the first call and live until the program ends, so callers share the
// pointer and must not delete it. The operations are const and change no members, so one object
// per codec suffices. Other codecs give nullptr, which the caller must check.
const RerankCodecOps* cold_path_ops(RerankCodec c) {
  static const ResidualOps sq8(RerankCodec::Sq8Residual), sq8_fixed(RerankCodec::Sq8FixedResidual);
  static const Sq16OpsImpl sq16;
  static const Sq16AdaptiveOpsImpl sq16a;
  switch (c) {
    case RerankCodec::Sq8Residual: return &sq8;
    case RerankCodec::Sq8FixedResidual: return &sq8_fixed;
    case RerankCodec::Sq16: return &sq16;
    case RerankCodec::Sq16Adaptive: return &sq16a;
    default: return nullptr;
  }
}

}  // namespace korvel::superfile::vector
