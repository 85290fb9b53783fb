/*
 * Encodes rows as floats, 16-bit codes or 4-bit codes, and builds query kernels for the two
 * quantised forms. Sq16 codes decode through a per-dimension scale and offset or, without a ruler,
 * through one fixed range starting at -1. Sq4 is derived from fixed-range Sq16 rows, which are
 * decoded, rotated with a seeded rotation and packed two codes to a byte, optionally with a second
 * 4-bit plane for the rounding error. Queries need that same rotation before they meet Sq4 codes,
 * whereas stored Sq4 nodes decode straight into rotated space.
 */
#include "superfile/vector/node_scorer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <limits>

#include "superfile/vector/lanes.h"
#include "utils/le_bytes.h"

namespace korvel::superfile::vector {

using utils::le::load_u16;

// ---- Fp32 ----

Fp32Scorer::Fp32Scorer(std::vector<float> rows, uint64_t dim, Metric metric)
    : rows_(std::move(rows)), dim_(dim), n_(dim == 0 ? 0 : rows_.size() / dim), metric_(metric) {}

// Flattens the vectors into one row-major buffer, cutting any that are longer than dim.
Fp32Scorer Fp32Scorer::from_vectors(const std::vector<std::vector<float>>& vectors, uint64_t dim, Metric metric) {
  std::vector<float> rows;
  rows.reserve(vectors.size() * dim);
  for (const auto& v : vectors) rows.insert(rows.end(), v.begin(), v.begin() + std::min<size_t>(dim, v.size()));
  Fp32Scorer s(std::move(rows), dim, metric);
  // The constructor derives the count by dividing by dim and gives 0 when dim is 0; the vector
  // count is kept here instead.
  s.n_ = vectors.size();
  return s;
}

// ---- Sq16 ----

VResult<Sq16Scorer> Sq16Scorer::from_fp32_metric(std::span<const float> rows, uint64_t dim, uint64_t n,
                                                 Metric metric) {
  // Dividing the size, rather than multiplying n by dim, keeps the check from overflowing; the max
  // avoids a division by zero.
  if (rows.size() / std::max<uint64_t>(dim, 1) < n && dim > 0)
    return unexpected(VectorError::invariant("sq16 fit: rows shorter than n x dim"));
  if (metric == Metric::Cosine)
    return unexpected(VectorError::invariant("sq16 fit serves l2sq and negdot columns"));
  std::vector<float> lo(dim, std::numeric_limits<float>::infinity()), hi(dim, -std::numeric_limits<float>::infinity());
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t d = 0; d < dim; ++d) {
      const float x = rows[r * dim + d];
      // NaN values take no part in the range. A column holding nothing else keeps its infinite
      // bounds and therefore the default ruler of scale 1 and offset 0.
      if (std::isnan(x)) continue;
      if (x < lo[d]) lo[d] = x;
      if (x > hi[d]) hi[d] = x;
    }
  AdaptiveRuler ruler;
  ruler.scale.assign(dim, 1.0f);
  ruler.offset.assign(dim, 0.0f);
  for (uint64_t d = 0; d < dim; ++d)
    if (std::isfinite(lo[d])) {
      ruler.offset[d] = lo[d];
      // The 65,536 codes span the range in 65,535 steps: a column from 0 to 65535 gets scale 1,
      // and 2.5 becomes code 3. A constant column keeps scale 1, so code 0 decodes to the constant
      // itself.
      if (lo[d] < hi[d]) ruler.scale[d] = (hi[d] - lo[d]) / 65535.0f;
    }
  std::vector<uint8_t> codes(n * 2 * dim);
  if (metric == Metric::L2Sq) ruler.norms.assign(n, 0.0f);
  // Each row writes only its own code bytes and its own norm entry, so the blocks need no locking.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& rg) {
    for (uint64_t r = rg.begin(); r < rg.end(); ++r) {
      float norm = 0;
      for (uint64_t d = 0; d < dim; ++d) {
        const float x = rows[r * dim + d];
        uint16_t c = 0;
        // The scale of an extremely narrow range can underflow to 0; the code then stays 0 instead
        // of coming from a division by zero.
        if (ruler.scale[d] > 0)
          c = uint16_t(detail::clamp_to_i32(detail::round_half_away((x - ruler.offset[d]) / ruler.scale[d]), 0, 65535));
        codes[(r * dim + d) * 2] = uint8_t(c);
        codes[(r * dim + d) * 2 + 1] = uint8_t(c >> 8);
        // The norm is summed over the decoded value, not the input, so it belongs to the vector
        // that the codes represent.
        const float v = float(c) * ruler.scale[d] + ruler.offset[d];
        norm = norm + v * v;
      }
      if (metric == Metric::L2Sq) ruler.norms[r] = norm;
    }
  });
  Sq16Scorer s;
  s.codes_ = SharedBytes(std::move(codes));
  s.dim_ = dim;
  s.n_ = n;
  s.ruler_ = std::move(ruler);
  s.metric_ = metric;
  return s;
}

// Adopts existing codes and their ruler without refitting, after checking that the lengths agree
// with n and dim. Norms are required, one per row, only for L2Sq.
VResult<Sq16Scorer> Sq16Scorer::from_adaptive_plane(SharedBytes codes, uint64_t dim, uint64_t n, Metric metric,
                                                    std::vector<float> scale, std::vector<float> offset,
                                                    std::vector<float> norms) {
  if (codes.size() != n * 2 * dim) return unexpected(VectorError::invariant("sq16 plane length vs n x dim"));
  if (scale.size() != dim || offset.size() != dim) return unexpected(VectorError::invariant("sq16 ruler length vs dim"));
  if (metric == Metric::L2Sq && norms.size() != n) return unexpected(VectorError::invariant("sq16 norms length vs n"));
  if (metric == Metric::Cosine) return unexpected(VectorError::invariant("Sq16Kernel + Cosine requires per_doc_norms"));
  Sq16Scorer s;
  s.codes_ = std::move(codes);
  s.dim_ = dim;
  s.n_ = n;
  s.ruler_ = AdaptiveRuler{std::move(scale), std::move(offset), std::move(norms)};
  s.metric_ = metric;
  return s;
}

// Leaves ruler_ unset, which is what makes decode_node_into and prepare take their fixed-range
// branches. The metric is always NegDot here.
VResult<Sq16Scorer> Sq16Scorer::fixed(SharedBytes codes, uint64_t dim, uint64_t n) {
  if (codes.size() != n * 2 * dim) return unexpected(VectorError::invariant("sq16 plane length vs n x dim"));
  Sq16Scorer s;
  s.codes_ = std::move(codes);
  s.dim_ = dim;
  s.n_ = n;
  s.metric_ = Metric::NegDot;
  return s;
}

// Writes at most dim_ values: a shorter output gets the leading dimensions, and the tail of a
// longer one is left untouched. The node must be below the row count, as no bound is checked.
void Sq16Scorer::decode_node_into(uint32_t node, std::span<float> out) const {
  const uint8_t* row = codes_.data() + uint64_t(node) * 2 * dim_;
  const uint64_t m = std::min<uint64_t>(dim_, out.size());
  // One loop per ruler, so that each vectorises.
  if (ruler_) {
    const float* scale = ruler_->scale.data();
    const float* offset = ruler_->offset.data();
    for (uint64_t d = 0; d < m; ++d) out[d] = float(load_u16(row + 2 * d)) * scale[d] + offset[d];
  } else {
    for (uint64_t d = 0; d < m; ++d) out[d] = float(load_u16(row + 2 * d)) * kSq16Step - 1.0f;
  }
}

Sq16Kernel Sq16Scorer::prepare(std::span<const float> q) const {
  // A query of another length is cut or zero-padded to dim, so the kernel always
  // matches the rows (searches refuse such queries before they get here).
  std::vector<float> buf;
  // The buffer is declared outside this branch because q views it until the kernel has been built.
  if (q.size() != dim_) {
    buf.assign(q.begin(), q.begin() + std::min<uint64_t>(q.size(), dim_));
    buf.resize(dim_, 0.0f);
    q = buf;
  }
  if (ruler_) return *Sq16Kernel::make_adaptive(metric_, q, ruler_->scale, ruler_->offset);
  return Sq16Kernel::make(metric_, q);
}

Sq16Kernel Sq16Scorer::prepare_node(uint32_t i) const {
  // Builds prepare nodes by the hundred thousand: the decode buffer is the thread's.
  thread_local std::vector<float> buf;
  // The size is set on each call because scorers of different dimensions can share a thread's
  // buffer. With exactly dim_ values, prepare skips its own copy.
  buf.resize(dim_);
  decode_node_into(i, buf);
  return prepare(buf);
}

// ---- Sq4 ----

namespace {

// Decodes a fixed-range SQ16 row and rotates it (blocked) into buf of rot_dim values.
void transform_row(const RandomRotation& rot, const uint8_t* sq16, uint64_t dim, uint64_t r, std::vector<float>& buf) {
  // Callers reuse the buffer, and it holds one value more than the row when dim is 0, so old
  // contents are cleared before decoding.
  std::fill(buf.begin(), buf.end(), 0.0f);
  const uint8_t* row = sq16 + r * 2 * dim;
  for (uint64_t d = 0; d < dim; ++d) buf[d] = float(load_u16(row + 2 * d)) * kSq16Step - 1.0f;
  (void)rot.rotate_blocked(buf);
}

// Rounds to the nearest of the 16 codes and clamps: 2.4 gives 2, 18.6 gives 15, and NaN gives 0.
inline uint8_t quant4(float v) { return uint8_t(detail::clamp_to_i32(detail::round_half_away(v), 0, 15)); }

}  // namespace

// Makes two passes over the rows, one to fit an offset and step per rotated dimension and one to
// write the codes. Given rulers replace the first pass; they are offsets first and steps second,
// in rotated space, and only their leading entries are used when longer than needed.
VResult<Sq4Scorer> Sq4Scorer::from_sq16_plane(
    std::span<const uint8_t> sq16, uint64_t dim, uint64_t n, bool with_residual, uint64_t seed,
    const std::optional<std::pair<std::vector<float>, std::vector<float>>>& rulers) {
  if (dim == 0 && n > 0) return unexpected(VectorError::invariant("sq4 fit: dim 0 with rows"));
  if (sq16.size() < n * 2 * dim) return unexpected(VectorError::invariant("sq4 fit: sq16 plane shorter than n x 2 x dim"));
  Sq4Scorer s;
  // An empty scorer may have dim 0, but the rotation and rulers still get one dimension.
  s.rot_dim_ = std::max<uint64_t>(dim, 1);
  s.dim_ = dim;
  s.n_ = n;
  s.seed_ = seed;
  s.rotation_ = std::make_shared<const RandomRotation>(s.rot_dim_, seed);
  const uint64_t c = s.rot_dim_;
  if (rulers) {
    if (rulers->first.size() < c || rulers->second.size() < c)
      return unexpected(VectorError::invariant("sq4 fit: given rulers shorter than dim"));
    s.offsets_.assign(rulers->first.begin(), rulers->first.begin() + c);
    s.steps_.assign(rulers->second.begin(), rulers->second.begin() + c);
  } else {
    // Statistics in fixed chunks combined in chunk order, so the rulers do not depend
    // on the thread count.
    struct Stats {
      std::vector<double> sum, sumsq;
      std::vector<float> mn, mx;
    };
    // The last chunk may be short: 2,500 rows make three chunks, the third holding 452 rows.
    // Adding doubles in another grouping could change the low bits, so the chunk size is part of
    // the result.
    const uint64_t chunk = 1024, chunks = (n + chunk - 1) / chunk;
    std::vector<Stats> parts(chunks);
    tbb::parallel_for(uint64_t(0), chunks, [&](uint64_t ci) {
      Stats& st = parts[ci];
      st.sum.assign(c, 0.0);
      st.sumsq.assign(c, 0.0);
      st.mn.assign(c, std::numeric_limits<float>::infinity());
      st.mx.assign(c, -std::numeric_limits<float>::infinity());
      std::vector<float> buf(c);
      for (uint64_t r = ci * chunk; r < std::min(n, (ci + 1) * chunk); ++r) {
        transform_row(*s.rotation_, sq16.data(), dim, r, buf);
        for (uint64_t j = 0; j < c; ++j) {
          const float x = buf[j];
          st.sum[j] += double(x);
          st.sumsq[j] += double(x) * double(x);
          if (std::isnan(x)) continue;
          if (x < st.mn[j]) st.mn[j] = x;
          if (x > st.mx[j]) st.mx[j] = x;
        }
      }
    });
    std::vector<double> sum(c, 0.0), sumsq(c, 0.0);
    std::vector<float> mn(c, std::numeric_limits<float>::infinity()), mx(c, -std::numeric_limits<float>::infinity());
    for (const auto& st : parts)
      for (uint64_t j = 0; j < c; ++j) {
        sum[j] += st.sum[j];
        sumsq[j] += st.sumsq[j];
        mn[j] = std::min(mn[j], st.mn[j]);
        mx[j] = std::max(mx[j], st.mx[j]);
      }
    s.offsets_.assign(c, 0.0f);
    s.steps_.assign(c, 1.0f);
    for (uint64_t j = 0; j < c; ++j) {
      if (with_residual) {
        // With a residual plane the 15 steps cover the full observed range from minimum to
        // maximum.
        if (std::isfinite(mn[j]) && mn[j] < mx[j]) {
          s.offsets_[j] = mn[j];
          s.steps_[j] = (mx[j] - mn[j]) / 15.0f;
        }
      } else {
        const double mean = sum[j] / double(n == 0 ? 1 : n);
        double var = 0;
        // Rounding can push this difference slightly below zero for a nearly constant dimension,
        // and the max keeps the square root valid.
        if (n > 0) var = std::max(sumsq[j] / double(n) - mean * mean, 0.0);
        if (var > 0) {
          // Without a residual the 15 steps span 2.7 standard deviations either side of the mean,
          // and values outside clamp to the end codes. With mean 0 and deviation 1 the offset is
          // -2.7 and the step 0.36, so 1 becomes code 10 and decodes to about 0.9, while 4 becomes
          // 15 and decodes to about 2.7.
          const double sd = std::sqrt(var) * double(2.7f);
          s.offsets_[j] = float(mean - sd);
          s.steps_[j] = float(2.0 * sd / 15.0);
        } else {
          s.offsets_[j] = float(mean);
          s.steps_[j] = 1.0f;
        }
      }
    }
  }
  // Rounded up for an odd count, where the last byte's high half stays 0. The planes must start
  // zeroed because codes are merged in with |=.
  const uint64_t rb = (c + 1) / 2;
  std::vector<uint8_t> codes(n * rb, 0), res(with_residual ? n * rb : 0, 0);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 256), [&](const tbb::blocked_range<uint64_t>& rg) {
    std::vector<float> buf(c);
    for (uint64_t r = rg.begin(); r < rg.end(); ++r) {
      transform_row(*s.rotation_, sq16.data(), dim, r, buf);
      for (uint64_t j = 0; j < c; ++j) {
        const float x = buf[j];
        const uint8_t q = quant4((x - s.offsets_[j]) / s.steps_[j]);
        // Even dimensions take the low half of a byte and odd ones the high half;
        // decode_rotated_into relies on the same order.
        const int shift = j % 2 == 0 ? 0 : 4;
        codes[r * rb + j / 2] |= uint8_t(q << shift);
        if (with_residual) {
          // Maps a rounding error of minus to plus half a step onto 0 to 15. With offset 0 and
          // step 1, 3.3 gets code 3 and an error of 0.3, stored as 12; decoding gives 3 + (12 -
          // 7.5) / 15 = 3.3.
          const float e = (x - (float(q) * s.steps_[j] + s.offsets_[j])) / s.steps_[j] * 15.0f + 7.5f;
          res[r * rb + j / 2] |= uint8_t(quant4(e) << shift);
        }
      }
    }
  });
  s.codes_ = SharedBytes(std::move(codes));
  if (with_residual) s.residual_ = SharedBytes(std::move(res));
  return s;
}

// Rebuilds a scorer from stored planes, giving nullopt for any inconsistent part. The rotation is
// regenerated from the seed, so it must be the seed the codes were made with; otherwise queries
// would be rotated into a different space from the rows.
std::optional<Sq4Scorer> Sq4Scorer::from_parts(SharedBytes codes, std::optional<SharedBytes> residual,
                                               std::vector<float> offsets, std::vector<float> steps, uint64_t seed,
                                               uint64_t dim, uint64_t n) {
  const uint64_t c = std::max<uint64_t>(dim, 1);
  const uint64_t rb = (c + 1) / 2;
  // Checked before the multiplication, since a wrapped n * rb could match the size of a much
  // smaller plane.
  if (n != 0 && rb > std::numeric_limits<uint64_t>::max() / n) return std::nullopt;
  const uint64_t w = n * rb;
  if (offsets.size() != c || steps.size() != c) return std::nullopt;
  if (codes.size() != w) return std::nullopt;
  if (residual && residual->size() != w) return std::nullopt;
  // Written as a negated condition so that a NaN step is refused along with zero, negative and
  // infinite ones.
  for (float st : steps)
    if (!(std::isfinite(st) && st > 0)) return std::nullopt;
  for (float o : offsets)
    if (!std::isfinite(o)) return std::nullopt;
  Sq4Scorer s;
  s.codes_ = std::move(codes);
  s.residual_ = std::move(residual);
  s.offsets_ = std::move(offsets);
  s.steps_ = std::move(steps);
  s.rotation_ = std::make_shared<const RandomRotation>(c, seed);
  s.seed_ = seed;
  s.rot_dim_ = c;
  s.dim_ = dim;
  s.n_ = n;
  return s;
}

// The result stays in rotated space and is not turned back into the original coordinates. When a
// residual plane exists, its correction of up to half a step is added to each value.
void Sq4Scorer::decode_rotated_into(uint32_t node, std::span<float> out) const {
  const uint64_t rb = row_bytes();
  const uint8_t* row = codes_.data() + uint64_t(node) * rb;
  const uint8_t* res = residual_ ? residual_->data() + uint64_t(node) * rb : nullptr;
  const uint64_t m = std::min<uint64_t>(rot_dim_, out.size());
  for (uint64_t j = 0; j < m; ++j) {
    const int shift = j % 2 == 0 ? 0 : 4;
    const float q = float((row[j / 2] >> shift) & 15);
    float x = q * steps_[j] + offsets_[j];
    if (res) {
      const float e = float((res[j / 2] >> shift) & 15);
      x = x + (e - 7.5f) * steps_[j] / 15.0f;
    }
    out[j] = x;
  }
}

Sq4Kernel Sq4Scorer::prepare_with(std::span<const float> q, bool residual) const {
  std::vector<float> buf(q.begin(), q.end());
  // Cuts or zero-pads the query to the rotation's size. This must precede the rotation, which
  // mixes coordinates.
  buf.resize(rot_dim_, 0.0f);
  (void)rotation_->rotate_blocked(buf);
  return Sq4Kernel::make(buf, offsets_, steps_, residual);
}

Sq4Kernel Sq4Scorer::prepare(std::span<const float> q) const { return prepare_with(q, residual_.has_value()); }

// Ignores the residual plane even when the scorer has one, so the kernel works on the 4-bit codes
// alone.
Sq4Kernel Sq4Scorer::prepare_codes_only(std::span<const float> q) const { return prepare_with(q, false); }

Sq4Kernel Sq4Scorer::prepare_node(uint32_t i) const {
  std::vector<float> buf(rot_dim_, 0.0f);
  // The decoded row is already rotated, so the kernel is made directly; going through prepare
  // would rotate it a second time.
  decode_rotated_into(i, buf);
  return Sq4Kernel::make(buf, offsets_, steps_, residual_.has_value());
}

}  // namespace korvel::superfile::vector
