// Multi-cell regions built by the cell writer: open, cluster-to-cell resolution, search
// across cells with file-local ids, lazy open agreeing with the eager one.
#include <gtest/gtest.h>

#include <roaring/roaring.hh>

#include "superfile/vector/cell_build.h"
#include "superfile/vector/multi_cell_writer.h"
#include "vecwriter/test_util.h"
#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

struct MultiCell {
  std::vector<uint8_t> bytes;
  std::string json;
  BuiltRegion all;  // the union of the cells' rows, in file-local id order
};

MultiCell build_multi_cell(const std::vector<uint64_t>& cell_rows, uint64_t d, RerankCodec codec, Metric m) {
  korvel::testing::ScratchRootGuard scratch;
  MultiCell out;
  out.all.d = d;
  out.all.metric = m;
  VectorConfig cfg;
  cfg.name = "emb";
  cfg.dim = d;
  cfg.seed = 77;
  cfg.metric = m;
  cfg.codec = codec;
  std::vector<std::pair<uint32_t, MergedIvfSubsection>> cells;
  uint64_t seed = 1;
  for (size_t c = 0; c < cell_rows.size(); ++c) {
    auto rows = clustered_rows(cell_rows[c], d, seed++);
    if (m == Metric::Cosine)
      for (uint64_t i = 0; i < cell_rows[c]; ++i) normalise(std::span<float>(rows).subspan(i * d, d));
    std::vector<u128> ids;
    for (uint64_t i = 0; i < cell_rows[c]; ++i) ids.push_back(u128(out.all.n + i) * 3 + 1);
    out.all.rows.insert(out.all.rows.end(), rows.begin(), rows.end());
    out.all.n += cell_rows[c];
    auto sub = build_cell_subsection_in_memory(
        cfg, 8, CellPackSource::from_fp32(std::make_shared<const std::vector<float>>(std::move(rows)), std::move(ids)));
    EXPECT_TRUE(sub) << (sub ? "" : sub.error().to_string());
    cells.emplace_back(uint32_t(10 + 5 * c), std::move(*sub));
  }
  auto blob = finish_multi_cell_blob(cells);
  EXPECT_TRUE(blob) << (blob ? "" : blob.error().to_string());
  out.bytes = std::move(*blob);
  out.json = columns_json_for({cfg});
  return out;
}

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
    auto a = r.search_clusters_async("emb", q, all_clusters(r), 10, 16, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a) << a.error().to_string();
    auto b = (*lazy)->search_clusters_async("emb", q, all_clusters(r), 10, 16, nullptr, nullptr, nullptr, nullptr);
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
  auto f = r.search_clusters_async("emb", q, all_clusters(r), 10, 16, allow, nullptr, nullptr, nullptr);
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
