/*
 * Reduces the number of segments in a root by merging neighbours. compact loops: pick chooses a
 * window of adjacent segments from their sizes, merge_segments joins them key by key, and the
 * result takes the window's place, until pick finds nothing or a merge fails. Each input is read
 * through a SegmentStream, and the output is cut into slices by build::SegmentCutter. Segment
 * order matters throughout, because a key's postings are joined in that order and must ascend by
 * superfile.
 */
#include "supertable/manifest/term_index/merge.h"

#include <algorithm>
#include <limits>
#include <string>

#include "utils/varint.h"

namespace korvel::supertable::manifest::term_index::merge {

namespace {

// Tier 0 lies below the floor, and each further tier is `factor` times wider. With floor 100 and
// factor 4, 99 is tier 0, 100 to 399 tier 1, and 400 tier 2. The minimums of 2 and 1 make the
// bound grow on each pass, so the loop ends.
uint32_t tier_of(uint64_t bytes, const Policy& policy) {
  const uint64_t factor = std::max<uint32_t>(policy.factor, 2);
  uint32_t tier = 0;
  uint64_t bound = std::max<uint64_t>(policy.floor_bytes, 1);
  while (bytes >= bound) {
    ++tier;
    // Stops before the multiplication would overflow and wrap to a small bound.
    if (bound > std::numeric_limits<uint64_t>::max() / factor) break;
    bound *= factor;
  }
  return tier;
}

// One input segment read key by key: one slice's entries at a time.
class SegmentStream {
 public:
  // Keeps pointers to both arguments, so they must outlive the stream.
  SegmentStream(const format::Segment& segment, const SliceFetch& fetch) : segment_(&segment), fetch_(&fetch) {}

  // Moves to the next key (the first on the first call); false past the last one.
  Result<bool, TermIndexError> advance() {
    // On the first call there are no entries, so this step is skipped and the loop loads the first
    // slice. The loop also passes over slices without keys.
    if (at_ < entries_.size()) ++at_;
    while (at_ == entries_.size()) {
      if (next_slice_ == segment_->slices.size()) return false;
      KORVEL_TRY(load(segment_->slices[next_slice_++]));
    }
    const std::string& key = entries_[at_].first;
    // last_key_ is a copy, so the check also holds across slices, after load has cleared the
    // entries. seen_ lets an empty string be the first key.
    if (seen_ && !(key > last_key_)) return unexpected(TermIndexError::build("merged segment keys do not ascend"));
    seen_ = true;
    last_key_ = key;
    return true;
  }
  const std::string& key() const { return entries_[at_].first; }
  Result<void, TermIndexError> append_run(std::vector<format::Posting>& out) const {
    return slice_->append_run_at(entries_[at_].second, out);
  }

 private:
  Result<void, TermIndexError> load(const format::SliceRef& ref) {
    // Replacing bytes_ ends the life of what the old slice_ viewed, so slice_ and the entries are
    // renewed together. key() and append_run need a preceding advance() that returned true.
    KORVEL_TRY_ASSIGN(bytes_, (*fetch_)(ref));
    KORVEL_TRY_ASSIGN(auto opened, format::Slice::open(bytes_.span()));
    slice_ = opened;
    entries_.clear();
    at_ = 0;
    auto walked = slice_->dict.for_each_from("", "", [&](std::string_view k, const utils::terms::DictEntry& e) {
      entries_.emplace_back(std::string(k), e);
      return utils::terms::TermBlocks::Visit::Continue;
    });
    if (!walked) return unexpected(TermIndexError::malformed("slice dictionary: " + walked.error().to_string()));
    return {};
  }

  const format::Segment* segment_;
  const SliceFetch* fetch_;
  size_t next_slice_ = 0;
  Bytes bytes_;  // the slice `slice_` and `entries_` read
  std::optional<format::Slice> slice_;
  std::vector<std::pair<std::string, utils::terms::DictEntry>> entries_;
  size_t at_ = 0;
  bool seen_ = false;
  std::string last_key_;
};

}  // namespace

uint64_t segment_bytes(const format::Segment& segment) {
  uint64_t n = 0;
  for (const auto& s : segment.slices) n += s.length;
  return n;
}

// Returns a half-open range of at least two segments. With factor 4 and tiers 3, 1, 1, 1, 1 the
// result is {1, 5}: the older tier 3 segment stays out.
std::optional<std::pair<size_t, size_t>> pick(std::span<const uint64_t> sizes, const Policy& policy) {
  const size_t n = sizes.size();
  const size_t factor = std::max<uint32_t>(policy.factor, 2);
  if (n < 2) return std::nullopt;
  // The newest segments of a tier no higher than the newest one's.
  const uint32_t tier = tier_of(sizes[n - 1], policy);
  size_t first = n - 1;
  while (first > 0 && tier_of(sizes[first - 1], policy) <= tier) --first;
  if (n - first >= factor) return std::pair{first, n};
  if (n <= std::max<size_t>(policy.max_segments, 1)) return std::nullopt;
  // Too many segments of mixed sizes: the cheapest window that brings the count back.
  const size_t width = std::min(n, std::max(factor, n - std::max<size_t>(policy.max_segments, 1) + 1));
  // Merging `width` segments leaves n - width + 1. With n = 10, max_segments = 8 and factor 2,
  // width is 3 and 8 remain. On equal sums the earliest window wins.
  size_t best = 0;
  uint64_t best_sum = std::numeric_limits<uint64_t>::max();
  for (size_t i = 0; i + width <= n; ++i) {
    uint64_t sum = 0;
    for (size_t j = i; j < i + width; ++j) sum += sizes[j];
    if (sum < best_sum) best_sum = sum, best = i;
  }
  return std::pair{best, best + width};
}

Result<Merged, TermIndexError> merge_segments(std::span<const format::Segment> segments, uint64_t slice_target,
                                              const SliceFetch& fetch) {
  std::vector<SegmentStream> streams;
  std::vector<size_t> live;  // streams with a current key, in segment order
  // Keeps streams that are already open from being moved as later ones are added.
  streams.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    streams.emplace_back(segments[i], fetch);
    bool has = false;
    KORVEL_TRY_ASSIGN(has, streams.back().advance());
    if (has) live.push_back(i);
  }
  build::SegmentCutter cutter(slice_target);
  std::vector<format::Posting> run;
  std::vector<uint8_t> run_bytes;
  std::vector<size_t> taking;
  while (!live.empty()) {
    const std::string* smallest = &streams[live[0]].key();
    for (size_t s : live)
      if (streams[s].key() < *smallest) smallest = &streams[s].key();
    const std::string key = *smallest;
    taking.clear();
    for (size_t s : live)
      if (streams[s].key() == key) taking.push_back(s);
    run.clear();
    for (size_t s : taking) KORVEL_TRY(streams[s].append_run(run));
    // Each run must start above the end of the one before: superfiles 0, 2 then 5 pass, while 0, 2
    // then 1, or a repeated 2, fail.
    for (size_t i = 1; i < run.size(); ++i)
      if (!(run[i - 1].superfile < run[i].superfile))
        return unexpected(TermIndexError::build("merged postings do not ascend by superfile"));
    run_bytes.clear();
    utils::varint::write_u64_varint(run_bytes, run.size());
    for (const auto& p : run) format::push_posting(run_bytes, p);
    cutter.add(key, run_bytes);
    // Advancing comes after the runs are read, since it may replace a stream's slice. `taking` is
    // a separate list, so erasing from `live` does not disturb this loop.
    for (size_t s : taking) {
      bool has = false;
      KORVEL_TRY_ASSIGN(has, streams[s].advance());
      if (!has) live.erase(std::find(live.begin(), live.end(), s));
    }
  }
  Merged out;
  std::move(cutter).finish(out.segment, out.slices);
  return out;
}

Compacted compact(format::Root& root, const Policy& policy, uint64_t slice_target, const SliceFetch& fetch) {
  Compacted out;
  // A merge may take in the segment an earlier merge of this call built.
  const SliceFetch own_first = [&](const format::SliceRef& ref) -> Result<Bytes, TermIndexError> {
    for (const auto& [hash, bytes] : out.slices)
      if (hash == ref.hash) return Bytes::copy_of(std::span<const uint8_t>(bytes));
    return fetch(ref);
  };
  std::vector<uint64_t> sizes;
  // Each merge replaces at least two segments with one, so the loop ends. If a merge fails,
  // earlier merges stay in the root and the failed window is unchanged.
  for (;;) {
    sizes.clear();
    for (const auto& seg : root.segments) sizes.push_back(segment_bytes(seg));
    auto range = pick(sizes, policy);
    if (!range) return out;
    const auto [first, last] = *range;
    auto merged = merge_segments(std::span<const format::Segment>(root.segments).subspan(first, last - first),
                                 slice_target, own_first);
    if (!merged) {
      out.error = std::move(merged).error();
      return out;
    }
    // The merged segment goes where the window began, which keeps segment order. For the range {1,
    // 4} of 5 segments, two are erased and 3 remain.
    root.segments.erase(root.segments.begin() + static_cast<std::ptrdiff_t>(first + 1),
                        root.segments.begin() + static_cast<std::ptrdiff_t>(last));
    root.segments[first] = std::move(merged->segment);
    for (auto& s : merged->slices) out.slices.push_back(std::move(s));
    ++out.merges;
  }
}

}  // namespace korvel::supertable::manifest::term_index::merge
