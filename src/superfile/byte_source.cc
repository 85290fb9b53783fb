/*
 * Answers byte-range requests from memory, from a window onto another source, from prefetched
 * chunks or from a lazy source, and joins nearby ranges into fewer reads. Source takes (start,
 * end) pairs while the lazy sources take (start, len), so the order of a pair is checked before
 * its length is computed. The synchronous calls return nothing when they cannot answer, and the
 * callers then fall back to range(). A coalesced read groups the ranges, fetches the groups
 * through the parallel read and cuts the results apart, giving them back in the caller's order.
 */
#include "runtime_bridge.h"
#include "superfile/byte_source.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>


namespace korvel::superfile::lazy_source {

// ---- BytesLazyByteSource ----

std::optional<Bytes> BytesLazyByteSource::try_get_range_sync(uint64_t start, uint64_t len) const {
  // The first test keeps start + len from wrapping: start 10 with len UINT64_MAX would sum to 9
  // and pass the size check.
  if (len > UINT64_MAX - start || start + len > bytes_.size()) return std::nullopt;
  return bytes_.slice(start, len);
}

Result<Bytes, LazyByteSourceError> BytesLazyByteSource::range(uint64_t start, uint64_t len) const {
  if (auto b = try_get_range_sync(start, len)) return std::move(*b);
  return unexpected(LazyByteSourceError::out_of_bounds(start, len, bytes_.size()));
}

// ---- LazySubSource ----

std::optional<Bytes> LazySubSource::try_get_range_sync(uint64_t start, uint64_t len) const {
  if (sat_end(start, len) > len_) return std::nullopt;
  return parent_->try_get_range_sync(base_ + start, len);
}

Result<Bytes, LazyByteSourceError> LazySubSource::range(uint64_t start, uint64_t len) const {
  // Offsets are relative to the window, so the check uses len_ before base_ is added; otherwise a
  // request could read parent bytes beyond the window. This error reports window offsets, not the
  // parent's.
  if (sat_end(start, len) > len_) return unexpected(LazyByteSourceError::out_of_bounds(start, len, len_));
  return parent_->range(base_ + start, len);
}

// ---- PrefetchedSource ----

std::optional<Bytes> PrefetchedSource::from_chunks(uint64_t start, uint64_t len) const {
  if (len > UINT64_MAX - start) return std::nullopt;
  const uint64_t end = start + len;
  // One chunk must cover the whole request. With a chunk at 100 of 50 bytes, start 120 and len 20
  // gives slice(20, 20), while start 140 and len 20 ends at 160 and misses, even if another chunk
  // continues at 150.
  for (const auto& [off, bytes] : chunks_) {
    if (off <= start && sat_end(off, bytes.size()) >= end) return bytes.slice(start - off, len);
  }
  return std::nullopt;
}

std::optional<Bytes> PrefetchedSource::try_get_range_sync(uint64_t start, uint64_t len) const {
  if (auto b = from_chunks(start, len)) return b;
  return parent_->try_get_range_sync(start, len);
}

Result<Bytes, LazyByteSourceError> PrefetchedSource::range(uint64_t start, uint64_t len) const {
  if (auto b = from_chunks(start, len)) return std::move(*b);
  return parent_->range(start, len);
}

// ---- Source ----

uint64_t Source::size() const {
  if (auto* b = resident_bytes()) return b->size();
  return (*lazy_source())->size();
}

namespace {

// A reversed range is refused rather than read as an empty one: it can only come from
// a corrupt offset table, and an empty answer would hide that.
std::optional<LazyByteSourceError> check_order(uint64_t start, uint64_t end, uint64_t size) {
  // The length is reported as 0 because end - start would wrap.
  if (end < start) return LazyByteSourceError::out_of_bounds(start, 0, size);
  return std::nullopt;
}

// One slice per range when every range can be had without waiting; none otherwise.
std::optional<std::vector<Bytes>> sync_slices(const LazyByteSource& src,
                                              const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& [s, e] : ranges) {
    // The subtraction relies on the caller having checked the order of every pair.
    auto b = src.try_get_range_sync(s, e - s);
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

Result<Bytes, LazyByteSourceError> Source::get_range(uint64_t start, uint64_t end) const {
  if (auto* b = resident_bytes()) {
    if (auto e = check_order(start, end, b->size())) return unexpected(*e);
    if (end > b->size()) return unexpected(LazyByteSourceError::out_of_bounds(start, end - start, b->size()));
    return b->slice(start, end - start);
  }
  const auto& src = *lazy_source();
  if (auto e = check_order(start, end, src->size())) return unexpected(*e);
  if (auto b = src->try_get_range_sync(start, end - start)) return std::move(*b);
  return src->range(start, end - start);
}

std::optional<Bytes> Source::try_get_range_sync(uint64_t start, uint64_t end) const {
  // A reversed range gives the same empty answer as bytes that are not at hand; only get_range
  // reports it as an error.
  if (end < start) return std::nullopt;
  if (auto* b = resident_bytes()) {
    if (end > b->size()) return std::nullopt;
    return b->slice(start, end - start);
  }
  return (*lazy_source())->try_get_range_sync(start, end - start);
}

Result<std::vector<Bytes>, LazyByteSourceError> Source::get_ranges_parallel(
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, size_t max_in_flight) const {
  // Slots follow the input positions, so results stay in request order however the fetches finish.
  std::vector<Bytes> slots(ranges.size());
  if (ranges.empty()) return slots;
  if (is_resident()) {
    for (size_t i = 0; i < ranges.size(); ++i) {
      KORVEL_TRY_ASSIGN(slots[i], get_range(ranges[i].first, ranges[i].second));
    }
    return slots;
  }
  const auto& src = *lazy_source();
  std::vector<size_t> pending;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [s, e] = ranges[i];
    if (auto err = check_order(s, e, src->size())) return unexpected(*err);
    if (auto b = src->try_get_range_sync(s, e - s)) {
      slots[i] = std::move(*b);
    } else {
      pending.push_back(i);
    }
  }
  if (pending.empty()) return slots;
  std::function<Result<void, LazyByteSourceError>(size_t)> fetch =
      [&](size_t j) -> Result<void, LazyByteSourceError> {
    // j counts the ranges still to fetch, i is the position in the request. Each job writes a slot
    // of its own, so jobs do not share an element.
    const size_t i = pending[j];
    KORVEL_TRY_ASSIGN(slots[i], src->range(ranges[i].first, ranges[i].second - ranges[i].first));
    return {};
  };
  std::function<LazyByteSourceError(std::string_view)> invariant = [](std::string_view what) {
    return LazyByteSourceError::storage(storage::StorageError::permanent("", std::string(what)));
  };
  // The jobs borrow slots, pending and ranges by reference, so they must all have ended before
  // this function returns.
  KORVEL_TRY(runtime_bridge::bounded_fan_out(pending.size(), max_in_flight, fetch, invariant));
  return slots;
}

Result<std::vector<Bytes>, LazyByteSourceError> Source::get_ranges_coalesced(
    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t max_gap, uint64_t max_waste,
    size_t max_in_flight) const {
  for (const auto& [s, e] : ranges) {
    // Must run before planning: build treats a reversed range as empty and would hide the error.
    if (auto err = check_order(s, e, size())) return unexpected(*err);
  }
  // Merging only saves reads: bytes already in memory are cut straight from it.
  if (is_resident()) return get_ranges_parallel(ranges, max_in_flight);
  // All or nothing: a single range that is not at hand sends the whole list through the plan.
  if (auto held = sync_slices(**lazy_source(), ranges)) return std::move(*held);
  const RangeCoalescePlan plan = RangeCoalescePlan::build(ranges, max_gap, max_waste);
  KORVEL_TRY_ASSIGN(std::vector<Bytes> fetched, get_ranges_parallel(plan.groups(), max_in_flight));
  return plan.split_fetched(fetched);
}

// ---- RangeCoalescePlan ----

RangeCoalescePlan RangeCoalescePlan::build(const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                           uint64_t max_gap, uint64_t max_waste) {
  RangeCoalescePlan plan;
  std::vector<size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts positions, not ranges, so assignments_ can be filled by original index. Ascending starts
  // mean only the last group can take the next range, and s - g.start never goes below zero.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a] < ranges[b]; });
  plan.assignments_.resize(ranges.size());
  struct Group {
    uint64_t start, end, useful;
    std::vector<size_t> members;
  };
  std::vector<Group> groups;
  for (size_t i : order) {
    const auto [s, e] = ranges[i];
    const uint64_t len = e > s ? e - s : 0;
    bool merge = false;
    if (!groups.empty()) {
      Group& g = groups.back();
      // Overlapping or touching ranges bring in no unwanted bytes, so neither limit applies.
      if (g.end >= s) {
        merge = true;
      } else if (s - g.end <= max_gap) {
        const uint64_t span = std::max(g.end, e) - g.start;
        const uint64_t used = sat_end(g.useful, len);
        // Waste is the bytes of the joined span that no member asked for. For [0, 100) and [150,
        // 200) the span is 200 and 150 are used, so 50 are wasted: a max_waste of 40 starts a new
        // group, even if max_gap allows the gap. Overlaps count twice in useful, so used can
        // exceed span and the subtraction needs its guard.
        const uint64_t waste = span > used ? span - used : 0;
        merge = waste <= max_waste;
      }
    }
    if (merge) {
      Group& g = groups.back();
      // A range nested in the group, such as [10, 20) in [0, 100), must not pull the end back.
      g.end = std::max(g.end, e);
      g.useful = sat_end(g.useful, len);
      g.members.push_back(i);
    } else {
      groups.push_back(Group{s, std::max(s, e), len, {i}});
    }
  }
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const Group& g = groups[gi];
    plan.groups_.emplace_back(g.start, g.end);
    for (size_t i : g.members) {
      const auto [s, e] = ranges[i];
      // If [0, 100) and [150, 200) share group 0, the second range gets offset 150 and length 50.
      plan.assignments_[i] = Assignment{gi, s - g.start, e > s ? e - s : 0};
    }
  }
  return plan;
}

Result<std::vector<Bytes>, LazyByteSourceError> RangeCoalescePlan::split_fetched(
    const std::vector<Bytes>& fetched) const {
  std::vector<Bytes> out;
  out.reserve(assignments_.size());
  for (const Assignment& a : assignments_) {
    const auto [gs, ge] = groups_[a.group];
    const uint64_t need = sat_end(a.offset, a.len);
    if (a.group >= fetched.size()) return unexpected(LazyByteSourceError::short_read(gs, ge - gs, 0));
    // The member that ends last needs the group's full length, so a group that came back short
    // fails here instead of being sliced past its end.
    if (fetched[a.group].size() < need) {
      return unexpected(LazyByteSourceError::short_read(gs, ge - gs, fetched[a.group].size()));
    }
    out.push_back(fetched[a.group].slice(a.offset, a.len));
  }
  return out;
}

}  // namespace korvel::superfile::lazy_source
