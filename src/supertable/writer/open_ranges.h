// The byte ranges a lazy open of a superfile's vector and full-text regions reads, with
// inline copies of the footer tail and of every small range, computed once from the
// complete built bytes so a later open can be served from the manifest entry.
// Inconsistent region headers never fail the build: they only empty the affected list.
// The region layouts read here are the vector and full-text writers' (header, directory,
// subsection sub-header and cluster index offsets).
#pragma once
#include <optional>
#include <vector>

#include "supertable/manifest/subsection_offsets.h"
#include "supertable/writer/shard_build.h"

namespace korvel::supertable::writer {

// Ranges of at most this many bytes are copied inline.
inline constexpr uint64_t kInlineRangeLimit = 4194304;
// The footer tail copied inline.
inline constexpr uint64_t kInlineTailBytes = 65536;

// None when the footer gives no key/value map.
std::optional<manifest::SubsectionOffsets> build_subsection_offsets(const ShardOutput& shard);

// Drops empty ranges, sorts by offset and merges overlapping or touching ones.
std::vector<manifest::ByteRange> merge_ranges(std::vector<manifest::ByteRange> ranges);

}  // namespace korvel::supertable::writer
