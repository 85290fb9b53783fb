// The superfile's vector entry points: thin calls into its vector region's reader,
// their failures wrapped as ReadError::Vector.
#include <roaring/roaring.hh>

#include <map>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::reader {

namespace vr = vector::reader;

Result<std::pair<RowHits, uint64_t>, ReadError> SuperfileReader::vector_rerank_selected(
    std::string_view column, std::span<const float> query, std::vector<vr::ScanCandidate> selected, uint64_t k,
    runtime_bridge::CpuPool* pool) const {
  if (!vector_) return unexpected(ReadError::missing_kv("krv.vec.offset"));
  if (k == 0 || selected.empty()) return std::pair(RowHits{}, uint64_t(0));
  if (!vector_->column_index().count(std::string(column)))
    return unexpected(ReadError::from_vector(error::VectorError::unknown_column(std::string(column))));
  std::map<uint64_t, std::vector<vr::ScanCandidate>> groups;
  for (auto& c : selected) groups[c.cell].push_back(c);
  auto r = vector_->rerank_selected_async(groups, query, k, pool);
  if (!r) return unexpected(ReadError::from_vector(std::move(r.error())));
  return std::move(*r);
}

Result<RowHits, ReadError> SuperfileReader::vector_search_clusters_filtered(
    const vector::reader::ClusterSearch& search) const {
  if (!vector_) return unexpected(ReadError::missing_kv("krv.vec.offset"));
  auto r = vector_->search_clusters_async(search);
  if (!r) return unexpected(ReadError::from_vector(std::move(r.error())));
  return std::move(r->first);
}

Result<RowHits, ReadError> SuperfileReader::vector_search(std::string_view column, std::span<const float> query,
                                                          uint64_t k, uint64_t nprobe, uint64_t rerank_mult,
                                                          std::shared_ptr<const ::Roaring> deny) const {
  if (!vector_) return unexpected(ReadError::missing_kv("krv.vec.offset"));
  auto chosen = vector_->rank_clusters(column, query, nprobe);
  if (!chosen) return unexpected(ReadError::from_vector(std::move(chosen.error())));
  vector::reader::ClusterSearch search;
  search.column = column;
  search.query = query;
  search.chosen = *chosen;
  search.k = k;
  search.rerank_mult = rerank_mult;
  search.deny = std::move(deny);
  return vector_search_clusters_filtered(search);
}

}  // namespace korvel::superfile::reader
