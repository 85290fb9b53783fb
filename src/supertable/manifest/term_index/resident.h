// Resident<K, V>: a small in-memory map with least-recently-used eviction under a
// weight budget. The term index keeps fetched slice bytes (weighed by length) and
// decoded posting lists (weight 1 each) in two of them. No lock of its own: a hit
// changes the recency order, so the owner holds its mutex for every call.
//
// Invariants: `map_` and `order_` hold the same keys; each entry of `map_` points at its
// key's place in `order_`, which runs from least to most recently used. A hit moves that
// place to the back without allocating (queries hit these caches on every lookup). The
// tick grows with every insert and hit.
#pragma once
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace korvel::supertable::manifest::term_index {

template <class K, class V, class Hash = std::hash<K>>
class Resident {
 public:
  using Weigher = std::function<size_t(const V&)>;

  Resident(Weigher weigher, size_t budget) : weigher_(std::move(weigher)), budget_(budget) {}

  // A copy of the value, made the most recently used; none on a miss (which changes
  // nothing).
  std::optional<V> get(const K& key) {
    if (map_.empty()) return std::nullopt;
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    ++tick_;
    order_.splice(order_.end(), order_, it->second.second);
    return it->second.first;
  }

  // Stores the value unless the key is resident (then nothing changes, recency
  // included); evicts least recently used entries until it fits or none is left.
  void insert(const K& key, V value) {
    if (map_.contains(key)) return;
    size_t w = weigher_(value);
    while (budget_ < used_ + w && !order_.empty()) {
      auto it = map_.find(order_.front());
      if (it != map_.end()) {
        used_ -= weigher_(it->second.first);
        map_.erase(it);
      }
      order_.pop_front();
    }
    used_ += w;
    ++tick_;
    order_.push_back(key);
    map_.emplace(key, std::pair<V, typename std::list<K>::iterator>(std::move(value), std::prev(order_.end())));
  }

  size_t used() const { return used_; }
  size_t size() const { return map_.size(); }
  uint64_t tick() const { return tick_; }
  bool contains(const K& key) const { return map_.contains(key); }
  // The value without making it the most recently used; null on a miss.
  const V* peek(const K& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.first;
  }

 private:
  std::unordered_map<K, std::pair<V, typename std::list<K>::iterator>, Hash> map_;
  std::list<K> order_;
  Weigher weigher_;
  uint64_t tick_ = 0;
  size_t used_ = 0;
  size_t budget_;
};

}  // namespace korvel::supertable::manifest::term_index
