#include "supertable/writer/first_width.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <vector>

#include <tbb/parallel_for.h>

#include "superfile/vector/distance.h"
#include "supertable/opann/width_laws.h"
#include "supertable/writer/cell_assignment.h"

namespace korvel::supertable::writer {

namespace {
using superfile::vector::Metric;

constexpr size_t kMeasuredDepths = 3;  // k = 1, 10, 100

// A fixed mix of a row index and a seed (splitmix64): rows are chosen by it rather than
// at strides, which a table written in a periodic order (round robin over sources)
// would alias to one part of the data.
uint64_t mix(uint64_t i, uint64_t seed) {
  uint64_t z = i + seed * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The `count` rows of n whose mix with `seed` is smallest, in ascending row order.
std::vector<uint64_t> chosen_rows(uint64_t n, uint64_t count, uint64_t seed) {
  std::vector<uint64_t> all(n);
  for (uint64_t i = 0; i < n; ++i) all[i] = i;
  if (count < n) {
    auto by_mix = [&](uint64_t a, uint64_t b) { return mix(a, seed) < mix(b, seed); };
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count), all.end(), by_mix);
    all.resize(count);
    std::sort(all.begin(), all.end());
  }
  return all;
}

struct Sample {
  std::span<const float> rows;
  uint64_t dim = 0;
  Metric metric{};
  std::vector<uint64_t> base;        // row index of each base row
  std::vector<const float*> ptrs;    // its values
  std::vector<float> inv_norms;      // cosine only: 1 / |row| (0 for a zero row)

  std::span<const float> row(uint64_t r) const { return rows.subspan(r * dim, dim); }
};

float inv_norm(std::span<const float> v) {
  double s = 0;
  for (float x : v) s += double(x) * double(x);
  return s > 0 ? static_cast<float>(1.0 / std::sqrt(s)) : 0.0f;
}

// Queries measured together: each base row is read once per block instead of once per
// query (the base sample is far larger than the caches).
constexpr size_t kQueryBlock = 8;

// The distances of the block's queries to every base row, query-major. A row's distance
// to a query has the same bits either way round, so the base row may be the one the
// kernel reads once.
void block_distances(const Sample& s, std::span<const uint64_t> queries, std::vector<float>& out) {
  const size_t nb = s.base.size(), nq = queries.size();
  out.resize(nq * nb);
  std::array<const float*, kQueryBlock> q{};
  for (size_t i = 0; i < nq; ++i) q[i] = s.row(queries[i]).data();
  const Metric m = s.metric == Metric::Cosine ? Metric::NegDot : s.metric;
  std::array<float, kQueryBlock> d{};
  for (size_t j = 0; j < nb; ++j) {
    superfile::vector::distances_to_rows(m, std::span<const float>(s.ptrs[j], s.dim),
                                         std::span<const float* const>(q.data(), nq), std::span<float>(d.data(), nq));
    for (size_t i = 0; i < nq; ++i) out[i * nb + j] = d[i];
  }
}

// The base rows nearest to query row `q` (itself left out), closest first, ties by row;
// `dist` holds its distance to every base row, `qi` the query's 1 / |q| (cosine only).
std::vector<uint64_t> nearest(const Sample& s, uint64_t q, float qi, size_t count, std::span<float> dist) {
  if (s.metric == Metric::Cosine) {
    for (size_t j = 0; j < dist.size(); ++j) dist[j] = 1.0f + dist[j] * qi * s.inv_norms[j];
  }
  std::vector<uint32_t> order;
  order.reserve(dist.size());
  for (uint32_t j = 0; j < dist.size(); ++j)
    if (s.base[j] != q && !std::isnan(dist[j])) order.push_back(j);
  count = std::min(count, order.size());
  auto closer = [&](uint32_t a, uint32_t b) { return dist[a] != dist[b] ? dist[a] < dist[b] : a < b; };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(count), order.end(), closer);
  std::vector<uint64_t> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(s.base[order[i]]);
  return out;
}

// The grid cell of every row named in `neighbours`, as the writer packs them.
std::optional<std::unordered_map<uint64_t, uint32_t>> cells_of(const Sample& s,
                                                               const superfile::vector::ClusterCentroids& grid,
                                                               const std::vector<std::vector<uint64_t>>& neighbours) {
  std::vector<uint64_t> named;
  for (const auto& list : neighbours) named.insert(named.end(), list.begin(), list.end());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<float> gathered;
  gathered.reserve(named.size() * s.dim);
  for (uint64_t r : named) {
    const auto v = s.row(r);
    gathered.insert(gathered.end(), v.begin(), v.end());
  }
  auto cells = nearest_cells(grid, s.metric, gathered);
  if (!cells) return std::nullopt;
  std::unordered_map<uint64_t, uint32_t> out;
  for (size_t i = 0; i < named.size(); ++i) out.emplace(named[i], (*cells)[i]);
  return out;
}

}  // namespace

std::optional<manifest::list::Law> measure_first_widths(std::span<const float> rows, uint64_t dim,
                                                        const superfile::vector::ClusterCentroids& grid,
                                                        Metric metric, double target_recall) {
  const uint64_t n = dim == 0 ? 0 : rows.size() / dim;
  if (n < kFirstWidthMinRows || grid.n_cent() == 0 || grid.dim() != dim || grid.stripped()) return std::nullopt;
  Sample s{rows, dim, metric, {}, {}, {}};
  const uint64_t n_base = std::min(n, kFirstWidthBaseRows);
  s.base = chosen_rows(n, n_base, 1);
  for (uint64_t r : s.base) {
    s.ptrs.push_back(rows.data() + r * dim);
    if (metric == Metric::Cosine) s.inv_norms.push_back(inv_norm(s.row(r)));
  }
  // Each depth looks as far into the base sample as the table's own k nearest reach.
  std::array<size_t, kMeasuredDepths> depth{};
  for (size_t d = 0; d < kMeasuredDepths; ++d) {
    const double scaled = std::ceil(double(opann::kStampedDepths[d]) * double(n_base) / double(n));
    depth[d] = static_cast<size_t>(std::clamp(scaled, 1.0, double(n_base - 1)));
  }
  const size_t deepest = *std::max_element(depth.begin(), depth.end());

  const auto queries = chosen_rows(n, std::min(kFirstWidthQueries, n / 16), 2);
  std::vector<float> q_inv(queries.size(), 1.0f);  // 1 / |q|, used by cosine only
  if (metric == Metric::Cosine)
    for (size_t i = 0; i < queries.size(); ++i) q_inv[i] = inv_norm(s.row(queries[i]));
  // Queries split over the caller's pool; each fills its own slot, so the result does
  // not depend on the threads.
  std::vector<std::vector<uint64_t>> neighbours(queries.size());
  const size_t blocks = (queries.size() + kQueryBlock - 1) / kQueryBlock;
  tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
    thread_local std::vector<float> dist;
    const size_t first = b * kQueryBlock, m = std::min(kQueryBlock, queries.size() - first);
    block_distances(s, std::span<const uint64_t>(queries).subspan(first, m), dist);
    for (size_t i = 0; i < m; ++i)
      neighbours[first + i] = nearest(s, queries[first + i], q_inv[first + i], deepest,
                                      std::span<float>(dist).subspan(i * s.base.size(), s.base.size()));
  });
  auto cells = cells_of(s, grid, neighbours);
  if (!cells) return std::nullopt;

  opann::LawObservations obs;
  obs.cells = grid.n_cent();
  obs.target_recall = target_recall;
  std::vector<float> unit(dim);
  std::vector<uint32_t> position(grid.n_cent());
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto q = s.row(queries[i]);
    std::copy(q.begin(), q.end(), unit.begin());
    if (metric == Metric::Cosine)
      for (float& x : unit) x *= q_inv[i];
    auto ranked = grid.rank_cells(metric, unit);
    if (!ranked) return std::nullopt;
    std::fill(position.begin(), position.end(), std::numeric_limits<uint32_t>::max());
    for (uint32_t p = 0; p < ranked->size(); ++p) position[(*ranked)[p].first] = p;
    for (size_t d = 0; d < kMeasuredDepths; ++d) {
      std::vector<uint32_t> at;
      for (size_t j = 0; j < std::min(depth[d], neighbours[i].size()); ++j)
        if (const uint32_t c = cells->at(neighbours[i][j]); c < position.size()) at.push_back(position[c]);
      opann::observe_query(obs, d, at, {});
    }
  }
  auto laws = opann::fit_laws(obs);
  if (!laws) return std::nullopt;
  manifest::list::Law width = laws->width;
  width[3] = 0;
  return width;
}

}  // namespace korvel::supertable::writer
