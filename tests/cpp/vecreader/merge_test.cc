// Cluster-wise merge of quantised IVF subsections: two regions built over one shared
// centroid table merge into a region whose probes equal those of a region built from
// the union of their rows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "superfile/vector/kmeans.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "utils/le_bytes.h"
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

class VectorIvfMerge : public ::testing::TestWithParam<std::pair<RerankCodec, Metric>> {};

TEST_P(VectorIvfMerge, MergedRegionProbesLikeTheUnionRegion) {
  const auto [codec, metric] = GetParam();
  const uint64_t d = 32, n1 = 900, n2 = 700;
  auto rows = clustered_rows(n1 + n2, d, 5);
  for (uint64_t i = 0; i < n1 + n2; ++i) normalise(std::span<float>(rows).subspan(i * d, d));
  // One shared centroid table, as compaction inputs of one table have.
  std::vector<float> sample(rows.begin(), rows.begin() + 600 * d);
  auto km = kmeans_with_assignments(sample, d, 16, 5, 3);
  ASSERT_TRUE(km);
  VectorConfig cfg = column_config("emb", d, 42, metric, codec);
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
  // Rulers for the codecs that keep them, then one norm per row unless the metric is
  // negdot, which never reads a norm.
  const uint64_t rulers = codec == RerankCodec::Sq16 ? 0 : 8 * d * merged->n_clusters;
  EXPECT_EQ(merged->codec_meta_len, rulers + (metric == Metric::NegDot ? 0 : 4 * (n1 + n2)));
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
    } else if (codec == RerankCodec::Sq8FixedResidual) {
      // Rows copied byte for byte under the one fixed grid; the merge recomputes each
      // norm from the decoded row where the build kept the encoder's, which may differ
      // in the last bit.
      ASSERT_EQ(hm->first.size(), hu->first.size());
      for (size_t i = 0; i < hu->first.size(); ++i) {
        EXPECT_EQ(hm->first[i].first, hu->first[i].first) << qi << " rank " << i;
        EXPECT_NEAR(hm->first[i].second, hu->first[i].second, 1e-5) << qi << " rank " << i;
      }
    } else {
      std::vector<uint32_t> ids;
      for (auto [id, dist] : hu->first) ids.push_back(id);
      EXPECT_GE(overlap(ids, hm->first), 0.9);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VectorIvfMerge,
                         ::testing::Values(std::pair(RerankCodec::Sq16, Metric::Cosine),
                                           std::pair(RerankCodec::Sq8Residual, Metric::Cosine),
                                           std::pair(RerankCodec::Sq16Adaptive, Metric::Cosine),
                                           std::pair(RerankCodec::Sq8FixedResidual, Metric::Cosine),
                                           std::pair(RerankCodec::Sq8Residual, Metric::NegDot),
                                           std::pair(RerankCodec::Sq16Adaptive, Metric::NegDot)));

// Two inputs over one centroid table, the second's rows spread three times wider, and a
// centroid no row is near. Every merged grid covers both inputs' grids; each row keeps
// its cluster, its 1-bit code and its values (copied byte for byte where its input's
// grid is the merged one, else re-encoded into it); the cluster no input fills keeps a
// zero centroid, a count of 0 and the unit grid.
class VectorIvfMergeGrids : public ::testing::TestWithParam<RerankCodec> {};

TEST_P(VectorIvfMergeGrids, MergedGridsCoverEveryInputAndRowsKeepTheirValues) {
  const RerankCodec codec = GetParam();
  const float levels = codec == RerankCodec::Sq8Residual ? 255.0f : 65535.0f;
  const uint64_t d = 16, n1 = 600, n2 = 500, k = 9;
  auto rows = clustered_rows(n1 + n2, d, 9);
  for (uint64_t i = n1 * d; i < rows.size(); ++i) rows[i] *= 3.0f;
  auto km = kmeans_with_assignments(rows, d, k - 1, 5, 3);
  ASSERT_TRUE(km);
  std::vector<float> cents = km->centroids;
  cents.insert(cents.end(), d, 1000.0f);
  VectorConfig cfg = column_config("emb", d, 42, Metric::L2Sq, codec);
  cfg.centroids = std::make_shared<const std::vector<float>>(cents);
  const std::string json = columns_json_for({cfg});
  std::span<const float> all(rows);
  auto a = open(region_of(cfg, all.first(n1 * d), d), json);
  auto b = open(region_of(cfg, all.subspan(n1 * d), d), json);
  ASSERT_TRUE(a && b);
  auto ia = im::sq8_ivf_merge_input_at(*a, 0, 0), ib = im::sq8_ivf_merge_input_at(*b, 0, uint32_t(n1));
  ASSERT_TRUE(ia && ib);
  ASSERT_EQ(ia->n_clusters, k);
  auto merged = im::merge_sq8_ivf_subsections_from_parsed({*ia, *ib});
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_EQ(merged->n_docs, n1 + n2);
  // The empty cluster's centroid and index entry, from the merged bytes.
  const std::vector<uint8_t>& mb = merged->bytes;
  uint64_t centroids_off = 0, cluster_idx_off = 0;
  std::memcpy(&centroids_off, mb.data() + 32, 8);
  std::memcpy(&cluster_idx_off, mb.data() + 40, 8);
  std::vector<float> empty_centroid(d);
  std::memcpy(empty_centroid.data(), mb.data() + centroids_off + 4 * d * (k - 1), 4 * d);
  EXPECT_EQ(empty_centroid, std::vector<float>(d, 0.0f));
  uint32_t empty_count = 1;
  std::memcpy(&empty_count, mb.data() + cluster_idx_off + 8 * (k - 1) + 4, 4);
  EXPECT_EQ(empty_count, 0u);

  auto m = open(region_of(cfg, all, d, std::move(*merged)), json);
  ASSERT_TRUE(m);
  const ColumnReader& mc = *m->columns()[0];
  ASSERT_TRUE(mc.sq8_meta && mc.sq8_meta->kind == Sq8ColumnMeta::Kind::Resident);
  const std::vector<float>&ms = mc.sq8_meta->scales, &mo = mc.sq8_meta->offsets;
  ASSERT_EQ(ms.size(), k * d);
  for (uint64_t t = 0; t < d; ++t) {
    EXPECT_EQ(ms[(k - 1) * d + t], 1.0f);
    EXPECT_EQ(mo[(k - 1) * d + t], 0.0f);
  }
  auto cluster_rows = [](const im::Sq8IvfMergeInput& in, uint64_t j) {
    uint32_t c = 0;
    std::memcpy(&c, in.bytes.data() + in.cluster_idx_off + 8 * j + 4, 4);
    return c;
  };
  for (uint64_t j = 0; j + 1 < k; ++j)
    for (uint64_t t = 0; t < d; ++t) {
      const uint64_t at = j * d + t;
      std::optional<float> lowest;
      for (const im::Sq8IvfMergeInput* in : {&*ia, &*ib}) {
        if (cluster_rows(*in, j) == 0) continue;
        const float top = in->scales[at] * levels + in->offsets[at];
        EXPECT_LE(mo[at], in->offsets[at]) << j << "/" << t;
        EXPECT_GE(ms[at] * levels + mo[at], top - 1e-5f * std::max(1.0f, std::abs(top))) << j << "/" << t;
        lowest = lowest ? std::min(*lowest, in->offsets[at]) : in->offsets[at];
      }
      if (lowest) EXPECT_EQ(mo[at], *lowest) << j << "/" << t;
    }

  // Each merged row against its source row.
  const RerankCodecOps* ops = cold_path_ops(codec);
  std::map<uint32_t, MaterializedIvfRow> source;
  for (auto [reader, base] : {std::pair(a.get(), 0u), std::pair(b.get(), uint32_t(n1))}) {
    auto got = reader->materialized_cell_rows_at(0);
    ASSERT_TRUE(got) << got.error().to_string();
    for (auto& r : *got) source.emplace(base + r.local_row_id, std::move(r));
  }
  auto out = m->materialized_cell_rows_at(0);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), n1 + n2);
  std::set<uint32_t> seen;
  uint64_t copied = 0, reencoded = 0;
  std::vector<float> xs(d), xm(d);
  for (const auto& r : *out) {
    ASSERT_TRUE(seen.insert(r.local_row_id).second) << r.local_row_id;
    const auto it = source.find(r.local_row_id);
    ASSERT_NE(it, source.end()) << r.local_row_id;
    const MaterializedIvfRow& s = it->second;
    ASSERT_EQ(r.aux_row, s.aux_row) << r.local_row_id;
    EXPECT_EQ(r.rabitq, s.rabitq) << r.local_row_id;
    ASSERT_TRUE(ops->dequantize_row_into(s.row.codes, s.row.residuals, d, *s.row.scale, *s.row.offset, xs));
    ASSERT_TRUE(ops->dequantize_row_into(r.row.codes, r.row.residuals, d, *r.row.scale, *r.row.offset, xm));
    for (uint64_t t = 0; t < d; ++t) ASSERT_NEAR(xm[t], xs[t], (*r.row.scale)[t]) << r.local_row_id << "/" << t;
    if (*s.row.scale == *r.row.scale && *s.row.offset == *r.row.offset) {
      ++copied;
      EXPECT_EQ(r.row.codes, s.row.codes) << r.local_row_id;
      EXPECT_EQ(r.row.residuals, s.row.residuals) << r.local_row_id;
    } else {
      ++reencoded;
    }
  }
  EXPECT_GT(reencoded, 0u) << "the narrower input's rows move onto the wider grid";
  (void)copied;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VectorIvfMergeGrids,
                         ::testing::Values(RerankCodec::Sq8Residual, RerankCodec::Sq16Adaptive));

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

// Two inputs (one packed cell taken twice, as two superfiles' cells) with one thing
// wrong each: the merge and the stable-id order refuse with their texts, and never
// write past the subsection.
TEST(VectorIvfMergeRefusals, InputsThatDisagreeOrPointPastTheirTables) {
  MultiCell mc = build_multi_cell({300}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto src = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(src);
  auto a = im::sq8_ivf_merge_input_at(*src, 0, 0), b = im::sq8_ivf_merge_input_at(*src, 0, 300);
  ASSERT_TRUE(a && b && a->stable_ids && b->stable_ids);
  ASSERT_TRUE(im::merge_sq8_ivf_subsections_from_parsed({*a, *b}));
  const std::string share = "Sq8 IVF merge inputs must share dim, n_cent, metric, and codec";
  const std::string past_remap = "IVF merge doc id out of range for its input";
  const std::string past_ids = "cell fragment doc-id out of range for stable-id table";
  const std::string no_ids = "multi-cell merge requires inline stable_ids on every cell IVF";
  struct Case {
    const char* what;
    std::function<void(im::Sq8IvfMergeInput&)> spoil;
    std::string merge_text, ids_text;  // empty: that call succeeds
  } cases[] = {
      {"metric", [](auto& in) { in.metric = Metric::NegDot; }, share, ""},
      {"codec", [](auto& in) { in.codec = RerankCodec::Sq16Adaptive; }, share, ""},
      {"remap shorter than the rows", [](auto& in) { in.remap.emplace(1, 0u); }, past_remap, past_remap},
      {"stable ids shorter than the rows", [](auto& in) { in.stable_ids->resize(1); }, past_ids, ""},
      {"doc base past the merged rows", [](auto& in) { in.doc_base = 450; }, past_remap, past_remap},
      {"no stable ids", [](auto& in) { in.stable_ids.reset(); }, "", no_ids},
  };
  // Each call succeeds where its text is empty, else fails with that schema mismatch.
  auto expect_outcome = [](const auto& got, const std::string& text, const char* what) {
    if (text.empty()) {
      EXPECT_TRUE(got) << what << ": " << got.error().to_string();
      return;
    }
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().to_string(), "vector schema mismatch \"" + text + "\"") << what;
  };
  for (const auto& c : cases) {
    im::Sq8IvfMergeInput spoilt = *b;
    c.spoil(spoilt);
    expect_outcome(im::merge_sq8_ivf_subsections_from_parsed({*a, spoilt}), c.merge_text, c.what);
    expect_outcome(im::stable_ids_in_merged_local_order({*a, spoilt}), c.ids_text, c.what);
  }
}

// Rows deleted from both inputs: the survivors are renumbered in local row order after
// the earlier inputs' survivors, and their stable ids in merged local order are the ids
// the merge writes inline.
TEST(VectorIvfMergeDeletes, SurvivorsKeepTheirIdsInMergedLocalOrder) {
  MultiCell mc = build_multi_cell({300}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto src = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(src);
  auto a = im::sq8_ivf_merge_input_at(*src, 0, 0), b = im::sq8_ivf_merge_input_at(*src, 0, 0);
  ASSERT_TRUE(a && b);
  std::vector<UInt128> want;
  uint32_t next = 0;
  auto drop_every = [&](im::Sq8IvfMergeInput& in, uint32_t step) {
    in.doc_base = next;
    in.remap.emplace(in.n_docs);
    uint32_t kept = 0;
    for (uint32_t l = 0; l < in.n_docs; ++l)
      if (l % step != 0) {
        (*in.remap)[l] = kept++;
        want.push_back((*in.stable_ids)[l]);
      }
    next += kept;
  };
  drop_every(*a, 3);
  drop_every(*b, 2);
  auto ids = im::stable_ids_in_merged_local_order({*a, *b});
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, want);
  auto merged = im::merge_sq8_ivf_subsections_from_parsed({*a, *b});
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_EQ(merged->n_docs, want.size());
  uint64_t blocks_off = 0;
  std::memcpy(&blocks_off, merged->bytes.data() + 48, 8);
  const uint8_t* inline_ids = merged->bytes.data() + blocks_off - 16 * want.size();
  for (size_t m = 0; m < want.size(); ++m)
    ASSERT_EQ(utils::le::load_u128(inline_ids + 16 * m), want[m]) << m;
}

}  // namespace
}  // namespace korvel::testing::vr
