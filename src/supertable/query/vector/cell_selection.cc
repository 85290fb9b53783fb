/*
 * Decides which grid cells a vector query serves, working on cell rankings whose smallest distance
 * comes first. Width comes from the record's bounds and slack, or from a pin or law that fixes
 * both bounds, and can then grow until enough rows are covered. The selection functions combine
 * grid order with fine scores, sharing one tie window and one ordered union. No state is kept
 * between calls; apply_width_pin and gfc_prepare_for_metric change their arguments in place.
 */
#include "supertable/query/vector/cell_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>


namespace korvel::supertable::query::vector {

namespace {

constexpr float kMinMagnitude = 1.1920929e-7f;  // 2^-23
constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

uint64_t saturate(double v) {
  // Written as a negated test so that NaN gives 0 too. The upper test must precede the cast, since
  // converting a double of 2^64 or more to uint64_t is undefined.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return kUnbounded;
  return static_cast<uint64_t>(v);
}

bool holds(std::span<const uint32_t> cells, uint32_t c) { return std::find(cells.begin(), cells.end(), c) != cells.end(); }

}  // namespace

float near_tie_threshold(float s0, float slack) {
  const float sigma = slack >= 0 ? slack : 0.0f;  // NaN and negative give 0
  // The window grows with the magnitude, so it loosens the bound for negative scores as well: s0 =
  // -2 with slack 0.5 gives -1. The floor keeps a window open when s0 is 0.
  const float m = std::max(std::fabs(s0), kMinMagnitude);
  return s0 + sigma * m;
}

size_t grid_width_by_slack(std::span<const CellRank> ranked, const manifest::list::CellRoutingParams& record) {
  const uint64_t lo = std::max<uint64_t>(record.nprobe_min, 1);
  // A maximum below the minimum is raised to it, so the minimum wins.
  const uint64_t hi = std::max(record.nprobe_min, record.nprobe_max);
  const size_t end = static_cast<size_t>(std::min<uint64_t>(ranked.size(), hi));
  size_t n = static_cast<size_t>(std::min<uint64_t>(ranked.size(), lo));
  // Also covers an empty ranking, which must not reach ranked[0]. With bounds 2 and 5, slack 0.25
  // and scores 4, 4.5, 4.9, 5.2, the threshold is 5 and the width 3.
  if (n >= end) return n;
  const float t = near_tie_threshold(ranked[0].score, record.slack);
  while (n < end && ranked[n].score <= t) ++n;
  return n;
}

std::optional<uint64_t> apply_width_pin(manifest::list::CellRoutingParams& record, std::optional<uint64_t> pin,
                                        std::optional<uint64_t> law, bool filtered, uint64_t cells) {
  const uint64_t c = std::max<uint64_t>(cells, 1);
  // A pin takes precedence over the law. The record keeps the unclamped width, while the return
  // value is capped by the cell count: pin 50 over 20 cells stores 50 and returns 20.
  if (pin) {
    const uint64_t p = std::max<uint64_t>(*pin, 1);
    record.nprobe_min = record.nprobe_max = p;
    if (filtered) return std::nullopt;
    record.fine_nprobe = kUnbounded;
    return std::min(p, c);
  }
  if (law) {
    const uint64_t w = std::max<uint64_t>(*law, 1);
    record.nprobe_min = record.nprobe_max = w;
    record.fine_nprobe = kUnbounded;
    return std::min(w, c);
  }
  return std::nullopt;
}

size_t cover_k_cell_cutoff(size_t w, std::span<const CellRank> grid, const CellRows& rows, uint64_t k) {
  w = std::min(w, grid.size());
  auto rows_of = [&](uint32_t cell) {
    auto it = rows.find(cell);
    return it == rows.end() ? uint64_t{0} : it->second;
  };
  // Cells absent from rows count as 0. With w = 1, rows 3, 4, 5 and k = 6, the sum goes 3, then 7,
  // and the cutoff is 2.
  uint64_t s = 0;
  for (size_t i = 0; i < w; ++i) s += rows_of(grid[i].cell);
  size_t n = w;
  while (n < grid.size() && s < k) s += rows_of(grid[n++].cell);
  return n;
}

uint64_t replica_fetch_width(uint64_t n, float factor) {
  // Worked in 64-bit floats: a 32-bit float would round counts past 2^24.
  const double f = std::isnan(factor) ? 1.0 : std::max(static_cast<double>(factor), 1.0);
  // For n = 5 and factor 1.5, 7.5 rounds up to 8. The outer max restores n where the double
  // conversion rounded a very large count down.
  return std::max(n, saturate(std::ceil(f * static_cast<double>(n))));
}

uint64_t covering_row_target(uint64_t k, float factor) { return replica_fetch_width(k, factor); }

std::vector<uint32_t> admit_extension_round(std::span<const CellRank> estimates, const std::set<uint32_t>& admitted,
                                            const std::unordered_map<uint32_t, float>& fine, float threshold) {
  if (estimates.empty() || fine.empty()) return {};
  // Example: estimates 1.0, 1.5 and 3.0, with a fine score of 1.25 for the first, give a gap of
  // 0.25. Under threshold 2 the second cell is admitted at 1.75 and the third stays out at 3.25.
  // With no cell in both lists the gap stays infinite and nothing is admitted.
  float gap = std::numeric_limits<float>::infinity();
  for (const auto& e : estimates) {
    auto it = fine.find(e.cell);
    if (it == fine.end()) continue;
    const float d = it->second - e.score;
    if (!std::isnan(d)) gap = std::min(gap, d);
  }
  if (!std::isfinite(gap)) return {};
  std::vector<uint32_t> out;
  for (const auto& e : estimates)
    if (!admitted.contains(e.cell) && e.score + gap <= threshold) out.push_back(e.cell);
  return out;
}

std::vector<uint32_t> fine_first_cell_selection(std::span<const CellRank> fine, std::optional<uint32_t> grid_top) {
  if (fine.empty()) return grid_top ? std::vector<uint32_t>{*grid_top} : std::vector<uint32_t>{};
  std::vector<uint32_t> out{fine[0].cell};
  if (!grid_top || *grid_top == fine[0].cell) return out;
  // The slack is the single-precision result of 1.2 - 1.0, not the float nearest 0.2.
  const float slack = 1.2f - 1.0f;
  const float t = near_tie_threshold(fine[0].score, slack);
  // A grid cell that has no fine score is not added.
  for (const auto& r : fine)
    if (r.cell == *grid_top) {
      if (r.score <= t) out.push_back(*grid_top);
      break;
    }
  return out;
}

LawFloorSelection law_floor_serve_selection(std::span<const CellRank> fine, std::span<const uint32_t> grid_prefix,
                                            size_t f, float threshold) {
  std::vector<uint32_t> run;
  LawFloorSelection out;
  for (size_t i = 0; i < fine.size(); ++i) {
    // Stopping at the first miss relies on fine being in ascending order. With f = 2, threshold
    // 1.0 and scores 0.5, 0.8, 0.9, 1.3, three cells run, and the third is an extension unless the
    // grid prefix holds it.
    if (!(i < f || fine[i].score <= threshold)) break;
    run.push_back(fine[i].cell);
    if (i >= f && !holds(grid_prefix, fine[i].cell)) out.extension.insert(fine[i].cell);
  }
  out.served = union_cell_selection(grid_prefix, run);
  return out;
}

std::vector<uint32_t> union_cell_selection(std::span<const uint32_t> first, std::span<const uint32_t> second) {
  std::vector<uint32_t> out;
  out.reserve(first.size() + second.size());
  for (auto list : {first, second})
    for (uint32_t c : list)
      if (!holds(out, c)) out.push_back(c);
  return out;
}

void gfc_prepare_for_metric(superfile::vector::Metric metric, std::vector<float>& query) {
  if (metric != superfile::vector::Metric::Cosine || query.empty()) return;
  float s = -0.0f;
  for (float v : query) s += v * v;
  // Only a finite positive sum has a direction to keep.
  if (!(s > 0) || !std::isfinite(s)) return;
  const float inv = 1.0f / std::sqrt(s);
  for (float& v : query) v *= inv;
}

}  // namespace korvel::supertable::query::vector
