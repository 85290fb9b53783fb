// The bookkeeping a split pass selects cells with: per-cell document counts and the
// packed shards holding each cell, the candidate rule and order, the content
// fingerprint that lets a cell found not to need a split stay untested, the next batch
// under a memory budget, and the folding of a committed batch's outcome.
//
// Pure functions except scan_cell_parents, which may open shards without a summary.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/table_error.h"

namespace korvel::supertable::table {
class SupertableInner;
}

namespace korvel::supertable::split {

using error::BuildError;

// Thresholds of the split rule.
struct SplitRule {
  uint64_t doc_cap = 500000;  // a cell with more documents is over the cap
  double modality_d = 8.0;    // > 0 turns the modality trigger on (cells of 128+ docs)
};

inline constexpr uint64_t kModalityMinDocs = 128;
inline constexpr uint64_t kSplitBytesPerDimDoc = 7;
inline constexpr uint32_t kCheckVersion = 1;

using CellCounts = std::map<uint32_t, uint64_t>;
using CellParents = std::map<uint32_t, manifest::EntryList>;
using SupersededCells = std::map<manifest::Uuid, std::set<uint32_t>>;

// One committed split batch: per cell taken up, its children with their document
// counts (none: not split), and the new shard of every child that received rows.
// `unreserved`: repack waves taken up without a reservation, the connection's memory
// budget having refused even their one cell.
struct SplitBatchOutcome {
  std::vector<std::pair<uint32_t, std::optional<std::vector<std::pair<uint32_t, uint64_t>>>>> results;
  std::vector<std::pair<uint32_t, manifest::EntryPtr>> new_parents;
  uint64_t unreserved = 0;
};

// The live (shard, cell) pairs of the snapshot: superseded pairs are left out.
Result<std::pair<CellCounts, CellParents>, BuildError> scan_cell_parents(const table::SupertableInner& table,
                                                                         const manifest::ManifestSnapshot& snapshot);

// Candidates: over the cap, or (modality on) at least 128 documents; never fewer than
// 2 documents nor an unsplittable cell. Largest count first, then ascending cell id.
std::vector<std::pair<uint32_t, uint64_t>> split_candidates(const CellCounts& counts,
                                                            const std::set<uint32_t>& unsplittable,
                                                            const SplitRule& rule);

// dim x docs x 7 bytes, saturating.
uint64_t split_cost_bytes(uint64_t dim, uint64_t docs);

// The next batch: the first candidate whatever its cost, then each later one that still
// fits `budget_bytes`, at most `max_splits` cells, in candidate order.
std::vector<uint32_t> select_split_batch(const CellCounts& counts, const std::set<uint32_t>& unsplittable,
                                         const SplitRule& rule, uint64_t dim, uint64_t budget_bytes,
                                         uint64_t max_splits);

// BLAKE3 over the version, the threshold and the sorted ids of the cell's live parents;
// the first 8 bytes, little-endian.
uint64_t cell_content_fingerprint(const manifest::EntryList& parents, const SupersededCells* superseded, uint32_t cell,
                                  double modality_d);

// Whether a split result's children are the cell alone: a rewrite of the cell in place.
bool rewritten_in_place(uint32_t cell, const std::vector<std::pair<uint32_t, uint64_t>>& children);

// Folds a committed batch into the pass: new parents appended, unsplit cells and
// children at or under the cap made unsplittable, the split count raised. A cell whose
// only child is itself was rewritten without its deleted rows, not split: its count is
// set, the split count stays.
void apply_split_outcome_to_pass(SplitBatchOutcome outcome, CellCounts& counts, std::set<uint32_t>& unsplittable,
                                 CellParents& parents, uint64_t& splits, const SplitRule& rule);

}  // namespace korvel::supertable::split
