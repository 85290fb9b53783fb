// Cluster-wise merge of quantised IVF subsections: two regions built over one shared
// centroid table merge into a region whose probes equal those of a region built from
// the union of their rows.
#include <gtest/gtest.h>

#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "superfile/vector/kmeans.h"
#include "mc_support.h"
#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

namespace im = korvel::superfile::vector::ivf_merge;

std::vector<uint8_t> region_of(const VectorConfig& cfg, std::span<const float> rows, uint64_t d,
                               std::optional<MergedIvfSubsection> prebuilt = std::nullopt) {
  VectorBuilder b;
  EXPECT_TRUE(b.register_column(cfg));
  if (prebuilt) {
    EXPECT_TRUE(b.set_prebuilt_subsection(0, std::move(*prebuilt)));
  } else {
    for (uint64_t i = 0; i < rows.size() / d; ++i) EXPECT_TRUE(b.add(0, rows.subspan(i * d, d)));
  }
  VecSink sink;
  auto st = std::move(b).finish_to(sink);
  EXPECT_TRUE(st) << (st ? "" : st.error().to_string());
  return std::move(sink.bytes);
}

std::shared_ptr<const VectorReader> open(const std::vector<uint8_t>& b, const std::string& json) {
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, true);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

class VectorIvfMerge : public ::testing::TestWithParam<RerankCodec> {};

TEST_P(VectorIvfMerge, MergedRegionProbesLikeTheUnionRegion) {
  const RerankCodec codec = GetParam();
  const uint64_t d = 32, n1 = 900, n2 = 700;
  auto rows = clustered_rows(n1 + n2, d, 5);
  for (uint64_t i = 0; i < n1 + n2; ++i) normalise(std::span<float>(rows).subspan(i * d, d));
  // One shared centroid table, as compaction inputs of one table have.
  std::vector<float> sample(rows.begin(), rows.begin() + 600 * d);
  auto km = kmeans_with_assignments(sample, d, 16, 5, 3);
  ASSERT_TRUE(km);
  VectorConfig cfg;
  cfg.name = "emb";
  cfg.dim = d;
  cfg.seed = 42;
  cfg.metric = Metric::Cosine;
  cfg.codec = codec;
  cfg.centroids = std::make_shared<const std::vector<float>>(km->centroids);
  const std::string json = columns_json_for({cfg});
  std::span<const float> all(rows);
  auto a = open(region_of(cfg, all.first(n1 * d), d), json);
  auto b = open(region_of(cfg, all.subspan(n1 * d), d), json);
  auto u = open(region_of(cfg, all, d), json);
  ASSERT_TRUE(a && b && u);
  auto merged = im::merge_sq8_ivf_subsections({{a.get(), "emb", 0, nullptr}, {b.get(), "emb", uint32_t(n1), nullptr}});
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->n_docs, n1 + n2);
  auto m = open(region_of(cfg, all, d, std::move(*merged)), json);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->columns()[0]->n_clusters, u->columns()[0]->n_clusters);
  for (int qi = 0; qi < 10; ++qi) {
    std::vector<float> q(rows.begin() + qi * 151 * d, rows.begin() + qi * 151 * d + d);
    auto hm = m->search_clusters({"emb", q, all_clusters(*m), 10, 8});
    auto hu = u->search_clusters({"emb", q, all_clusters(*u), 10, 8});
    ASSERT_TRUE(hm && hu);
    if (codec == RerankCodec::Sq16) {
      EXPECT_EQ(hm->first, hu->first);  // rows copied byte for byte, same ids
    } else {
      std::vector<uint32_t> ids;
      for (auto [id, dist] : hu->first) ids.push_back(id);
      EXPECT_GE(overlap(ids, hm->first), 0.9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VectorIvfMerge,
                         ::testing::Values(RerankCodec::Sq16, RerankCodec::Sq8Residual, RerankCodec::Sq16Adaptive));

TEST(VectorIvfMergeRefusals, InputsThatCannotMerge) {
  EXPECT_EQ(im::merge_sq8_ivf_subsections({}).error().to_string(),
            "vector schema mismatch \"merge requires at least one IVF input\"");
  BuiltRegion f = build_region(Metric::L2Sq, RerankCodec::Fp32, 300, 16);
  auto r = open(f.bytes, f.columns_json);
  auto e = im::sq8_ivf_merge_input_at(*r, 0, 0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, superfile::error::BuildError::Kind::VectorRerankCodecUnimplemented);
  // The refused codec is not offered as a supported one.
  EXPECT_EQ(e.error().to_string(),
            "vector index \"emb\": rerank codec \"fp32\" is not supported; supported codecs are sq8_residual, "
            "sq8_fixed_residual, sq16, sq16_adaptive");
  EXPECT_FALSE(im::sq8_ivf_merge_input_at(*r, 1, 0));
  EXPECT_EQ(im::effective_fine_n_cent(768, RerankCodec::Sq8Residual, 80000), 64u);
  EXPECT_EQ(im::effective_fine_n_cent(768, RerankCodec::Sq8Residual, 1000000), 790u);
  EXPECT_EQ(im::effective_fine_n_cent(768, RerankCodec::Sq8Residual, 0), 1u);
}

// A merge input holds the whole subsection with its rulers and ids as stored; a packed
// cell is taken by its index, never by the column's name.
TEST(VectorIvfMergeInputs, ColumnsAndCellsAsStored) {
  const uint64_t d = 16;
  for (const RerankCodec codec : {RerankCodec::Sq8Residual, RerankCodec::Sq16}) {
    BuiltRegion reg = build_region(Metric::Cosine, codec, 500, d);
    auto r = open(reg.bytes, reg.columns_json);
    const ColumnReader& c = *r->columns()[0];
    auto in = im::sq8_ivf_merge_input(*r, "emb", 123);
    ASSERT_TRUE(in) << in.error().to_string();
    EXPECT_EQ(in->bytes.size(), c.subsection_end - c.subsection_start);
    EXPECT_EQ(0, std::memcmp(in->bytes.data(), reg.bytes.data() + c.subsection_start, in->bytes.size()));
    const uint64_t rulers = codec == RerankCodec::Sq16 ? 0 : c.n_clusters * d;
    EXPECT_EQ(in->scales.size(), rulers);
    EXPECT_EQ(in->offsets.size(), rulers);
    EXPECT_FALSE(in->stable_ids);  // the column writer stores no ids
    EXPECT_FALSE(in->remap);
    EXPECT_EQ(in->n_docs, 500u);
    EXPECT_EQ(in->doc_base, 123u);
    EXPECT_EQ(in->rerank_row_bytes, 2 * d);
    EXPECT_EQ(in->per_doc_stride, in->code_bytes + 2 * d + 4);
    EXPECT_EQ(im::sq8_ivf_merge_input(*r, "nope", 0).error().to_string(),
              "vector schema mismatch \"unknown column nope\"");
  }
  MultiCell mc = build_multi_cell({300, 400, 200}, d, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto r = open(mc.bytes, mc.json);
  EXPECT_EQ(im::sq8_ivf_merge_input(*r, "emb", 0).error().to_string(),
            "vector schema mismatch \"multi-cell blob for column emb: use sq8_ivf_merge_input_at per packed cell\"");
  EXPECT_EQ(im::sq8_ivf_merge_input_at(*r, 3, 0).error().to_string(),
            "vector schema mismatch \"cell column index 3 out of range\"");
  auto cell = im::sq8_ivf_merge_input_at(*r, 1, 0);
  ASSERT_TRUE(cell) << cell.error().to_string();
  EXPECT_EQ(cell->n_docs, 400u);
  ASSERT_TRUE(cell->stable_ids);
  ASSERT_EQ(cell->stable_ids->size(), 400u);
  for (uint64_t l = 0; l < 400; ++l) EXPECT_EQ((*cell->stable_ids)[l], UInt128(300 + l) * 3 + 1) << l;
  EXPECT_EQ(cell->scales.size(), cell->n_clusters * d);
}

}  // namespace
}  // namespace korvel::testing::vr
