#include "supertable/query/vector/fragment_gating.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "supertable/query/vector/score_order.h"

namespace korvel::supertable::query::vector {

namespace {

struct Scored {
  ProbeEntry entry;
  uint64_t rows = 0;
};

// Score ascending with every NaN last (a strict weak order), then superfile, cluster.
bool scored_before(const Scored& a, const Scored& b) {
  if (distance_before(a.entry.score, b.entry.score)) return true;
  if (distance_before(b.entry.score, a.entry.score)) return false;
  if (a.entry.superfile_pos != b.entry.superfile_pos) return a.entry.superfile_pos < b.entry.superfile_pos;
  return a.entry.cluster < b.entry.cluster;
}

size_t fraction_of(size_t n, double fraction) {
  const double x = std::floor(static_cast<double>(n) * fraction);
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(x);
}

struct Group {
  uint32_t cell = 0;
  std::vector<Scored> members;
};

void take_group(Group& g, const GatingParams& p, bool pinned_mode, std::vector<ProbeEntry>& kept,
                std::vector<Scored>& overflow) {
  auto& m = g.members;
  std::sort(m.begin(), m.end(), scored_before);
  const bool pinned = pinned_mode && p.pinned_cells && p.pinned_cells->contains(g.cell);
  const size_t floor = pinned ? p.pinned_floor : p.fragment_floor;
  const size_t keep = std::max<size_t>(1, std::max(floor, fraction_of(m.size(), p.fragment_fraction)));
  const size_t head = std::min(m.size(), keep);
  for (size_t i = 0; i < head; ++i) kept.push_back(m[i].entry);
  for (size_t i = head; i < m.size(); ++i) overflow.push_back(m[i]);
}

}  // namespace

std::vector<ProbeEntry> gate_fine_candidates_by_fragment(std::vector<FineCandidate> candidates,
                                                         const GatingParams& params, const ProbeRows& rows,
                                                         std::vector<ProbeEntry>& cellless) {
  const bool by_table = params.fragment_table.has_value();
  std::map<uint64_t, Group> by_fragment;                      // fragment id -> group
  std::map<std::pair<uint32_t, uint64_t>, Group> by_cell;     // (cell, superfile) -> group
  for (const auto& c : candidates) {
    ProbeEntry e{c.superfile_pos, c.cluster, c.score};
    if (!c.cell) {
      cellless.push_back(e);
      continue;
    }
    if (!params.selected_cells.contains(*c.cell)) continue;
    if (by_table) {
      const auto& table = *params.fragment_table;
      const uint64_t key = c.superfile_pos < table.size() ? table[c.superfile_pos] : 0;
      by_fragment[key].members.push_back({e, c.rows});
    } else {
      auto& g = by_cell[{*c.cell, c.superfile_pos}];
      g.cell = *c.cell;
      g.members.push_back({e, c.rows});
    }
  }
  std::vector<ProbeEntry> kept;
  std::vector<Scored> overflow;
  if (by_table) {
    for (auto& [key, g] : by_fragment) take_group(g, params, false, kept, overflow);
  } else {
    std::set<uint32_t> visited;
    for (uint32_t cell : params.cell_order) {
      if (!visited.insert(cell).second) continue;
      for (auto it = by_cell.lower_bound({cell, 0}); it != by_cell.end() && it->first.first == cell; ++it)
        take_group(it->second, params, true, kept, overflow);
    }
  }
  uint64_t covered = 0;
  for (const auto& e : kept) {
    auto it = rows.find({e.superfile_pos, e.cluster});
    if (it != rows.end()) covered += it->second;
  }
  if (covered >= params.row_target) return kept;
  std::sort(overflow.begin(), overflow.end(), scored_before);
  for (const auto& s : overflow) {
    if (covered >= params.row_target) break;
    kept.push_back(s.entry);
    covered += s.rows;
  }
  return kept;
}

}  // namespace korvel::supertable::query::vector
