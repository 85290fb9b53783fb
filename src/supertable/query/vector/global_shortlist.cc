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

// The keep-th smallest of the ranks (0 < keep <= size): the ranks are counted into
// buckets spanning [min, max], and only the bucket holding the keep-th is selected in,
// instead of a selection over a copy of every rank.
uint32_t rank_at(const std::vector<uint32_t>& ranks, size_t keep) {
  constexpr unsigned kBits = 11;
  uint32_t lo = UINT32_MAX, hi = 0;
  for (uint32_t r : ranks) {
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  unsigned shift = 0;
  while (shift < 32 && (uint64_t(hi - lo) >> shift) >= (uint64_t{1} << kBits)) ++shift;
  std::vector<uint32_t> count((size_t{1} << kBits) + 1, 0);
  for (uint32_t r : ranks) ++count[(r - lo) >> shift];
  size_t bucket = 0, below = 0;
  while (below + count[bucket] < keep) below += count[bucket++];
  std::vector<uint32_t> in;
  in.reserve(count[bucket]);
  for (uint32_t r : ranks)
    if (((r - lo) >> shift) == bucket) in.push_back(r);
  const auto nth = in.begin() + static_cast<std::ptrdiff_t>(keep - 1 - below);
  std::nth_element(in.begin(), nth, in.end());
  return *nth;
}

// Which of the entries are the `keep` best (0 < keep < size), given their estimate
// ranks and the identity order for ties: the cut is found among the ranks alone, as
// integers (a selection over whole entries with a branching comparator cost most of a
// query's selection); only entries tied at the cut's rank are ordered by identity.
template <class IdentityLess>
std::vector<uint8_t> best_marks(const std::vector<uint32_t>& ranks, size_t keep, IdentityLess&& identity_less) {
  const uint32_t cut = rank_at(ranks, keep);
  std::vector<uint8_t> marks(ranks.size(), 0);
  size_t better = 0;
  std::vector<size_t> tied;
  for (size_t i = 0; i < ranks.size(); ++i) {
    marks[i] = ranks[i] < cut;
    better += marks[i];
    if (ranks[i] == cut) tied.push_back(i);
  }
  const size_t take = keep - better;
  if (tied.size() > take) {
    std::nth_element(tied.begin(), tied.begin() + static_cast<std::ptrdiff_t>(take), tied.end(), identity_less);
    tied.resize(take);
  }
  for (size_t i : tied) marks[i] = 1;
  return marks;
}

// The `keep` best entries (keep < size), in input order.
std::vector<GlobalShortlistEntry> keep_best(const std::vector<GlobalShortlistEntry>& entries, size_t keep) {
  std::vector<GlobalShortlistEntry> out;
  if (keep == 0) return out;
  std::vector<uint32_t> ranks(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) ranks[i] = estimate_rank(entries[i].candidate.estimate);
  const auto marks = best_marks(ranks, keep, [&](size_t a, size_t b) { return identity_of(entries[a]) < identity_of(entries[b]); });
  out.reserve(keep);
  for (size_t i = 0; i < entries.size(); ++i)
    if (marks[i]) out.push_back(entries[i]);
  return out;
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
  entries = keep_best(entries, keep);
  if (side.empty()) return entries;
  std::unordered_set<Identity, IdentityHash> kept;
  kept.reserve(entries.size());
  for (const auto& e : entries) kept.insert(identity_of(e));
  for (auto& e : side)
    if (!kept.contains(identity_of(e))) entries.push_back(e);
  return entries;
}

std::vector<std::vector<superfile::vector::reader::ScanCandidate>> select_pooled_shortlist(
    std::span<const PooledCandidates> lists, size_t keep) {
  std::vector<std::vector<superfile::vector::reader::ScanCandidate>> out(lists.size());
  std::vector<size_t> first(lists.size() + 1, 0);
  for (size_t l = 0; l < lists.size(); ++l) first[l + 1] = first[l] + lists[l].candidates.size();
  const size_t n = first.back();
  if (n <= keep) {
    for (size_t l = 0; l < lists.size(); ++l) out[l].assign(lists[l].candidates.begin(), lists[l].candidates.end());
    return out;
  }
  if (keep == 0) return out;
  std::vector<uint32_t> ranks(n);
  for (size_t l = 0; l < lists.size(); ++l) {
    uint32_t* r = ranks.data() + first[l];
    for (const auto& c : lists[l].candidates) *r++ = estimate_rank(c.estimate);
  }
  auto identity_at = [&](size_t i) {
    const size_t l = size_t(std::upper_bound(first.begin(), first.end(), i) - first.begin()) - 1;
    return identity_of(GlobalShortlistEntry{lists[l].superfile_pos, lists[l].candidates[i - first[l]]});
  };
  const auto marks = best_marks(ranks, keep, [&](size_t a, size_t b) { return identity_at(a) < identity_at(b); });
  // Each list's chosen ones are counted first, so that its output is sized once and
  // filled through a pointer, rather than grown (and copied) push by push.
  for (size_t l = 0; l < lists.size(); ++l) {
    const uint8_t* m = marks.data() + first[l];
    const auto& cands = lists[l].candidates;
    size_t chosen = 0;
    for (size_t j = 0; j < cands.size(); ++j) chosen += m[j];
    out[l].resize(chosen);
    superfile::vector::reader::ScanCandidate* to = out[l].data();
    for (size_t j = 0; j < cands.size(); ++j)
      if (m[j]) *to++ = cands[j];
  }
  return out;
}

}  // namespace korvel::supertable::query::vector
