// The width-law calibration's second half: merging the partial lists of parallel
// passes, observing the shard and cell views, and fitting the laws.
#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>

#include "superfile/vector/centroid_table.h"
#include "superfile/vector/distance.h"
#include "supertable/opann/calibration_lists.h"
#include "supertable/opann/width_law_calibration.h"
#include "utils/int128.h"
#include "utils/log.h"

namespace korvel::supertable::opann {

namespace {
using calibration_lists::add_saturating;
using calibration_lists::nearer;
using calibration_lists::push_bounded;
}  // namespace

namespace {
// Keeps each id once, at its least distance, and past the bound only the nearest
// kExactBound by (distance, id). Rows are seen once per cell holding a copy, at one
// distance, so compacting late keeps the same rows as compacting after every merge.
template <class Exact>
void compact_exact(std::vector<Exact>& list) {
  // Ties on distance fall back to the id, so which rows survive the cut does not depend on the
  // order in which partial lists arrived.
  const auto nearer_exact = [](const Exact& a, const Exact& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
  };
  if (list.size() > kExactBound) {
    // The nearest kExactBound entries, when no id repeats among them, are each their
    // id's nearest entry and beat every other id's: the kept set without sorting by id.
    std::nth_element(list.begin(), list.begin() + kExactBound - 1, list.end(), nearer_exact);
    // The ids are copied out so that sorting them for the duplicate check leaves the partitioned
    // list as it is. One repeated id among the nearest means a slot is wasted on a copy, and the
    // full path below has to run.
    std::vector<StableId> kept(kExactBound);
    for (size_t i = 0; i < kExactBound; ++i) kept[i] = list[i].id;
    std::sort(kept.begin(), kept.end());
    if (std::adjacent_find(kept.begin(), kept.end()) == kept.end()) {
      list.resize(kExactBound);
      std::sort(list.begin(), list.end(), nearer_exact);
      return;
    }
  }
  // Sorting by id and then distance puts an id's nearest copy first, and unique keeps the first of
  // each run: (7, 0.4), (9, 0.3), (7, 0.2) becomes (7, 0.2), (9, 0.3).
  std::sort(list.begin(), list.end(), [](const Exact& a, const Exact& b) {
    return a.id != b.id ? a.id < b.id : a.distance < b.distance;
  });
  list.erase(std::unique(list.begin(), list.end(), [](const Exact& a, const Exact& b) { return a.id == b.id; }),
             list.end());
  // This return leaves the list in id order, while the other two exits leave it nearest first. A
  // caller that needs distance order must sort again, as sorted_exact does.
  if (list.size() <= kExactBound) return;
  std::sort(list.begin(), list.end(), [](const Exact& a, const Exact& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
  });
  list.resize(kExactBound);
}
}  // namespace

// Folds one pass's lists into the shared ones, query by query. The three mutexes are taken one
// after another and never nested, so two merges may interleave between the sections but not inside
// one. Entries for queries past the end of the shared lists are ignored.
void WidthLawCalibration::merge_partial(std::vector<std::vector<Exact>> exact, std::vector<std::vector<Cand>> router,
                                        uint64_t bound, std::vector<Histogram> histograms) {
  {
    // Lists are compacted once they hold several bounds' worth, not at every merge: a
    // merge per cell re-sorting a thousand entries per query dominated the measurement.
    std::lock_guard lock(exact_mu_);
    for (size_t q = 0; q < exact.size() && q < exact_.size(); ++q) {
      if (exact[q].empty()) continue;
      auto& list = exact_[q];
      list.insert(list.end(), exact[q].begin(), exact[q].end());
      // Up to this size a list may hold repeated ids and is in no particular order, so whoever
      // reads exact_ runs compact_exact first.
      if (list.size() <= 4 * kExactBound) continue;
      compact_exact(list);
      // A full list means that a row farther than its farthest entry can no longer enter, so that
      // distance becomes the query's bound. A shorter list could still take a row at any distance
      // and leaves the bound alone. The min keeps the bound from rising again.
      if (list.size() == kExactBound && q < exact_bound_.size())
        exact_bound_[q] = std::min(exact_bound_[q], std::max_element(list.begin(), list.end(),
                                                                     [](const Exact& a, const Exact& b) {
                                                                       return a.distance < b.distance;
                                                                     })->distance);
    }
  }
  if (!router.empty()) {
    std::lock_guard lock(router_mu_);
    for (size_t q = 0; q < router.size() && q < router_hits_.size(); ++q)
      for (const auto& c : router[q]) push_bounded(router_hits_[q], c, size_t(bound), nearer<Cand>);
  }
  if (histograms.empty() || !observation_) return;
  std::lock_guard lock(hist_mu_);
  for (size_t q = 0; q < histograms.size() && q < histograms_.size(); ++q)
    if (!histograms[q].empty()) add_saturating(histograms_[q], histograms[q]);
}

void WidthLawCalibration::observe_shard_views(
    std::span<const superfile::vector::reader::CellFineCalibrationView> views) {
  observe_shard_views(views, [](size_t n, const std::function<void(size_t)>& body) {
    for (size_t i = 0; i < n; ++i) body(i);
  });
}

// Turns the lists around, from query to neighbours into cell to (query, id), so that a view looks
// up just the neighbours stored in its own cell. It compacts exact_ in place under the lock, and
// the result is a snapshot that later merges do not change.
WidthLawCalibration::NeighboursByCell WidthLawCalibration::neighbours_by_cell() {
  NeighboursByCell by_cell;
  std::lock_guard lock(exact_mu_);
  for (uint32_t q = 0; q < exact_.size(); ++q) {
    compact_exact(exact_[q]);
    for (const auto& e : exact_[q]) by_cell[e.cell].emplace_back(q, e.id);
  }
  return by_cell;
}

namespace {
using Rank = std::pair<std::tuple<uint32_t, StableId, uint32_t>, uint32_t>;
}  // namespace

// The rank of each neighbour's fine cluster among the view's, by the query's distance
// to the fine centroids.
static std::vector<Rank> fine_ranks_in(const WidthLawCalibration::NeighboursByCell& by_cell,
                                       const superfile::vector::reader::CellFineCalibrationView& view, uint64_t dim,
                                       std::atomic<uint32_t>& max_fine_clusters,
                                       const std::function<std::span<const float>(uint32_t)>& query,
                                       superfile::vector::Metric metric) {
  // The result stays empty, and the shared cluster maximum untouched, for a view without a cell
  // id, without clusters, of another dimension, or whose cell holds no sampled neighbour.
  std::vector<Rank> found;
  if (!view.cell_id) return found;
  auto entries = by_cell.find(*view.cell_id);
  if (entries == by_cell.end() || view.n_clusters == 0 || view.dim != dim) return found;
  uint32_t seen = max_fine_clusters.load();
  const uint32_t clusters = uint32_t(std::min<uint64_t>(view.n_clusters, UINT32_MAX));
  // Raises the shared maximum without a lock. A failed exchange reloads `seen`, so the loop ends
  // once this thread's count is stored or another thread has stored one at least as large.
  while (seen < clusters && !max_fine_clusters.compare_exchange_weak(seen, clusters)) {
  }
  std::map<uint32_t, std::vector<uint32_t>> rank_of;  // per query: cluster -> rank
  for (const auto& [q, id] : entries->second) {
    auto at = view.cluster_by_stable_id.find(static_cast<UInt128>(id));
    // A neighbour the view does not place in a valid cluster gets no rank; observe_depths later
    // passes it on as an empty optional.
    if (at == view.cluster_by_stable_id.end() || at->second >= view.n_clusters) continue;
    auto ranks = rank_of.find(q);
    if (ranks == rank_of.end()) {
      // Asks for all clusters, not a few, because a neighbour may sit in the farthest one. This
      // runs once per query and view, and the query's other neighbours reuse the result from
      // rank_of.
      auto ranked = superfile::vector::nearest_k_centroids_bytes(metric, query(q), view.centroids.span(),
                                                                 view.n_clusters, dim, view.n_clusters);
      // Inverts the ranking into cluster -> rank: clusters ranked 2, 0, 1 give pos = {1, 2, 0}.
      // UINT32_MAX marks a cluster without a rank; if the ranking fails, the whole vector keeps it
      // and the query's neighbours in this view are skipped.
      std::vector<uint32_t> pos(view.n_clusters, UINT32_MAX);
      if (ranked)
        for (uint32_t r = 0; r < ranked->size(); ++r)
          if ((*ranked)[r].first < pos.size()) pos[(*ranked)[r].first] = r;
      ranks = rank_of.emplace(q, std::move(pos)).first;
    }
    const uint32_t p = ranks->second[at->second];
    if (p != UINT32_MAX) found.push_back({{q, id, *view.cell_id}, p});
  }
  return found;
}

void WidthLawCalibration::observe_shard_views(
    std::span<const superfile::vector::reader::CellFineCalibrationView> views, const ParallelFor& parallel_for) {
  if (ids_.empty()) return;
  const auto by_cell = neighbours_by_cell();
  const auto query_of = [this](uint32_t q) { return query(q); };
  // Each worker writes only its own slot, so the ranking runs without a lock, and fine_mu_ is
  // taken just for the copy into the map.
  std::vector<std::vector<Rank>> found(views.size());
  parallel_for(views.size(), [&](size_t i) {
    found[i] = fine_ranks_in(by_cell, views[i], dim_, max_fine_clusters_, query_of, metric_);
  });
  // In view order, as one thread would have recorded them.
  std::lock_guard lock(fine_mu_);
  // If two views give a rank for the same (query, id, cell), the later view's rank replaces the
  // earlier one, which is why the order of this loop matters.
  for (const auto& ranks : found)
    for (const auto& [key, p] : ranks) fine_ranks_[key] = p;
}

// The one-view form: the caller builds `neighbours` once with neighbours_by_cell and passes it for
// each cell, so the lists are not compacted and inverted again per view. Ranking happens before
// the lock is taken.
void WidthLawCalibration::observe_cell_view(const NeighboursByCell& neighbours,
                                            const superfile::vector::reader::CellFineCalibrationView& view) {
  if (ids_.empty()) return;
  const auto found =
      fine_ranks_in(neighbours, view, dim_, max_fine_clusters_, [this](uint32_t q) { return query(q); }, metric_);
  std::lock_guard lock(fine_mu_);
  for (const auto& [key, p] : found) fine_ranks_[key] = p;
}

namespace {
void serial_for(size_t n, const std::function<void(size_t)>& body) {
  for (size_t i = 0; i < n; ++i) body(i);
}
}  // namespace

std::vector<std::vector<WidthLawCalibration::Exact>> WidthLawCalibration::sorted_exact(
    const ParallelFor& parallel_for) const {
  std::vector<std::vector<Exact>> out;
  {
    std::lock_guard lock(exact_mu_);
    // Works on a copy, so the lock is held only while copying and the stored lists stay as they
    // were for merges that follow.
    out = exact_;
  }
  parallel_for(out.size(), [&](size_t q) {
    auto& list = out[q];
    compact_exact(list);
    // Needed because compact_exact may return a list in id order; observe_depths and fit_fanout
    // take the first k entries as the true top k.
    std::sort(list.begin(), list.end(), [](const Exact& a, const Exact& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
  });
  return out;
}

std::vector<std::vector<StableId>> WidthLawCalibration::nearest_ids() const {
  const auto exact = sorted_exact(serial_for);
  std::vector<std::vector<StableId>> out(exact.size());
  for (size_t q = 0; q < exact.size(); ++q)
    for (const auto& e : exact[q]) out[q].push_back(e.id);
  return out;
}

// Called with fine_mu_ held.
WidthLawCalibration::QueryDepths WidthLawCalibration::observe_depths(const superfile::vector::ClusterCentroids& grid,
                                                                     uint32_t q, const std::vector<Exact>& exact,
                                                                     const Histogram& running) const {
  // A failure here, from the cell ranking or from a neighbour's cell outside the grid, makes
  // finish return no laws at all rather than laws fitted on the remaining queries.
  QueryDepths out;
  const uint32_t cells = grid.n_cent();
  auto ranked = grid.rank_cells(metric_, query(q));
  if (!ranked) {
    out.failed = true;
    return out;
  }
  // Inverts the cell ranking into cell -> position. A cell missing from the ranking keeps
  // UINT32_MAX, which observe_query leaves out of the coverage while still counting the neighbour
  // in k.
  std::vector<uint32_t> position(cells, UINT32_MAX);
  for (uint32_t i = 0; i < ranked->size(); ++i) position[(*ranked)[i].first] = i;
  // This query's fine ranks, read once in key order and searched by (id, cell): a tree
  // lookup per neighbour and depth was most of the fit.
  using Fine = std::tuple<StableId, uint32_t, uint32_t>;
  std::vector<Fine> fine_of;
  // With only the top bit set, a signed 128-bit id has its smallest value, so lower_bound lands on
  // the query's first key even when ids are negative.
  const StableId lowest = static_cast<StableId>(static_cast<UInt128>(1) << 127);
  for (auto it = fine_ranks_.lower_bound({q, lowest, 0}); it != fine_ranks_.end() && std::get<0>(it->first) == q; ++it)
    fine_of.emplace_back(std::get<1>(it->first), std::get<2>(it->first), it->second);
  const auto fine_rank = [&](const Exact& e) -> std::optional<uint32_t> {
    // The map's key order already sorts fine_of by (id, cell). The comparison leaves the rank out,
    // so the 0 in the probe value has no effect.
    auto at = std::lower_bound(fine_of.begin(), fine_of.end(), Fine{e.id, e.cell, 0},
                               [](const Fine& a, const Fine& b) {
                                 return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
                               });
    // lower_bound gives the first entry not below the probe, which may belong to another id or
    // cell, so both are checked before the rank is used.
    if (at == fine_of.end() || std::get<0>(*at) != e.id || std::get<1>(*at) != e.cell) return std::nullopt;
    return std::get<2>(*at);
  };
  for (size_t d = 0; d < kStampedDepths.size(); ++d) {
    const size_t k = size_t(kStampedDepths[d]);
    // A query counts only at depths it can fill: with 40 exact neighbours it is observed at k = 1
    // and 10 and skipped at 100 and 1000.
    if (exact.size() < k) continue;
    QueryDepths::Depth depth;
    for (size_t i = 0; i < k; ++i) {
      const auto& e = exact[i];
      if (e.cell >= cells) {
        out.failed = true;
        return out;
      }
      depth.cells.push_back(position[e.cell]);
      depth.fine.push_back(fine_rank(e));
      if (!observation_) continue;
      // `running` holds cumulative counts, so the entry at the estimate's bucket is the budget
      // that takes in this neighbour and everything counted up to its bucket: bucket counts 3, 5,
      // 2 become 3, 8, 10, and a neighbour in the middle bucket needs 8. Without a finite estimate
      // or a histogram it is recorded as unreachable.
      const bool reachable = std::isfinite(e.estimate) && !running.empty();
      depth.rerank.push_back(reachable ? running[bucket(q, e.estimate)] : kUnreachable);
    }
    out.depths[d] = std::move(depth);
  }
  return out;
}

std::optional<CalibratedLaws> WidthLawCalibration::finish(const superfile::vector::ClusterCentroids& grid,
                                                          const std::optional<FanoutCalibration>& fanout) const {
  return finish(grid, fanout, serial_for);
}

std::optional<CalibratedLaws> WidthLawCalibration::finish(const superfile::vector::ClusterCentroids& grid,
                                                          const std::optional<FanoutCalibration>& fanout,
                                                          const ParallelFor& parallel_for) const {
  const size_t n = ids_.size();
  // Fitting needs a frozen calibration, at least one sample query and a grid with cells; otherwise
  // there is nothing to fit and the result is none.
  if (!frozen_ || n == 0 || grid.n_cent() == 0) return std::nullopt;
  std::vector<Histogram> running;
  if (observation_) {
    std::lock_guard lock(hist_mu_);
    running = histograms_;
  }
  // Turns the copied counts into running sums, saturating instead of wrapping. A saturated sum
  // equals kUnreachable, so rerank_budget treats it as a depth no budget reaches.
  for (auto& h : running)
    for (size_t b = 1; b < h.size(); ++b) h[b] = h[b] > UINT64_MAX - h[b - 1] ? UINT64_MAX : h[b] + h[b - 1];

  LawObservations obs;
  obs.cells = grid.n_cent();
  obs.fine_clusters = std::max<uint32_t>(max_fine_clusters_.load(), 1);
  obs.probe_cells = uint32_t(std::min<uint64_t>(probe_cells_, UINT32_MAX));
  obs.target_recall = target_;
  const auto exact = sorted_exact(parallel_for);
  std::vector<QueryDepths> per_query(n);
  {
    // Held by this thread for the whole parallel loop, whose workers only read fine_ranks_.
    // observe_depths must therefore not take this mutex itself.
    std::lock_guard lock(fine_mu_);
    static const Histogram none;
    parallel_for(n, [&](size_t q) {
      per_query[q] = observe_depths(grid, uint32_t(q), exact[q], q < running.size() ? running[q] : none);
    });
  }
  // Added in query order, as the sums are floating point.
  for (auto& qd : per_query) {
    if (qd.failed) return std::nullopt;
    for (size_t d = 0; d < qd.depths.size(); ++d) {
      if (!qd.depths[d]) continue;
      auto& depth = *qd.depths[d];
      auto& into = obs.depths[d].rerank_depths;
      into.insert(into.end(), depth.rerank.begin(), depth.rerank.end());
      observe_query(obs, d, depth.cells, depth.fine);
    }
    // Frees the query's vectors as soon as they are added, so the per-query copies shrink while
    // the pooled rerank depths grow.
    qd = {};
  }
  auto laws = fit_laws(obs);
  // The fan-out comes last because its candidates are built from the fitted width and fine depth;
  // router_mu_ covers the reads of router_hits_.
  if (laws && fanout) {
    std::lock_guard router_lock(router_mu_);
    laws->fanout = fit_fanout(*fanout, *laws, exact);
    make_monotone(laws->fanout);
  }
  return laws;
}

// The smallest router fan-out whose selection holds the true neighbours at the floor
// (or, when the router cannot reach it, within the parity gap of its best).
Law WidthLawCalibration::fit_fanout(const FanoutCalibration& f, const CalibratedLaws& laws,
                                    const std::vector<std::vector<Exact>>& exact) const {
  const uint64_t m = std::max<uint64_t>(f.max_fanout, 1);
  std::vector<uint64_t> cands;
  // Powers of two below the maximum, then the maximum itself: m = 100 gives 1, 2, 4, 8, 16, 32,
  // 64, 100.
  for (uint64_t p = 1; p < m; p *= 2) cands.push_back(p);
  cands.push_back(m);
  uint64_t e = 0;
  if (f.fine_clusters != 0)
    for (size_t d = 0; d < 4; ++d)
      if (laws.width[d] != 0 && laws.fine_depth[d] != 0)
        e = std::max<uint64_t>(e, std::min<uint64_t>(f.fine_clusters, uint64_t(laws.width[d]) * laws.fine_depth[d]));
  // Adds finer steps around the number of fine clusters the fitted laws visit. Width 12 with fine
  // depth 5 gives e = 60 and adds 30, 60 and 120; with m = 100 the 120 is removed below, as are
  // the zeros when e is 0.
  for (uint64_t extra : {e / 2, e, 2 * e}) cands.push_back(extra);
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  std::erase_if(cands, [&](uint64_t c) { return c < 1 || c > m; });

  // Only depths that f.count can fill are fitted, and k = 1000 is not among them, so the last
  // entry of the law stays 0.
  const size_t depths = f.count < 10 ? 1 : f.count < 100 ? 2 : 3;
  std::vector<std::vector<double>> sum(cands.size(), std::vector<double>(depths, 0.0));
  std::vector<std::vector<uint64_t>> measured(cands.size(), std::vector<uint64_t>(depths, 0));
  for (size_t q = 0; q < router_hits_.size() && q < exact.size(); ++q) {
    auto hits = router_hits_[q];
    std::sort(hits.begin(), hits.end(), nearer<Cand>);
    for (size_t ci = 0; ci < cands.size(); ++ci) {
      std::vector<StableId> selected;
      // A fan-out of c admits the hits whose tag is below c. The hits are sorted nearest first and
      // a repeated id is taken once, so copies do not use up places in the first k.
      for (const auto& h : hits)
        if (h.tag < cands[ci] && std::find(selected.begin(), selected.end(), h.id) == selected.end())
          selected.push_back(h.id);
      for (size_t d = 0; d < depths; ++d) {
        const size_t k = size_t(kStampedDepths[d]);
        if (exact[q].size() < k) continue;
        // A selection shorter than k is still divided by k below, so the missing places count as
        // misses.
        const size_t take = std::min(k, selected.size());
        size_t found = 0;
        for (size_t i = 0; i < k; ++i)
          if (std::find(selected.begin(), selected.begin() + take, exact[q][i].id) != selected.begin() + take) ++found;
        sum[ci][d] += double(found) / double(k);
        ++measured[ci][d];
      }
    }
  }
  Law out{};
  for (size_t d = 0; d < depths; ++d) {
    double best = 0;
    std::vector<double> avg(cands.size(), 0.0);
    for (size_t ci = 0; ci < cands.size(); ++ci) {
      avg[ci] = measured[ci][d] ? sum[ci][d] / double(measured[ci][d]) : 0.0;
      best = std::max(best, avg[ci]);
    }
    if (best <= 0 || cands.empty()) continue;
    const double floor = std::max(f.floor, 0.0);
    // With no floor to meet, the smallest candidate is enough, and that is 1.
    if (floor == 0) {
      out[d] = uint32_t(std::min<uint64_t>(cands.front(), UINT32_MAX));
      continue;
    }
    // With floor 0.95 and gap 0.03, a best of 0.99 gives a bar of 0.95 and a best of 0.94 gives
    // 0.93. A best of 0.90 gives 0.92, which no candidate reaches, and the entry stays 0.
    const double bar = std::max(floor - std::max(f.parity_gap, 0.0), std::min(best - 0.01, floor));
    for (size_t ci = 0; ci < cands.size(); ++ci)
      if (avg[ci] >= bar) {
        out[d] = uint32_t(std::min<uint64_t>(cands[ci], UINT32_MAX));
        break;
      }
  }
  return out;
}


}  // namespace korvel::supertable::opann
