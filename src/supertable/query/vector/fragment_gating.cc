#include "supertable/query/vector/fragment_gating.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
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

// A selected candidate with the group it falls in: (fragment id, 0) by the fragment
// table, else (the visiting rank of its cell, superfile).
struct Member {
  uint64_t group = 0;
  uint64_t pos = 0;
  uint32_t cell = 0;
  Scored scored;
};

// Group order, then each group's members best first.
bool member_before(const Member& a, const Member& b) {
  if (a.group != b.group) return a.group < b.group;
  if (a.pos != b.pos) return a.pos < b.pos;
  return scored_before(a.scored, b.scored);
}

// Keeps the head of one group's members (in member order); the rest overflow.
void take_group(std::span<const Member> m, const GatingParams& p, bool pinned_mode, std::vector<ProbeEntry>& kept,
                std::vector<Scored>& overflow) {
  const bool pinned = pinned_mode && p.pinned_cells && p.pinned_cells->contains(m.front().cell);
  const size_t floor = pinned ? p.pinned_floor : p.fragment_floor;
  const size_t keep = std::max<size_t>(1, std::max(floor, fraction_of(m.size(), p.fragment_fraction)));
  const size_t head = std::min(m.size(), keep);
  for (size_t i = 0; i < head; ++i) kept.push_back(m[i].scored.entry);
  for (size_t i = head; i < m.size(); ++i) overflow.push_back(m[i].scored);
}

// (cell, visiting rank) of each cell's first place in the order, sorted by cell.
std::vector<std::pair<uint32_t, uint64_t>> visiting_ranks(std::span<const uint32_t> order) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) out.emplace_back(order[i], i);
  // The first place of a repeated cell sorts first and is the one kept.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

}  // namespace

std::vector<ProbeEntry> gate_fine_candidates_by_fragment(std::vector<FineCandidate> candidates,
                                                         const GatingParams& params, const ProbeRows& rows,
                                                         std::vector<ProbeEntry>& cellless) {
  const bool by_table = params.fragment_table.has_value();
  // Groups are flat runs of one sorted list (fragment ids ascending, or cells in visiting
  // order with superfiles ascending): the same groups and order as keyed maps give.
  const auto ranks = by_table ? std::vector<std::pair<uint32_t, uint64_t>>{} : visiting_ranks(params.cell_order);
  std::vector<Member> members;
  members.reserve(candidates.size());
  for (const auto& c : candidates) {
    ProbeEntry e{c.superfile_pos, c.cluster, c.score};
    if (!c.cell) {
      cellless.push_back(e);
      continue;
    }
    if (!params.selected_cells.contains(*c.cell)) continue;
    if (by_table) {
      const auto& table = *params.fragment_table;
      members.push_back({c.superfile_pos < table.size() ? table[c.superfile_pos] : 0, 0, *c.cell, {e, c.rows}});
      continue;
    }
    // A selected cell outside the visiting order is never visited.
    auto it = std::lower_bound(ranks.begin(), ranks.end(), std::pair<uint32_t, uint64_t>(*c.cell, 0));
    if (it == ranks.end() || it->first != *c.cell) continue;
    members.push_back({it->second, c.superfile_pos, *c.cell, {e, c.rows}});
  }
  std::sort(members.begin(), members.end(), member_before);
  std::vector<ProbeEntry> kept;
  std::vector<Scored> overflow;
  for (size_t i = 0; i < members.size();) {
    size_t j = i + 1;
    while (j < members.size() && members[j].group == members[i].group && members[j].pos == members[i].pos) ++j;
    take_group(std::span<const Member>(members).subspan(i, j - i), params, !by_table, kept, overflow);
    i = j;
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
