// Splicing whole clusters into cells: routing the clusters of packed cells to new cells
// by their centroids keeps every row (byte for byte, with its stable id) and what a
// search finds; the fragment merge concatenates clusters; the refusals carry their texts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "mc_support.h"
#include "superfile/vector/ivf_merge/ivf_merge.h"
#include "superfile/vector/ivf_subsection.h"
#include "utils/crc32c.h"
#include "superfile/vector/kmeans.h"
#include "superfile/vector/cluster_centroids.h"
#include "utils/int128.h"

namespace korvel::testing::vr {
namespace {

namespace im = korvel::superfile::vector::ivf_merge;
using korvel::superfile::vector::ClusterCentroids;

// Trains k centroids on the rows themselves, so routing has targets that spread over the data.
// `make` takes one count per centroid beside the flat centroid array; each is set to 1 here.
ClusterCentroids target_cells(const std::vector<float>& rows, uint64_t d, uint64_t k) {
  auto km = kmeans_with_assignments(rows, d, k, 5, 11);
  EXPECT_TRUE(km);
  auto t = ClusterCentroids::make(km->centroids, std::vector<uint32_t>(k, 1), uint32_t(d));
  EXPECT_TRUE(t);
  return *t;
}

// Top-10 stable ids of a search over every cluster with a shortlist wide enough to
// rerank every row.
std::vector<UInt128> top_ids(const VectorReader& r, std::span<const float> q) {
  // 10 x 10000 = 100000 candidates is far above the 2100 rows searched here, so the 1-bit estimate
  // cuts nothing and the reranked distances alone decide the ten.
  auto h = r.search_clusters({"emb", q, all_clusters(r), 10, 10000});
  EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
  std::vector<uint32_t> locals;
  for (auto [id, dist] : h->first) locals.push_back(id);
  // Local ids are row numbers within one reader, and splicing renumbers the rows. Only the stable
  // ids can be compared between the source and the spliced region.
  auto ids = r.inline_stable_ids_for_locals(locals);
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<UInt128>{};
}

// The parameter pairs the rerank codec with the metric, since not every combination is built.
class VectorSplice : public ::testing::TestWithParam<std::pair<RerankCodec, Metric>> {};

// Routes three packed cells to four target cells, writes the result as a new blob and reopens it.
// Counts and ids are checked on the spliced pieces first, then rows and searches through the new
// reader.
TEST_P(VectorSplice, RoutedCellsKeepEveryRowAndTheSearchResults) {
  const auto [codec, metric] = GetParam();
  const uint64_t d = 32;
  MultiCell mc = build_multi_cell({700, 900, 500}, d, codec, metric);
  auto src = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(src);
  // The id argument holds one list per input. The empty list here leaves the source's own inline
  // ids in use.
  auto routed = im::route_clusters_into_cells({{src.get(), "emb"}}, {{}}, target_cells(mc.all.rows, d, 4), metric);
  ASSERT_TRUE(routed) << routed.error().to_string();
  ASSERT_FALSE(routed->empty());
  uint64_t rows = 0, clusters = 0;
  std::set<UInt128> seen;
  std::vector<std::pair<uint32_t, MergedIvfSubsection>> cells;
  for (auto& [cell, spliced] : *routed) {
    auto& [sub, ids] = spliced;
    EXPECT_LT(cell, 4u);
    // Ids are looked up by row position, so a cell needs exactly one per row. This is an ASSERT
    // because the row check further down indexes `ids` by local row id.
    ASSERT_EQ(ids.size(), sub.n_docs);
    rows += sub.n_docs;
    clusters += sub.n_clusters;
    seen.insert(ids.begin(), ids.end());
    // NegDot keeps no norms: only the rulers remain in the codec metadata.
    if (metric == Metric::NegDot) EXPECT_EQ(sub.codec_meta_len, codec == RerankCodec::Sq16 ? 0u : 8 * d * sub.n_clusters);
    // Moves only the subsection out, after its counts have been read. The ids stay behind in
    // `routed`, where the row check below still needs them.
    cells.emplace_back(cell, std::move(sub));
  }
  // 700 + 900 + 500 = 2100. Together with the 2100 distinct ids below, this shows that no row was
  // lost and none was written twice: a row lost and another doubled would keep this sum but shrink
  // the set.
  EXPECT_EQ(rows, 2100u);
  EXPECT_EQ(seen.size(), 2100u);
  EXPECT_EQ(clusters, all_clusters(*src).size());  // every (non-empty) cluster kept whole
  auto blob = finish_multi_cell_blob(cells);
  ASSERT_TRUE(blob) << blob.error().to_string();
  auto out = open_eager(*blob, mc.json);
  ASSERT_TRUE(out);
  // Rows and their stable ids travel together: local p carries the id written for it.
  auto first = out->materialized_cell_rows_at(0);
  ASSERT_TRUE(first) << first.error().to_string();
  // Cell 0 of the blob is the first entry pushed to `cells`, hence the first entry of `routed`,
  // whichever target number that entry has.
  for (const auto& row : *first) ASSERT_EQ(row.stable_id, (*routed).begin()->second.second[row.local_row_id]);
  // Query rows step by 263, so the last one is 7 * 263 = 1841. A ninth query would start at row
  // 2104, past the 2100 rows, so a larger count needs a smaller step.
  for (int qi = 0; qi < 8; ++qi) {
    std::span<const float> q(mc.all.rows.data() + qi * 263 * d, d);
    auto a = top_ids(*src, q), b = top_ids(*out, q);
    // Sorting by id drops the distance order: the test asks which ten rows are found, not how rows
    // at equal distance are ordered after renumbering.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << qi;
  }
}

// The NegDot pair is the one that reaches the codec metadata check above: with 32 dimensions it
// expects 8 * 32 = 256 bytes of rulers per cluster.
INSTANTIATE_TEST_SUITE_P(Codecs, VectorSplice,
                         ::testing::Values(std::pair(RerankCodec::Sq8Residual, Metric::L2Sq),
                                           std::pair(RerankCodec::Sq16, Metric::Cosine),
                                           std::pair(RerankCodec::Sq8Residual, Metric::NegDot)));

// Rebuilds each source cell as a standalone subsection, merges the two, and parses the result
// again. The same pieces are then altered one property at a time to draw each refusal.
TEST(VectorSpliceMerge, FragmentMergeConcatenatesClustersAndIds) {
  const uint64_t d = 16;
  MultiCell mc = build_multi_cell({300, 200}, d, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto src = open_eager(mc.bytes, mc.json);
  auto a = im::sq8_ivf_merge_input_at(*src, 0, 0), b = im::sq8_ivf_merge_input_at(*src, 1, 0);
  ASSERT_TRUE(a && b);
  auto whole = [](const im::Sq8IvfMergeInput& in) {
    std::vector<im::Fragment> f;
    // A fragment names one cluster by pointers to its input and id table, so both must outlive the
    // splice. Here they belong to `a` and `b`, not to this lambda.
    for (uint64_t j = 0; j < in.n_clusters; ++j) f.push_back(im::Fragment{&in, j, &*in.stable_ids});
    auto s = im::splice_fragments_into_cell(f);
    // There are two levels to test: the outer result fails on a refusal, the inner one is empty
    // when there was nothing to splice.
    EXPECT_TRUE(s && *s);
    return std::move(**s);
  };
  auto sa = whole(*a), sb = whole(*b);
  auto m = im::merge_fragment_subsections(sa.first, sa.second, sb.first, sb.second, d, Metric::L2Sq);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->first.n_clusters, sa.first.n_clusters + sb.first.n_clusters);
  EXPECT_EQ(m->first.n_docs, 500u);
  std::set<UInt128> ids(m->second.begin(), m->second.end()), want;
  // The built rows carry stable id 3 * i + 1, so the 500 ids run 1, 4, 7 up to 1498, across both
  // cells.
  for (UInt128 i = 0; i < 500; ++i) want.insert(i * 3 + 1);
  EXPECT_EQ(ids, want);
  // The merged subsection parses back with the ids it returned.
  auto back = im::sq8_ivf_merge_input_from_subsection(m->first.bytes, d, m->first.n_clusters, m->first.n_docs,
                                                      Metric::L2Sq, m->first.codec, m->second);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(im::check_merge_input(*back));

  // Refusals and their texts.
  auto text = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  // Only the codec tag changes; the bytes are still those of the sq8 cell, so the tags alone must
  // give the mismatch away.
  auto sc = sb.first;
  sc.codec = RerankCodec::Sq16;
  EXPECT_NE(text(im::merge_fragment_subsections(sa.first, sa.second, sc, sb.second, d, Metric::L2Sq))
                .find("fragment merge inputs must share rerank codec"),
            std::string::npos);
  // One id is dropped, leaving 199 for the 200 rows of the second cell.
  auto short_ids = sb.second;
  short_ids.pop_back();
  EXPECT_NE(text(im::merge_fragment_subsections(sa.first, sa.second, sb.first, short_ids, d, Metric::L2Sq))
                .find("fragment merge stable_ids length must match n_docs"),
            std::string::npos);
  EXPECT_NE(text(im::sq8_ivf_merge_input_from_subsection(sa.first.bytes, d, 1, 1, Metric::L2Sq, RerankCodec::Fp32, {}))
                .find("fragment merge requires an IVF-mergeable subsection"),
            std::string::npos);
  EXPECT_NE(text(im::sq8_ivf_merge_input_from_subsection(std::span(sa.first.bytes).first(59), d, 1, 1, Metric::L2Sq,
                                                         RerankCodec::Sq8Residual, {}))
                .find("subsection too short for fragment merge"),
            std::string::npos);
  // Claims fifty times the real cluster count over unchanged bytes. At 16 dimensions each claimed
  // cluster needs 8 * 16 = 128 bytes of rulers, which the metadata cannot supply.
  EXPECT_NE(text(im::sq8_ivf_merge_input_from_subsection(sa.first.bytes, d, sa.first.n_clusters * 50, 1, Metric::L2Sq,
                                                         RerankCodec::Sq8Residual, {}))
                .find("subsection codec meta too small"),
            std::string::npos);
  // No fragments is a success without a cell, not an error, so callers must test the inner value
  // before using it.
  auto empty = im::splice_fragments_into_cell({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // A fragment whose source row number has no stable id.
  std::vector<UInt128> few(3, 0);
  // The table covers row numbers 0 to 2 only, so the refusal needs cluster 0 to hold a row
  // numbered 3 or higher.
  std::vector<im::Fragment> f = {im::Fragment{&*a, 0, &few}};
  EXPECT_NE(text(im::splice_fragments_into_cell(f)).find("cell fragment doc-id out of range for stable-id table"),
            std::string::npos);
  auto t = target_cells(mc.all.rows, d, 2);
  // Both lists are empty and thus agree in length, which leaves the missing input as the only
  // thing to refuse. The next call has one input against no id list.
  EXPECT_NE(text(im::route_clusters_into_cells({}, {}, t, Metric::L2Sq)).find("requires at least one IVF input"),
            std::string::npos);
  EXPECT_NE(text(im::route_clusters_into_cells({{src.get(), "emb"}}, {}, t, Metric::L2Sq))
                .find("stable_ids_per_input must match inputs len"),
            std::string::npos);
}

// A cell subsection with no cluster and no row, as a fragment merge may meet one.
MergedIvfSubsection empty_cell(uint64_t d) {
  namespace sv = korvel::superfile::vector;
  const auto l = sv::IvfLayout::make(d, 0, 0, RerankCodec::Sq8Residual, Metric::L2Sq, true);
  std::vector<uint8_t> out(l.total + 4, 0);
  const std::vector<float> mean(d, 0.0f);
  EXPECT_TRUE(sv::write_ivf_subsection_header(out, l.centroids_off, l.cluster_idx_off, l.per_cluster_blocks_off, 0,
                                              mean, {}));
  // Taken after the header is written, since it covers the first `l.total` bytes, header included.
  // The four extra bytes hold the checksum itself and stay outside its range.
  const uint32_t crc = utils::checksum::crc32c(std::span<const uint8_t>(out).first(l.total));
  std::memcpy(out.data() + l.total, &crc, 4);
  MergedIvfSubsection m;
  m.bytes = std::move(out);
  // Must equal the codec of the cell it is merged with, or the merge is refused for unlike codecs.
  m.codec = RerankCodec::Sq8Residual;
  return m;
}

// Fragments of unlike sources, bytes ending inside the ruler blocks and merges of empty
// cells are refused with their texts; two sources routed to one cell share it.
TEST(VectorSpliceMerge, UnlikeFragmentsShortRulersAndEmptyCells) {
  const uint64_t d = 16;
  MultiCell mc = build_multi_cell({300, 200}, d, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto src = open_eager(mc.bytes, mc.json);
  auto a = im::sq8_ivf_merge_input_at(*src, 0, 0);
  ASSERT_TRUE(a) << a.error().to_string();
  // The refusal's text, as the error shows it ("vector schema mismatch" around it).
  auto refused = [](const auto& r, std::string_view want) {
    // Tests for failure first, as only a failed result has an error to read. A success and a
    // refusal with another text both give false.
    return !r && r.error().to_string().find(want) != std::string::npos;
  };

  // Each entry alters a single field, so each of the three comparisons has to catch its own case.
  const std::function<void(im::Sq8IvfMergeInput&)> unlike[] = {
      [](im::Sq8IvfMergeInput& in) { in.dim = 2 * in.dim; },
      [](im::Sq8IvfMergeInput& in) { in.metric = Metric::Cosine; },
      [](im::Sq8IvfMergeInput& in) { in.codec = RerankCodec::Sq16; },
  };
  for (const auto& change : unlike) {
    im::Sq8IvfMergeInput other = *a;
    change(other);
    // `other` is a full copy with its own id table and lives for this pass of the loop, as long as
    // the fragment pointing at it. The altered input comes second, so the check must look beyond
    // the first fragment.
    const std::vector<im::Fragment> f = {{&*a, 0, &*a->stable_ids}, {&other, 1, &*other.stable_ids}};
    EXPECT_TRUE(refused(im::splice_fragments_into_cell(f), "fragment splice inputs must share dim, metric, and codec"));
  }

  // The offset blocks end at cluster index + 8 per cluster + 8·dim per cluster.
  const uint64_t blocks_end = a->cluster_idx_off + 8 * a->n_clusters * (1 + d);
  auto parse = [&](uint64_t len) {
    return im::sq8_ivf_merge_input_from_subsection(std::span(a->bytes).first(len), d, a->n_clusters, a->n_docs,
                                                   Metric::L2Sq, RerankCodec::Sq8Residual, {});
  };
  // One byte short is refused and the exact length parses, which pins the boundary. With 16
  // dimensions the index and rulers take 8 * 17 = 136 bytes per cluster; nothing past them is
  // needed to parse.
  EXPECT_TRUE(refused(parse(blocks_end - 1), "subsection truncated before scale/offset blocks"));
  auto whole_blocks = parse(blocks_end);
  ASSERT_TRUE(whole_blocks) << whole_blocks.error().to_string();
  EXPECT_EQ(whole_blocks->scales, a->scales);
  EXPECT_EQ(whole_blocks->offsets, a->offsets);

  // Empty cells: two merge to nothing, which is refused; one beside a cell adds nothing.
  const auto none = empty_cell(d);
  EXPECT_TRUE(refused(im::merge_fragment_subsections(none, {}, none, {}, d, Metric::L2Sq),
                      "fragment merge produced an empty cell"));
  std::vector<im::Fragment> all;
  for (uint64_t j = 0; j < a->n_clusters; ++j) all.push_back(im::Fragment{&*a, j, &*a->stable_ids});
  auto cell = im::splice_fragments_into_cell(all);
  ASSERT_TRUE(cell && *cell);
  // The empty side goes first, so the ids must come out equal in order as well as in content.
  auto grown = im::merge_fragment_subsections(none, {}, (*cell)->first, (*cell)->second, d, Metric::L2Sq);
  ASSERT_TRUE(grown) << grown.error().to_string();
  EXPECT_EQ(grown->first.n_clusters, (*cell)->first.n_clusters);
  EXPECT_EQ(grown->second, (*cell)->second);

  // One target cell: every cluster of both sources lands in it, in one subsection.
  auto one = ClusterCentroids::make(std::vector<float>(mc.all.rows.begin(), mc.all.rows.begin() + d), {1}, uint32_t(d));
  ASSERT_TRUE(one);
  // The same source is given twice on purpose: routing does not remove duplicates, so every
  // cluster and row must arrive twice.
  auto routed = im::route_clusters_into_cells({{src.get(), "emb"}, {src.get(), "emb"}}, {{}, {}}, *one, Metric::L2Sq);
  ASSERT_TRUE(routed) << routed.error().to_string();
  ASSERT_EQ(routed->size(), 1u);
  const auto& [sub, ids] = routed->begin()->second;
  EXPECT_EQ(sub.n_clusters, 2 * all_clusters(*src).size());
  EXPECT_EQ(sub.n_docs, 2 * mc.all.n);
  // A multiset, because a plain set would hide the doubling. 500 ids seen twice account for all
  // 1000 rows.
  std::multiset<UInt128> seen(ids.begin(), ids.end());
  for (uint64_t l = 0; l < mc.all.n; ++l) EXPECT_EQ(seen.count(UInt128(l) * 3 + 1), 2u);
}

// A single-subsection source without inline ids routes with the caller's ids.
TEST(VectorSpliceMerge, SingleSubsectionSourceUsesTheCallersIds) {
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  auto r = open_eager(reg.bytes, reg.columns_json);
  std::vector<UInt128> ids;
  // Ids 5000 to 5599 cannot be confused with the row numbers 0 to 599, so a result that carried
  // bare row numbers would fail.
  for (uint64_t i = 0; i < reg.n; ++i) ids.push_back(UInt128(i) + 5000);
  auto routed = im::route_clusters_into_cells({{r.get(), "emb"}}, {ids}, target_cells(reg.rows, 16, 3), Metric::L2Sq);
  ASSERT_TRUE(routed) << routed.error().to_string();
  std::set<UInt128> seen;
  for (const auto& [cell, s] : *routed) seen.insert(s.second.begin(), s.second.end());
  EXPECT_EQ(seen, std::set<UInt128>(ids.begin(), ids.end()));
  // Rows 10 to 599 have no id in this table. The whole routing fails instead of leaving those rows
  // out.
  std::vector<UInt128> short_ids(ids.begin(), ids.begin() + 10);
  auto bad = im::route_clusters_into_cells({{r.get(), "emb"}}, {short_ids}, target_cells(reg.rows, 16, 3), Metric::L2Sq);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("cell fragment doc-id out of range for stable-id table"), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing::vr
