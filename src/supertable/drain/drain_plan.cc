/*
 * Decides which superfiles a drain reads and in what portions. Undrained entries are put in one
 * fixed order and cut into batches by birth version, and a batch can be cut again into pieces
 * where stable ids do not overlap. The estimates price those pieces in bytes, working from the
 * entries' metadata.
 */
#include "supertable/drain/drain_plan.h"

#include <algorithm>
#include <map>

#include "supertable/query/vector/global_search.h"

namespace korvel::supertable::drain {

manifest::EntryList undrained_in_drain_order(const manifest::EntryList& all,
                                             const manifest::list::DrainedVersionRanges& drained) {
  auto out = query::vector::undrained_superfiles(all, drained);
  std::stable_sort(out.begin(), out.end(), [](const manifest::EntryPtr& a, const manifest::EntryPtr& b) {
    if (a->birth_version != b->birth_version) return a->birth_version < b->birth_version;
    return a->superfile_id.value.bytes < b->superfile_id.value.bytes;
  });
  return out;
}

std::vector<DrainBatch> make_drain_batches(manifest::EntryList sorted, uint64_t limit) {
  std::map<uint64_t, manifest::EntryList> groups;
  for (auto& e : sorted) groups[e->birth_version].push_back(std::move(e));
  std::vector<DrainBatch> plan;
  DrainBatch current;
  for (auto& [version, group] : groups) {
    const uint64_t n = current.superfiles.size(), g = group.size();
    // With a limit of 4, groups of 2, 3 and 5 superfiles stay three batches: 2 + 3 and 3 + 5 both
    // exceed 4. The n > 0 test keeps an oversized first group from emitting an empty batch.
    if (n > 0 && n + g > limit) plan.push_back(std::exchange(current, {}));
    current.birth_versions.push_back(version);
    for (auto& e : group) current.superfiles.push_back(std::move(e));
    if (current.superfiles.size() >= limit) plan.push_back(std::exchange(current, {}));
  }
  if (!current.superfiles.empty()) plan.push_back(std::move(current));
  return plan;
}

uint64_t load_estimate(const manifest::SuperfileEntry& entry, uint64_t dim, std::optional<uint64_t> rows) {
  const uint64_t object = entry.subsection_offsets ? entry.subsection_offsets->total_size : 0;
  // The object counts in full even when few rows are wanted. At dim 128 each row adds 480 bytes.
  return object + std::min(rows.value_or(entry.n_docs), entry.n_docs) * (3 * dim + 96);
}

std::vector<LoadPiece> ordered_pieces(const DrainBatch& batch, uint64_t rows) {
  const auto& files = batch.superfiles;
  const size_t n = files.size();
  std::vector<LoadPiece> out;
  if (n == 0) return out;
  std::vector<StableId> after(n);  // the least id_min of superfiles i.. n-1
  after[n - 1] = files[n - 1]->id_min;
  for (size_t i = n - 1; i-- > 0;) after[i] = std::min(after[i + 1], files[i]->id_min);
  size_t first = 0;
  uint64_t held = 0;
  StableId before = files[0]->id_max;  // the greatest id_max so far
  for (size_t i = 0; i + 1 < n; ++i) {
    held += files[i]->n_docs;
    before = std::max(before, files[i]->id_max);
    // The comparison is strict, so an id on both sides prevents a cut. With rows = 100 and three
    // files of 100 rows holding ids 1-10, 5-20 and 21-30, the first gap fails (10 against 5) and
    // the second cuts (20 against 21).
    if (held >= rows && before < after[i + 1]) {
      out.push_back(LoadPiece{first, i + 1, std::nullopt});
      first = i + 1;
      held = 0;
    }
  }
  out.push_back(LoadPiece{first, n, std::nullopt});
  return out;
}

uint64_t piece_estimate(const DrainBatch& batch, const LoadPiece& piece, uint64_t dim) {
  if (piece.rows) {
    const auto& e = *batch.superfiles[piece.first];
    // Rows 80 to 150 of a 100-row superfile count as 20; an empty or reversed range counts as 0
    // instead of wrapping.
    const uint64_t first = std::min(piece.rows->first, e.n_docs), last = std::min(piece.rows->last, e.n_docs);
    return load_estimate(e, dim, last > first ? last - first : 0);
  }
  uint64_t total = 0;
  for (size_t i = piece.first; i < piece.last; ++i) total += load_estimate(*batch.superfiles[i], dim);
  return total;
}

std::pair<uint64_t, uint64_t> drained_interval(const manifest::list::DrainedVersionRanges& drained, uint64_t hi) {
  const auto& iv = drained.intervals();
  // With 0 to 7 drained, a drain up to 12 records 8 to 12; the min keeps the start from passing
  // hi.
  if (!iv.empty() && iv.front().first == 0) return {std::min(hi, iv.front().second + 1), hi};
  return {0, hi};
}

}  // namespace korvel::supertable::drain
