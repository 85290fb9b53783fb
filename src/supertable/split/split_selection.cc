/*
 * Turns a snapshot into per-cell counts and shard lists, ranks the cells worth splitting and cuts
 * that ranking into batches that fit a byte budget. The caller owns the counts, the shard lists
 * and the unsplittable set, and folds each committed outcome back into them before it selects
 * again. Without that fold the same cells would be selected once more.
 */
#include "supertable/split/split_selection.h"

#include <algorithm>
#include <bit>

#include "supertable/stamp/cell_counts.h"
#include "supertable/table/supertable.h"
#include "utils/blake3_hash.h"
#include "utils/le_bytes.h"
#include "utils/saturating.h"

namespace korvel::supertable::split {

namespace {
using ::korvel::utils::saturating_add;
using ::korvel::utils::saturating_mul;

// Supersession is per shard and cell: a shard superseded for cell 4 still serves cell 9. A null
// map means nothing is superseded.
bool superseded_in(const SupersededCells* map, const manifest::SuperfileId& id, uint32_t cell) {
  if (!map) return false;
  auto it = map->find(id.value);
  return it != map->end() && it->second.count(cell);
}
}  // namespace

Result<std::pair<CellCounts, CellParents>, BuildError> scan_cell_parents(const table::SupertableInner& table,
                                                                         const manifest::ManifestSnapshot& snapshot) {
  std::pair<CellCounts, CellParents> out;
  auto all = snapshot.get_all_superfiles_loaded();
  if (!all) return unexpected(BuildError::make(BuildError::Kind::Store, all.error().to_string()));
  const SupersededCells* superseded = snapshot.manifest() ? &snapshot.manifest()->superseded_cells : nullptr;
  for (const auto& e : *all) {
    stamp::CellCounts cells;
    KORVEL_TRY_ASSIGN(cells, stamp::cell_doc_counts_for_entry(table, *e, stamp::superseded_cells_of(snapshot, *e)));
    for (const auto& [cell, docs] : cells) {
      if (superseded_in(superseded, e->superfile_id, cell)) continue;
      // A cell may be spread over several shards: 300 documents in one and 200 in another give a
      // count of 500 and two entries in the shard list.
      out.first[cell] += docs;
      out.second[cell].push_back(e);
    }
  }
  return out;
}

std::vector<std::pair<uint32_t, uint64_t>> split_candidates(const CellCounts& counts,
                                                            const std::set<uint32_t>& unsplittable,
                                                            const SplitRule& rule) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  const bool modality = rule.modality_d > 0.0;  // false for NaN too
  for (const auto& [cell, d] : counts) {
    // A single row cannot be divided between two children.
    if (d < 2 || unsplittable.count(cell)) continue;
    if (d > rule.doc_cap || (modality && d >= kModalityMinDocs)) out.emplace_back(cell, d);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return out;
}

// Saturation keeps a huge cell from wrapping to a small cost and looking cheap. At 768 dimensions,
// 500000 documents cost 2688000000 bytes, so two such cells do not fit one default budget of
// 4294967296.
uint64_t split_cost_bytes(uint64_t dim, uint64_t docs) {
  return saturating_mul(saturating_mul(dim, docs), kSplitBytesPerDimDoc);
}

std::vector<uint32_t> select_split_batch(const CellCounts& counts, const std::set<uint32_t>& unsplittable,
                                         const SplitRule& rule, uint64_t dim, uint64_t budget_bytes,
                                         uint64_t max_splits) {
  std::vector<uint32_t> out;
  if (max_splits == 0) return out;
  uint64_t total = 0;
  for (const auto& [cell, d] : split_candidates(counts, unsplittable, rule)) {
    const uint64_t cost = split_cost_bytes(dim, d);
    // Taking the first cell at any cost keeps a cell larger than the whole budget from being
    // passed over for ever. With costs 5, 4 and 1 and a budget of 6, the first and the third are
    // taken.
    if (out.empty()) {
      total = cost;
    } else if (saturating_add(total, cost) <= budget_bytes) {
      total = saturating_add(total, cost);
    } else {
      continue;  // a later, cheaper candidate may still fit
    }
    out.push_back(cell);
    if (out.size() >= max_splits) break;
  }
  return out;
}

uint64_t cell_content_fingerprint(const manifest::EntryList& parents, const SupersededCells* superseded, uint32_t cell,
                                  double modality_d) {
  std::vector<std::array<uint8_t, 16>> ids;
  for (const auto& p : parents)
    if (!superseded_in(superseded, p->superfile_id, cell)) ids.push_back(p->superfile_id.value.bytes);
  // Sorting makes the value independent of the order in which the snapshot lists the shards.
  std::sort(ids.begin(), ids.end());
  // Four bytes of version and eight of threshold come first, then 16 per shard, so two live shards
  // give 44 bytes. The cell id is not hashed; the pass keys its fingerprints by cell.
  std::vector<uint8_t> input(12);
  const uint32_t version = kCheckVersion;
  const uint64_t d = std::bit_cast<uint64_t>(modality_d);
  ::korvel::utils::le::store_u32(input.data(), version);
  ::korvel::utils::le::store_u64(input.data() + 4, d);
  for (const auto& id : ids) input.insert(input.end(), id.begin(), id.end());
  const auto digest = ::korvel::utils::blake3(std::span<const uint8_t>(input));
  return ::korvel::utils::le::load_u64(digest.data());
}

bool rewritten_in_place(uint32_t cell, const std::vector<std::pair<uint32_t, uint64_t>>& children) {
  return children.size() == 1 && children.front().first == cell;
}

void apply_split_outcome_to_pass(SplitBatchOutcome outcome, CellCounts& counts, std::set<uint32_t>& unsplittable,
                                 CellParents& parents, uint64_t& splits, const SplitRule& rule) {
  for (auto& [cell, entry] : outcome.new_parents) parents[cell].push_back(std::move(entry));
  for (auto& [cell, children] : outcome.results) {
    if (!children) {
      unsplittable.insert(cell);
      continue;
    }
    if (!rewritten_in_place(cell, *children)) ++splits;
    for (const auto& [child, d] : *children) {
      // The count is replaced, not added to, because the first child keeps the parent's id. If
      // cell 9 with 900000 rows becomes 9 and 40 with 450000 each, both end under a cap of 500000
      // and leave the running, while a child over the cap stays a candidate.
      counts[child] = d;
      if (d <= rule.doc_cap) unsplittable.insert(child);
    }
  }
}

}  // namespace korvel::supertable::split
