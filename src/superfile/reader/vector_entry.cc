// The superfile's vector entry points: thin calls into its vector region's reader,
// their failures wrapped as ReadError::Vector.
#include <roaring/roaring.hh>

#include "superfile/reader/superfile_reader.h"
#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::reader {

namespace vr = vector::reader;

Result<std::pair<RowHits, uint64_t>, ReadError> SuperfileReader::vector_rerank_selected(
    const vr::SelectedRerank& rerank) const {
  if (!vector_) return unexpected(ReadError::missing_kv("krv.vec.offset"));
  auto r = vector_->rerank_selected(rerank);
  if (!r) return unexpected(ReadError::from_vector(std::move(r.error())));
  // The reader's result already pairs the hits with the CPU time, so it is moved out whole.
  return std::move(*r);
}

Result<RowHits, ReadError> SuperfileReader::vector_search_clusters_filtered(
    const vector::reader::ClusterSearch& search) const {
  if (!vector_) return unexpected(ReadError::missing_kv("krv.vec.offset"));
  auto r = vector_->search_clusters(search);
  if (!r) return unexpected(ReadError::from_vector(std::move(r.error())));
  // Only the first half of the search result, the hits, is passed on.
  return std::move(r->first);
}

Result<RowHits, ReadError> SuperfileReader::vector_search(const VectorSearch& s) const {
  // Checked here as well as in vector_search_clusters_filtered, because ranking the clusters
  // dereferences vector_ first.
  if (!vector_) return unexpected(ReadError::missing_kv("krv.vec.offset"));
  auto chosen = vector_->rank_clusters(s.column, s.query, s.nprobe);
  if (!chosen) return unexpected(ReadError::from_vector(std::move(chosen.error())));
  vr::ClusterSearch search;
  search.column = s.column;
  search.query = s.query;
  // The probe is limited to the clusters ranked above, and of the row filters only the deny set is
  // filled in.
  search.chosen = *chosen;
  search.k = s.k;
  search.rerank_mult = s.rerank_mult;
  search.deny = s.deny;
  search.pool = s.pool;
  // Returned as it comes: that call wraps its own vector failures, so only the ranking error is
  // wrapped here.
  return vector_search_clusters_filtered(search);
}

}  // namespace korvel::superfile::reader
