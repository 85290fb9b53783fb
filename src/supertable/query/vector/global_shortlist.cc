#include "supertable/query/vector/global_shortlist.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <unordered_set>

#include "supertable/query/vector/score_order.h"

namespace korvel::supertable::query::vector {

namespace {

using Identity = std::tuple<uint64_t, uint64_t, uint32_t, uint32_t>;

Identity identity_of(const GlobalShortlistEntry& e) {
  return {e.superfile_pos, e.candidate.cell, e.candidate.position, e.candidate.local_id};
}

struct IdentityHash {
  size_t operator()(const Identity& i) const {
    uint64_t h = std::get<0>(i) * 0x9E3779B97F4A7C15ull;
    h ^= std::get<1>(i) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (uint64_t(std::get<2>(i)) << 32 | std::get<3>(i)) + 0x85EBCA77C2B2AE63ull + (h << 6) + (h >> 2);
    return h;
  }
};

bool same_group(const GlobalShortlistEntry& a, const GlobalShortlistEntry& b) {
  return a.superfile_pos == b.superfile_pos && a.candidate.cell == b.candidate.cell;
}

// Each run's `per_group` best, runs in input order.
std::vector<GlobalShortlistEntry> group_floor(std::vector<GlobalShortlistEntry> entries, size_t per_group) {
  std::vector<GlobalShortlistEntry> side;
  size_t start = 0;
  while (start < entries.size()) {
    size_t end = start + 1;
    while (end < entries.size() && same_group(entries[start], entries[end])) ++end;
    auto first = entries.begin() + static_cast<std::ptrdiff_t>(start);
    auto last = entries.begin() + static_cast<std::ptrdiff_t>(end);
    if (end - start > per_group) {
      auto nth = first + static_cast<std::ptrdiff_t>(per_group);
      std::nth_element(first, nth, last, shortlist_entry_before);
      last = nth;
    }
    side.insert(side.end(), first, last);
    start = end;
  }
  return side;
}

// The estimate order as one integer, smaller first: larger estimates first, -0 with +0,
// every NaN last.
uint32_t estimate_rank(float e) {
  if (std::isnan(e)) return UINT32_MAX;
  if (e == 0.0f) e = 0.0f;
  uint32_t u;
  std::memcpy(&u, &e, 4);
  u = (u & 0x80000000u) ? ~u : (u | 0x80000000u);  // ascending with the value
  return ~u;
}

// Keeps the `keep` best entries (keep < size), in input order. The cut is found on the
// estimates alone, as integers; only entries tied at the cut's estimate are ranked by
// their identity. The chosen set is the entry order's `keep` first.
void keep_best(std::vector<GlobalShortlistEntry>& entries, size_t keep) {
  if (keep == 0) {
    entries.clear();
    return;
  }
  std::vector<uint32_t> ranks(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) ranks[i] = estimate_rank(entries[i].candidate.estimate);
  std::vector<uint32_t> sorted = ranks;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(keep - 1), sorted.end());
  const uint32_t cut = sorted[keep - 1];
  size_t better = 0;
  std::vector<size_t> tied;
  for (size_t i = 0; i < ranks.size(); ++i) {
    if (ranks[i] < cut) ++better;
    else if (ranks[i] == cut) tied.push_back(i);
  }
  const size_t take = keep - better;
  if (tied.size() > take) {
    auto by_identity = [&](size_t a, size_t b) { return identity_of(entries[a]) < identity_of(entries[b]); };
    std::nth_element(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(take), tied.end(), by_identity);
    tied.resize(take);
  }
  std::vector<uint8_t> chosen(entries.size(), 0);
  for (size_t i : tied) chosen[i] = 1;
  size_t w = 0;
  for (size_t i = 0; i < entries.size(); ++i)
    if (ranks[i] < cut || chosen[i]) entries[w++] = entries[i];
  entries.resize(w);
}

}  // namespace

bool shortlist_entry_before(const GlobalShortlistEntry& a, const GlobalShortlistEntry& b) {
  if (estimate_before(a.candidate.estimate, b.candidate.estimate)) return true;
  if (estimate_before(b.candidate.estimate, a.candidate.estimate)) return false;
  return identity_of(a) < identity_of(b);
}

std::vector<GlobalShortlistEntry> select_global_shortlist(std::vector<GlobalShortlistEntry> entries, size_t keep,
                                                          size_t per_group) {
  if (entries.size() <= keep) return entries;
  std::vector<GlobalShortlistEntry> side;
  if (per_group > 0) side = group_floor(entries, per_group);
  keep_best(entries, keep);
  if (side.empty()) return entries;
  std::unordered_set<Identity, IdentityHash> kept;
  kept.reserve(entries.size());
  for (const auto& e : entries) kept.insert(identity_of(e));
  for (auto& e : side)
    if (!kept.contains(identity_of(e))) entries.push_back(e);
  return entries;
}

}  // namespace korvel::supertable::query::vector
