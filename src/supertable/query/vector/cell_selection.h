// How wide a vector query reaches into a table: how many grid cells it serves, which
// cells those are, and how a caller's width pin or the table's stamped width law fixes
// the query's routing record. Small deterministic functions over per-query values; the
// fan-out driver and its admission choose between them. Pure, never fail.
//
// Scores are distances: smaller is closer, and may be negative.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "superfile/vector/distance.h"
#include "supertable/manifest/list/routing.h"
#include "supertable/query/vector/fine_scores.h"

namespace korvel::supertable::query::vector {

// s0 + max(slack, 0) × max(|s0|, 2^-23) in 32-bit floats; a NaN slack counts as 0.
float near_tie_threshold(float s0, float slack);

// The number of leading cells of a ranking (ascending) to serve under the record's
// nprobe bounds and slack window.
size_t grid_width_by_slack(std::span<const CellRank> ranked, const manifest::list::CellRoutingParams& record);

// Fixes the record for a width pin (at least 1) or a law width: nprobe_min = nprobe_max
// = the width and, except for a pinned filtered query, an unbounded fine depth. The
// served width min(width, cells) when one was applied, else none.
std::optional<uint64_t> apply_width_pin(manifest::list::CellRoutingParams& record, std::optional<uint64_t> pin,
                                        std::optional<uint64_t> law, bool filtered, uint64_t cells);

// The smallest n, w <= n <= list length, whose first n cells hold at least k rows (the
// list length when none does). `w` must not exceed the list length.
size_t cover_k_cell_cutoff(size_t w, std::span<const CellRank> grid, const CellRows& rows, uint64_t k);

// ceil(max(factor, 1) × n) in 32-bit floats, saturated, never below n (a NaN factor
// counts as 1). The factor is the table's drain_replica_target_factor.
uint64_t replica_fetch_width(uint64_t n, float factor);

// The covering row target k' = ceil(max(factor, 1) × k) in 64-bit floats, saturated.
uint64_t covering_row_target(uint64_t k, float factor);

// Cells not yet admitted whose estimate, corrected by the smallest gap seen between an
// estimate and its cell's exact best fine score, falls within `threshold`; estimate
// order.
std::vector<uint32_t> admit_extension_round(std::span<const CellRank> estimates, const std::set<uint32_t>& admitted,
                                            const std::unordered_map<uint32_t, float>& fine, float threshold);

// The best cell by fine score, and the grid's first cell when it is within 20 % of it.
std::vector<uint32_t> fine_first_cell_selection(std::span<const CellRank> fine, std::optional<uint32_t> grid_top);

struct LawFloorSelection {
  std::vector<uint32_t> served;
  std::set<uint32_t> extension;  // served past the floor and not grid cells
};
// The grid prefix plus the leading fine cells within the floor `f` or the threshold.
LawFloorSelection law_floor_serve_selection(std::span<const CellRank> fine, std::span<const uint32_t> grid_prefix,
                                            size_t f, float threshold);

// `first` then `second`, each cell once, in order.
std::vector<uint32_t> union_cell_selection(std::span<const uint32_t> first, std::span<const uint32_t> second);

// A cosine query scaled to unit length (left as is when its squared sum is not
// positive); other metrics unchanged.
void gfc_prepare_for_metric(superfile::vector::Metric metric, std::vector<float>& query);

}  // namespace korvel::supertable::query::vector
