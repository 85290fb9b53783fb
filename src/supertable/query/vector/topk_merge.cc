/*
 * Merges hit lists in three steps that all rest on one comparison: a map keeps the best hit of
 * each stable id, a bounded heap keeps the k best of what remains, and a final sort puts them in
 * order. As ties are broken down to the stable id, the map's arbitrary iteration order does not
 * show in the result.
 */
#include "supertable/query/vector/topk_merge.h"

#include <algorithm>
#include <unordered_map>

#include "supertable/query/vector/score_order.h"
#include "utils/int128.h"

namespace korvel::supertable::query::vector {

namespace {

// Mixes both 64-bit halves of the id, so ids that share their lower half can still land in
// different buckets.
struct IdHash {
  size_t operator()(StableId v) const {
    auto u = static_cast<UInt128>(v);
    return std::hash<uint64_t>()(static_cast<uint64_t>(u) ^ (static_cast<uint64_t>(u >> 64) * 0x9E3779B97F4A7C15ull));
  }
};

}  // namespace

bool hit_before(const SuperfileHit& a, const SuperfileHit& b) {
  if (distance_before(a.score, b.score)) return true;
  if (distance_before(b.score, a.score)) return false;
  if (a.superfile_id.value != b.superfile_id.value) return a.superfile_id.value < b.superfile_id.value;
  if (a.local_doc_id != b.local_doc_id) return a.local_doc_id < b.local_doc_id;
  if (a.stable_id.has_value() != b.stable_id.has_value()) return !a.stable_id.has_value();
  return a.stable_id.has_value() && *a.stable_id < *b.stable_id;
}

Hits top_k_ascending(std::vector<Hits> lists, size_t k) {
  if (k == 0) return {};
  std::unordered_map<StableId, SuperfileHit, IdHash> by_id;
  Hits pool;
  for (auto& list : lists) {
    for (auto& h : list) {
      if (!h.stable_id) {
        pool.push_back(h);
        continue;
      }
      auto [it, fresh] = by_id.try_emplace(*h.stable_id, h);
      if (!fresh && hit_before(h, it->second)) it->second = h;
    }
  }
  pool.reserve(pool.size() + by_id.size());
  for (auto& [id, h] : by_id) pool.push_back(h);
  // A bounded max-heap: the worst kept hit on top, replaced only by a strictly better one.
  Hits heap;
  // Sized by the smaller of k and the pool, so a huge k does not reserve memory for hits that do
  // not exist.
  heap.reserve(std::min(k, pool.size()) + 1);
  // With k = 2 and distances 5, 3, 4, the heap fills with 5 on top, 4 then replaces 5, and the
  // sort yields 3, 4.
  for (auto& h : pool) {
    if (heap.size() < k) {
      heap.push_back(h);
      std::push_heap(heap.begin(), heap.end(), hit_before);
    } else if (hit_before(h, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), hit_before);
      heap.back() = h;
      std::push_heap(heap.begin(), heap.end(), hit_before);
    }
  }
  std::sort(heap.begin(), heap.end(), hit_before);
  return heap;
}

}  // namespace korvel::supertable::query::vector
