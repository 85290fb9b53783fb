// PlanCache: the query plans one open table keeps for the snapshots its readers query,
// owned by the table's state (SupertableInner), so tables queried in turn never evict
// each other's plans. Plans are opaque here: the query layer that makes them gives each
// kind its own key prefix and casts back what it kept (see query/fts/plan_cache.h).
//
// Key: the snapshot's identity, compared by ownership (the weak reference keeps its
// control block, so a later snapshot can never take its place even at the same
// address), then the query's encoded key. Bound: kSnapshots snapshots (the current one
// and the one a reader may still hold), kPlansPerSnapshot plans each; a full snapshot
// drops its oldest plan for a new one (first kept, first dropped), so no query pays for
// dropping every plan at once and the recent ones stay. Invalidation: a snapshot's plans
// are never found by another snapshot; a gone snapshot's plans are dropped when a newer
// one keeps its first plan.
//
// Also owns the budget of the postings layouts that kept plans hold (the kept term
// memos' KnownLayouts). Thread-safe: one mutex, held for a lookup or an insert only.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "superfile/fts/reader/layout_budget.h"
#include "supertable/manifest/manifest_snapshot.h"

namespace korvel::supertable::table {

class PlanCache {
 public:
  static constexpr size_t kSnapshots = 2;
  // A plan of a few terms over a few dozen superfiles holds a few KB (once its units ran,
  // about half of it their kept memos, some 300 bytes per superfile for two terms), so
  // this bounds a table's plans to a few tens of MB.
  static constexpr size_t kPlansPerSnapshot = 2048;

  PlanCache() = default;
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // The plan kept for `key` on this very snapshot, else null.
  std::shared_ptr<const void> find(const manifest::SnapshotPtr& snapshot, const std::string& key) const;
  // Keeps `plan` for `key` on `snapshot` (replacing one kept before).
  void keep(const manifest::SnapshotPtr& snapshot, const std::string& key, std::shared_ptr<const void> plan);
  // Plans held, over every snapshot.
  size_t size() const;
  // The budget every kept postings layout of these plans draws from.
  const std::shared_ptr<superfile::fts::reader::LayoutBudget>& layouts() const { return layouts_; }

 private:
  struct SnapshotPlans {
    std::weak_ptr<const manifest::ManifestSnapshot> snapshot;
    std::unordered_map<std::string, std::shared_ptr<const void>> plans;
    std::deque<std::string> kept_order;  // the keys of `plans`, oldest first
  };
  SnapshotPlans* entry_of(const manifest::SnapshotPtr& snapshot);

  mutable std::mutex mu_;
  std::vector<SnapshotPlans> recent_;  // most recently added last
  std::shared_ptr<superfile::fts::reader::LayoutBudget> layouts_ =
      std::make_shared<superfile::fts::reader::LayoutBudget>();
};

}  // namespace korvel::supertable::table
