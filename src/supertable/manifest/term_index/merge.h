// Merging adjacent term-index segments. Each commit adds a segment, and a lookup reads
// one slice per segment, so an index left to grow by appends costs every query a
// dictionary search per commit. After a commit's segment is added, the newest segments
// of like size are merged into one, tier by tier, so that the segment count grows with
// the logarithm of the index's size while each byte is rewritten about once per tier.
//
// A merged segment's slices are built from the merged segments' slices alone: a key's
// runs are concatenated in segment order, which keeps its postings ascending by
// superfile index (each segment numbers a later range of superfiles than the one
// before), and every superfile's postings stay in one segment. The superfile table and
// the segments outside the merge are left as they are.
//
// Size tiers: a segment's size is the sum of its slices' lengths; below the floor its
// tier is 0, else 1 + floor(log_F(size / floor)). After an append, the trailing segments of a
// tier no higher than the newest one's are merged once there are F of them; that repeats
// while it finds such a run. A table past MAX_SEGMENTS merges its cheapest F adjacent
// segments until it is back within it, whatever their tiers.
//
// Blocking; the slices are read through the caller's fetch.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/format.h"
#include "utils/bytes.h"

namespace korvel::supertable::manifest::term_index::merge {

struct Policy {
  uint32_t factor = 4;            // segments of one tier merged at once (at least 2)
  uint64_t floor_bytes = 1048576;  // segments below this size share the lowest tier
  size_t max_segments = 16;       // never more segments than this after a commit
};

// The bytes of the segment's slice objects.
uint64_t segment_bytes(const format::Segment& segment);

// The segments [first, last) to merge next, by their sizes in root order; none when the
// sizes already satisfy the policy.
std::optional<std::pair<size_t, size_t>> pick(std::span<const uint64_t> sizes, const Policy& policy);

// A slice object's verified bytes.
using SliceFetch = std::function<Result<Bytes, TermIndexError>(const format::SliceRef&)>;

struct Merged {
  format::Segment segment;
  std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>> slices;
};

// One segment holding every key of `segments` (adjacent segments of a root, in root
// order) with its runs concatenated in that order, cut at `slice_target`. Fails on any
// fetch or decoding error, and when a key's postings would not ascend by superfile.
Result<Merged, TermIndexError> merge_segments(std::span<const format::Segment> segments, uint64_t slice_target,
                                              const SliceFetch& fetch);

struct Compacted {
  // The slices the merges built, to be stored before the root that names them.
  std::vector<std::pair<format::ContentHash, std::vector<uint8_t>>> slices;
  size_t merges = 0;
  // The failure that stopped the merging early; `root` then keeps the segments it had
  // before that merge (an index that merges nothing stays valid, only slower to read).
  std::optional<TermIndexError> error;
};
// Applies the policy to `root`, the commit's new segment already appended: merges until
// `pick` finds nothing.
Compacted compact(format::Root& root, const Policy& policy, uint64_t slice_target, const SliceFetch& fetch);

}  // namespace korvel::supertable::manifest::term_index::merge
