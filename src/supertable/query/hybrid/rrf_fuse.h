// Reciprocal-rank fusion of two ranked hit lists (a text ranking and a vector
// ranking) into one. A row scores 1 / (61 + n) for each list position n (0-based) it
// holds, summed over both lists; so the rank scores, not the arms' own scores, decide.
// Pure; never fails.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "supertable/query/superfile_hit.h"

namespace korvel::supertable::query::hybrid {

// Added to every 1-based rank before taking its reciprocal: damps the lead of the very
// first places so that a row both arms rank well beats a row one arm ranks first.
inline constexpr float kRankConstant = 60.0f;

// At most k fused hits, best first. A row is the same row in both lists when both hits
// carry the same stable id; a hit without one is known by (superfile, local row), and
// that form never meets the stable-id form. A fused row keeps the first hit seen for it
// (text list before vector list) with "score" replaced by the fused score. Ties order by
// superfile id (bytewise) then local row, then by first appearance.
std::vector<SuperfileHit> rrf_fuse(std::span<const SuperfileHit> text, std::span<const SuperfileHit> vector,
                                   uint64_t k);

}  // namespace korvel::supertable::query::hybrid
