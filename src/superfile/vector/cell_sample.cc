/*
 * Picks a repeatable sample of a cell's rows and trains the cell's centroid table from it.
 * cell_sample_size says how many rows to draw, one of the samplers draws them through
 * strided_picks and returns them as row-major floats, and materialized_centroids clusters that
 * sample, splits oversized clusters and puts the centroids in chain order. The samplers differ
 * only in where the rows live: full-precision memory, quantized rows in memory, a spill read in
 * chunks, or a spill block already loaded. For a given row count, sample count and seed they pick
 * the same row positions.
 */
#include "superfile/vector/cell_sample.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "superfile/vector/centroid_table.h"
#include "superfile/vector/distance.h"
#include "superfile/vector/kmeans.h"
#include "utils/int128.h"

namespace korvel::superfile::vector {

namespace {

// A bit mixer with no state: the same input gives the same output, which keeps the jittered picks
// repeatable from the seed alone.
uint64_t splitmix(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// IEEE-754 total order key of an f32.
int32_t total_key(float f) {
  int32_t b;
  std::memcpy(&b, &f, 4);
  // Negative floats have larger bit patterns for larger magnitudes, so flipping the low 31 bits
  // reverses them into ascending order. -0.0 becomes -1, just below the 0 of +0.0, and a NaN with
  // a clear sign bit lands above +infinity.
  return b < 0 ? int32_t(uint32_t(b) ^ 0x7FFFFFFFu) : b;
}

void normalise_row(std::span<float> row) {
  float ss = 0;
  for (float x : row) ss = ss + x * x;
  const float n = std::sqrt(ss);
  // A zero, subnormal, infinite or NaN length leaves the row as it was, since its inverse would
  // not give a usable factor.
  if (!std::isnormal(n)) return;
  const float inv = 1.0f / n;
  for (float& x : row) x = x * inv;
}

// The product is formed in 128 bits, so only the quotient has to fit in 64.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) { return uint64_t((UInt128)a * b / c); }

}  // namespace

// Cells of up to 80000 rows get at most 64 clusters, larger ones the full request, and neither
// more than one per row. With k_req = 200, 1000 rows give 64 and 100000 rows give 200. An empty
// cell still yields 1.
uint64_t cell_initial_clusters(uint64_t n, uint64_t k_req) {
  const uint64_t c = n > 80000 ? std::max<uint64_t>(k_req, 1) : std::min<uint64_t>(std::max<uint64_t>(k_req, 1), 64);
  return std::min(std::max<uint64_t>(n, 1), c);
}

uint64_t cell_sample_size(const VectorConfig& cfg, uint64_t n, uint64_t k_req) {
  if (cfg.centroids) return 0;
  // The same cluster rule as cell_initial_clusters; the two must change together, or the sample is
  // sized for a different k than the one trained.
  const uint64_t c = n > 80000 ? std::max<uint64_t>(k_req, 1) : std::min<uint64_t>(std::max<uint64_t>(k_req, 1), 64);
  const uint64_t kp = std::min(n, c);
  return std::min(n, partition_kmeans_sample_size(kp, n, cfg.kmeans_pts_per_centroid));
}

// With count below total the picks are strictly ascending, which the chunked spill reader relies
// on. Small cells use an even stride: 4 of 10 rows gives 0, 2, 5, 7. With count above total the
// list runs past the last row, which the spill samplers report as an error.
std::vector<uint64_t> strided_picks(uint64_t total, uint64_t count, uint64_t seed) {
  std::vector<uint64_t> out(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (count >= total) out[i] = i;
    else if (total <= 80000) out[i] = mul_div(i, total, count);
    else {
      const uint64_t lo = mul_div(i, total, count);
      const uint64_t hi = std::min(mul_div(i + 1, total, count), total);
      const uint64_t w = std::max<uint64_t>(hi - lo, 1);
      const uint64_t h = splitmix(seed ^ 0xA5A55A5AC3C33C3CULL ^ i);
      // One pick falls in each window [lo, hi), so a regular pattern in the row order does not
      // line up with the stride. For 1000 of 100000 rows, pick 3 lies somewhere in 300 to 399.
      out[i] = lo + h % w;
    }
  }
  return out;
}

std::vector<float> sample_fp32_rows(std::span<const float> rows, uint64_t count, uint64_t d, uint64_t seed,
                                    bool normalise) {
  const uint64_t total = rows.size() / std::max<uint64_t>(d, 1);
  const auto picks = strided_picks(total, count, seed);
  std::vector<float> out(count * d);
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(out.data() + i * d, rows.data() + picks[i] * d, 4 * d);
    if (normalise) normalise_row(std::span<float>(out.data() + i * d, d));
  }
  return out;
}

namespace {

BResult<void> dequantize_into(const MaterializedIvfRow& m, uint64_t d, std::span<float> out, const char* who) {
  const RerankCodecOps* ops = cold_path_ops(m.row.codec);
  if (ops == nullptr) return unexpected(build_invariant(who));
  static const std::vector<float> none;
  // A row without a scale or offset passes an empty vector, leaving it to the codec's routine to
  // accept or refuse that.
  const auto& s = m.row.scale ? *m.row.scale : none;
  const auto& o = m.row.offset ? *m.row.offset : none;
  KORVEL_BTRY_VEC(ops->dequantize_row_into(m.row.codes, m.row.residuals, d, s, o, out));
  return {};
}

}  // namespace

BResult<std::vector<float>> sample_ram_materialized_rows(std::span<const MaterializedIvfRow> rows, uint64_t count,
                                                         uint64_t d, uint64_t seed) {
  const auto picks = strided_picks(rows.size(), count, seed);
  std::vector<float> out(count * d);
  for (uint64_t i = 0; i < count; ++i)
    KORVEL_TRY(dequantize_into(rows[picks[i]], d, std::span<float>(out.data() + i * d, d),
                               "materialized source uses a quantized-rerank codec"));
  return out;
}

BResult<std::vector<float>> sample_spilled_materialized_rows(const SpilledCellRows& spill, uint64_t count,
                                                             uint64_t chunk_rows, uint64_t seed) {
  std::vector<float> out;
  if (count == 0) return out;
  const uint64_t d = spill.dim;
  const auto picks = strided_picks(spill.n_rows, count, seed);
  out.resize(count * d);
  KORVEL_TRY_ASSIGN(auto reader, spill.reader());
  const RerankCodecOps* ops = cold_path_ops(spill.codec);
  if (ops == nullptr) return unexpected(build_invariant("materialized spill uses a quantized-rerank codec"));
  SpillRowBlock block;
  uint64_t base = 0, next = 0;
  while (base < spill.n_rows) {
    KORVEL_TRY(reader.next_block(chunk_rows, block));
    if (block.size() == 0) break;
    // A single forward pass is enough because the picks ascend: each block serves the picks below
    // its end, and `next` carries over to the following block.
    while (next < count && picks[next] < base + block.size()) {
      const size_t i = picks[next] - base;
      KORVEL_BTRY_VEC(ops->dequantize_row_into(block.codes(i), block.residuals(i), d, *block.scale(i),
                                               *block.offset(i), std::span<float>(out.data() + next * d, d)));
      ++next;
    }
    base += block.size();
  }
  // Reached when the spill ends before the last pick; without it the tail of `out` would be
  // returned as zero vectors.
  if (next < count)
    return unexpected(build_schema(fmt::format("materialized spill yielded {} of {} training rows", next, count)));
  return out;
}

// When the block holds the whole cell, this picks the same rows as the streamed sampler, so the
// choice between holding and streaming does not change the training sample.
BResult<std::vector<float>> sample_spill_block(const SpillRowBlock& block, uint64_t count, uint64_t d, uint64_t seed) {
  std::vector<float> out;
  if (count == 0) return out;
  const RerankCodecOps* ops = cold_path_ops(block.codec());
  if (ops == nullptr) return unexpected(build_invariant("materialized spill uses a quantized-rerank codec"));
  const auto picks = strided_picks(block.size(), count, seed);
  out.resize(count * d);
  for (uint64_t i = 0; i < count; ++i) {
    if (picks[i] >= block.size())
      return unexpected(build_schema(fmt::format("materialized spill yielded {} of {} training rows", i, count)));
    const size_t r = picks[i];
    KORVEL_BTRY_VEC(ops->dequantize_row_into(block.codes(r), block.residuals(r), d, *block.scale(r), *block.offset(r),
                                             std::span<float>(out.data() + i * d, d)));
  }
  return out;
}

BResult<CellCentroids> materialized_centroids(const VectorConfig& cfg, uint64_t k_req, uint64_t n,
                                              std::span<const float> sample) {
  const uint64_t d = cfg.dim;
  // Configured centroids are returned in their given order, with no training, splitting or
  // chaining.
  if (cfg.centroids) return CellCentroids{cfg.centroids->size() / std::max<uint64_t>(d, 1), *cfg.centroids};
  if (d == 0) return unexpected(build_invariant("cell centroids of dimension 0"));
  const uint64_t kp = cell_initial_clusters(n, k_req);
  KORVEL_BTRY_VEC_ASSIGN(auto km, kmeans_with_assignments(sample, d, kp, 5, cfg.seed));
  std::vector<float> cents = std::move(km.centroids);
  uint64_t k = cents.size() / d;

  // Split clusters that came out much larger than the target.
  const uint64_t s = sample.size() / d;
  if (s > 0 && k >= 2) {
    // The target is the average sample rows per requested cluster, rounded up. With s = 1000 and
    // kp = 4 it is 250, so a cluster is split once it holds more than 500 rows.
    const uint64_t t = std::max<uint64_t>((s + kp - 1) / kp, 1);
    // The passes are capped at four, so some clusters may remain over the limit.
    for (uint64_t p = 0; p < 4; ++p) {
      std::vector<uint32_t> assign;
      // The training assignments fit only the untouched centroids of the first pass; later passes
      // have moved and added some, so the sample is assigned again.
      bool reuse = p == 0 && km.assignments.size() == s;
      if (reuse)
        for (uint32_t a : km.assignments)
          if (a >= k) reuse = false;
      if (reuse) assign = km.assignments;
      else {
        assign.assign(s, 0);
        KORVEL_BTRY_VEC(assign_to_centroids(sample, cents, d, k, assign));
      }
      std::vector<uint64_t> counts(k, 0);
      for (uint32_t a : assign) counts[a]++;
      std::vector<uint64_t> over;
      for (uint64_t c = 0; c < k; ++c)
        if (counts[c] > 2 * t) over.push_back(c);
      if (over.empty()) break;
      for (uint64_t r : over) {
        std::vector<float> rows;
        for (uint64_t i = 0; i < s; ++i)
          if (assign[i] == r) rows.insert(rows.end(), sample.begin() + i * d, sample.begin() + (i + 1) * d);
        const uint64_t L = rows.size() / d;
        // Enough parts to bring each near the target: 600 rows at a target of 250 give 3.
        const uint64_t m = std::min(L, std::max<uint64_t>((L + t - 1) / t, 2));
        // The cluster fills the low bits and the pass the high ones, giving each split its own
        // repeatable seed.
        const uint64_t sub_seed = cfg.seed + 101 + (r | (p << 32));
        KORVEL_BTRY_VEC_ASSIGN(auto sub, kmeans_with_assignments(rows, d, m, 5, sub_seed));
        // The first part replaces centroid r and the rest go to the end, so the indices in `over`
        // and `assign` stay valid for the remaining splits. k is refreshed only after the loop.
        std::memcpy(cents.data() + r * d, sub.centroids.data(), 4 * d);
        cents.insert(cents.end(), sub.centroids.begin() + d, sub.centroids.end());
      }
      k = cents.size() / d;
    }
  }
  if (k > UINT32_MAX) return unexpected(build_schema("cell training produced more than 4294967295 clusters"));

  // Chain order: start nearest the mean, then always the nearest unvisited centroid.
  if (k >= 3) {
    KORVEL_BTRY_VEC_ASSIGN(auto mean, mean_f32_cluster_major(cents, d, k));
    auto row = [&](uint64_t c) { return std::span<const float>(cents.data() + c * d, d); };
    std::vector<bool> used(k, false);
    std::vector<uint64_t> chain;
    chain.reserve(k);
    uint64_t cur = 0;
    int32_t best = 0;
    for (uint64_t c = 0; c < k; ++c) {
      // Integer keys give a defined order even for NaN distances, and the strict comparison keeps
      // the lowest index on ties. One-dimensional centroids 0, 10, 4, 5 have mean 4.75, so the
      // chain runs 5, 4, 0, 10.
      const int32_t key = total_key(l2_sq(row(c), mean));
      if (c == 0 || key < best) best = key, cur = c;
    }
    used[cur] = true;
    chain.push_back(cur);
    while (chain.size() < k) {
      uint64_t nxt = UINT64_MAX;
      for (uint64_t c = 0; c < k; ++c) {
        if (used[c]) continue;
        const int32_t key = total_key(l2_sq(row(c), row(cur)));
        // The sentinel makes the first unvisited centroid set `best` afresh, since it still holds
        // the key of the previous step. The search compares against every unvisited centroid, so
        // the chain costs on the order of k * k distances.
        if (nxt == UINT64_MAX || key < best) best = key, nxt = c;
      }
      used[nxt] = true;
      chain.push_back(nxt);
      cur = nxt;
    }
    std::vector<float> ordered(k * d);
    // This renumbers the clusters, so the assignments from training no longer match the returned
    // table and rows must be assigned against it anew.
    for (uint64_t i = 0; i < k; ++i) std::memcpy(ordered.data() + i * d, cents.data() + chain[i] * d, 4 * d);
    cents = std::move(ordered);
  }
  return CellCentroids{k, std::move(cents)};
}

}  // namespace korvel::superfile::vector
