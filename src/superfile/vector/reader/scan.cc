// The 1-bit shortlist scan: estimates every row of the probed clusters from its sign
// code and keeps the best L. Exact row-major estimates, or 64-code blocks scored from a
// per-query lookup table over a per-column cache of transposed codes.
#include <roaring/roaring.hh>

#include <algorithm>

#include "runtime_bridge.h"
#include "superfile/vector/reader/parallel.h"
#include "runtime_metrics/op_stats.h"
#include "superfile/vector/reader/vector_reader.h"
#include "superfile/vector/simd_dispatch.h"
#include "utils/le_bytes.h"
#include "utils/log.h"

namespace korvel::superfile::vector::reader {

namespace op_stats = runtime_metrics::op_stats;

size_t TransposedCodeCache::size() const {
  std::lock_guard l(mu_);
  return map_.size();
}

std::shared_ptr<const std::vector<uint8_t>> TransposedCodeCache::get_or_build(
    uint32_t key, std::span<const uint8_t> codes, uint64_t count, uint64_t code_bytes,
    const std::shared_ptr<memory::ConnectionMemoryBudget>& budget) {
  {
    std::lock_guard l(mu_);
    if (auto it = map_.find(key); it != map_.end()) return it->second.buffer;
  }
  if (refused_.load()) return nullptr;
  const uint64_t charge = (count + 63) / 64 * code_bytes * 64;
  std::shared_ptr<memory::Reservation> reservation;
  if (budget) {
    auto r = budget->try_reserve(charge);
    if (!r) {
      refused_.store(true);
      log::warn("korvel::superfile::vector",
                "vector scan: connection memory budget declined the transposed-code cache; this reader keeps the "
                "exact row-major estimator",
                {{"transposed_len", std::to_string(charge)}});
      return nullptr;
    }
    reservation = std::make_shared<memory::Reservation>(std::move(*r));
  }
  auto buf = std::make_shared<const std::vector<uint8_t>>(build_transposed_code_cache(codes, count, code_bytes));
  std::lock_guard l(mu_);
  auto [it, fresh] = map_.try_emplace(key, Entry{buf, std::move(reservation)});
  return it->second.buffer;
}

namespace {

struct ScanShared {
  const ColumnReader* column;
  std::span<const float> q;
  const LutQuery* lut;  // null: row-major
  const ProbeCtx* ctx;
  uint64_t code_bytes;
  uint64_t limit;
};

}  // namespace

// The ranks are gathered unordered and cut to the best `limit` only when twice as many
// are held (a heap's update per row cost a tenth of a written table's query, whose
// probes list thousands of rows each): between cuts the floor is the `limit`-th best of
// the ranks at the last cut, never better than the true one, so it drops no row the
// true floor would keep.
void ScanFloor::offer(std::span<const ShortlistEntry> kept) {
  if (limit_ == 0 || kept.empty()) return;
  const uint32_t floor = rank();
  std::lock_guard l(mu_);
  const bool first = best_.size() < limit_;
  for (const auto& e : kept) {
    const uint32_t r = estimate_rank(e.estimate);
    if (r <= floor) best_.push_back(r);
  }
  if (best_.size() < limit_ || (!first && best_.size() < 2 * limit_)) return;
  const auto at = best_.begin() + static_cast<std::ptrdiff_t>(limit_ - 1);
  std::nth_element(best_.begin(), at, best_.end());
  best_.resize(limit_);
  rank_.store(*at, std::memory_order_relaxed);
}

// The cut's estimate is selected among plain integers (the comparator's branches on
// whole entries cost most of a cut), and only rows tied at it are ranked by local id.
void cut_shortlist(std::vector<ShortlistEntry>& buf, uint64_t limit) {
  if (limit == 0) {
    buf.clear();
    return;
  }
  if (limit >= buf.size()) return;
  // Per-thread scratch: a query cuts a shortlist in dozens of cells.
  thread_local std::vector<uint32_t> ranks, sorted, tied_ids;
  ranks.resize(buf.size());
  for (size_t i = 0; i < buf.size(); ++i) ranks[i] = estimate_rank(buf[i].estimate);
  sorted.assign(ranks.begin(), ranks.end());
  std::nth_element(sorted.begin(), sorted.begin() + (limit - 1), sorted.end());
  const uint32_t at = sorted[limit - 1];
  tied_ids.clear();
  size_t better = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (ranks[i] < at) ++better;
    else if (ranks[i] == at) tied_ids.push_back(buf[i].local_id);
  }
  // Of the rows tied at the cut, those with the `take` smallest ids (of rows sharing an
  // id, which one cell never holds, the first in `buf`).
  const size_t take = limit - better;
  uint32_t last_id = UINT32_MAX;
  size_t at_last = SIZE_MAX;
  if (tied_ids.size() > take) {
    std::nth_element(tied_ids.begin(), tied_ids.begin() + (take - 1), tied_ids.end());
    last_id = tied_ids[take - 1];
    at_last = take - size_t(std::count_if(tied_ids.begin(), tied_ids.end(), [&](uint32_t id) { return id < last_id; }));
  }
  size_t w = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    bool keep = ranks[i] < at;
    if (ranks[i] == at) keep = buf[i].local_id < last_id || (buf[i].local_id == last_id && at_last > 0 && at_last--);
    if (keep) buf[w++] = buf[i];
  }
  buf.resize(w);
}

namespace {

uint64_t twice(uint64_t l) { return l > UINT64_MAX / 2 ? UINT64_MAX : 2 * l; }

void scan_cluster_row_major(const ScanShared& s, const BlockMeta& e, const uint8_t* codes, const uint8_t* ids,
                            std::vector<ShortlistEntry>& out) {
  const uint64_t dim = s.column->dim, cb = s.code_bytes;
  const auto& table = s.column->quantizer->table();
  const bool avx512 = simd_dispatch::avx512_enabled();
  const float total = avx512 ? sum_f32_avx512(s.q) : 0.0f;
  const uint32_t floor = s.ctx->floor ? s.ctx->floor->rank() : UINT32_MAX;
  for (uint64_t r = 0; r < e.count; ++r) {
    const uint32_t id = uint32_t(ids[4 * r]) | uint32_t(ids[4 * r + 1]) << 8 | uint32_t(ids[4 * r + 2]) << 16 |
                        uint32_t(ids[4 * r + 3]) << 24;
    if (s.ctx->allow && !s.ctx->allow->contains(id)) continue;
    if (s.ctx->deny && s.ctx->deny->contains(id)) continue;
    const uint8_t* code = codes + r * cb;
    float est;
    if (avx512) {
      est = estimate_dot_rotated_avx512(s.q, std::span<const uint8_t>(code, cb), dim, total);
    } else {
      est = 0;
      const uint64_t full = dim / 8;
      for (uint64_t k = 0; k < full; ++k) {
        const auto& row = table[code[k]];
        for (int t = 0; t < 8; ++t) est += s.q[8 * k + t] * row[t];
      }
      for (uint64_t i = full * 8; i < dim; ++i) {
        const bool set = (code[full] >> (i - full * 8)) & 1;
        est += set ? s.q[i] : -s.q[i];
      }
    }
    if (estimate_rank(est) > floor) continue;
    out.push_back({id, est, uint32_t(e.start + r), uint32_t(e.cluster)});
  }
}

void scan_cluster(const ScanShared& s, const BlockMeta& e, const Bytes& block, std::vector<ShortlistEntry>& out) {
  const uint64_t cb = s.code_bytes;
  // The driver builds every block from a range of at least this size; a shorter one is
  // skipped rather than read past.
  if (block.size() < uint64_t(e.count) * (cb + 4)) return;
  const uint8_t* codes = block.data();
  const uint8_t* ids = block.data() + uint64_t(e.count) * cb;
  std::shared_ptr<const std::vector<uint8_t>> tr;
  if (s.lut)
    tr = s.column->transposed->get_or_build(e.start, std::span<const uint8_t>(codes, uint64_t(e.count) * cb), e.count,
                                            cb, s.ctx->budget);
  if (tr) {
    // The blocks are scored in this loop, not through a callback: a cell holds a cluster
    // or two of a few dozen rows, and the callback's set-up cost as much as its scores.
    if (const auto kernel = code_block_kernel(cb, *s.lut)) {
      alignas(64) float est[64];
      const uint64_t bs = cb * 64, n_blocks = tr->size() / bs;
      const uint32_t floor = s.ctx->floor ? s.ctx->floor->rank() : UINT32_MAX;
      if (floor == UINT32_MAX) out.reserve(out.size() + std::min<uint64_t>(e.count, 64 * n_blocks));
      for (uint64_t b = 0; b < n_blocks; ++b) {
        (*kernel)(tr->data() + b * bs, cb, *s.lut, est);
        for (uint64_t t = 0; t < 64 && 64 * b + t < e.count; ++t) {
          if (estimate_rank(est[t]) > floor) continue;
          const uint64_t r = 64 * b + t;
          const uint32_t id = utils::le::load_u32(ids + 4 * r);
          if (s.ctx->deny && s.ctx->deny->contains(id)) continue;
          out.push_back({id, est[t], uint32_t(e.start + r), uint32_t(e.cluster)});
        }
      }
    }
  } else {
    scan_cluster_row_major(s, e, codes, ids, out);
  }
  if (out.size() >= twice(s.limit)) cut_shortlist(out, s.limit);
}

}  // namespace

VecResult<std::pair<std::vector<ShortlistEntry>, uint64_t>> scan_shortlist(
    const std::vector<BlockMeta>& entries, const std::vector<Bytes>& blocks, uint64_t code_bytes, uint64_t limit,
    const ColumnReader& column, const ProbeCtx& ctx) {
  const size_t n_clusters = std::min(entries.size(), blocks.size());
  if (ctx.query.size() != column.dim)
    return unexpected(VecError::inconsistent_index(
        fmt::format("invariant: rotated query of {} values for a column of dimension {}", ctx.query.size(), column.dim)));
  std::optional<LutQuery> made;
  const LutQuery* lut = nullptr;
  // Deleted rows are dropped as the blocks' rows are listed: a superfile with a single
  // deleted row scanned every cell with the row-major estimator, five times slower. An
  // allow set keeps the row-major scan, which estimates only the rows it admits.
  if (!ctx.allow && (simd_dispatch::has_vbmi() || simd_dispatch::avx2_enabled())) {
    const LutQuery& l = ctx.lut ? *ctx.lut : made.emplace(LutQuery::make(ctx.query));
    if (!l.within_bound()) lut_overflow_fallback_warn_once(l.groups);
    else lut = &l;
  }
  ScanShared s{&column, ctx.query, lut, &ctx, code_bytes, limit};
  uint64_t total_rows = 0;
  for (size_t i = 0; i < n_clusters; ++i) total_rows += entries[i].count;
  std::vector<ShortlistEntry> out;
  uint64_t cpu = 0;
  if (!ctx.split_scan || n_clusters < 2 || total_rows <= 2047 || pool_width(ctx.pool) == 1) {
    out.reserve(std::min<uint64_t>(twice(limit), total_rows));
    cpu = op_stats::timed_section([&] {
      for (size_t i = 0; i < n_clusters; ++i) scan_cluster(s, entries[i], blocks[i], out);
    });
  } else {
    const size_t threads = pool_width(ctx.pool);
    const size_t runs = std::max<size_t>(1, std::min(n_clusters, threads));
    const size_t chunk = std::max<size_t>(1, (n_clusters + runs - 1) / runs);
    auto job = [&]() -> std::pair<std::vector<ShortlistEntry>, uint64_t> {
      const size_t n_runs = (n_clusters + chunk - 1) / chunk;
      std::vector<std::vector<ShortlistEntry>> parts(n_runs);
      std::vector<uint64_t> cpus(n_runs, 0);
      auto one = [&](size_t r) {
        cpus[r] = op_stats::timed_section([&] {
          for (size_t i = r * chunk; i < std::min(n_clusters, (r + 1) * chunk); ++i)
            scan_cluster(s, entries[i], blocks[i], parts[r]);
        });
      };
      parallel_for_runs(n_runs, one);
      std::vector<ShortlistEntry> merged;
      uint64_t c = 0;
      for (size_t r = 0; r < n_runs; ++r) {
        merged.insert(merged.end(), parts[r].begin(), parts[r].end());
        if (merged.size() >= twice(limit)) cut_shortlist(merged, limit);
        c = cpus[r] > UINT64_MAX - c ? UINT64_MAX : c + cpus[r];
      }
      return {std::move(merged), c};
    };
    auto r = runtime_bridge::run_on_pool(ctx.pool, "vector shortlist scan", job);
    if (!r) return unexpected(VecError::task_dropped("scan"));
    out = std::move(r->first);
    cpu = r->second;
  }
  cut_shortlist(out, limit);
  return std::pair(std::move(out), cpu);
}

}  // namespace korvel::superfile::vector::reader
