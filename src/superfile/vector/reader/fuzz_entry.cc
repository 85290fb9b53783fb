/*
 * Opens the given bytes as a vector region twice, from a resident source and then through
 * open_lazy, and drives each reader that opens through the same calls. For a column, exercise runs
 * a direct search, then a scan whose candidates feed the rerank, then the ranking and view
 * accessors; other results are dropped. The two-argument form splits an optional column list off
 * the front and calls the three-argument one.
 */
#include "superfile/vector/reader/fuzz_entry.h"

#include <cstring>
#include <vector>

#include "superfile/vector/reader/vector_reader.h"

namespace korvel::superfile::vector::reader::fuzz {

namespace {

void exercise(const VectorReader& r) {
  for (const auto& [name, idx] : r.column_index()) {
    if (idx >= r.columns().size()) continue;
    const uint64_t dim = r.columns()[idx]->dim;
    if (dim == 0 || dim > 4096) continue;
    std::vector<float> q(dim);
    // Cycles through -2, 0, 2, -1, 1, so a run is repeatable and the query mixes signs and zeros.
    for (uint64_t i = 0; i < dim; ++i) q[i] = float((i * 7) % 5) - 2.0f;
    std::vector<uint32_t> clusters;
    // With cells, the last entry of cell_first_cluster serves as the cluster total; without them
    // the column's own count does.
    uint64_t total = r.cell_first_cluster().empty() ? r.columns()[idx]->n_clusters : r.cell_first_cluster().back();
    for (uint64_t c = 0; c < std::min<uint64_t>(total, 4096); ++c) clusters.push_back(uint32_t(c));
    ClusterSearch search;
    search.column = name;
    search.query = q;
    search.chosen = clusters;
    search.k = 10;
    search.rerank_mult = 4;
    (void)r.search_clusters(search);
    auto scan = r.search_clusters_scan(search, std::nullopt);
    if (scan) {
      (void)r.rerank_selected({.column = name, .query = q, .selected = scan->candidates, .k = 10});
    }
    (void)r.rank_clusters(name, q, 8);
    (void)r.summary(name);
    (void)r.cluster_centroids(name);
    (void)r.cell_fine_calibration_views(name);
    (void)r.resident_fine_cluster_vectors(name);
  }
}

}  // namespace

void region_open_and_probe(const uint8_t* data, size_t size, const std::string& columns_json) {
  Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(data, size));
  if (auto r = VectorReader::open_with_source(Source::resident(bytes), columns_json, false)) exercise(**r);
  auto lazy = std::make_shared<const lazy_source::BytesLazyByteSource>(bytes);
  // The same bytes through the lazy open's fetching path.
  auto window = std::make_shared<const lazy_source::LazySubSource>(lazy, 0, bytes.size());
  if (auto r = VectorReader::open_lazy(window, columns_json, false)) exercise(**r);
}

void region_open_and_probe(const uint8_t* data, size_t size) {
  std::string json = R"([{"column":"v","dim":16,"metric":"l2sq","rot_seed":1}])";
  if (size > 0 && data[0] == '[') {
    const void* nl = std::memchr(data, '\n', size);
    if (nl) {
      const size_t n = size_t(static_cast<const uint8_t*>(nl) - data);
      json.assign(reinterpret_cast<const char*>(data), n);
      data += n + 1;
      // Cannot wrap: memchr found the newline inside the input, so n + 1 is at most size. Without
      // a newline the whole input stays the region.
      size -= n + 1;
    }
  }
  region_open_and_probe(data, size, json);
}

}  // namespace korvel::superfile::vector::reader::fuzz
