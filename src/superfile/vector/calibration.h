// Graph calibration: picks the base degree (m0) and search beam (ef) of a resident
// graph from candidate lists so that recall on sampled queries, measured against exact
// search on the SQ16 rerank scorer, reaches a target; decides whether the graph is
// worth keeping (the register floor) and derives a beam per result count. The walk
// scorer and the rerank scorer number the same rows. Nothing here reports an error.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "superfile/vector/hnsw.h"
#include "superfile/vector/node_scorer.h"

namespace korvel::superfile::vector {

struct CalibChoice {
  uint64_t m0 = 0;
  uint64_t ef = 0;
  double recall = 0;
  bool above_floor = false;
  bool reached_target = false;
  bool operator==(const CalibChoice&) const = default;
};

struct CalibResult {
  std::vector<std::pair<uint32_t, uint32_t>> ef_by_k;  // empty or (1,e1),(10,e10),(50,e50),(100,e100)
  CalibChoice choice;
  std::optional<Hnsw> graph;
};

// Near-copies of stored rows spread over the table by a golden-ratio stride.
std::vector<std::vector<float>> sample_calibration_queries(const Sq16Scorer& rerank, uint64_t count, uint64_t seed);
// Node ids of the exact k nearest nodes, ascending.
std::vector<uint32_t> exhaustive_topk(const Sq16Scorer& rerank, std::span<const float> query, uint64_t k);

// Σ hits / Σ min(|truth|, k) over the queries; 0 when nothing is expected.
template <class W>
double graph_recall(const Hnsw& graph, const W& walk, const std::vector<std::vector<float>>& queries,
                    const std::vector<std::vector<uint32_t>>& truths, uint64_t k, uint64_t ef) {
  SearchScratch scratch;
  scratch.stamps.assign(graph.node_count, 0);
  uint64_t hits = 0, total = 0;
  const size_t m = std::min(queries.size(), truths.size());
  for (size_t i = 0; i < m; ++i) {
    const auto res = graph.search_scratch(walk, queries[i], k, ef, scratch);
    std::unordered_set<uint32_t> ids;
    for (const auto& r : res) ids.insert(r.first);
    const size_t t = std::min<size_t>(truths[i].size(), k);
    for (size_t j = 0; j < t; ++j) hits += ids.count(truths[i][j]);
    total += t;
  }
  return total == 0 ? 0.0 : double(hits) / double(total);
}

template <class W>
double measure_recall(const Hnsw& graph, const W& walk, const Sq16Scorer& rerank, uint64_t ef, uint64_t k,
                      uint64_t sample_size, uint64_t seed) {
  if (graph.node_count == 0) return 0.0;
  const auto queries = sample_calibration_queries(rerank, std::min(rerank.node_count(), sample_size), seed);
  std::vector<std::vector<uint32_t>> truths;
  for (const auto& q : queries) truths.push_back(exhaustive_topk(rerank, q, k));
  return graph_recall(graph, walk, queries, truths, k, ef);
}

// The level seed of calibration builds.
inline constexpr uint64_t kCalibLevelSeed = 0x51ED270B2E676DA5ULL;

// Walking ef ascending and, within one ef, m0 ascending: the first pair whose recall
// reaches the target, else the highest (the first on ties).
inline CalibChoice choose_pair(const std::vector<std::vector<double>>& recall, const std::vector<uint64_t>& m0_cands,
                               const std::vector<uint64_t>& ef_cands, double target, double floor_,
                               CalibChoice chosen) {
  double best = 0.0;
  for (size_t j = 0; j < ef_cands.size(); ++j)
    for (size_t i = 0; i < m0_cands.size(); ++i) {
      const double r = recall[i][j];
      if (r > best || r >= target) {
        best = r;
        chosen = {m0_cands[i], ef_cands[j], r, r >= floor_, r >= target};
      }
      if (r >= target) return chosen;
    }
  return chosen;
}

// Per k = 1, 10, 50, 100 the smallest candidate ef reaching the target (the largest when
// none does), non-decreasing in k.
template <class W>
std::vector<std::pair<uint32_t, uint32_t>> ef_curve(const Hnsw& graph, const W& walk,
                                                    const std::vector<std::vector<float>>& queries,
                                                    const std::vector<std::vector<uint32_t>>& truths,
                                                    const std::vector<uint64_t>& ef_cands, double target) {
  const uint64_t Ks[4] = {1, 10, 50, 100};
  std::optional<uint64_t> e[4];
  SearchScratch scratch;
  scratch.stamps.assign(graph.node_count, 0);
  const size_t m = std::min(queries.size(), truths.size());
  for (uint64_t ef : ef_cands) {
    if (e[0] && e[1] && e[2] && e[3]) break;
    uint64_t hits[4] = {}, total[4] = {};
    for (size_t qi = 0; qi < m; ++qi) {
      const auto res = graph.search_scratch(walk, queries[qi], 100, ef, scratch);
      for (int a = 0; a < 4; ++a) {
        std::unordered_set<uint32_t> ids;
        for (size_t x = 0; x < std::min<size_t>(res.size(), Ks[a]); ++x) ids.insert(res[x].first);
        const size_t t = std::min<size_t>(truths[qi].size(), Ks[a]);
        for (size_t x = 0; x < t; ++x) hits[a] += ids.count(truths[qi][x]);
        total[a] += t;
      }
    }
    for (int a = 0; a < 4; ++a) {
      const double r = total[a] == 0 ? 0.0 : double(hits[a]) / double(total[a]);
      if (!e[a] && r >= target) e[a] = ef;
    }
  }
  uint64_t v[4];
  for (int a = 0; a < 4; ++a) v[a] = e[a].value_or(ef_cands.back());
  for (int a = 1; a < 4; ++a) v[a] = std::max(v[a - 1], v[a]);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int a = 0; a < 4; ++a) out.emplace_back(uint32_t(Ks[a]), uint32_t(v[a]));
  return out;
}

// Which degree a calibration builds first: the smallest (the largest only when the
// smallest misses the target at its first beams), or the largest at once when a probe
// of a sample already saw the smallest miss there.
enum class FirstDegree { Smallest, Largest };

// Beams on the smallest degree's graph that count as reaching the target before the
// largest degree is tried: the first two candidates. A wider beam on a thin graph costs
// a query more than the same recall on a thicker one.
inline constexpr size_t kSmallestDegreeBeams = 2;

// The recall of `graph` at each beam, ascending, until one reaches `stop` (later ones
// are left at 0).
template <class W>
std::vector<double> recall_by_beam(const Hnsw& graph, const W& walk, const std::vector<std::vector<float>>& queries,
                                   const std::vector<std::vector<uint32_t>>& truths, uint64_t k,
                                   std::span<const uint64_t> ef_cands, double stop) {
  std::vector<double> out(ef_cands.size(), 0.0);
  for (size_t j = 0; j < ef_cands.size(); ++j) {
    out[j] = graph_recall(graph, walk, queries, truths, k, ef_cands[j]);
    if (out[j] >= stop) break;
  }
  return out;
}

// Queries, their exact top max(k, 100), and the sorted unique candidate lists.
struct CalibSetup {
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint32_t>> truths;
  std::vector<uint64_t> m0s, efs;
};

inline CalibSetup calib_setup(const Sq16Scorer& rerank, std::vector<uint64_t> m0s, std::vector<uint64_t> efs,
                              uint64_t sample_size, uint64_t k, uint64_t seed) {
  CalibSetup c;
  c.queries = sample_calibration_queries(rerank, std::min(rerank.node_count(), sample_size), seed);
  for (const auto& q : c.queries) c.truths.push_back(exhaustive_topk(rerank, q, std::max<uint64_t>(k, 100)));
  for (auto* v : {&m0s, &efs}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  if (!m0s.empty() && m0s.front() == 0) m0s.erase(m0s.begin());  // no graph without base links
  c.m0s = std::move(m0s);
  c.efs = std::move(efs);
  return c;
}

// The largest degree's graph with the smaller degrees pruned from it, measured into
// `recall` (rows of the degrees; rows before `rows_done` were measured on graphs of their
// own) in the order the choice walks, beams ascending and degrees ascending within one,
// up to the first pair that reaches `target`: the pairs after it cannot be chosen, and
// the widest beams are the dearest to measure.
template <class W>
std::optional<Hnsw> measure_largest(const W& walk, const CalibSetup& c, uint64_t ef_construction, uint64_t k,
                                    double target, std::vector<std::vector<double>>& recall, size_t rows_done) {
  auto built = Hnsw::build_impl(walk, HnswParams{16, c.m0s.back(), ef_construction, kCalibLevelSeed}, true);
  if (!built) return std::nullopt;
  std::vector<std::optional<Hnsw>> pruned(c.m0s.size());
  for (size_t j = 0; j < c.efs.size(); ++j)
    for (size_t i = 0; i < c.m0s.size(); ++i) {
      if (i >= rows_done) {
        const bool largest = i + 1 == c.m0s.size();
        if (!largest && !pruned[i]) pruned[i] = built->pruned_base_layer(walk, c.m0s[i]);
        recall[i][j] = graph_recall(largest ? *built : *pruned[i], walk, c.queries, c.truths, k, c.efs[j]);
      }
      if (recall[i][j] >= target) return std::move(*built);
    }
  return std::move(*built);
}

template <class W>
CalibResult calibrate_graph(const W& walk, const Sq16Scorer& rerank, std::vector<uint64_t> m0_cands,
                            std::vector<uint64_t> ef_cands, double target, double floor_, uint64_t ef_construction,
                            uint64_t sample_size, uint64_t k, uint64_t seed, bool per_k,
                            FirstDegree first_degree = FirstDegree::Smallest) {
  CalibResult out;
  const uint64_t m0_min = m0_cands.empty() ? 32 : *std::min_element(m0_cands.begin(), m0_cands.end());
  const uint64_t ef_min = ef_cands.empty() ? 128 : *std::min_element(ef_cands.begin(), ef_cands.end());
  out.choice = {m0_min, ef_min, 0.0, false, false};
  if (ef_cands.empty() || m0_cands.empty() || walk.node_count() == 0) return out;
  if (*std::max_element(m0_cands.begin(), m0_cands.end()) == 0) return out;
  const auto c = calib_setup(rerank, std::move(m0_cands), std::move(ef_cands), sample_size, k, seed);
  const double fl = std::clamp(floor_, 0.0, 1.0);
  std::vector<std::vector<double>> recall(c.m0s.size(), std::vector<double>(c.efs.size(), 0.0));
  std::optional<Hnsw> first, graph;
  size_t rows_done = 0;
  // The smallest degree first, at its first beams: most data stop here, and the largest
  // degree's graph (several times the links re-pruned while building) is never needed.
  if (first_degree == FirstDegree::Smallest || c.m0s.size() == 1) {
    auto built = Hnsw::build_impl(walk, HnswParams{16, c.m0s.front(), ef_construction, kCalibLevelSeed}, true);
    if (!built) return out;
    first = std::move(*built);
    const size_t early = c.m0s.size() == 1 ? c.efs.size() : std::min(kSmallestDegreeBeams, c.efs.size());
    const auto head = recall_by_beam(*first, walk, c.queries, c.truths, k, std::span(c.efs).first(early), target);
    std::copy(head.begin(), head.end(), recall[0].begin());
    rows_done = 1;
    out.choice = choose_pair({recall[0]}, {c.m0s.front()}, c.efs, target, fl, out.choice);
    if (out.choice.reached_target || c.m0s.size() == 1) {
      if (!out.choice.above_floor) return out;
      graph = std::move(first);
    } else {
      // Missed at its first beams: the smallest graph's wider beams stay candidates.
      for (size_t j = early; j < c.efs.size(); ++j)
        recall[0][j] = graph_recall(*first, walk, c.queries, c.truths, k, c.efs[j]);
    }
  }
  if (!graph) {
    auto largest = measure_largest(walk, c, ef_construction, k, target, recall, rows_done);
    if (!largest) return out;
    out.choice = choose_pair(recall, c.m0s, c.efs, target, fl, out.choice);
    if (!out.choice.above_floor) return out;
    if (first && out.choice.m0 == c.m0s.front()) graph = std::move(first);
    else if (out.choice.m0 == c.m0s.back()) graph = std::move(largest);
    else graph = largest->pruned_base_layer(walk, out.choice.m0);
  }
  if (per_k && out.choice.reached_target)
    out.ef_by_k = ef_curve(*graph, walk, c.queries, c.truths, c.efs, target);
  out.graph = std::move(graph);
  return out;
}

// What a probe of a sample tells the full build: whether any pair reaches the floor
// (the recall of the first that does, else the best), and which degree the full build
// should start from.
struct ProbeVerdict {
  CalibChoice choice;
  FirstDegree first_degree = FirstDegree::Smallest;
};

// The smallest degree's graph of the sample, measured until a beam reaches the floor and
// the first beams are seen against the target; the largest degree only when no beam of
// the smallest reaches the floor. A sample is easier than the whole (fewer rows at the
// same beam), so when the smallest misses the target at its first beams on the sample,
// the full build starts from the largest.
template <class W>
ProbeVerdict probe_graph(const W& walk, const Sq16Scorer& rerank, std::vector<uint64_t> m0_cands,
                         std::vector<uint64_t> ef_cands, double target, double floor_, uint64_t ef_construction,
                         uint64_t sample_size, uint64_t k, uint64_t seed) {
  ProbeVerdict v;
  const uint64_t m0_min = m0_cands.empty() ? 32 : *std::min_element(m0_cands.begin(), m0_cands.end());
  const uint64_t ef_min = ef_cands.empty() ? 128 : *std::min_element(ef_cands.begin(), ef_cands.end());
  v.choice = {m0_min, ef_min, 0.0, false, false};
  if (ef_cands.empty() || m0_cands.empty() || walk.node_count() == 0) return v;
  if (*std::max_element(m0_cands.begin(), m0_cands.end()) == 0) return v;
  const auto c = calib_setup(rerank, std::move(m0_cands), std::move(ef_cands), sample_size, k, seed);
  const double fl = std::clamp(floor_, 0.0, 1.0);
  auto first = Hnsw::build_impl(walk, HnswParams{16, c.m0s.front(), ef_construction, kCalibLevelSeed}, true);
  if (!first) return v;
  std::vector<std::vector<double>> recall(c.m0s.size(), std::vector<double>(c.efs.size(), 0.0));
  bool early_target = false;
  for (size_t j = 0; j < c.efs.size(); ++j) {
    recall[0][j] = graph_recall(*first, walk, c.queries, c.truths, k, c.efs[j]);
    if (j < kSmallestDegreeBeams && recall[0][j] >= target) early_target = true;
    if (recall[0][j] >= fl && (early_target || j + 1 >= kSmallestDegreeBeams)) break;
  }
  v.first_degree = early_target || c.m0s.size() == 1 ? FirstDegree::Smallest : FirstDegree::Largest;
  v.choice = choose_pair({recall[0]}, {c.m0s.front()}, c.efs, fl, fl, v.choice);
  if (v.choice.above_floor || c.m0s.size() == 1) return v;
  *first = Hnsw{};  // the sample's first graph is not needed while the largest is built
  if (!measure_largest(walk, c, ef_construction, k, fl, recall, 1)) return v;
  v.choice = choose_pair(recall, c.m0s, c.efs, fl, fl, v.choice);
  return v;
}

}  // namespace korvel::superfile::vector
