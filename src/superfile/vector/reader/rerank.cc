// Survivor fetch and exact rerank: coalesced reads of the shortlisted rows, then each
// candidate's distance recomputed with the column's codec (per-cluster kernels for the
// ruler codecs), the k closest kept. Large candidate sets are scored on a CPU pool.
#include <fmt/format.h>

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "runtime_bridge.h"
#include "runtime_metrics/op_stats.h"
#include "superfile/vector/quant.h"
#include "superfile/vector/reader/parallel.h"
#include "superfile/vector/reader/phase_clock.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/sign_bound.h"
#include "utils/le_bytes.h"
#include "utils/saturating.h"

namespace korvel::superfile::vector::reader {

namespace op_stats = runtime_metrics::op_stats;
using error::ReadError;
using lazy_source::LazyByteSourceError;
using lazy_source::RangeCoalescePlan;

namespace {

constexpr uint64_t kWaveGap = 8ull << 20;
constexpr uint64_t kSurvivorGap = 2ull << 20;
constexpr size_t kParallelFrom = 2048;

VecError invariant(std::string what) { return VecError::inconsistent_index("invariant: " + what); }

using ::korvel::utils::saturating_add;

// The rerank row of a candidate, bounds-checked.
VecResult<std::span<const uint8_t>> row_of(const RerankCandidate& c, const std::optional<std::vector<Bytes>>& survivors,
                                           const std::vector<Bytes>& blocks, uint64_t row_bytes) {
  if (survivors && c.range_index) {
    if (*c.range_index >= survivors->size()) return unexpected(invariant("survivor range index past the fetched rows"));
    const Bytes& b = (*survivors)[*c.range_index];
    if (b.size() < row_bytes) return unexpected(invariant("survivor row shorter than a rerank row"));
    return b.span().first(row_bytes);
  }
  if (c.block_index >= blocks.size()) return unexpected(invariant("candidate block index past the fetched blocks"));
  const Bytes& b = blocks[c.block_index];
  if (c.block_offset > b.size() || row_bytes > b.size() - c.block_offset)
    return unexpected(invariant("candidate row lies outside its cluster block"));
  return b.span().subspan(c.block_offset, row_bytes);
}

// Scores candidates [lo, hi) into out[lo, hi) with `score_range`, on the pool from 2048
// candidates when there is more than one hardware thread and `allow_parallel`; pairs stay
// in candidate order.
template <class ScoreRange>
VecResult<std::pair<Hits, uint64_t>> par_map_ranges(runtime_bridge::CpuPool* pool, size_t n, ScoreRange&& run_range,
                                                    bool allow_parallel = true) {
  Hits out(n);
  const size_t chunks = (!allow_parallel || n < kParallelFrom)
                            ? 1
                            : std::min(n, pool_width(pool));
  if (chunks < 2) {
    VecResult<void> r;
    const uint64_t cpu = op_stats::timed_section([&] { r = run_range(0, n, out); });
    if (!r) return unexpected(r.error());
    return std::pair(std::move(out), cpu);
  }
  const size_t per = std::max<size_t>(1, (n + chunks - 1) / chunks);
  const size_t runs = (n + per - 1) / per;
  auto job = [&]() -> std::pair<std::optional<VecError>, uint64_t> {
    std::vector<std::optional<VecError>> errs(runs);
    std::vector<uint64_t> cpus(runs, 0);
    parallel_for_runs(runs, [&](size_t r) {
      cpus[r] = op_stats::timed_section([&] {
        auto res = run_range(r * per, std::min(n, (r + 1) * per), out);
        if (!res) errs[r] = res.error();
      });
    });
    uint64_t c = 0;
    for (auto v : cpus) c = saturating_add(c, v);
    for (auto& e : errs)
      if (e) return {e, c};
    return {std::nullopt, c};
  };
  auto r = runtime_bridge::run_on_pool(pool, "rerank oneTBB task dropped result", job);
  if (!r) return unexpected(VecError::task_dropped("rerank"));
  if (r->first) return unexpected(*r->first);
  return std::pair(std::move(out), r->second);
}

// The same with one candidate scored at a time.
template <class Score>
VecResult<std::pair<Hits, uint64_t>> par_map(runtime_bridge::CpuPool* pool, const std::vector<RerankCandidate>& cands,
                                             Score&& score, bool allow_parallel = true) {
  return par_map_ranges(
      pool, cands.size(),
      [&](size_t lo, size_t hi, Hits& out) -> VecResult<void> {
        for (size_t i = lo; i < hi; ++i) {
          KORVEL_TRY_ASSIGN(float d, score(cands[i]));
          out[i] = {cands[i].local_id, d};
        }
        return {};
      },
      allow_parallel);
}

struct ClusterMeta {
  std::vector<float> scales, offsets;
};

// Per-cluster quantiser parameters and the norms of the candidates' positions, fetched
// for a lazily opened column without its metadata at hand.
struct LazyClusterMeta {
  std::vector<uint32_t> clusters;
  std::unordered_map<uint32_t, ClusterMeta> meta;
  std::optional<std::unordered_map<uint32_t, float>> norms;
};

VecResult<LazyClusterMeta> fetch_lazy_cluster_meta(const Source& source, const std::vector<RerankCandidate>& cands,
                                                   const ColumnReader& col, const Sq8ColumnMeta& m) {
  LazyClusterMeta out;
  const uint64_t dim = col.dim;
  for (const auto& c : cands) out.clusters.push_back(c.cluster);
  std::sort(out.clusters.begin(), out.clusters.end());
  out.clusters.erase(std::unique(out.clusters.begin(), out.clusters.end()), out.clusters.end());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint32_t u : out.clusters) {
    if (u >= col.n_clusters)
      return unexpected(VecError::inconsistent_index(
          fmt::format("rerank cluster {} is past the column's {} clusters", u, col.n_clusters)));
    ranges.emplace_back(m.scales_at + uint64_t(u) * dim * 4, m.scales_at + (uint64_t(u) + 1) * dim * 4);
    ranges.emplace_back(m.offsets_at + uint64_t(u) * dim * 4, m.offsets_at + (uint64_t(u) + 1) * dim * 4);
  }
  auto got = source.get_ranges_parallel(ranges);
  if (!got) return unexpected(VecError::lazy_source(got.error()));
  for (size_t i = 0; i < out.clusters.size(); ++i) {
    ClusterMeta cm{parse_f32_le_vec((*got)[2 * i].span()), parse_f32_le_vec((*got)[2 * i + 1].span())};
    if (cm.scales.size() != dim || cm.offsets.size() != dim)
      return unexpected(VecError::malformed("short per-cluster metadata read"));
    KORVEL_TRY(validate_quantizer_meta(col.codec, cm.scales, cm.offsets, "lazy per-cluster metadata"));
    out.meta.emplace(out.clusters[i], std::move(cm));
  }
  if (m.has_norms) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> span;
    for (const auto& c : cands) {
      if (c.position >= col.n_docs)
        return unexpected(VecError::inconsistent_index(
            fmt::format("rerank position {} is past the column's {} documents", c.position, col.n_docs)));
      auto [it, fresh] = span.try_emplace(c.cluster, c.position, c.position);
      if (!fresh) {
        it->second.first = std::min(it->second.first, c.position);
        it->second.second = std::max(it->second.second, c.position);
      }
    }
    std::vector<std::pair<uint64_t, uint64_t>> nr;
    for (auto& [cl, pp] : span) nr.emplace_back(m.norms_at + 4ull * pp.first, m.norms_at + 4ull * (uint64_t(pp.second) + 1));
    auto nb = source.get_ranges_parallel(nr);
    if (!nb) return unexpected(VecError::lazy_source(nb.error()));
    out.norms.emplace();
    size_t i = 0;
    for (auto& [cl, pp] : span) {
      const Bytes& b = (*nb)[i++];
      for (uint64_t p = pp.first; p <= pp.second; ++p) {
        const uint64_t at = 4 * (p - pp.first);
        if (at + 4 > b.size()) return unexpected(VecError::malformed("short norms read"));
        (*out.norms)[uint32_t(p)] = utils::le::load_f32(b.data() + at);
      }
    }
  }
  return out;
}

// The k best hits in order; hit_less is a total order, so selecting first gives the
// same hits as sorting everything.
void sort_and_cut(Hits& hits, uint64_t k) {
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + k, hits.end(), hit_less);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), hit_less);
}

// The k best hits under hit_less of those pushed. Hits are buffered and cut back to
// the k best whenever the buffer fills; from the first cut on, a hit that does not beat
// the k-th best kept is dropped at once, as is one that does not beat the bound the
// search's cells share (the k-th best some cell holds). hit_less is a total order, so
// the k best of the search's cells are exactly those a sort of every hit would keep.
class TopHits {
 public:
  TopHits(uint64_t k, KthBound* shared, uint32_t id_base)
      : k_(std::max<uint64_t>(k, 1)),
        cap_(k_ > UINT64_MAX / 2 ? UINT64_MAX : std::max<uint64_t>(2 * k_, 64)),
        shared_(shared),
        base_(id_base) {
    buf_.reserve(std::min<uint64_t>(cap_, 1024));
  }
  // Whether a row at distance d or more is dropped on arrival.
  bool beaten(uint32_t id, float d) const { return KthBound::key(region_id(id), d) >= limit(); }
  bool has_limit() const { return limit() != KthBound::kNone; }
  void push(uint32_t id, float d) {
    if (beaten(id, d)) return;
    buf_.push_back({id, d});
    if (buf_.size() >= cap_) cut();
  }
  Hits finish() && {
    sort_and_cut(buf_, k_);
    if (buf_.size() == k_) offer(buf_.back());
    return std::move(buf_);
  }

 private:
  uint32_t region_id(uint32_t id) const { return id > UINT32_MAX - base_ ? UINT32_MAX : id + base_; }
  uint64_t limit() const { return shared_ ? std::min(local_, shared_->get()) : local_; }
  void offer(const std::pair<uint32_t, float>& kth) {
    if (shared_) shared_->offer(KthBound::key(region_id(kth.first), kth.second));
  }
  void cut() {
    std::nth_element(buf_.begin(), buf_.begin() + (k_ - 1), buf_.end(), hit_less);
    buf_.resize(k_);
    const auto& kth = buf_.back();
    // A NaN k-th best still yields to a NaN of smaller id, which a key cannot tell.
    local_ = kth.second != kth.second ? KthBound::kNone : KthBound::key(region_id(kth.first), kth.second);
    offer(kth);
  }
  uint64_t k_, cap_;
  KthBound* shared_;
  uint32_t base_;
  uint64_t local_ = KthBound::kNone;
  Hits buf_;
};

// Prepared kernels of the distinct candidate clusters.
template <class Kernel, class Make>
VecResult<std::unordered_map<uint32_t, Kernel>> kernels_for(const std::vector<RerankCandidate>& cands, Make&& make) {
  std::vector<uint32_t> cl;
  for (const auto& c : cands) cl.push_back(c.cluster);
  std::sort(cl.begin(), cl.end());
  cl.erase(std::unique(cl.begin(), cl.end()), cl.end());
  std::unordered_map<uint32_t, Kernel> out;
  for (uint32_t c : cl) {
    KORVEL_TRY_ASSIGN(Kernel k, make(c));
    out.emplace(c, std::move(k));
  }
  return out;
}

// Where a SQ16 column's row norms come from: resident, the fetched metadata bytes, or
// one read of the norms array.
VecResult<NormLookup> sq16_norms(const ColumnReader& col, const std::optional<Bytes>& meta_bytes, const Source& source) {
  NormLookup norms;
  if (col.sq8_meta && col.sq8_meta->kind == Sq8ColumnMeta::Kind::Resident) {
    norms.kind = NormLookup::Kind::Resident;
    norms.norms = col.sq8_meta->norms;
  } else if (col.sq8_meta && meta_bytes) {
    norms.kind = NormLookup::Kind::Bytes;
    norms.bytes = *meta_bytes;
  } else if (col.sq8_meta && col.sq8_meta->has_norms) {
    auto got = source.get_ranges_parallel({{col.sq8_meta->norms_at, col.sq8_meta->norms_at + 4ull * col.n_docs}});
    if (!got) return unexpected(VecError::lazy_source(got.error()));
    norms.kind = NormLookup::Kind::Bytes;
    norms.bytes = (*got)[0];
  }
  return norms;
}

// The sq16 query of a column: the one prepared for the search when it was made for this
// metric and length (a kernel is a pure function of the two), else one made here.
const Sq16Kernel& prepared_for(const Sq16Kernel* prepared, const ColumnReader& col, std::span<const float> query,
                               std::optional<Sq16Kernel>& made) {
  if (prepared && prepared->metric == col.metric && prepared->dim == query.size()) return *prepared;
  return made.emplace(Sq16Kernel::make(col.metric, query));
}

// A floor under the cosine distance the sq16 rerank computes for a row, from the row's
// 1-bit code: rows whose floor does not beat the k-th best kept are dropped unscored.
// The rerank computes 1 − g/√n, with g the rounded cross product of the query and the
// stored row v, and n the stored |v|². The writer codes the unit row x that v quantises
// (|v_i − x_i| at most half a step), and the sign bound S gives q·x ≤ S. So
// g/√n ≤ S + |q|·slack, the slack covering the quantisation, the kernel's rounding and
// the rows below. A row the writer could not make a unit row is stored as given and its
// code need not describe it: one holding a non-finite value codes all zero bits (its
// rotated values are NaN) and is never cut; a zero or tiny row has n near 0 and fails
// the norm check; a row whose squared norm overflows keeps one value clamped to ±1
// within the norm check and the rest within √τ of 0, which the slack covers too.
class CodeCut {
 public:
  CodeCut(const SignBound* bound, const ColumnReader& col) {
    const uint64_t d = col.dim;
    if (!bound || bound->dim() != d || col.metric != Metric::Cosine || d < 16 || d > 4096) return;
    const double u = 0x1p-24, root = std::sqrt(double(d));
    const double e_max = 0.55 * root * double(kSq16Step);  // |v − x|
    // How far the stored |v|² of a unit row can lie from 1: quantisation, then the
    // rounding of the writer's normalisation and of the stored norm's sum.
    const double tau = 2.2 * e_max + 2.0 * (double(d) + 8.0) * u + 2.0 * (double(d) / 8.0 + 8.0) * u;
    const double v_min = std::sqrt(1.0 - tau);
    // The cross product's and bias's rounding, over |q|: at most (d/4 + 39)·u·√d.
    const double kernel = (double(d) / 4.0 + 39.0) * u * root;
    slack_ = float(1.01 * std::sqrt(tau) + (2.01 * e_max + kernel) / v_min + 1e-4);
    norm_lo_ = float(1.0 - tau);
    norm_hi_ = float(1.0 + tau);
    bound_ = bound;
  }
  bool on() const { return bound_ != nullptr; }
  // None when the row's code or norm does not allow a floor.
  std::optional<float> distance_floor(const uint8_t* code, std::optional<float> norm) const {
    if (!norm || !(*norm >= norm_lo_ && *norm <= norm_hi_)) return std::nullopt;
    if (bound_->all_clear(code)) return std::nullopt;
    return 1.0f - (bound_->alignment_bound(code) + bound_->query_norm() * slack_);
  }

 private:
  const SignBound* bound_ = nullptr;
  float slack_ = 0, norm_lo_ = 0, norm_hi_ = 0;
};

// Which rows of a cluster have their floor checked: the first few, then the rest only
// while at least half of those checked were cut. Rows of a cluster lie near one
// another, so a cluster of rows near the query is read without the checks.
class CutSampler {
 public:
  bool wants() const { return checked_ < kFirst || 2 * cut_ >= checked_; }
  void saw(bool cut) {
    ++checked_;
    cut_ += cut;
  }
  uint32_t checked() const { return checked_; }
  uint32_t cut() const { return cut_; }

 private:
  static constexpr uint32_t kFirst = 8;
  uint32_t checked_ = 0, cut_ = 0;
};

// A row's distance from its cross product; a missing norm fails as the checked kernel does.
inline VecResult<float> sq16_distance(const Sq16Kernel& kernel, float cross, std::optional<float> norm) {
  if (norm || kernel.metric == Metric::NegDot) return kernel.distance_from_cross_unchecked(cross, norm);
  auto checked = kernel.distance_from_cross(cross, norm);
  if (!checked) return unexpected(from_kernel(checked.error()));
  return *checked;
}

// The distances of n rows (at most 64) from their cross products, as sq16_distance
// gives them, the norm of row j at position_of(j); false, with nothing written, when a
// metric that needs the norms misses one (the caller then takes sq16_distance's error).
template <class PositionOf>
bool sq16_distances(const Sq16Kernel& kernel, const NormLookup& norms, PositionOf&& position_of, const float* cross,
                    size_t n, float* out) {
  float norm[64];
  if (n > 64) return false;
  for (size_t j = 0; j < n; ++j) {
    const auto v = norms.at(position_of(j));
    if (!v && kernel.metric != Metric::NegDot) return false;
    norm[j] = v.value_or(0.0f);
  }
  kernel.distances_from_cross(cross, norm, n, out);
  return true;
}

}  // namespace

VecResult<AllRowsRerank> rerank_all_rows_sq16(const std::vector<BlockMeta>& entries, const std::vector<Bytes>& blocks,
                                              std::span<const float> query, const std::optional<Bytes>& meta_bytes,
                                              const ProbeCtx& ctx, const Source& source, const ColumnReader& col) {
  AllRowsRerank out;
  if (ctx.k == 0) return out;
  const uint64_t dim = col.dim, cb = col.code_bytes(), rb = col.rerank_row_bytes();
  if (query.size() != dim) return unexpected(VecError::dimension_mismatch(dim, query.size()));
  if (col.codec != RerankCodec::Sq16 || rb != 2 * dim)
    return unexpected(invariant("the all-rows rerank serves sq16 columns only"));
  KORVEL_TRY_ASSIGN(NormLookup norms, sq16_norms(col, meta_bytes, source));
  std::optional<Sq16Kernel> made;
  const Sq16Kernel& kernel = prepared_for(ctx.sq16.get(), col, query, made);
  VecResult<void> status;
  out.cpu_ns = op_stats::timed_section([&] {
    // Large batches: the batched scorer prefetches each group's successor in the batch.
    constexpr size_t kBatch = 64;
    const uint8_t* rows[kBatch];
    uint32_t ids[kBatch], positions[kBatch];
    float cross[kBatch];
    TopHits best(ctx.k, ctx.kth, ctx.id_base);
    const CodeCut cut(ctx.sign_bound.get(), col);
    float dist[kBatch];
    auto flush = [&](size_t m) -> VecResult<void> {
      kernel.cross_many(rows, m, cross);
      if (sq16_distances(kernel, norms, [&](size_t j) { return positions[j]; }, cross, m, dist)) {
        for (size_t j = 0; j < m; ++j) best.push(ids[j], dist[j]);
      } else {
        for (size_t j = 0; j < m; ++j) {
          KORVEL_TRY_ASSIGN(float d, sq16_distance(kernel, cross[j], norms.at(positions[j])));
          best.push(ids[j], d);
        }
      }
      out.rows += m;
      return {};
    };
    // This share's rows, by their place among the chosen rows.
    uint64_t n_rows = 0;
    for (const auto& e : entries) n_rows += e.count;
    const uint64_t parts = std::max<uint32_t>(ctx.parts, 1);
    const uint64_t lo = n_rows * ctx.part / parts, hi = n_rows * (ctx.part + 1) / parts;
    uint64_t place = 0;
    for (size_t i = 0; i < std::min(entries.size(), blocks.size()) && status; ++i) {
      const BlockMeta& e = entries[i];
      const Bytes& block = blocks[i];
      const uint64_t begin = place, end = place + e.count;
      place = end;
      const uint64_t from = std::max(lo, begin), to = std::min(hi, end);
      if (from >= to) continue;
      // As the scan: a block shorter than its rows is skipped, not read past.
      if (block.size() < uint64_t(e.count) * (cb + 4 + rb)) continue;
      const uint8_t* id_at = block.data() + uint64_t(e.count) * cb;
      const uint8_t* row_at = id_at + uint64_t(e.count) * 4;
      size_t m = 0;
      CutSampler sampler;
      const bool checks = cut.on() && (!ctx.cut_tally || ctx.cut_tally->wants());
      for (uint64_t r = from - begin; r < to - begin; ++r) {
        const uint32_t id = utils::le::load_u32(id_at + 4 * r);
        if (ctx.allow && !ctx.allow->contains(id)) continue;
        if (ctx.deny && ctx.deny->contains(id)) continue;
        if (checks && sampler.wants() && best.has_limit()) {
          // A row whose floor is beaten would be dropped on arrival after its rerank.
          const auto floor = cut.distance_floor(block.data() + r * cb, norms.at(uint32_t(e.start + r)));
          const bool dropped = floor && best.beaten(id, *floor);
          sampler.saw(dropped);
          if (dropped) {
            ++out.rows_cut;
            continue;
          }
        }
        rows[m] = row_at + r * rb;
        ids[m] = id;
        positions[m] = uint32_t(e.start + r);
        if (++m == kBatch) {
          if (status = flush(m); !status) return;
          m = 0;
        }
      }
      if (m > 0) status = flush(m);
      if (ctx.cut_tally && sampler.checked()) ctx.cut_tally->add(sampler.checked(), sampler.cut());
    }
    out.hits = std::move(best).finish();
  });
  if (!status) return unexpected(status.error());
  return out;
}

namespace {

constexpr size_t kSelectedParallelFrom = 512;

// One cell's rows of a one-pass rerank: where they lie and how their norms are found.
struct CellRows {
  const ColumnReader* column = nullptr;
  Bytes rows;   // the cell's whole block region, at hand
  Bytes index;  // the cell's cluster index
  NormLookup norms;
};

// Rows of every selected cell, or none when the region is not held in memory (a cached
// source may read a whole cell's rows to serve one slice) or a cell is not sq16 for
// this kernel.
std::optional<std::vector<CellRows>> cells_at_hand(const std::vector<std::shared_ptr<const ColumnReader>>& columns,
                                                   const Source& source, std::span<const CellSelection> cells,
                                                   const Sq16Kernel& kernel) {
  if (!source.is_resident()) return std::nullopt;
  std::vector<CellRows> out;
  out.reserve(cells.size());
  for (const auto& cs : cells) {
    if (cs.cell >= columns.size()) return std::nullopt;
    const ColumnReader& c = *columns[cs.cell];
    if (c.codec != RerankCodec::Sq16 || c.metric != kernel.metric || c.dim != kernel.dim ||
        c.rerank_row_bytes() != 2 * c.dim)
      return std::nullopt;
    auto rows = source.try_get_range_sync(c.blocks_start(), c.blocks_start() + uint64_t(c.n_docs) * c.stride());
    if (!rows) return std::nullopt;
    out.push_back(CellRows{&c, std::move(*rows), Bytes(), NormLookup{}});
  }
  return out;
}

// The cluster index and norms of a cell, fetched or read as the cell-by-cell rerank does.
VecResult<void> prepare_cell(CellRows& cell, const Source& source) {
  const ColumnReader& c = *cell.column;
  auto idx = source.get_range(c.cluster_index_start(), c.cluster_index_start() + c.cluster_index_len());
  if (!idx) return unexpected(VecError::lazy_source(idx.error()));
  if (idx->size() != c.cluster_index_len())
    return unexpected(VecError::inconsistent_index("cluster index read came back short"));
  cell.index = std::move(*idx);
  std::optional<Bytes> meta;
  if (c.sq8_meta && c.sq8_meta->kind == Sq8ColumnMeta::Kind::Lazy) {
    const uint64_t norms = c.metric == Metric::NegDot ? 0 : 4ull * c.n_docs;
    auto got = source.get_ranges_parallel({{c.sq8_meta->norms_at, c.sq8_meta->norms_at + norms}});
    if (!got) return unexpected(VecError::lazy_source(got.error()));
    meta = got->back();
  }
  KORVEL_TRY_ASSIGN(cell.norms, sq16_norms(c, meta, source));
  return {};
}

// The rows to score, in one flat list across cells.
struct FlatRows {
  std::vector<const uint8_t*> rows;
  std::vector<uint32_t> ids;
  std::vector<float> norms;  // 0 where missing
  std::vector<uint8_t> has_norm;
};

VecResult<void> add_cell_rows(const CellRows& cell, std::span<const ScanCandidate> selected, FlatRows& flat) {
  const ColumnReader& c = *cell.column;
  const uint64_t cb = c.code_bytes(), rb = c.rerank_row_bytes(), stride = c.stride();
  for (const ScanCandidate& s : selected) {
    if (s.cluster >= c.n_clusters)
      return unexpected(VecError::inconsistent_index(
          fmt::format("selected cluster {} is past the cell's {} clusters", s.cluster, c.n_clusters)));
    auto [start, count] = read_cluster_entry(cell.index.span(), s.cluster);
    if (uint64_t(start) + count > c.n_docs || s.position < start || s.position >= uint64_t(start) + count)
      return unexpected(VecError::inconsistent_index(fmt::format(
          "selected position {} falls outside cluster {}'s span [{}, {})", s.position, s.cluster, start,
          uint64_t(start) + count)));
    flat.rows.push_back(cell.rows.data() + uint64_t(start) * stride + uint64_t(count) * (cb + 4) +
                        uint64_t(s.position - start) * rb);
    flat.ids.push_back(s.local_id);
    const auto norm = cell.norms.at(s.position);
    flat.norms.push_back(norm.value_or(0.0f));
    flat.has_norm.push_back(norm.has_value());
  }
  return {};
}

// The k best of rows [lo, hi), as the cell-by-cell rerank scores them.
VecResult<Hits> score_flat(const FlatRows& flat, size_t lo, size_t hi, const Sq16Kernel& kernel, uint64_t k) {
  constexpr size_t kBatch = 64;
  float cross[kBatch], dist[kBatch];
  TopHits best(k, nullptr, 0);  // ids here are already region-wide
  for (size_t b = lo; b < hi; b += kBatch) {
    const size_t m = std::min(kBatch, hi - b);
    kernel.cross_many(flat.rows.data() + b, m, cross);
    bool all = kernel.metric == Metric::NegDot;
    if (!all) all = std::all_of(flat.has_norm.begin() + b, flat.has_norm.begin() + b + m, [](uint8_t h) { return h; });
    if (all) {
      kernel.distances_from_cross(cross, flat.norms.data() + b, m, dist);
    } else {
      for (size_t j = 0; j < m; ++j) {
        const std::optional<float> norm = flat.has_norm[b + j] ? std::optional<float>(flat.norms[b + j]) : std::nullopt;
        KORVEL_TRY_ASSIGN(dist[j], sq16_distance(kernel, cross[j], norm));
      }
    }
    for (size_t j = 0; j < m; ++j) best.push(flat.ids[b + j], dist[j]);
  }
  return std::move(best).finish();
}

}  // namespace

VecResult<std::optional<std::pair<Hits, uint64_t>>> rerank_selected_sq16_resident(
    const std::vector<std::shared_ptr<const ColumnReader>>& columns, const Source& source,
    std::span<const CellSelection> cells, const Sq16Kernel& kernel, uint64_t k, runtime_bridge::CpuPool* pool,
    bool may_split) {
  using Out = std::optional<std::pair<Hits, uint64_t>>;
  if (k == 0 || cells.empty()) return Out(std::pair(Hits{}, uint64_t(0)));
  auto at_hand = cells_at_hand(columns, source, cells, kernel);
  if (!at_hand) return Out{};
  // The rows are at hand: the survivor fetch is gathering them into one flat run.
  PhaseClock fetch_phase("vec.survivor_fetch");
  size_t n = 0;
  for (const auto& cs : cells) n += cs.selected.size();
  FlatRows flat;
  flat.rows.reserve(n);
  flat.ids.reserve(n);
  flat.norms.reserve(n);
  flat.has_norm.reserve(n);
  for (size_t i = 0; i < cells.size(); ++i) {
    KORVEL_TRY(prepare_cell((*at_hand)[i], source));
  }
  VecResult<void> status;
  uint64_t cpu = op_stats::timed_section([&] {
    for (size_t i = 0; i < cells.size() && status; ++i) status = add_cell_rows((*at_hand)[i], cells[i].selected, flat);
  });
  if (!status) return unexpected(status.error());
  fetch_phase.record();
  PhaseClock rerank_phase("vec.rerank");
  // Each run keeps its own k best; hit_less is a total order, so the k best of the runs'
  // bests are the k best of all the rows, in the same order.
  const size_t runs = !may_split || n < kSelectedParallelFrom
                          ? 1
                          : std::min<size_t>(pool_width(pool), n / (kSelectedParallelFrom / 2));
  const size_t per = (n + std::max<size_t>(runs, 1) - 1) / std::max<size_t>(runs, 1);
  std::vector<VecResult<Hits>> parts(std::max<size_t>(runs, 1));
  std::vector<uint64_t> cpus(parts.size(), 0);
  auto one = [&](size_t r) {
    cpus[r] = op_stats::timed_section([&] { parts[r] = score_flat(flat, r * per, std::min(n, (r + 1) * per), kernel, k); });
  };
  if (parts.size() == 1) {
    one(0);
  } else {
    auto done = runtime_bridge::run_on_pool(pool, "rerank oneTBB task dropped result", [&] {
      parallel_for_runs(parts.size(), one);
      return true;
    });
    if (!done) return unexpected(VecError::task_dropped("rerank"));
  }
  Hits hits;
  for (size_t r = 0; r < parts.size(); ++r) {
    if (!parts[r]) return unexpected(parts[r].error());
    hits.insert(hits.end(), parts[r]->begin(), parts[r]->end());
    cpu = saturating_add(cpu, cpus[r]);
  }
  cpu = saturating_add(cpu, op_stats::timed_section([&] { sort_and_cut(hits, k); }));
  rerank_phase.record();
  return Out(std::pair(std::move(hits), cpu));
}

RangeCoalescePlan probe_wave_plan(const std::vector<std::pair<uint64_t, uint64_t>>& cluster_ranges,
                                  const std::vector<std::pair<uint64_t, uint64_t>>& extras) {
  std::vector<std::pair<uint64_t, uint64_t>> all = cluster_ranges;
  all.insert(all.end(), extras.begin(), extras.end());
  return RangeCoalescePlan::build(all, kWaveGap, kWaveGap);
}

Result<std::pair<std::vector<Bytes>, uint64_t>, LazyByteSourceError> get_survivor_ranges_coalesced(
    const Source& source, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  if (ranges.empty()) return std::pair(std::vector<Bytes>{}, uint64_t(0));
  if (ranges.size() == 1) {
    KORVEL_TRY_ASSIGN(auto v, source.get_ranges_parallel(ranges));
    return std::pair(std::move(v), uint64_t(0));
  }
  auto [plan, c1] = op_stats::timed_section([&] { return RangeCoalescePlan::build(ranges, kSurvivorGap, kSurvivorGap); });
  KORVEL_TRY_ASSIGN(auto groups, source.get_ranges_parallel(plan.groups()));
  auto [cut, c2] = op_stats::timed_section([&] { return plan.split_fetched(groups); });
  if (!cut) return unexpected(cut.error());
  return std::pair(std::move(*cut), saturating_add(c1, c2));
}

VecResult<std::pair<Hits, uint64_t>> rerank_candidates_from_blocks(
    const std::optional<std::vector<Bytes>>& survivors, const std::vector<Bytes>& blocks,
    const std::vector<RerankCandidate>& cands, std::span<const float> query, const std::optional<Bytes>& meta_bytes,
    runtime_bridge::CpuPool* pool, uint64_t k, const Source& source, const ColumnReader& col,
    const Sq16Kernel* prepared) {
  if (cands.empty() || k == 0) return std::pair(Hits{}, uint64_t(0));
  const uint64_t rb = col.rerank_row_bytes();
  const uint64_t dim = col.dim;
  if (query.size() != dim) return unexpected(VecError::dimension_mismatch(dim, query.size()));
  Hits hits;
  uint64_t cpu = 0;
  switch (col.codec) {
    case RerankCodec::RabitqOnly:
      return unexpected(invariant("the rerank was reached for a rabitq_only column, which keeps no rerank rows"));
    case RerankCodec::Fp32: {
      KORVEL_TRY_ASSIGN(auto r, par_map(pool, cands, [&](const RerankCandidate& c) -> VecResult<float> {
                          KORVEL_TRY_ASSIGN(auto row, row_of(c, survivors, blocks, rb));
                          auto d = distance_bytes(col.metric, query, row);
                          if (!d) return unexpected(from_kernel(d.error()));
                          return *d;
                        }));
      hits = std::move(r.first);
      cpu = r.second;
      break;
    }
    case RerankCodec::Sq16: {
      KORVEL_TRY_ASSIGN(NormLookup norms, sq16_norms(col, meta_bytes, source));
      std::optional<Sq16Kernel> made;
      const Sq16Kernel& kernel = prepared_for(prepared, col, query, made);
      if (rb != 2 * dim) return unexpected(invariant("sq16 row length differs from 2 x dim"));
      // Rows are scored a batch at a time so the kernel can work on several at once.
      auto score_range = [&](size_t lo, size_t hi, Hits& out) -> VecResult<void> {
        constexpr size_t kBatch = 16;
        const uint8_t* rows[kBatch];
        float cross[kBatch];
        for (size_t b = lo; b < hi; b += kBatch) {
          const size_t m = std::min(kBatch, hi - b);
          for (size_t j = 0; j < m; ++j) {
            KORVEL_TRY_ASSIGN(auto row, row_of(cands[b + j], survivors, blocks, rb));
            rows[j] = row.data();
          }
          kernel.cross_many(rows, m, cross);
          float dist[kBatch];
          if (sq16_distances(kernel, norms, [&](size_t j) { return cands[b + j].position; }, cross, m, dist)) {
            for (size_t j = 0; j < m; ++j) out[b + j] = {cands[b + j].local_id, dist[j]};
            continue;
          }
          for (size_t j = 0; j < m; ++j) {
            KORVEL_TRY_ASSIGN(float d, sq16_distance(kernel, cross[j], norms.at(cands[b + j].position)));
            out[b + j] = {cands[b + j].local_id, d};
          }
        }
        return {};
      };
      KORVEL_TRY_ASSIGN(auto r, par_map_ranges(pool, cands.size(), score_range));
      hits = std::move(r.first);
      cpu = r.second;
      break;
    }
    case RerankCodec::Sq8Residual:
    case RerankCodec::Sq8FixedResidual:
    case RerankCodec::Sq16Adaptive: {
      if (!col.sq8_meta) return unexpected(invariant(fmt::format("{} column must carry its codec metadata", rerank_codec_name(col.codec))));
      const float divisor = residual_divisor(col.codec);
      const bool sq16a = col.codec == RerankCodec::Sq16Adaptive;
      // Resolve scales/offsets/norms as flat arrays, or per cluster for the lazy fetch.
      const std::vector<float>* scales = nullptr;
      const std::vector<float>* offsets = nullptr;
      std::shared_ptr<const std::vector<float>> flat_norms;
      std::shared_ptr<const Sq8ParsedMeta> parsed;
      std::optional<LazyClusterMeta> lazy;
      if (col.sq8_meta->kind == Sq8ColumnMeta::Kind::Resident) {
        scales = &col.sq8_meta->scales;
        offsets = &col.sq8_meta->offsets;
        flat_norms = col.sq8_meta->norms;
      } else {
        parsed = col.parsed_meta();
        if (!parsed && meta_bytes) {
          KORVEL_TRY_ASSIGN(auto pm, parse_sq8_meta_bytes(meta_bytes->span(), dim, col.n_clusters, col.n_docs,
                                                          col.sq8_meta->has_norms, col.codec));
          parsed = col.store_parsed_meta(std::make_shared<const Sq8ParsedMeta>(std::move(pm)));
        }
        if (parsed) {
          scales = &parsed->scales;
          offsets = &parsed->offsets;
          flat_norms = parsed->norms;
        } else {
          KORVEL_TRY_ASSIGN(lazy, fetch_lazy_cluster_meta(source, cands, col, *col.sq8_meta));
        }
      }
      auto slice = [&](uint32_t c, bool want_scales) -> VecResult<std::span<const float>> {
        if (lazy) {
          auto it = lazy->meta.find(c);
          if (it == lazy->meta.end()) return unexpected(invariant("cluster metadata fetched"));
          return std::span<const float>(want_scales ? it->second.scales : it->second.offsets);
        }
        const std::vector<float>& v = want_scales ? *scales : *offsets;
        if (uint64_t(c) >= col.n_clusters || (uint64_t(c) + 1) * dim > v.size())
          return unexpected(VecError::inconsistent_index(
              fmt::format("rerank cluster {} is past the column's {} clusters", c, col.n_clusters)));
        return std::span<const float>(v).subspan(uint64_t(c) * dim, dim);
      };
      auto norm_of = [&](uint32_t pos) -> std::optional<float> {
        if (lazy) {
          if (!lazy->norms) return std::nullopt;
          auto it = lazy->norms->find(pos);
          return it == lazy->norms->end() ? std::nullopt : std::optional<float>(it->second);
        }
        if (flat_norms && pos < flat_norms->size()) return (*flat_norms)[pos];
        return std::nullopt;
      };
      runtime_bridge::CpuPool* use_pool = pool;
      // Kernels come from the resident or parsed metadata, or from the metadata fetched
      // for these candidates; a missing one says which.
      const char* const missing_kernel =
          lazy ? "kernel built for every candidate cluster" : "kernel prebuilt for every probed cluster";
      if (sq16a) {
        KORVEL_TRY_ASSIGN(auto kernels, kernels_for<Sq16Kernel>(cands, [&](uint32_t c) -> VecResult<Sq16Kernel> {
                            KORVEL_TRY_ASSIGN(auto s, slice(c, true));
                            KORVEL_TRY_ASSIGN(auto o, slice(c, false));
                            auto kk = Sq16Kernel::make_adaptive(col.metric, query, s, o);
                            if (!kk) return unexpected(from_kernel(kk.error()));
                            return std::move(*kk);
                          }));
        auto score = [&](const RerankCandidate& c) -> VecResult<float> {
          KORVEL_TRY_ASSIGN(auto row, row_of(c, survivors, blocks, rb));
          auto it = kernels.find(c.cluster);
          if (it == kernels.end()) return unexpected(invariant(missing_kernel));
          auto d = it->second.distance_with_norm(row, norm_of(c.position));
          if (!d) return unexpected(from_kernel(d.error()));
          return *d;
        };
        // Lazily fetched metadata is scored on the calling thread.
        KORVEL_TRY_ASSIGN(auto r, par_map(use_pool, cands, score, /*allow_parallel=*/!lazy));
        hits = std::move(r.first);
        cpu = r.second;
      } else {
        KORVEL_TRY_ASSIGN(auto kernels, kernels_for<Sq8ResidualKernel>(cands, [&](uint32_t c) -> VecResult<Sq8ResidualKernel> {
                            KORVEL_TRY_ASSIGN(auto s, slice(c, true));
                            KORVEL_TRY_ASSIGN(auto o, slice(c, false));
                            auto kk = Sq8ResidualKernel::make(col.metric, query, s, divisor, o);
                            if (!kk) return unexpected(from_kernel(kk.error()));
                            return std::move(*kk);
                          }));
        auto score = [&](const RerankCandidate& c) -> VecResult<float> {
          KORVEL_TRY_ASSIGN(auto row, row_of(c, survivors, blocks, rb));
          auto it = kernels.find(c.cluster);
          if (it == kernels.end()) return unexpected(invariant(missing_kernel));
          auto d = it->second.distance_with_norm(
              row.first(dim), std::span<const int8_t>(reinterpret_cast<const int8_t*>(row.data() + dim), dim),
              norm_of(c.position));
          if (!d) return unexpected(from_kernel(d.error()));
          return *d;
        };
        // Lazily fetched metadata is scored on the calling thread.
        KORVEL_TRY_ASSIGN(auto r, par_map(use_pool, cands, score, /*allow_parallel=*/!lazy));
        hits = std::move(r.first);
        cpu = r.second;
      }
      break;
    }
  }
  const uint64_t c2 = op_stats::timed_section([&] { sort_and_cut(hits, k); });
  return std::pair(std::move(hits), saturating_add(cpu, c2));
}

}  // namespace korvel::superfile::vector::reader
