/*
 * Turns per-query observations into the smallest settings that reach a target recall.
 * observe_query adds one query at a time to coverage sums held in the caller's LawObservations,
 * whose cell and fine-cluster counts must be set first because they size the arrays. fit_laws then
 * finds the first position at which the average coverage meets the target, makes the laws monotone
 * and picks the rerank budgets. The two functions at the end work on stamped budgets and keep each
 * one paired with the pool it was observed on.
 */
#include "supertable/opann/width_laws.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvel::supertable::opann {

void observe_query(LawObservations& obs, size_t d, std::span<const uint32_t> cell_positions,
                   std::span<const std::optional<uint32_t>> fine_ranks) {
  auto& o = obs.depths[d];
  const double k = double(cell_positions.size());
  if (cell_positions.empty()) return;
  ++o.queries;
  o.cell_coverage.resize(obs.cells, 0.0);
  std::vector<uint64_t> at(obs.cells, 0);
  for (uint32_t p : cell_positions)
    if (p < obs.cells) ++at[p];
  // Counts the neighbours within the best p+1 cells: positions 0, 1, 2, 2 over three cells add
  // 0.25, 0.5 and 1.0.
  uint64_t running = 0;
  for (uint32_t p = 0; p < obs.cells; ++p) o.cell_coverage[p] += double(running += at[p]) / k;
  const uint32_t f_max = std::max<uint32_t>(obs.fine_clusters, 1);
  o.fine_coverage.resize(f_max, 0.0);
  std::vector<uint64_t> fat(f_max, 0);
  // A missing rank adds nothing but still counts in k, so it lowers the coverage.
  for (const auto& r : fine_ranks)
    if (r) ++fat[std::min(*r, f_max - 1)];
  running = 0;
  for (uint32_t f = 0; f < f_max; ++f) o.fine_coverage[f] += double(running += fat[f]) / k;
}

void make_monotone(Law& law) {
  uint32_t high = 0;
  for (auto& v : law) {
    // Zeros mean "not measured" and stay: {8, 0, 5, 20} becomes {8, 0, 8, 20}.
    if (v == 0) continue;
    high = std::max(high, v);
    v = high;
  }
}

namespace {

uint32_t smallest_reaching(const std::vector<double>& sums, double bar) {
  for (size_t i = 0; i < sums.size(); ++i)
    if (sums[i] >= bar) return uint32_t(i + 1);
  return 0;
}

uint32_t rerank_budget(std::vector<uint64_t> depths, double target) {
  if (depths.empty()) return 0;
  const size_t m = depths.size();
  // The smallest budget that covers the target share: 150 depths at 0.99 give ceil(148.5) = 149,
  // so index 148.
  const size_t i = std::min<size_t>(std::max<size_t>(size_t(std::ceil(double(m) * target)), 1) - 1, m - 1);
  // One order statistic of up to a million budgets: selected, not sorted.
  std::nth_element(depths.begin(), depths.begin() + ptrdiff_t(i), depths.end());
  if (depths[i] == kUnreachable) return 0;
  return uint32_t(std::min<uint64_t>(depths[i], std::numeric_limits<uint32_t>::max()));
}

}  // namespace

std::optional<CalibratedLaws> fit_laws(const LawObservations& obs) {
  if (obs.cells == 0) return std::nullopt;
  CalibratedLaws laws;
  const double t = obs.target_recall;
  for (size_t d = 0; d < 4; ++d) {
    const auto& o = obs.depths[d];
    if (o.queries == 0) continue;
    const double n = double(o.queries);
    std::vector<double> mean(o.cell_coverage.size());
    for (size_t p = 0; p < mean.size(); ++p) mean[p] = o.cell_coverage[p] / n;
    laws.width[d] = smallest_reaching(mean, t);
    laws.fine_depth[d] = smallest_reaching(o.fine_coverage, t * n);
  }
  make_monotone(laws.width);
  make_monotone(laws.fine_depth);
  // The pool check reads the widths as they are returned (after the monotone pass), so
  // a rerank budget never stands beside a width wider than the cells it was seen on.
  for (size_t d = 0; d < 4; ++d)
    if (laws.width[d] != 0 && laws.width[d] <= obs.probe_cells)
      laws.rerank[d] = rerank_budget(obs.depths[d].rerank_depths, t);
  make_monotone(laws.rerank);
  if (std::all_of(laws.width.begin(), laws.width.end(), [](uint32_t w) { return w == 0; })) return std::nullopt;
  laws.pool_cells = obs.probe_cells;
  return laws;
}

void merge_rerank_with_pools(Law& rerank, Law& pools, const Law& measured, uint32_t measured_pool) {
  for (size_t d = 0; d < 4; ++d) {
    // The larger budget wins and brings its pool along; on a tie the wider pool stays.
    if (measured[d] > rerank[d]) {
      rerank[d] = measured[d];
      pools[d] = measured_pool;
    } else if (measured[d] == rerank[d] && measured[d] != 0) {
      pools[d] = std::max(pools[d], measured_pool);
    }
  }
}

void clear_rerank_beyond_pool(const Law& width, Law& rerank, const Law& pools) {
  for (size_t d = 0; d < 4; ++d)
    if (width[d] > pools[d]) rerank[d] = 0;
}

}  // namespace korvel::supertable::opann
