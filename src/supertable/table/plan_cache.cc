#include "supertable/table/plan_cache.h"

#include <algorithm>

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
  std::lock_guard l(mu_);
  SnapshotPlans* s = entry_of(snapshot);
  if (!s) {
    std::erase_if(recent_, [](const SnapshotPlans& p) { return p.snapshot.expired(); });
    if (recent_.size() >= kSnapshots) recent_.erase(recent_.begin());
    s = &recent_.emplace_back(SnapshotPlans{snapshot, {}});
  }
  if (s->plans.size() >= kPlansPerSnapshot) s->plans.clear();
  s->plans.insert_or_assign(key, std::move(plan));
}

size_t PlanCache::size() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const auto& s : recent_) n += s.plans.size();
  return n;
}

}  // namespace korvel::supertable::table
