// Multi-cell regions built by the cell writer: open, cluster-to-cell resolution, search
// across cells with file-local ids, lazy open agreeing with the eager one.
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include "mc_support.h"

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
  EXPECT_EQ(src->reads.load(), 2u + 2u * 3u);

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
    auto a = r.search_clusters_async({"emb", q, all_clusters(r), 10, 16});
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = (*lazy)->search_clusters_async({"emb", q, all_clusters(r), 10, 16});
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
  auto f = r.search_clusters_async({"emb", q, all_clusters(r), 10, 16, allow});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->first.size(), 10u);
  for (auto [id, dist] : f->first) EXPECT_TRUE(allow->contains(id));
  EXPECT_EQ(f->second.cells_scanned, 1u);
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

}  // namespace
}  // namespace korvel::testing::vr
