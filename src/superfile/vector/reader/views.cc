// Read-only views of an opened region: column means, fine centroids with their counts,
// per-cell calibration views, and a file-wide filter cut down to one packed cell. They
// read only bytes at hand and yield nothing otherwise (or when any position they derive
// falls outside the subsection).
#include <roaring/roaring.hh>

#include <algorithm>

#include "superfile/vector/reader/vector_reader.h"
#include "utils/le_bytes.h"
#include "utils/int128.h"

namespace korvel::superfile::vector::reader {

namespace {

// The spans that part() cuts from these bytes borrow them, so a caller has to keep the returned
// Bytes alive for as long as it reads through such a span.
std::optional<Bytes> subsection_at_hand(const Source& src, const ColumnReader& c) {
  if (c.subsection_end < c.subsection_start) return std::nullopt;
  return src.try_get_range_sync(c.subsection_start, c.subsection_end);
}

// `len` bytes at `off` of the subsection, when inside it.
std::optional<std::span<const uint8_t>> part(const Bytes& sub, uint64_t off, UInt128 len) {
  // Testing off first keeps sub.size() - off from wrapping, and the 128-bit len lets callers
  // multiply dim by n_clusters without overflow before the comparison. With 100 bytes at hand, off
  // 96 and len 8 fail because 8 > 4, while off 100 and len 0 give an empty span.
  if (off > sub.size() || len > sub.size() - off) return std::nullopt;
  return sub.span().subspan(off, uint64_t(len));
}

// Appends to both vectors instead of replacing them, so cluster_centroids can run several cells
// into one list. Both ranges are checked before the first append, so a false return has added
// nothing for this cell.
bool centroids_and_counts(const Bytes& sub, const ColumnReader& c, uint64_t dim, std::vector<float>& cent,
                          std::vector<uint32_t>& counts) {
  auto cb = part(sub, c.centroids_off, UInt128(4) * dim * c.n_clusters);
  auto ib = part(sub, c.cluster_idx_off, UInt128(8) * c.n_clusters);
  if (!cb || !ib) return false;
  auto v = parse_f32_le_vec(*cb);
  cent.insert(cent.end(), v.begin(), v.end());
  for (uint32_t j = 0; j < c.n_clusters; ++j) counts.push_back(read_cluster_entry(*ib, j).second);
  return true;
}

}  // namespace

// A single-cell region returns the mean stored in its subsection. A multi-cell region uses the
// name just to check that the column exists, then averages the means of all cells weighted by
// document count: cells of 1 and 3 documents with means 2.0 and 6.0 give (2 + 18) / 4 = 5.0. One
// cell whose bytes are not at hand makes the whole result empty.
std::optional<std::vector<float>> VectorReader::summary(std::string_view column) const {
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end() || it->second >= columns_.size()) return std::nullopt;
  if (!is_multi_cell()) {
    const ColumnReader& c = *columns_[it->second];
    auto sub = subsection_at_hand(source_, c);
    if (!sub) return std::nullopt;
    auto m = part(*sub, c.mean_off, UInt128(4) * c.dim);
    if (!m) return std::nullopt;
    return parse_f32_le_vec(*m);
  }
  if (columns_.empty()) return std::nullopt;
  const uint64_t dim = columns_.front()->dim;
  std::vector<double> acc(dim, 0.0);
  uint64_t total = 0;
  for (const auto& cp : columns_) {
    auto sub = subsection_at_hand(source_, *cp);
    if (!sub) return std::nullopt;
    auto m = part(*sub, cp->mean_off, UInt128(4) * dim);
    if (!m) return std::nullopt;
    auto mean = parse_f32_le_vec(*m);
    // An empty cell carries no weight, but its mean still had to be readable to get this far.
    if (cp->n_docs == 0) continue;
    for (uint64_t i = 0; i < dim; ++i) acc[i] += double(mean[i]) * double(cp->n_docs);
    // The total saturates at UINT64_MAX instead of wrapping to a small divisor.
    total = cp->n_docs > UINT64_MAX - total ? UINT64_MAX : total + cp->n_docs;
  }
  // When all cells are empty the answer is a zero vector, not nullopt, and the division by zero is
  // avoided.
  std::vector<float> out(dim, 0.0f);
  if (total > 0) {
    const double inv = 1.0 / double(total);
    for (uint64_t i = 0; i < dim; ++i) out[i] = float(acc[i] * inv);
  }
  return out;
}

// For a multi-cell region the cells' clusters are laid end to end in columns_ order, so a
// cluster's position in the list depends on the cells before it. A partial list would shift those
// positions, hence one unreadable cell fails the call.
std::optional<ClusterCentroidList> VectorReader::cluster_centroids(std::string_view column) const {
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end() || it->second >= columns_.size()) return std::nullopt;
  ClusterCentroidList out;
  if (!is_multi_cell()) {
    const ColumnReader& c = *columns_[it->second];
    auto sub = subsection_at_hand(source_, c);
    if (!sub || !centroids_and_counts(*sub, c, c.dim, out.centroids, out.counts)) return std::nullopt;
    out.n_clusters = c.n_clusters;
    out.dim = uint32_t(c.dim);
    return out;
  }
  const uint64_t dim = columns_.empty() ? 0 : columns_.front()->dim;
  for (const auto& cp : columns_) {
    auto sub = subsection_at_hand(source_, *cp);
    if (!sub || !centroids_and_counts(*sub, *cp, dim, out.centroids, out.counts)) return std::nullopt;
  }
  // counts received one entry per cluster, so its size is the cluster total over all cells.
  out.n_clusters = uint32_t(out.counts.size());
  out.dim = uint32_t(dim);
  return out;
}

// Keeps the cells apart where cluster_centroids joins them. A single-cell region is wrapped as one
// element without a cell id, and empty cells keep their place in the result.
std::optional<std::vector<CellClusterCentroids>> VectorReader::cluster_centroids_by_cell(std::string_view column) const {
  if (!is_multi_cell()) {
    auto one = cluster_centroids(column);
    if (!one) return std::nullopt;
    return std::vector<CellClusterCentroids>{
        {std::move(one->centroids), std::move(one->counts), one->n_clusters, one->dim, std::nullopt}};
  }
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end() || it->second >= columns_.size()) return std::nullopt;
  std::vector<CellClusterCentroids> out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnReader& c = *columns_[i];
    CellClusterCentroids cc;
    auto sub = subsection_at_hand(source_, c);
    if (!sub || !centroids_and_counts(*sub, c, c.dim, cc.centroids, cc.counts)) return std::nullopt;
    cc.n_clusters = c.n_clusters;
    cc.dim = uint32_t(c.dim);
    if (i < cell_ids_.size()) cc.cell_id = cell_ids_[i];
    out.push_back(std::move(cc));
  }
  return out;
}

// Maps each stable id of a cell to its fine cluster by following cluster entry, packed block,
// local id and inline id table in turn. It needs cell ids and inline ids, and any inconsistency
// drops the whole result instead of one cell.
std::optional<std::vector<CellFineCalibrationView>> VectorReader::cell_fine_calibration_views(
    std::string_view column) const {
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end() || it->second >= columns_.size() || cell_ids_.empty()) return std::nullopt;
  std::vector<CellFineCalibrationView> out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnReader& c = *columns_[i];
    // Skipped cells leave no placeholder, so match results by cell_id and not by position.
    if (c.n_docs == 0 || c.n_clusters == 0) continue;
    auto sub = subsection_at_hand(source_, c);
    if (!sub || !c.inline_ids_off || i >= cell_ids_.size()) return std::nullopt;
    auto cent = part(*sub, c.centroids_off, UInt128(4) * c.dim * c.n_clusters);
    auto ids = part(*sub, *c.inline_ids_off, UInt128(16) * c.n_docs);
    auto idx = part(*sub, c.cluster_idx_off, UInt128(8) * c.n_clusters);
    if (!cent || !ids || !idx) return std::nullopt;
    CellFineCalibrationView v;
    v.cell_id = cell_ids_[i];
    v.centroids = sub->slice(c.centroids_off, cent->size());
    v.dim = c.dim;
    v.n_clusters = c.n_clusters;
    v.cluster_by_stable_id.reserve(c.n_docs);
    const uint64_t cb = c.code_bytes();
    for (uint32_t j = 0; j < c.n_clusters; ++j) {
      auto [start, count] = read_cluster_entry(*idx, j);
      if (count == 0) continue;
      // A block holds the codes of all its rows first and then a 4-byte local id per row. With cb
      // = 8 and count = 3, the codes fill bytes 0 to 23 and the ids sit at 24, 28 and 32, 36 bytes
      // in total.
      auto block = part(*sub, c.per_cluster_blocks_off + uint64_t(start) * c.stride(), UInt128(count) * (cb + 4));
      if (!block) return std::nullopt;
      for (uint32_t r = 0; r < count; ++r) {
        const uint32_t local = utils::le::u32_at(block->subspan(uint64_t(count) * cb + 4ull * r));
        // The local id comes from the data, so it is checked in 64 bits before it indexes the
        // 16-byte id table.
        if (uint64_t(local) * 16 + 16 > ids->size()) return std::nullopt;
        const UInt128 sid = utils::le::load_u128(ids->data() + uint64_t(local) * 16);
        if (!v.cluster_by_stable_id.emplace(sid, j).second) return std::nullopt;
      }
    }
    // Repeated stable ids were rejected above, so equal sizes mean that the clusters together
    // account for all n_docs rows, once each.
    if (v.cluster_by_stable_id.size() != c.n_docs) return std::nullopt;
    out.push_back(std::move(v));
  }
  return out;
}

// Pairs each centroid with a cluster number that runs across cells: if the second cell's first
// cluster is 3, its cluster 1 is reported as 4. Empty cells are skipped.
std::optional<std::vector<std::pair<uint32_t, std::vector<float>>>> VectorReader::resident_fine_cluster_vectors(
    std::string_view column) const {
  auto it = column_index_.find(std::string(column));
  if (it == column_index_.end() || it->second >= columns_.size() || cell_ids_.empty()) return std::nullopt;
  std::vector<std::pair<uint32_t, std::vector<float>>> out;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnReader& c = *columns_[i];
    if (c.n_docs == 0 || c.n_clusters == 0) continue;
    auto sub = subsection_at_hand(source_, c);
    if (!sub) return std::nullopt;
    auto cent = part(*sub, c.centroids_off, UInt128(4) * c.dim * c.n_clusters);
    if (!cent) return std::nullopt;
    const uint32_t first = i < cell_first_cluster_.size() ? cell_first_cluster_[i] : 0;
    for (uint32_t j = 0; j < c.n_clusters; ++j)
      out.emplace_back(first + j, parse_f32_le_vec(cent->subspan(uint64_t(j) * 4 * c.dim, 4 * c.dim)));
  }
  return out;
}

// Rebases file-wide ids to the cell's own numbering, with base as the cell's first id: for base
// 1000 and 50 documents, id 1007 becomes 7. nullopt means no filter or no such cell, whereas an
// empty bitmap means that nothing in the cell passes.
std::optional<std::shared_ptr<const ::Roaring>> VectorReader::cell_local_filter_bitmap(uint64_t cell,
                                                                                        const ::Roaring* filter,
                                                                                        uint32_t base) const {
  if (!filter || cell >= columns_.size()) return std::nullopt;
  auto out = std::make_shared<::Roaring>();
  const uint32_t n = columns_[cell]->n_docs;
  if (n == 0) return std::shared_ptr<const ::Roaring>(out);
  // The sum is taken in 64 bits so that a base near the top cannot wrap, then capped so the
  // inclusive end fits 32 bits. A base of UINT32_MAX leaves an empty range, caught on the next
  // line.
  const uint64_t end_excl = std::min<uint64_t>(uint64_t(base) + n, UINT32_MAX);
  if (end_excl == 0 || end_excl - 1 < base) return std::shared_ptr<const ::Roaring>(out);
  const uint32_t end = uint32_t(end_excl - 1);
  // Only the filter's ids inside the cell's range are visited.
  auto it = filter->begin();
  it.equalorlarger(base);
  for (; it != filter->end() && *it <= end; ++it) out->add(*it - base);
  return std::shared_ptr<const ::Roaring>(out);
}

}  // namespace korvel::superfile::vector::reader
