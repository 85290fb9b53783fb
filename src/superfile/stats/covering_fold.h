// CoveringFold: folds per-field summaries of many children (superfiles of a compaction,
// entries of a part) into one map that covers every child. Pruning trusts a folded
// record for all rows of all children, so a field missing from any child, or whose
// merge failed once, is left out of the result for good rather than narrowed to the
// children that had it.
//
// `Merge` is called as merge(acc_record, child_record) and returns whether the two
// combined; a false leaves the field out. Single owner; not thread-safe.
#pragma once
#include <cstddef>
#include <utility>

namespace korvel::superfile::stats {

template <class Map, class Merge>
class CoveringFold {
 public:
  // Adds one child's map.
  void add(const Map& child) {
    ++children_;
    if (children_ == 1) {
      acc_ = child;
      return;
    }
    // Fields this child lacks cannot describe its rows; a field the accumulator lacks
    // was missing from an earlier child or failed before.
    for (auto it = acc_.begin(); it != acc_.end();) {
      auto theirs = child.find(it->first);
      if (theirs == child.end() || !merge_(it->second, theirs->second))
        it = acc_.erase(it);
      else
        ++it;
    }
  }
  // The map covering every child added (empty when none was).
  Map finish() && { return std::move(acc_); }
  size_t children() const { return children_; }

 private:
  Map acc_;
  [[no_unique_address]] Merge merge_;
  size_t children_ = 0;
};

}  // namespace korvel::superfile::stats
