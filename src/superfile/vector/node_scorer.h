// Node scorers: the vectors of graph nodes 0..n-1 in some encoding, scoring a prepared
// query against any node (smaller is closer). The HNSW graph holds ids only and takes
// every distance from a scorer; each scorer provides
//   node_count(), dim(), prepare(query), prepare_node(i), score(prepared, i).
// prepare() takes a query of exactly the scorer's query length (callers check it);
// scorers are immutable and shared read-only by every thread of a build or search.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "superfile/vector/distance.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/rotation.h"
#include "superfile/vector/shared_bytes.h"
#include "superfile/vector/sq4_kernel.h"

namespace korvel::superfile::vector {

// Prefetches up to the first 4 cache lines of a row.
inline void prefetch_bytes(const void* p, uint64_t len) {
  const char* c = static_cast<const char*>(p);
  for (uint64_t off = 0; off < len && off < 256; off += 64) __builtin_prefetch(c + off);
}

// Full-precision rows under a metric.
class Fp32Scorer {
 public:
  using Prepared = std::vector<float>;
  // Concatenates the vectors (each of dim values) in order.
  static Fp32Scorer from_vectors(const std::vector<std::vector<float>>& vectors, uint64_t dim, Metric metric);
  // Takes n × dim row-major values.
  Fp32Scorer(std::vector<float> rows, uint64_t dim, Metric metric);

  uint64_t node_count() const { return n_; }
  uint64_t dim() const { return dim_; }
  uint64_t query_len() const { return dim_; }
  // A query of another length is cut or zero-padded to dim (searches refuse such
  // queries before they get here; this keeps every other caller in bounds).
  Prepared prepare(std::span<const float> q) const {
    Prepared p(q.begin(), q.begin() + std::min<uint64_t>(q.size(), dim_));
    p.resize(dim_, 0.0f);
    return p;
  }
  Prepared prepare_node(uint32_t i) const { return Prepared(row(i).begin(), row(i).end()); }
  float score(const Prepared& p, uint32_t i) const { return distance(metric_, p, row(i)); }
  // Hints the row of node i into the cache ahead of scoring.
  void prefetch(uint32_t i) const { prefetch_bytes(rows_.data() + uint64_t(i) * dim_, 4 * dim_); }
  std::span<const float> row(uint32_t i) const { return {rows_.data() + uint64_t(i) * dim_, dim_}; }

 private:
  std::vector<float> rows_;
  uint64_t dim_;
  uint64_t n_;
  Metric metric_;
};

// Per-dimension ruler of an adaptive SQ16 plane.
struct AdaptiveRuler {
  std::vector<float> scale;   // one code step per dimension
  std::vector<float> offset;  // value of code 0 per dimension
  std::vector<float> norms;   // squared norm of each decoded row; L2Sq only
};

// Rows of 16-bit codes, fixed range [-1, 1] or an adaptive ruler.
class Sq16Scorer {
 public:
  using Prepared = Sq16Kernel;
  // Fits a per-dimension ruler to the rows and codes them (L2Sq and NegDot columns).
  static VResult<Sq16Scorer> from_fp32_metric(std::span<const float> rows, uint64_t dim, uint64_t n, Metric metric);
  // Wraps a stored adaptive plane; norms hold n values under L2Sq.
  static VResult<Sq16Scorer> from_adaptive_plane(SharedBytes codes, uint64_t dim, uint64_t n, Metric metric,
                                                 std::vector<float> scale, std::vector<float> offset,
                                                 std::vector<float> norms);
  // A fixed-range plane scored by NegDot (cosine columns of unit vectors).
  static VResult<Sq16Scorer> fixed(SharedBytes codes, uint64_t dim, uint64_t n);

  uint64_t node_count() const { return n_; }
  uint64_t dim() const { return dim_; }
  uint64_t query_len() const { return dim_; }
  Metric metric() const { return metric_; }
  const std::optional<AdaptiveRuler>& ruler() const { return ruler_; }
  const SharedBytes& codes() const { return codes_; }

  // Decodes node `node` into out (min(dim, out.size()) values).
  void decode_node_into(uint32_t node, std::span<float> out) const;
  Prepared prepare(std::span<const float> q) const;
  Prepared prepare_node(uint32_t i) const;
  float score(const Prepared& p, uint32_t i) const {
    std::optional<float> norm;
    if (ruler_ && metric_ == Metric::L2Sq) norm = ruler_->norms[i];
    return p.distance_unchecked(codes_.data() + uint64_t(i) * 2 * dim_, norm);
  }
  void prefetch(uint32_t i) const {
    prefetch_bytes(codes_.data() + uint64_t(i) * 2 * dim_, 2 * dim_);
    if (ruler_ && metric_ == Metric::L2Sq && i < ruler_->norms.size()) __builtin_prefetch(ruler_->norms.data() + i);
  }

 private:
  SharedBytes codes_;
  uint64_t dim_ = 0;
  uint64_t n_ = 0;
  std::optional<AdaptiveRuler> ruler_;
  Metric metric_ = Metric::NegDot;
};

// Rows of 4-bit codes of blocked-rotated coordinates, with an optional residual plane.
class Sq4Scorer {
 public:
  using Prepared = Sq4Kernel;
  // Fits rulers (or takes `rulers` = (offsets, steps)) and codes a fixed-range SQ16
  // plane of n rows.
  static VResult<Sq4Scorer> from_sq16_plane(std::span<const uint8_t> sq16, uint64_t dim, uint64_t n,
                                            bool with_residual, uint64_t seed,
                                            const std::optional<std::pair<std::vector<float>, std::vector<float>>>& rulers);
  // Rebuilds a scorer from stored parts; none when they are unusable.
  static std::optional<Sq4Scorer> from_parts(SharedBytes codes, std::optional<SharedBytes> residual,
                                             std::vector<float> offsets, std::vector<float> steps, uint64_t seed,
                                             uint64_t dim, uint64_t n);

  uint64_t node_count() const { return n_; }
  uint64_t dim() const { return dim_; }
  uint64_t query_len() const { return rot_dim_; }
  uint64_t seed() const { return seed_; }
  uint64_t row_bytes() const { return (rot_dim_ + 1) / 2; }
  const SharedBytes& code_plane() const { return codes_; }
  const std::optional<SharedBytes>& residual_plane() const { return residual_; }
  const std::vector<float>& offsets() const { return offsets_; }
  const std::vector<float>& steps() const { return steps_; }
  const RandomRotation& rotation() const { return *rotation_; }

  // Decodes node's rotated approximation into out.
  void decode_rotated_into(uint32_t node, std::span<float> out) const;
  // Rotates a query of rot_dim values and prepares it.
  Prepared prepare(std::span<const float> q) const;
  // As prepare(), for scoring the code plane alone even where a residual plane is held.
  Prepared prepare_codes_only(std::span<const float> q) const;
  Prepared prepare_node(uint32_t i) const;
  float score(const Prepared& p, uint32_t i) const {
    const uint64_t rb = row_bytes();
    return p.distance_negdot(codes_.data() + uint64_t(i) * rb,
                             residual_ ? residual_->data() + uint64_t(i) * rb : nullptr);
  }
  void prefetch(uint32_t i) const {
    prefetch_bytes(codes_.data() + uint64_t(i) * row_bytes(), row_bytes());
    if (residual_) prefetch_bytes(residual_->data() + uint64_t(i) * row_bytes(), row_bytes());
  }

 private:
  // Rotates the query and prepares it for the code plane, with the residual or without.
  Prepared prepare_with(std::span<const float> q, bool residual) const;
  SharedBytes codes_;
  std::optional<SharedBytes> residual_;
  std::vector<float> offsets_, steps_;
  std::shared_ptr<const RandomRotation> rotation_;
  uint64_t seed_ = 0, rot_dim_ = 1, dim_ = 0, n_ = 0;
};

}  // namespace korvel::superfile::vector
