// Per-handle caches of table-wide full-text statistics, shared by every reader and
// query of one open table:
// - GlobalIdfCache: inverse document frequencies per (column, term), valid for one
//   snapshot; a newer snapshot empties it, an older one neither reads nor writes it.
// - TermStatsSlot: the decoded term-statistics sidecar last checked, with the snapshot
//   it was checked against and the verdict of that check.
// Both are keyed by the snapshot's identity, compared by ownership (the weak reference
// keeps its control block, so no later snapshot can take its place), not by its manifest
// id: a snapshot built in memory from another (`with_appended` and the stamps) carries
// the id it will be written as, so two snapshots that differ can share one id.
// Both are safe to use from many threads; no lock is held across storage I/O.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::supertable::manifest {
class ManifestSnapshot;
namespace term_stats {
class TermStatsSidecar;
}
}  // namespace korvel::supertable::manifest

namespace korvel::supertable::table {

class GlobalIdfCache {
 public:
  // More entries than this empty the map before an insert.
  static constexpr size_t kCapacity = 65536;

  using Snapshot = std::shared_ptr<const manifest::ManifestSnapshot>;

  // One value per term, none where absent or when the cache holds another snapshot.
  std::vector<std::optional<float>> get(const Snapshot& snapshot, std::string_view column,
                                        const std::vector<std::string>& terms) const;
  // Stores a batch for `snapshot`. Another snapshot empties the map first unless it is
  // older (a lower manifest id) than the one held while that one lives: then the batch
  // is ignored. A batch that would overflow the capacity empties the map too.
  void insert(const Snapshot& snapshot, std::string_view column,
              const std::vector<std::pair<std::string, float>>& values);
  size_t size() const;
  // Whether the values held are those of `snapshot`.
  bool holds(const Snapshot& snapshot) const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, std::string>& k) const;
  };
  bool same(const Snapshot& snapshot) const;

  mutable std::shared_mutex mu_;
  std::weak_ptr<const manifest::ManifestSnapshot> snapshot_;
  uint64_t version_ = 0;  // the held snapshot's manifest id
  std::unordered_map<std::pair<std::string, std::string>, float, KeyHash> values_;
};

// The term-statistics sidecar last loaded and checked.
struct CachedTermStats {
  std::string uri;
  std::shared_ptr<const manifest::term_stats::TermStatsSidecar> sidecar;
  std::weak_ptr<const manifest::ManifestSnapshot> snapshot;  // the one `valid` was checked against
  bool valid = false;

  // Whether `valid` is the verdict for `s`.
  bool checked_for(const std::shared_ptr<const manifest::ManifestSnapshot>& s) const {
    return !snapshot.owner_before(s) && !s.owner_before(snapshot) && !snapshot.expired();
  }
};

class TermStatsSlot {
 public:
  std::optional<CachedTermStats> get() const {
    std::shared_lock l(mu_);
    return slot_;
  }
  void put(CachedTermStats v) {
    std::unique_lock l(mu_);
    slot_ = std::move(v);
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<CachedTermStats> slot_;
};

}  // namespace korvel::supertable::table
