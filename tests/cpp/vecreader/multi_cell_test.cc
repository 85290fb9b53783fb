// Multi-cell regions built by the cell writer: open, cluster-to-cell resolution, search
// across cells with file-local ids, lazy open agreeing with the eager one.
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include "mc_support.h"
#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "utils/int128.h"

namespace korvel::testing::vr {
namespace {

TEST(VectorMultiCell, SearchAcrossCellsMatchesBruteForceWithFileLocalIds) {
  MultiCell mc = build_multi_cell({700, 900, 500}, 32, RerankCodec::Sq8Residual, Metric::L2Sq);
  Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(mc.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(bytes), mc.json, true);
  ASSERT_TRUE(eager) << eager.error().to_string();
  const VectorReader& r = **eager;
  ASSERT_EQ(r.columns().size(), 3u);
  EXPECT_EQ(r.cell_ids(), (std::vector<uint32_t>{10, 15, 20}));
  EXPECT_EQ(r.n_docs(), 2100u);
  ASSERT_EQ(r.cell_first_cluster().size(), 4u);
  auto src = std::make_shared<CountingSource>(bytes);
  auto lazy = VectorReader::open_lazy(src, mc.json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  // header, cell directory, then per cell its sub-header and cluster index
  EXPECT_EQ(src->reads(), 2u + 2u * 3u);

  // Cluster numbers past the region are dropped; the rest land in their cells.
  const uint32_t total = r.cell_first_cluster().back();
  auto cells = r.resolve_cells_for_clusters(std::vector<uint32_t>{0, r.cell_first_cluster()[1], total, total + 7});
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].cell, 0u);
  EXPECT_EQ(cells[1].cell, 1u);
  EXPECT_EQ(cells[1].doc_base, 700u);
  EXPECT_EQ(cells[1].clusters, std::vector<uint64_t>{0});

  double recall = 0;
  for (int qi = 0; qi < 10; ++qi) {
    const uint64_t at = (qi * 211) % mc.all.n;
    std::vector<float> q(mc.all.rows.begin() + at * 32, mc.all.rows.begin() + at * 32 + 32);
    auto a = r.search_clusters({"emb", q, all_clusters(r), 10, 16});
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = (*lazy)->search_clusters({"emb", q, all_clusters(r), 10, 16});
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.cells_scanned, 3u);
    recall += overlap(exact_topk(mc.all, q, 10), a->first);
  }
  EXPECT_GE(recall / 10, 0.95);

  // An allow set inside the second cell only: every hit comes from it.
  auto allow = std::make_shared<::Roaring>();
  for (uint32_t i = 700; i < 1600; i += 3) allow->add(i);
  std::vector<float> q(mc.all.rows.begin(), mc.all.rows.begin() + 32);
  auto f = r.search_clusters({"emb", q, all_clusters(r), 10, 16, allow});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->first.size(), 10u);
  for (auto [id, dist] : f->first) EXPECT_TRUE(allow->contains(id));
  EXPECT_EQ(f->second.cells_scanned, 1u);
}

// The cells of a search share the k-th best hit found so far and drop rows that do not
// beat it. Every cell holds the same rows, so each distance ties across the cells and
// only the region-wide id decides between them: the k best equal the first k of every
// row sorted, at k below, within and above a cell's rows.
TEST(VectorMultiCell, CellsSharingTheirKthBestKeepTheHitsOfAFullSort) {
  const std::vector<uint64_t> sizes(8, 150);
  MultiCell mc = build_multi_cell(sizes, 24, RerankCodec::Sq16, Metric::Cosine, {}, 3, 0);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  const uint64_t n = mc.all.n;
  const auto clusters = all_clusters(*r);
  for (int qi = 0; qi < 4; ++qi) {
    const uint64_t at = (qi * 97) % n;
    std::vector<float> q(mc.all.rows.begin() + at * 24, mc.all.rows.begin() + at * 24 + 24);
    auto every = r->search_clusters({"emb", q, clusters, n, 1});
    ASSERT_TRUE(every) << every.error().to_string();
    ASSERT_EQ(every->first.size(), n);
    for (uint64_t k : {uint64_t(1), uint64_t(10), uint64_t(100), uint64_t(700)}) {
      auto best = r->search_clusters({"emb", q, clusters, k, n});
      ASSERT_TRUE(best) << best.error().to_string();
      EXPECT_EQ(best->second.rows_reranked + best->second.rows_cut, n);
      EXPECT_EQ(best->first, Hits(every->first.begin(), every->first.begin() + k)) << qi << " k " << k;
    }
  }
}

TEST(VectorMultiCell, OpenRefusesWhatTheCellDirectoryCannotHold) {
  MultiCell mc = build_multi_cell({300, 300}, 16, RerankCodec::Sq16Adaptive, Metric::L2Sq);
  auto open = [&](const std::vector<uint8_t>& b, const std::string& json) {
    auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, true);
    return r ? std::string("opened") : r.error().to_string();
  };
  EXPECT_EQ(open(mc.bytes, mc.json), "opened");
  const std::string two = "[" + mc.json.substr(1, mc.json.size() - 2) + "," + mc.json.substr(1, mc.json.size() - 2) + "]";
  EXPECT_EQ(open(mc.bytes, two),
            "read error: malformed superfile: multi-cell blob requires exactly one logical column in krv.vec.columns, got 2");
  std::vector<uint8_t> b = mc.bytes;
  b[b.size() - 10] ^= 0x55;  // inside the last cell
  EXPECT_EQ(open(b, mc.json), "read error: CRC32C mismatch in section vector/subsectionemb");
}

}  // namespace
}  // namespace korvel::testing::vr

namespace korvel::testing::vr {
namespace {

TEST(VectorMultiCellViews, FilterCutDownToOneCell) {
  MultiCell mc = build_multi_cell({700, 300, 500}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(mc.bytes))),
                                          mc.json, true);
  ASSERT_TRUE(r) << r.error().to_string();
  Roaring filter;
  for (uint32_t x : {0u, 3u, 699u, 700u, 701u, 999u, 1000u, 1001u, 1499u, 1500u, 5000u}) filter.add(x);
  EXPECT_FALSE((*r)->cell_local_filter_bitmap(0, nullptr, 0));
  EXPECT_FALSE((*r)->cell_local_filter_bitmap(3, &filter, 0));
  auto first = (*r)->cell_local_filter_bitmap(0, &filter, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->toString(), "{0,3,699}");
  auto mid = (*r)->cell_local_filter_bitmap(1, &filter, 700);
  ASSERT_TRUE(mid);
  EXPECT_EQ((*mid)->toString(), "{0,1,299}");
  auto last = (*r)->cell_local_filter_bitmap(2, &filter, 1000);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)->toString(), "{0,1,499}");
  // A base near the top of the id space saturates instead of wrapping.
  Roaring top;
  top.add(UINT32_MAX - 2);
  top.add(UINT32_MAX - 1);
  auto sat = (*r)->cell_local_filter_bitmap(0, &top, UINT32_MAX - 2);
  ASSERT_TRUE(sat);
  EXPECT_EQ((*sat)->toString(), "{0,1}");
}

// The region-wide views built from the cells: the summary is the document-weighted mean
// of the cell means, clusters are listed per cell and numbered region-wide from each
// cell's first cluster, and every stable id of a cell maps to the cluster holding it.
TEST(VectorMultiCellViews, SummaryClustersAndCalibrationPerCell) {
  const std::vector<uint64_t> sizes = {700, 300, 500};
  MultiCell mc = build_multi_cell(sizes, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto opened = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(mc.bytes))),
                                               mc.json, true);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const VectorReader& r = **opened;

  // The summary weighs each cell's mean by its rows: each cell alone in a region gives
  // its own mean.
  auto mean = r.summary("emb");
  ASSERT_TRUE(mean);
  ASSERT_EQ(mean->size(), 16u);
  std::vector<double> weighted(16, 0.0);
  for (size_t c = 0; c < sizes.size(); ++c) {
    MultiCell alone = build_multi_cell({sizes[c]}, 16, RerankCodec::Sq8Residual, Metric::L2Sq, {}, 1 + c);
    auto a = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(alone.bytes))),
                                            alone.json, true);
    ASSERT_TRUE(a);
    auto m = (*a)->summary("emb");
    ASSERT_TRUE(m);
    for (size_t j = 0; j < 16; ++j) weighted[j] += double((*m)[j]) * double(sizes[c]);
  }
  for (size_t j = 0; j < 16; ++j) EXPECT_NEAR((*mean)[j], weighted[j] / 1500.0, 1e-5) << j;

  auto by_cell = r.cluster_centroids_by_cell("emb");
  auto all = r.cluster_centroids("emb");
  auto numbered = r.resident_fine_cluster_vectors("emb");
  ASSERT_TRUE(by_cell && all && numbered);
  ASSERT_EQ(by_cell->size(), 3u);
  std::vector<float> concatenated;
  std::vector<uint32_t> counts;
  size_t at = 0;
  for (size_t c = 0; c < 3; ++c) {
    const auto& cell = (*by_cell)[c];
    EXPECT_EQ(cell.cell_id, std::optional<uint32_t>(10 + 5 * c));
    uint64_t docs = 0;
    for (uint32_t n : cell.counts) docs += n;
    EXPECT_EQ(docs, sizes[c]);
    EXPECT_EQ(r.cell_first_cluster()[c + 1] - r.cell_first_cluster()[c], cell.n_clusters);
    for (uint32_t j = 0; j < cell.n_clusters; ++j, ++at) {
      ASSERT_LT(at, numbered->size());
      EXPECT_EQ((*numbered)[at].first, r.cell_first_cluster()[c] + j);
      EXPECT_TRUE(std::equal((*numbered)[at].second.begin(), (*numbered)[at].second.end(),
                             cell.centroids.begin() + j * 16));
    }
    concatenated.insert(concatenated.end(), cell.centroids.begin(), cell.centroids.end());
    counts.insert(counts.end(), cell.counts.begin(), cell.counts.end());
  }
  EXPECT_EQ(numbered->size(), at);
  EXPECT_EQ(all->n_clusters, at);
  EXPECT_EQ(all->centroids, concatenated);
  EXPECT_EQ(all->counts, counts);

  auto views = r.cell_fine_calibration_views("emb");
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 3u);
  uint64_t first_row = 0;
  for (size_t c = 0; c < 3; ++c) {
    const auto& v = (*views)[c];
    EXPECT_EQ(v.cell_id, std::optional<uint32_t>(10 + 5 * c));
    ASSERT_EQ(v.cluster_by_stable_id.size(), sizes[c]);
    std::vector<uint32_t> per_cluster((*by_cell)[c].n_clusters, 0);
    for (uint64_t l = first_row; l < first_row + sizes[c]; ++l) {
      auto it = v.cluster_by_stable_id.find(UInt128(l) * 3 + 1);
      ASSERT_NE(it, v.cluster_by_stable_id.end()) << l;
      ASSERT_LT(it->second, per_cluster.size());
      ++per_cluster[it->second];
    }
    EXPECT_EQ(per_cluster, (*by_cell)[c].counts);
    first_row += sizes[c];
  }
  for (const char* unknown : {"nope", ""}) {
    EXPECT_FALSE(r.summary(unknown));
    EXPECT_FALSE(r.cluster_centroids(unknown));
    EXPECT_FALSE(r.cell_fine_calibration_views(unknown));
  }
}

// A stable id held twice in one cell makes the calibration views of the whole region
// unusable; the other views do not depend on ids.
TEST(VectorMultiCellViews, DuplicateStableIdsInACellYieldNoCalibrationViews) {
  MultiCell mc = build_multi_cell({200, 300}, 16, RerankCodec::Sq8Residual, Metric::L2Sq,
                                  [](uint64_t l) { return UInt128(l == 250 ? 249 : l) * 3 + 1; });
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(mc.bytes))),
                                          mc.json, true);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE((*r)->cell_fine_calibration_views("emb"));
  EXPECT_TRUE((*r)->cluster_centroids_by_cell("emb"));
}

// The views read only bytes at hand: a lazily opened reader whose cells are not cached
// answers none of them (the filter cut needs no bytes), builds no merge input, and asks
// its source for nothing.
TEST(VectorMultiCellViews, LazyReaderWithNothingCachedAnswersOnlyTheFilterCut) {
  MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto src = std::make_shared<CountingSource>(mc.bytes);
  auto opened = VectorReader::open_lazy(src, mc.json, false);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const VectorReader& r = **opened;
  const uint64_t reads = src->reads();
  EXPECT_FALSE(r.summary("emb"));
  EXPECT_FALSE(r.cluster_centroids("emb"));
  EXPECT_FALSE(r.cluster_centroids_by_cell("emb"));
  EXPECT_FALSE(r.cell_fine_calibration_views("emb"));
  EXPECT_FALSE(r.resident_fine_cluster_vectors("emb"));
  auto in = superfile::vector::ivf_merge::sq8_ivf_merge_input_at(r, 1, 0);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().to_string(), "vectors could not be read");
  Roaring filter;
  for (uint32_t x : {5u, 299u, 300u, 304u, 699u, 700u}) filter.add(x);
  auto cut = r.cell_local_filter_bitmap(1, &filter, 300);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)->toString(), "{0,4,399}");
  EXPECT_EQ(src->reads(), reads);
}

// A single-subsection region lists its clusters as one entry without a cell id and has
// no per-cell views.
TEST(VectorMultiCellViews, SingleSubsectionRegionHasOneUnnamedCell) {
  BuiltRegion one = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(one.bytes))),
                                          one.columns_json, true);
  ASSERT_TRUE(r) << r.error().to_string();
  auto by_cell = (*r)->cluster_centroids_by_cell("emb");
  ASSERT_TRUE(by_cell);
  ASSERT_EQ(by_cell->size(), 1u);
  EXPECT_FALSE((*by_cell)[0].cell_id);
  EXPECT_EQ((*by_cell)[0].centroids, (*r)->cluster_centroids("emb")->centroids);
  EXPECT_FALSE((*r)->cell_fine_calibration_views("emb"));
  EXPECT_FALSE((*r)->resident_fine_cluster_vectors("emb"));
}

}  // namespace
}  // namespace korvel::testing::vr
