#include "supertable/query/fts/work_units.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>

namespace korvel::supertable::query::fts {

std::vector<WorkUnit> build_work_units(const EntryList& superfiles, bool split, size_t threads) {
  std::vector<WorkUnit> units;
  if (superfiles.empty()) return units;
  uint64_t total = 0;
  for (const auto& e : superfiles) total += e->n_docs;
  if (!(threads > 1 && split && total > 0)) {
    units.reserve(superfiles.size());
    for (const auto& e : superfiles) units.push_back(WorkUnit{e, std::nullopt});
    return units;
  }
  units.reserve(superfiles.size() + threads);
  const unsigned __int128 t = threads;
  for (const auto& e : superfiles) {
    const uint64_t n = e->n_docs;
    const uint32_t m = static_cast<uint32_t>(n);
    // A count of 0 may be one the entry never recorded (or one past 32 bits): a whole
    // unit keeps the superfile in the search, at the cost of one open when it is empty.
    if (m == 0) {
      units.push_back(WorkUnit{e, std::nullopt});
      continue;
    }
    // 128-bit so n * threads cannot wrap for any document count.
    uint64_t parts = static_cast<uint64_t>((n * t + total / 2) / total);
    parts = std::min<uint64_t>(parts, std::max<uint64_t>(1, m / kDocsPerRange));
    if (parts == 0) parts = 1;
    if (parts == 1) {
      units.push_back(WorkUnit{e, std::nullopt});
      continue;
    }
    const uint32_t chunk = static_cast<uint32_t>((static_cast<uint64_t>(m) + parts - 1) / parts);
    uint32_t start = 0;
    while (true) {
      const uint64_t stop = std::min<uint64_t>(m, static_cast<uint64_t>(start) + chunk);
      units.push_back(WorkUnit{e, std::make_pair(start, static_cast<uint32_t>(stop))});
      if (static_cast<uint64_t>(start) + chunk >= m) break;
      start = static_cast<uint32_t>(stop);
    }
  }
  return units;
}

namespace {
// Min-heap order: the lowest key sits on top.
bool heap_after(float a, float b) { return score_order_key(a) > score_order_key(b); }
}  // namespace

void SharedTopK::merge(std::span<const std::pair<uint32_t, float>> candidates, const ::Roaring* deny) {
  std::lock_guard lock(mu_);
  for (const auto& [row, score] : candidates) {
    if (deny && deny->contains(row)) continue;
    if (heap_.size() < k_) {
      // Filled unordered, made a heap once full: only a full heap is read.
      heap_.push_back(score);
      if (heap_.size() == k_) std::make_heap(heap_.begin(), heap_.end(), heap_after);
      continue;
    }
    if (k_ == 0 || !(score > heap_.front())) continue;
    std::pop_heap(heap_.begin(), heap_.end(), heap_after);
    heap_.back() = score;
    std::push_heap(heap_.begin(), heap_.end(), heap_after);
  }
  if (k_ == 0 || heap_.size() != k_) return;
  const float kth = heap_.front();
  const uint32_t bits = std::bit_cast<uint32_t>(kth);
  uint32_t cur = threshold_.load(std::memory_order_acquire);
  while (score_order_key(kth) > score_order_key(std::bit_cast<float>(cur))) {
    if (threshold_.compare_exchange_weak(cur, bits, std::memory_order_acq_rel)) break;
  }
}

std::vector<SuperfileHit> cut_to_kth(std::vector<SuperfileHit> hits, size_t k) {
  if (hits.size() <= k) return hits;
  if (k == 0) return {};
  std::vector<float> scores;
  scores.reserve(hits.size());
  for (const auto& h : hits) scores.push_back(h.score);
  // NaN sorts last so it can never be the k-th score while real scores remain.
  auto desc = [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
  };
  std::nth_element(scores.begin(), scores.begin() + static_cast<ptrdiff_t>(k - 1), scores.end(), desc);
  const float x = scores[k - 1];
  std::vector<SuperfileHit> kept;
  kept.reserve(k);
  for (auto& h : hits)
    if (h.score >= x) kept.push_back(std::move(h));
  return kept;
}

void order_and_truncate(std::vector<SuperfileHit>& hits, size_t k) {
  std::stable_sort(hits.begin(), hits.end(), [](const SuperfileHit& a, const SuperfileHit& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    if (a.stable_id.has_value() != b.stable_id.has_value()) return !a.stable_id.has_value();
    return a.stable_id && *a.stable_id < *b.stable_id;
  });
  if (hits.size() > k) hits.resize(k);
}

Result<std::vector<SuperfileHit>, QueryError> select_top_k_stable(std::vector<std::vector<SuperfileHit>> lists,
                                                                  size_t k, const AttachIds& attach) {
  size_t n = 0;
  for (const auto& l : lists) n += l.size();
  std::vector<SuperfileHit> all;
  all.reserve(n);
  for (auto& l : lists)
    for (auto& h : l) all.push_back(std::move(h));
  auto kept = cut_to_kth(std::move(all), k);
  if (attach) {
    auto r = attach(kept);
    if (!r) return unexpected(std::move(r).error());
  }
  order_and_truncate(kept, k);
  return kept;
}

}  // namespace korvel::supertable::query::fts
