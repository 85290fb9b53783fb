#include "supertable/query/fts/work_units.h"
#include "utils/int128.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace korvel::supertable::query::fts {

std::vector<WorkUnit> build_work_units(const EntryList& superfiles, bool split, size_t threads) {
  std::vector<WorkUnit> units;
  if (superfiles.empty()) return units;
  uint64_t total = 0;
  for (const auto& e : superfiles) total += e->n_docs;
  if (!(threads > 1 && split && total > 0)) {
    units.reserve(superfiles.size());
    for (size_t i = 0; i < superfiles.size(); ++i) units.push_back(WorkUnit{superfiles[i], std::nullopt, i});
    return units;
  }
  units.reserve(superfiles.size() + threads);
  const UInt128 t = threads;
  for (size_t i = 0; i < superfiles.size(); ++i) {
    const auto& e = superfiles[i];
    const uint64_t n = e->n_docs;
    const uint32_t m = static_cast<uint32_t>(n);
    // A count of 0 may be one the entry never recorded (or one past 32 bits): a whole
    // unit keeps the superfile in the search, at the cost of one open when it is empty.
    if (m == 0) {
      units.push_back(WorkUnit{e, std::nullopt, i});
      continue;
    }
    // 128-bit so n * threads cannot wrap for any document count.
    uint64_t parts = static_cast<uint64_t>((n * t + total / 2) / total);
    parts = std::min<uint64_t>(parts, std::max<uint64_t>(1, m / kDocsPerRange));
    if (parts == 0) parts = 1;
    if (parts == 1) {
      units.push_back(WorkUnit{e, std::nullopt, i});
      continue;
    }
    const uint32_t chunk = static_cast<uint32_t>((static_cast<uint64_t>(m) + parts - 1) / parts);
    uint32_t start = 0;
    while (true) {
      const uint64_t stop = std::min<uint64_t>(m, static_cast<uint64_t>(start) + chunk);
      units.push_back(WorkUnit{e, std::make_pair(start, static_cast<uint32_t>(stop)), i});
      if (static_cast<uint64_t>(start) + chunk >= m) break;
      start = static_cast<uint32_t>(stop);
    }
  }
  return units;
}

void SharedTopK::merge(std::span<const std::pair<uint32_t, float>> candidates, const ::Roaring* deny) {
  if (k_ == 0) return;
  std::lock_guard lock(mu_);
  const bool full = top_.size() == k_;
  const float bar = full ? top_.back() : -std::numeric_limits<float>::infinity();
  incoming_.clear();
  for (const auto& [row, score] : candidates) {
    // Once full, only a score above the lowest held one can enter (NaN fails here too).
    if (full ? !(score > bar) : std::isnan(score)) continue;
    if (deny && deny->contains(row)) continue;
    incoming_.push_back(score);
  }
  if (incoming_.empty()) return;
  if (!std::is_sorted(incoming_.begin(), incoming_.end(), std::greater<>()))
    std::sort(incoming_.begin(), incoming_.end(), std::greater<>());
  merge_incoming();
  if (top_.size() != k_) return;
  const float kth = top_.back();
  const uint32_t bits = std::bit_cast<uint32_t>(kth);
  uint32_t cur = threshold_.load(std::memory_order_acquire);
  while (score_order_key(kth) > score_order_key(std::bit_cast<float>(cur))) {
    if (threshold_.compare_exchange_weak(cur, bits, std::memory_order_acq_rel)) break;
  }
}

void SharedTopK::merge_incoming() {
  const size_t n = top_.size(), p = incoming_.size();
  const size_t kept = std::min(k_, n + p);
  ptrdiff_t i = static_cast<ptrdiff_t>(n) - 1, j = static_cast<ptrdiff_t>(p) - 1;  // each run's lowest left
  // The lowest scores beyond the k go first; of two equal ones the incoming one.
  for (size_t drop = n + p - kept; drop > 0; --drop) {
    if (j >= 0 && (i < 0 || !(incoming_[j] > top_[i]))) --j;
    else --i;
  }
  top_.resize(kept);
  // From the low end up; once the batch is placed, the held scores above it stay put.
  for (ptrdiff_t w = static_cast<ptrdiff_t>(kept) - 1; j >= 0; --w)
    top_[w] = i >= 0 && incoming_[j] > top_[i] ? top_[i--] : incoming_[j--];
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

namespace {
// Whether the scores never rise and none is NaN: one unit's hits come that way, and
// only their runs of equal scores are left to order.
bool scores_descend(const std::vector<SuperfileHit>& hits) {
  for (size_t i = 0; i < hits.size(); ++i)
    if (std::isnan(hits[i].score) || (i > 0 && hits[i].score > hits[i - 1].score)) return false;
  return true;
}
}  // namespace

void order_and_truncate(std::vector<SuperfileHit>& hits, size_t k) {
  auto before = [](const SuperfileHit& a, const SuperfileHit& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    if (a.stable_id.has_value() != b.stable_id.has_value()) return !a.stable_id.has_value();
    return a.stable_id && *a.stable_id < *b.stable_id;
  };
  if (scores_descend(hits)) {
    // Each run of ties is sorted on its own, stably as the general sort below: a short
    // run by insertion (no buffer), a long one (where insertion would be quadratic) by
    // the stable sort.
    constexpr size_t kInsertionRun = 32;
    for (size_t lo = 0; lo < hits.size();) {
      size_t hi = lo + 1;
      while (hi < hits.size() && hits[hi].score == hits[lo].score) ++hi;
      if (hi - lo > kInsertionRun) {
        std::stable_sort(hits.begin() + static_cast<ptrdiff_t>(lo), hits.begin() + static_cast<ptrdiff_t>(hi), before);
      } else {
        for (size_t i = lo + 1; i < hi; ++i) {
          if (!before(hits[i], hits[i - 1])) continue;
          SuperfileHit h = std::move(hits[i]);
          size_t j = i;
          for (; j > lo && before(h, hits[j - 1]); --j) hits[j] = std::move(hits[j - 1]);
          hits[j] = std::move(h);
        }
      }
      lo = hi;
    }
  } else {
    std::stable_sort(hits.begin(), hits.end(), before);
  }
  if (hits.size() > k) hits.resize(k);
}

namespace {
// The top k when every hit already has its stable id and no score is NaN, as the cut,
// order and truncation below would give it: ids are unique, so (score, id) orders every
// hit, and the list position decides only between exact copies, as the stable sort
// does. Selects over one small record per hit instead of moving the hits three times.
std::vector<SuperfileHit> top_k_with_ids(std::vector<std::vector<SuperfileHit>>& lists, size_t n, size_t k) {
  struct Ref {
    float score;
    uint32_t pos;  // in list order
    SuperfileHit* hit;
  };
  std::vector<Ref> refs;
  refs.reserve(n);
  for (auto& l : lists)
    for (auto& h : l) refs.push_back(Ref{h.score, static_cast<uint32_t>(refs.size()), &h});
  auto before = [](const Ref& a, const Ref& b) {
    if (a.score != b.score) return a.score > b.score;
    if (*a.hit->stable_id != *b.hit->stable_id) return *a.hit->stable_id < *b.hit->stable_id;
    return a.pos < b.pos;
  };
  const size_t m = std::min(k, refs.size());
  if (m < refs.size()) std::nth_element(refs.begin(), refs.begin() + static_cast<ptrdiff_t>(m), refs.end(), before);
  std::sort(refs.begin(), refs.begin() + static_cast<ptrdiff_t>(m), before);
  std::vector<SuperfileHit> out;
  out.reserve(m);
  for (size_t i = 0; i < m; ++i) out.push_back(std::move(*refs[i].hit));
  return out;
}
}  // namespace

Result<std::vector<SuperfileHit>, QueryError> select_top_k_stable(std::vector<std::vector<SuperfileHit>> lists,
                                                                  size_t k, const AttachIds& attach) {
  size_t n = 0;
  bool keyed = true;
  for (const auto& l : lists) {
    n += l.size();
    for (const auto& h : l) keyed = keyed && h.stable_id && !std::isnan(h.score);
  }
  // Every id known: attaching would fill in nothing.
  if (keyed && n <= std::numeric_limits<uint32_t>::max()) return top_k_with_ids(lists, n, k);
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
