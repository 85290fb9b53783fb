// Per-handle caches of table-wide full-text statistics, shared by every reader and
// query of one open table:
// - GlobalIdfCache: inverse document frequencies per (column, term), valid for one
//   manifest id; a newer manifest empties it, an older one neither reads nor writes it.
// - TermStatsSlot: the decoded term-statistics sidecar last checked, with the manifest
//   id it was checked against and the verdict of that check.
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

namespace korvel::supertable::manifest::term_stats {
class TermStatsSidecar;
}

namespace korvel::supertable::table {

class GlobalIdfCache {
 public:
  // More entries than this empty the map before an insert.
  static constexpr size_t kCapacity = 65536;

  // One value per term, none where absent or when the cache holds another manifest id.
  std::vector<std::optional<float>> get(uint64_t generation, std::string_view column,
                                        const std::vector<std::string>& terms) const;
  // Stores a batch for `generation`: an older generation is ignored, a newer one empties
  // the map first; a batch that would overflow the capacity empties it too.
  void insert(uint64_t generation, std::string_view column, const std::vector<std::pair<std::string, float>>& values);
  size_t size() const;
  uint64_t generation() const;

 private:
  struct KeyHash {
    size_t operator()(const std::pair<std::string, std::string>& k) const;
  };
  mutable std::shared_mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::pair<std::string, std::string>, float, KeyHash> values_;
};

// The term-statistics sidecar last loaded and checked.
struct CachedTermStats {
  std::string uri;
  std::shared_ptr<const manifest::term_stats::TermStatsSidecar> sidecar;
  uint64_t generation = 0;
  bool valid = false;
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
