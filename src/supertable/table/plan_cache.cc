#include "supertable/table/plan_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvel::supertable::table {

namespace {
// Whether `kept` refers to `snapshot` itself: the same control block, whatever the
// addresses of snapshots that came and went.
bool same_snapshot(const std::weak_ptr<const manifest::ManifestSnapshot>& kept, const manifest::SnapshotPtr& snapshot) {
  return !kept.owner_before(snapshot) && !snapshot.owner_before(kept);
}
}  // namespace

std::shared_ptr<const void> PlanCache::find(const manifest::SnapshotPtr& snapshot, const std::string& key) const {
  if (!snapshot) return nullptr;
  std::lock_guard l(mu_);
  for (const auto& s : recent_) {
    if (!same_snapshot(s.snapshot, snapshot)) continue;
    auto it = s.plans.find(key);
    return it == s.plans.end() ? nullptr : it->second;
  }
  return nullptr;
}

PlanCache::SnapshotPlans* PlanCache::entry_of(const manifest::SnapshotPtr& snapshot) {
  for (auto& s : recent_)
    if (same_snapshot(s.snapshot, snapshot)) return &s;
  return nullptr;
}

void PlanCache::keep(const manifest::SnapshotPtr& snapshot, const std::string& key, std::shared_ptr<const void> plan) {
  if (!snapshot || !plan) return;
  // What leaves the cache is released after the lock: a dropped snapshot's plans or an
  // evicted plan may hold much, and other queries wait on the lock.
  std::vector<SnapshotPlans> dropped;
  std::shared_ptr<const void> evicted;
  std::lock_guard l(mu_);
  SnapshotPlans* s = entry_of(snapshot);
  if (!s) {
    for (auto it = recent_.begin(); it != recent_.end();) {
      if (!it->snapshot.expired()) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = recent_.erase(it);
    }
    if (recent_.size() >= kSnapshots) {
      dropped.push_back(std::move(recent_.front()));
      recent_.erase(recent_.begin());
    }
    s = &recent_.emplace_back(SnapshotPlans{snapshot, {}, {}});
  }
  if (auto it = s->plans.find(key); it != s->plans.end()) {
    evicted = std::exchange(it->second, std::move(plan));
    return;
  }
  if (s->plans.size() >= kPlansPerSnapshot) {
    auto oldest = s->plans.find(s->kept_order.front());
    evicted = std::move(oldest->second);
    s->plans.erase(oldest);
    s->kept_order.pop_front();
  }
  s->plans.emplace(key, std::move(plan));
  s->kept_order.push_back(key);
}

size_t PlanCache::size() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& s : recent_) n += s.plans.size();
  return n;
}

}  // namespace korvel::supertable::table
