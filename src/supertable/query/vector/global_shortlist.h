// Table-wide shortlist of 1-bit candidates: cuts the candidates of many superfile (or
// cell) scans of one query down to those that get an exact rerank. Keeps the `keep`
// best by estimate and, with a group floor, also each group's own best few, so no cell
// is crowded out entirely. A group is a run of consecutive entries with the same
// (superfile position, cell): callers list each group's entries together.
//
// Entry order: estimate descending (NaN after every number), then position, cell,
// rerank position, local row ascending. Only duplicates tie, so the chosen set does not
// depend on the selection algorithm. Pure function; no I/O.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "superfile/vector/reader/vector_reader.h"

namespace korvel::supertable::query::vector {

struct GlobalShortlistEntry {
  uint64_t superfile_pos = 0;  // position in the query's superfile list
  superfile::vector::reader::ScanCandidate candidate;
};

// True when `a` ranks before `b` in the entry order.
bool shortlist_entry_before(const GlobalShortlistEntry& a, const GlobalShortlistEntry& b);

// The `keep` best entries (unspecified order), then each group's `per_group` best that
// missed that cut, groups in input order. A list no longer than `keep` comes back as
// it was.
std::vector<GlobalShortlistEntry> select_global_shortlist(std::vector<GlobalShortlistEntry> entries, size_t keep,
                                                          size_t per_group);

// One probe's 1-bit candidates, as its scan gave them.
struct PooledCandidates {
  uint64_t superfile_pos = 0;
  std::span<const superfile::vector::reader::ScanCandidate> candidates;
};

// select_global_shortlist without a group floor over the lists' candidates taken as one
// list, without first copying them into one: each list's chosen candidates in its own
// order, lists in input order.
std::vector<std::vector<superfile::vector::reader::ScanCandidate>> select_pooled_shortlist(
    std::span<const PooledCandidates> lists, size_t keep);

}  // namespace korvel::supertable::query::vector
