// The cells of one search that are not at hand, read together before they are scanned.
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::vector::reader {

namespace {
// How far apart two reads of cells may be and still be read as one, and the most bytes
// such a merged read may fetch that no cell asked for.
constexpr uint64_t kCellsGap = 65536;
constexpr uint64_t kCellsWaste = 524288;
}  // namespace

// Cells not at hand wait on storage, not on a core. Scanned one after another (on a
// single core every cell of a superfile is), each cell's reads were a round trip of
// their own: 7 in a row for a table optimized into one superfile. And a scan that found
// a cell's codes at hand read its rerank rows only after the shortlist, one more round
// trip when they lie in a block not yet fetched. So the cold cells' cluster indexes go
// out together first, then the chosen clusters' whole rows (codes, ids and rerank rows)
// that are still missing; the scan and the rerank then find them at hand. A failure
// here is left to the scan, which reads for itself and reports it.
void VectorReader::fetch_cells_together(std::span<const CellClusters* const> cells) const {
  // Read ahead only into a source that keeps what it reads: one that does not would be
  // read twice.
  const auto* lazy = source_.lazy_source();
  if (!lazy || !(*lazy)->keeps_what_it_reads() || cells.empty()) return;
  // A cell whose rows are all at hand is warm: nothing of it is read here.
  std::vector<const CellClusters*> cold;
  for (const CellClusters* cell : cells) {
    if (cell->cell >= columns_.size()) continue;
    const ColumnReader& c = *columns_[cell->cell];
    if (!source_.try_get_range_sync(c.blocks_start(), c.subsection_end)) cold.push_back(cell);
  }
  if (cold.empty()) return;
  std::vector<std::pair<uint64_t, uint64_t>> indexes;
  for (const CellClusters* cell : cold) {
    const ColumnReader& c = *columns_[cell->cell];
    indexes.emplace_back(c.cluster_index_start(), c.cluster_index_start() + c.cluster_index_len());
  }
  // Coalesced: neighbouring cells share blocks, and reads of one block at a time in
  // their order went out one block after another.
  auto got = source_.get_ranges_coalesced(indexes, kCellsGap, kCellsWaste);  // those at hand are not read
  if (!got) return;
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  for (size_t i = 0; i < cold.size(); ++i) {
    const ColumnReader& c = *columns_[cold[i]->cell];
    if ((*got)[i].size() != c.cluster_index_len()) return;
    auto chosen = chosen_cluster_meta(c, (*got)[i].span(), cold[i]->clusters);
    if (!chosen) return;
    const uint64_t base = c.blocks_start(), stride = c.stride();
    for (const auto& e : chosen->entries)
      rows.emplace_back(base + uint64_t(e.start) * stride, base + (uint64_t(e.start) + e.count) * stride);
  }
  (void)source_.get_ranges_coalesced(rows, kCellsGap, kCellsWaste);
}

}  // namespace korvel::superfile::vector::reader
