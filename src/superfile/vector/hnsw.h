// Hnsw: a hierarchical navigable small-world graph over nodes 0..n-1. The graph holds
// ids and links only; every distance comes from a node scorer (node_scorer.h) passed
// to each operation, so a graph built with one scorer can be searched with another
// over the same nodes. Immutable once built: any number of threads may search it.
//
// Orders: (distance, node) pairs sort by the IEEE-754 total order of the distance,
// ties by the smaller node id. A sequential build is deterministic; a parallel build
// depends on scheduling. The byte form is the adjacency blob (hnsw.cc, format note).
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "superfile/vector/vector_error.h"

namespace korvel::superfile::vector {

struct HnswParams {
  uint64_t m = 16;                 // cap above layer 0; base of the level rule
  uint64_t m0 = 32;                // cap at layer 0
  uint64_t ef_construction = 128;  // beam of the insertion searches
  uint64_t seed = 0;               // feeds the level rule only
};

// Per-thread visit stamps, reused across searches; at least node_count stamps.
// A key whose unsigned order is the IEEE-754 total order of the float.
inline uint32_t total_order_key(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// (distance, node) in total order, ties by smaller node.
struct DistNode {
  float d;
  uint32_t id;
  bool operator<(const DistNode& o) const {
    const uint32_t a = total_order_key(d), b = total_order_key(o.d);
    return a != b ? a < b : id < o.id;
  }
  bool operator>(const DistNode& o) const { return o < *this; }
};

struct SearchScratch {
  std::vector<uint32_t> stamps;
  uint32_t stamp = 0;
  // Reused buffers of the layer search (heaps and neighbour batches).
  std::vector<DistNode> cand, res;
  std::vector<uint32_t> tmp, batch;
};

// The level of node i: SplitMix64 of (i × golden) xor seed, geometric with base max(m, 2).
uint32_t node_level(uint64_t i, uint64_t seed, uint64_t m);

class Hnsw {
 public:
  // neighbours[node][layer]: the node's list at each layer 0..level.
  std::vector<std::vector<std::vector<uint32_t>>> neighbours;
  std::vector<uint32_t> levels;
  uint64_t m = 0, m0 = 0, ef_construction = 0, node_count = 0;
  uint32_t entry_point = 0;
  // Search layout (derived, not part of the graph's value): every layer-0 list as
  // [count, ids...] in one contiguous array of node_count × base_stride words, so a
  // search reads a node's links with one memory access instead of two indirections.
  std::vector<uint32_t> base_flat;
  uint64_t base_stride = 0;

  bool operator==(const Hnsw& o) const {
    return neighbours == o.neighbours && levels == o.levels && m == o.m && m0 == o.m0 &&
           ef_construction == o.ef_construction && node_count == o.node_count && entry_point == o.entry_point;
  }
  // (Re)builds the search layout from the lists; every producer of a graph calls it.
  void finalize_layout();

  // Builds a graph over every node of the scorer, sequentially or on the pool the
  // caller runs on. m0 = 0 is refused: a graph without base links cannot be stored.
  template <class S>
  static VResult<Hnsw> build_impl(const S& scorer, HnswParams params, bool parallel);
  // Adds the scorer's nodes numbered from the graph's node_count (always parallel).
  template <class S>
  static VResult<Hnsw> extend(Hnsw graph, const S& scorer, HnswParams params);
  // Up to k nearest nodes, ascending; the beam is max(ef, k). The query holds the
  // scorer's query length.
  template <class S>
  std::vector<std::pair<uint32_t, float>> search_scratch(const S& scorer, std::span<const float> query, uint64_t k,
                                                         uint64_t ef, SearchScratch& scratch) const;
  // The same with the calling thread's scratch; refuses a query of another length.
  template <class S>
  VResult<std::vector<std::pair<uint32_t, float>>> search(const S& scorer, std::span<const float> query, uint64_t k,
                                                          uint64_t ef) const;
  // A copy whose layer-0 lists are cut to at most new_m0 by the neighbour heuristic.
  template <class S>
  Hnsw pruned_base_layer(const S& scorer, uint64_t new_m0) const;

  // The adjacency blob ("KRVHNSW1").
  std::vector<uint8_t> to_bytes() const;
  // The graph of a blob, or none for anything malformed.
  static std::optional<Hnsw> from_bytes(std::span<const uint8_t> bytes);
};

// The calling thread's search scratch.
SearchScratch& thread_search_scratch();

namespace hnsw_detail {

inline void advance_stamp(SearchScratch& s) {
  s.stamp += 1;
  if (s.stamp == 0) {
    std::fill(s.stamps.begin(), s.stamps.end(), 0u);
    s.stamp = 1;
  }
}

// Neighbour access: lists read directly (search) or copied under the node lock (build).
struct DirectLists {
  const Hnsw* g;
  // Visits node's list at `layer` in list order (read in place: the graph is immutable).
  template <class F>
  void for_each(uint32_t node, uint32_t layer, std::vector<uint32_t>&, F&& f) const {
    if (layer == 0 && g->base_stride != 0) {
      const uint32_t* row = g->base_flat.data() + uint64_t(node) * g->base_stride;
      const uint32_t count = row[0];
      for (uint32_t j = 1; j <= count; ++j) f(row[j]);
      return;
    }
    const auto& lists = g->neighbours[node];
    if (layer < lists.size())
      for (uint32_t x : lists[layer]) f(x);
  }
  // Hints a node's base-layer list into the cache ahead of its expansion.
  void prefetch(uint32_t node) const {
    if (g->base_stride != 0) __builtin_prefetch(g->base_flat.data() + uint64_t(node) * g->base_stride);
  }
};

template <class S, class Lists>
uint32_t greedy_descent(const S& scorer, const typename S::Prepared& q, uint32_t v, int64_t top, int64_t bottom,
                        const Lists& lists) {
  std::vector<uint32_t> tmp;
  for (int64_t layer = top; layer >= bottom; --layer) {
    float d = scorer.score(q, v);
    for (;;) {
      bool moved = false;
      const uint32_t from = v;
      lists.for_each(from, uint32_t(layer), tmp, [&](uint32_t x) {
        const float dx = scorer.score(q, x);
        if (d > dx) {
          d = dx;
          v = x;
          moved = true;
        }
      });
      if (!moved) break;
    }
  }
  return v;
}

template <class S, class Lists>
std::vector<DistNode> search_layer(const S& scorer, const typename S::Prepared& q, std::span<const uint32_t> entries,
                                   uint64_t ef, uint32_t layer, SearchScratch& scratch, const Lists& lists) {
  advance_stamp(scratch);
  const uint32_t stamp = scratch.stamp;
  // Two binary heaps in the scratch's buffers: candidates nearest first, results
  // farthest first.
  auto& cand = scratch.cand;
  auto& res = scratch.res;
  auto& tmp = scratch.tmp;
  auto& batch = scratch.batch;
  cand.clear();
  res.clear();
  const std::greater<DistNode> near_first;
  auto push_cand = [&](DistNode d) { cand.push_back(d); std::push_heap(cand.begin(), cand.end(), near_first); };
  auto push_res = [&](DistNode d) {
    res.push_back(d);
    std::push_heap(res.begin(), res.end());
    if (res.size() > ef) {
      std::pop_heap(res.begin(), res.end());
      res.pop_back();
    }
  };
  for (uint32_t e : entries) {
    if (scratch.stamps[e] == stamp) continue;
    scratch.stamps[e] = stamp;
    const DistNode dn{scorer.score(q, e), e};
    push_cand(dn);
    push_res(dn);
  }
  while (!cand.empty()) {
    std::pop_heap(cand.begin(), cand.end(), near_first);
    const DistNode c = cand.back();
    cand.pop_back();
    const float w = res.empty() ? std::numeric_limits<float>::infinity() : res.front().d;
    if (c.d > w && res.size() >= ef) break;
    // Stamp the unvisited neighbours first and prefetch their rows, then score them in
    // list order (the same visits and comparisons as scoring one at a time).
    batch.clear();
    constexpr bool can_prefetch_lists = requires { lists.prefetch(0u); };
    lists.for_each(c.id, layer, tmp, [&](uint32_t x) {
      if (scratch.stamps[x] == stamp) return;
      scratch.stamps[x] = stamp;
      batch.push_back(x);
    });
    // Rows are hinted a few ahead of their scoring: one scoring is shorter than a miss.
    constexpr bool can_prefetch = requires { scorer.prefetch(0u); };
    constexpr size_t ahead = 4;
    if constexpr (can_prefetch) {
      for (size_t bi = 0; bi < std::min(ahead, batch.size()); ++bi) scorer.prefetch(batch[bi]);
    }
    for (size_t bi = 0; bi < batch.size(); ++bi) {
      const uint32_t x = batch[bi];
      if constexpr (can_prefetch) {
        if (bi + ahead < batch.size()) scorer.prefetch(batch[bi + ahead]);
      }
      const float dx = scorer.score(q, x);
      const float wx = res.empty() ? std::numeric_limits<float>::infinity() : res.front().d;
      if (res.size() < ef || dx < wx) {
        // A new candidate's list is read when it is expanded: hint it in now.
        if constexpr (can_prefetch_lists) lists.prefetch(x);
        push_cand({dx, x});
        push_res({dx, x});
      }
    }
  }
  return std::vector<DistNode>(res.begin(), res.end());
}

// The candidates nearest first, each kept unless a kept one lies nearer to it than the
// base does. The distance of a candidate to a kept node is scored from the kept node's
// side (the metrics are symmetric): only the kept nodes, at most `cap`, are prepared,
// not every candidate looked at, which cost a fifth of a graph build.
//
// A candidate as far from the base as a kept node is and exactly as near to that node as
// to the base is a copy of the base's vector or of that node: at most half the list goes
// to such copies. Without the cap the copies of a vector repeated more times than the
// degree fill each other's lists and never link out, and a walk that enters them cannot
// leave (with 200 copies of each of eight vectors and a base degree of 64, fewer than
// half the other rows were found from their own vectors).
template <class S>
std::vector<uint32_t> select_neighbors_heuristic(const S& scorer, std::vector<DistNode> cands, uint64_t cap) {
  std::sort(cands.begin(), cands.end());
  std::vector<uint32_t> kept;
  std::vector<typename S::Prepared> prepared;
  std::vector<float> kept_d;  // the prepared nodes' distances to the base
  const uint64_t copy_cap = std::max<uint64_t>(1, cap / 2);
  uint64_t copies = 0;
  for (const DistNode& c : cands) {
    if (kept.size() >= cap) break;
    bool keep = true, copy = false;
    for (size_t i = 0; i < prepared.size(); ++i) {
      const float d = scorer.score(prepared[i], c.id);
      if (c.d > d) {
        keep = false;
        break;
      }
      copy = copy || (c.d == d && kept_d[i] == c.d);
    }
    if (!keep || (copy && copies >= copy_cap)) continue;
    copies += copy;
    kept.push_back(c.id);
    if (kept.size() < cap) {
      prepared.push_back(scorer.prepare_node(c.id));
      kept_d.push_back(c.d);
    }
  }
  return kept;
}

// (a × b) mod m without overflow.
inline uint64_t unsigned_mul_mod(uint64_t a, uint64_t b, uint64_t m) {
  return uint64_t((unsigned __int128)a * b % m);
}

// A stride coprime with len near len / golden ratio: i -> i × stride mod len visits every
// position once, each step landing far from the last, so consecutive insertions are
// spread over the whole range.
inline uint64_t scatter_stride(uint64_t len) {
  if (len <= 2) return 1;
  uint64_t s = std::max<uint64_t>(1, uint64_t(double(len) * 0.6180339887498949));
  while (std::gcd(s, len) != 1) ++s;
  return s;
}

// Rows inserted together, in their stored order, between jumps of the scattered order.
inline constexpr uint64_t kScatterRun = 64;

// The state of one build or extension.
struct ParBuild {
  std::vector<std::vector<std::vector<uint32_t>>> lists;
  std::vector<std::mutex> locks;
  std::vector<uint32_t> levels;
  uint64_t m, m0, ef_construction;
  std::shared_mutex entry_lock;
  uint32_t entry = 0, top = 0;

  // Copies node's list under its lock, then visits the copy with the lock released.
  template <class F>
  void for_each(uint32_t node, uint32_t layer, std::vector<uint32_t>& tmp, F&& f) const {
    {
      std::lock_guard<std::mutex> g(const_cast<std::mutex&>(locks[node]));
      const auto& l = lists[node];
      if (layer < l.size()) tmp.assign(l[layer].begin(), l[layer].end());
      else tmp.clear();
    }
    for (uint32_t x : tmp) f(x);
  }

  template <class S>
  void link_into(const S& scorer, uint32_t a, std::span<const uint32_t> ids, uint32_t layer, uint64_t cap) {
    std::lock_guard<std::mutex> g(locks[a]);
    auto& list = lists[a][layer];
    for (uint32_t x : ids) {
      if (x == a || std::find(list.begin(), list.end(), x) != list.end()) continue;
      list.push_back(x);
    }
    if (list.size() > cap) {
      const auto p = scorer.prepare_node(a);
      std::vector<DistNode> c;
      c.reserve(list.size());
      for (uint32_t y : list) c.push_back({scorer.score(p, y), y});
      list = select_neighbors_heuristic(scorer, std::move(c), cap);
    }
  }

  template <class S>
  void insert(const S& scorer, uint32_t a, SearchScratch& scratch) {
    const auto q = scorer.prepare_node(a);
    const uint32_t L = levels[a];
    uint32_t v, t;
    {
      std::shared_lock<std::shared_mutex> g(entry_lock);
      v = entry;
      t = top;
    }
    if (L < t) v = greedy_descent(scorer, q, v, int64_t(t), int64_t(L) + 1, *this);
    std::vector<uint32_t> entries{v};
    for (int64_t lc = std::min(L, t); lc >= 0; --lc) {
      auto W = search_layer(scorer, q, entries, ef_construction, uint32_t(lc), scratch, *this);
      std::sort(W.begin(), W.end());
      const uint64_t cap = lc == 0 ? m0 : m;
      const auto S_ = select_neighbors_heuristic(scorer, W, cap);
      link_into(scorer, a, S_, uint32_t(lc), cap);
      for (uint32_t s : S_) link_into(scorer, s, std::span<const uint32_t>(&a, 1), uint32_t(lc), cap);
      entries.clear();
      for (const auto& dn : W) entries.push_back(dn.id);
      if (entries.empty()) entries.push_back(v);
    }
    if (L > t) {
      std::unique_lock<std::shared_mutex> g(entry_lock);
      if (top < L) {
        entry = a;
        top = L;
      }
    }
  }

  // Inserts nodes begin..end-1 in runs of kScatterRun rows, the runs in a scattered
  // order (scatter_stride). Rows arrive grouped by cell: inserted in that order, each
  // well-separated cluster is built before its neighbours exist (3 points of recall at
  // equal beam on a 768-d mixture), while a fully scattered order loses the locality of
  // similar rows stored together (1.7x the build time on sentence embeddings). Runs of
  // 64 keep that recall and cost 8 % (embeddings) to 25 % (mixture) over cell order.
  template <class S>
  void insert_range(const S& scorer, uint64_t begin, uint64_t end, uint64_t n, bool parallel) {
    if (begin >= end) return;
    const uint64_t len = end - begin, chunks = (len + kScatterRun - 1) / kScatterRun;
    const uint64_t stride = scatter_stride(chunks);
    // Position i of the insertion order: run i / kScatterRun in scattered order, its rows
    // in place; positions past the last row (the final run is short) insert nothing.
    auto node = [&](uint64_t i) -> std::optional<uint32_t> {
      const uint64_t at = unsigned_mul_mod(i / kScatterRun, stride, chunks) * kScatterRun + i % kScatterRun;
      if (at >= len) return std::nullopt;
      return uint32_t(begin + at);
    };
    const uint64_t positions = chunks * kScatterRun;
    if (!parallel) {
      SearchScratch sc;
      sc.stamps.assign(n, 0);
      for (uint64_t i = 0; i < positions; ++i)
        if (auto a = node(i)) insert(scorer, *a, sc);
      return;
    }
    tbb::enumerable_thread_specific<SearchScratch> scratches([n] {
      SearchScratch sc;
      sc.stamps.assign(n, 0);
      return sc;
    });
    const uint64_t threads = std::max(1, tbb::this_task_arena::max_concurrency());
    const uint64_t grain = std::max<uint64_t>(1, positions / (threads * 8));
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, positions, grain), [&](const tbb::blocked_range<uint64_t>& r) {
      auto& sc = scratches.local();
      for (uint64_t i = r.begin(); i < r.end(); ++i)
        if (auto a = node(i)) insert(scorer, *a, sc);
    });
  }

  Hnsw finish(uint64_t n) {
    Hnsw g;
    g.neighbours = std::move(lists);
    g.levels = std::move(levels);
    g.m = m;
    g.m0 = m0;
    g.ef_construction = ef_construction;
    g.node_count = n;
    g.entry_point = entry;
    g.finalize_layout();
    return g;
  }
};

}  // namespace hnsw_detail

template <class S>
VResult<Hnsw> Hnsw::build_impl(const S& scorer, HnswParams params, bool parallel) {
  if (params.m0 == 0) return unexpected(VectorError::invariant("hnsw build with m0 = 0"));
  const uint64_t n = scorer.node_count();
  if (n >= (uint64_t(1) << 32)) return unexpected(VectorError::invariant("hnsw node count exceeds u32 ids"));
  Hnsw empty;
  empty.m = params.m;
  empty.m0 = params.m0;
  empty.ef_construction = params.ef_construction;
  if (n == 0) return empty;
  hnsw_detail::ParBuild b;
  b.levels.resize(n);
  b.lists.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    b.levels[i] = node_level(i, params.seed, params.m);
    b.lists[i].resize(b.levels[i] + 1);
  }
  b.locks = std::vector<std::mutex>(n);
  b.m = params.m;
  b.m0 = params.m0;
  b.ef_construction = params.ef_construction;
  b.entry = 0;
  b.top = b.levels[0];
  b.insert_range(scorer, 1, n, n, parallel);
  return b.finish(n);
}

template <class S>
VResult<Hnsw> Hnsw::extend(Hnsw graph, const S& scorer, HnswParams params) {
  const uint64_t old_n = graph.node_count, new_n = scorer.node_count();
  if (new_n <= old_n) return graph;
  if (params.m0 == 0) return unexpected(VectorError::invariant("hnsw build with m0 = 0"));
  if (new_n >= (uint64_t(1) << 32)) return unexpected(VectorError::invariant("hnsw node count exceeds u32 ids"));
  hnsw_detail::ParBuild b;
  b.levels = std::move(graph.levels);
  b.lists = std::move(graph.neighbours);
  b.levels.resize(new_n);
  b.lists.resize(new_n);
  for (uint64_t i = old_n; i < new_n; ++i) {
    b.levels[i] = node_level(i, params.seed, params.m);
    b.lists[i].resize(b.levels[i] + 1);
  }
  b.locks = std::vector<std::mutex>(new_n);
  b.m = params.m;
  b.m0 = params.m0;
  b.ef_construction = params.ef_construction;
  b.entry = old_n == 0 ? 0 : graph.entry_point;
  b.top = b.levels[b.entry];
  b.insert_range(scorer, old_n == 0 ? 1 : old_n, new_n, new_n, true);
  return b.finish(new_n);
}

template <class S>
std::vector<std::pair<uint32_t, float>> Hnsw::search_scratch(const S& scorer, std::span<const float> query,
                                                             uint64_t k, uint64_t ef, SearchScratch& scratch) const {
  std::vector<std::pair<uint32_t, float>> out;
  if (k == 0 || node_count == 0) return out;
  if (scratch.stamps.size() < node_count) scratch.stamps.resize(node_count, 0);
  const auto q = scorer.prepare(query);
  hnsw_detail::DirectLists lists{this};
  const uint32_t v = hnsw_detail::greedy_descent(scorer, q, entry_point, int64_t(levels[entry_point]), 1, lists);
  auto W = hnsw_detail::search_layer(scorer, q, std::span<const uint32_t>(&v, 1), std::max(ef, k), 0, scratch, lists);
  std::sort(W.begin(), W.end());
  const size_t take = std::min<size_t>(W.size(), k);
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.emplace_back(W[i].id, W[i].d);
  return out;
}

template <class S>
VResult<std::vector<std::pair<uint32_t, float>>> Hnsw::search(const S& scorer, std::span<const float> query,
                                                              uint64_t k, uint64_t ef) const {
  if (query.size() != scorer.query_len())
    return unexpected(VectorError::invariant("query dimensionality mismatch"));
  if (scorer.node_count() < node_count)
    return unexpected(VectorError::invariant("scorer holds fewer nodes than the graph"));
  return search_scratch(scorer, query, k, ef, thread_search_scratch());
}

template <class S>
Hnsw Hnsw::pruned_base_layer(const S& scorer, uint64_t new_m0) const {
  Hnsw g = *this;
  g.m0 = new_m0;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, node_count, 64), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i < r.end(); ++i) {
      auto& l0 = g.neighbours[i][0];
      if (l0.size() <= new_m0) continue;
      const auto p = scorer.prepare_node(uint32_t(i));
      std::vector<DistNode> c;
      for (uint32_t y : l0) c.push_back({scorer.score(p, y), y});
      l0 = hnsw_detail::select_neighbors_heuristic(scorer, std::move(c), new_m0);
    }
  });
  g.finalize_layout();
  return g;
}

}  // namespace korvel::superfile::vector
