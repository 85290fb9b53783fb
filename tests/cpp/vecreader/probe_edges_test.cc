// Edges of one column's probe and of its rerank, called directly: which clusters a probe
// keeps and what it counts, the rabitq_only answer from the 1-bit estimates, the faults
// of a shortlist that does not fit its blocks, the coalesced survivor fetch, and the
// order, cut and row source of the exact rerank.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "storage/io_counters.h"
#include "superfile/error/read_error.h"
#include "utils/le_bytes.h"
#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

using Probe = VecResult<std::pair<Hits, ProbeTally>>;

// One opened column with its cluster index, the owner of each local id, and a probe
// with the rotated query set up as a search would.
struct ProbedColumn {
  std::shared_ptr<const VectorReader> reader;
  const ColumnReader* column = nullptr;
  Bytes index;
  std::map<uint32_t, uint64_t> cluster_of;  // local id -> cluster
  std::vector<uint32_t> counts;             // rows per cluster

  ProbedColumn(std::shared_ptr<const VectorReader> r, const BuiltRegion& reg) : reader(std::move(r)) {
    column = reader->columns()[0].get();
    auto idx = reader->source().get_range(column->cluster_index_start(),
                                          column->cluster_index_start() + column->cluster_index_len());
    EXPECT_TRUE(idx);
    index = std::move(*idx);
    // The ids of each cluster's block, read from the region's own bytes.
    const uint64_t cb = column->code_bytes(), stride = column->stride();
    for (uint64_t c = 0; c < column->n_clusters; ++c) {
      auto [start, count] = read_cluster_entry(index.span(), c);
      counts.push_back(count);
      const uint8_t* ids = reg.bytes.data() + column->blocks_start() + uint64_t(start) * stride + uint64_t(count) * cb;
      for (uint32_t i = 0; i < count; ++i) cluster_of[utils::le::load_u32(ids + 4 * i)] = c;
    }
  }

  Probe probe(std::span<const float> q, std::vector<uint64_t> chosen, uint64_t k, uint64_t mult,
              std::optional<std::vector<uint64_t>> scored = std::nullopt) const {
    auto rotated = std::make_shared<std::vector<float>>(column->dim);
    (void)column->rotation->rotate_into(q, *rotated);
    ProbeCtx ctx;
    ctx.query = *rotated;
    ctx.rotated = std::move(rotated);
    ctx.k = k;
    ctx.rerank_mult = mult;
    return reader->probe_clusters(*column, index.span(), chosen, ctx, q, scored);
  }
};

// The clusters a probe keeps and its counts, on an eager and a lazy open (whose codec
// metadata is one more planned read): clusters past the column and empty ones are
// skipped, k = 0 and a zero over-fetch answer nothing once the blocks are planned, and a
// scored set narrows the rows (and the answer) to its clusters while the reads planned
// for every chosen cluster stay counted.
TEST(VectorProbeEdges, ChosenAndScoredClustersAndWhatTheProbeCounts) {
  const uint64_t n = 3000, d = 32;
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, n, d);
  Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(reg.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(bytes), reg.columns_json, true);
  ASSERT_TRUE(eager) << eager.error().to_string();
  auto lazy = VectorReader::open_lazy(std::make_shared<CountingSource>(bytes), reg.columns_json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  const std::vector<float> q(reg.rows.begin() + 17 * d, reg.rows.begin() + 18 * d);

  for (const auto& opened : {*eager, *lazy}) {
    const ProbedColumn pc(opened, reg);
    const uint64_t nc = pc.column->n_clusters;
    ASSERT_GE(nc, 4u);
    const bool lazy_meta = pc.column->sq8_meta && pc.column->sq8_meta->kind == Sq8ColumnMeta::Kind::Lazy;
    ASSERT_EQ(lazy_meta, opened == *lazy);
    std::vector<uint64_t> full, empty;  // clusters with rows, and without
    for (uint64_t c = 0; c < nc; ++c) (pc.counts[c] ? full : empty).push_back(c);
    ASSERT_GE(full.size(), 3u);
    const uint64_t a = full[0], b = full[1], c = full[2];
    const uint64_t rows_abc = pc.counts[a] + pc.counts[b] + pc.counts[c];
    const uint64_t extra = lazy_meta ? 1 : 0;

    struct Case {
      std::string what;
      std::vector<uint64_t> chosen;
      uint64_t k, mult;
      std::optional<std::vector<uint64_t>> scored;
      ProbeTally want;  // kernel_cpu_ns and rows_cut are not compared
      size_t hits;
      std::set<uint64_t> from;  // clusters the hits may come from
    };
    std::vector<uint64_t> past_and_empty = {nc, nc + 7, UINT64_MAX};
    past_and_empty.insert(past_and_empty.end(), empty.begin(), empty.end());
    std::vector<uint64_t> abc_and_skipped = {a, nc, b, c};
    abc_and_skipped.insert(abc_and_skipped.end(), empty.begin(), empty.end());
    const uint64_t shortlist = std::min<uint64_t>(10 * 4, pc.counts[b] + pc.counts[c]);
    const std::vector<Case> cases = {
        {"past the column or empty", past_and_empty, 10, 4, std::nullopt, {0, 0, 0, 0}, 0, {}},
        {"k zero", {a, b, c}, 0, 4, std::nullopt, {1, rows_abc, 3 + extra, 0}, 0, {}},
        {"zero over-fetch", {a, b, c}, 10, 0, std::nullopt, {1, rows_abc, 3 + extra, 0}, 0, {}},
        {"scored set of none", {a, b, c}, 10, 4, std::vector<uint64_t>{nc + 1}, {1, 0, 3 + extra, 0}, 0, {}},
        {"scored subset", {a, b, c}, 10, 4, std::vector<uint64_t>{c, b, nc},
         {1, pc.counts[b] + pc.counts[c], 3 + extra, shortlist}, 10, {b, c}},
        {"skipped among chosen", abc_and_skipped, 10, 4, std::nullopt, {1, rows_abc, 3 + extra, 40}, 10, {a, b, c}},
    };
    for (const auto& cs : cases) {
      const std::string what = cs.what + (lazy_meta ? " (lazy)" : " (eager)");
      auto got = pc.probe(q, cs.chosen, cs.k, cs.mult, cs.scored);
      ASSERT_TRUE(got) << what << ": " << got.error().to_string();
      const ProbeTally& t = got->second;
      EXPECT_EQ(t.cells_scanned, cs.want.cells_scanned) << what;
      EXPECT_EQ(t.candidates_scanned, cs.want.candidates_scanned) << what;
      EXPECT_EQ(t.planned_read_ranges, cs.want.planned_read_ranges) << what;
      EXPECT_EQ(t.rows_reranked, cs.want.rows_reranked) << what;
      ASSERT_EQ(got->first.size(), cs.hits) << what;
      for (size_t i = 0; i < got->first.size(); ++i) {
        EXPECT_TRUE(cs.from.count(pc.cluster_of.at(got->first[i].first))) << what << " hit " << got->first[i].first;
        if (i) EXPECT_TRUE(hit_less(got->first[i - 1], got->first[i])) << what << " order at " << i;
      }
    }
    // Scoring only some of the chosen clusters answers as choosing only those.
    auto narrowed = pc.probe(q, {a, b, c}, 10, 4, std::vector<uint64_t>{b, c});
    auto direct = pc.probe(q, {b, c}, 10, 4);
    ASSERT_TRUE(narrowed && direct);
    EXPECT_EQ(narrowed->first, direct->first);
  }
}

// A lazily opened column parses its codec metadata on its first rerank and keeps it: a
// later rerank on the same reader finds the same parsed metadata and the same hits.
TEST(VectorProbeEdges, LazyColumnKeepsTheMetadataItsFirstRerankParsed) {
  const uint64_t n = 2000, d = 32;
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, n, d);
  Bytes bytes = Bytes::copy_of(std::span<const uint8_t>(reg.bytes));
  auto lazy = VectorReader::open_lazy(std::make_shared<CountingSource>(bytes), reg.columns_json, false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  const ProbedColumn pc(*lazy, reg);
  ASSERT_TRUE(pc.column->sq8_meta && pc.column->sq8_meta->kind == Sq8ColumnMeta::Kind::Lazy);
  std::vector<uint64_t> all(pc.column->n_clusters);
  for (uint64_t c = 0; c < all.size(); ++c) all[c] = c;
  const std::vector<float> q(reg.rows.begin() + 5 * d, reg.rows.begin() + 6 * d);
  // A probe that stops before the rerank parses nothing.
  ASSERT_TRUE(pc.probe(q, all, 0, 4));
  EXPECT_FALSE(pc.column->parsed_meta());
  auto first = pc.probe(q, all, 10, 4);
  ASSERT_TRUE(first) << first.error().to_string();
  const auto parsed = pc.column->parsed_meta();
  ASSERT_TRUE(parsed);
  auto second = pc.probe(q, all, 10, 4);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(pc.column->parsed_meta(), parsed);
  EXPECT_EQ(first->first, second->first);
  EXPECT_EQ(first->first.front().first, 5u);
}

// A rabitq_only column answers from its 1-bit estimates: at most k hits whatever the
// over-fetch, sorted, nothing reranked; no over-fetch is no reason to answer nothing.
TEST(VectorProbeEdges, RabitqOnlyAnswersKFromTheEstimatesWhateverTheOverFetch) {
  BuiltRegion reg = build_region(Metric::Cosine, RerankCodec::RabitqOnly, 1500, 32);
  auto eager = open_eager(reg.bytes, reg.columns_json);
  ASSERT_TRUE(eager);
  const ProbedColumn pc(eager, reg);
  std::vector<uint64_t> all(pc.column->n_clusters);
  for (uint64_t c = 0; c < all.size(); ++c) all[c] = c;
  std::vector<float> q(reg.rows.begin() + 40 * 32, reg.rows.begin() + 41 * 32);
  std::optional<Hits> first;
  for (uint64_t mult : {uint64_t(0), uint64_t(1), uint64_t(16)}) {
    auto got = pc.probe(q, all, 7, mult);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->first.size(), 7u) << mult;
    EXPECT_EQ(got->second.rows_reranked, 0u);
    for (size_t i = 1; i < got->first.size(); ++i) EXPECT_TRUE(hit_less(got->first[i - 1], got->first[i])) << i;
    if (!first) first = got->first;
    EXPECT_EQ(got->first, *first) << mult;
  }
  // The estimates are similarities: a distance is one negated, so the query's own row,
  // the most aligned, has the smallest.
  EXPECT_LT(first->front().second, 0.0f);
}

// A shortlist that does not fit its block metadata fails with the inconsistency it
// shows; a fitting row finds its rerank bytes inside its block and, when asked, its
// own survivor range.
TEST(VectorProbeEdges, ShortlistRowsOutsideTheirBlocksFail) {
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Fp32, 300, 16);
  auto eager = open_eager(reg.bytes, reg.columns_json);
  ASSERT_TRUE(eager);
  const ColumnReader& col = *eager->columns()[0];
  const uint64_t cb = col.code_bytes(), rb = col.rerank_row_bytes();
  const std::vector<BlockMeta> entries = {{4, 100, 10}, {9, 0xFFFFFFF0u, 0x20}};
  struct Case {
    ShortlistEntry row;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1, 0.f, 105, 5}, "vector index inconsistency: shortlist cluster 5 is absent from the block metadata"},
      {{1, 0.f, 110, 4}, "vector index inconsistency: shortlist position 110 falls outside cluster 4's span [100, 110)"},
      {{1, 0.f, 99, 4}, "vector index inconsistency: shortlist position 99 falls outside cluster 4's span [100, 110)"},
      {{1, 0.f, 0xFFFFFFF5u, 9}, "vector index inconsistency: cluster 9's span overflows: off=4294967280, cnt=32"},
  };
  for (const auto& c : cases) {
    auto got = build_shortlist(entries, {c.row}, false, cb, col, rb);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().kind, superfile::error::VectorError::Kind::InconsistentIndex);
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos) << got.error().to_string();
  }
  auto ok = build_shortlist(entries, {{42, 0.f, 105, 4}, {43, 0.f, 100, 4}}, true, cb, col, rb);
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->candidates.size(), 2u);
  const RerankCandidate& r = ok->candidates[0];
  EXPECT_EQ(r.local_id, 42u);
  EXPECT_EQ(r.block_index, 0u);
  EXPECT_EQ(r.block_offset, 10 * (cb + 4) + 5 * rb);
  ASSERT_TRUE(ok->survivor_ranges && r.range_index && ok->candidates[1].range_index);
  EXPECT_EQ(*ok->candidates[1].range_index, 1u);
  const uint64_t at = col.blocks_start() + 100 * col.stride() + r.block_offset;
  EXPECT_EQ((*ok->survivor_ranges)[*r.range_index], std::make_pair(at, at + rb));
}

// Survivor rows come back one buffer per range in the order asked: none asked is no
// read, one range is read as it is, near ranges share one read, far ones are read apart.
TEST(VectorSurvivorFetch, NearRangesShareAReadAndKeepTheirOrder) {
  const uint64_t mib = 1 << 20;
  std::vector<uint8_t> data(6 * mib);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 % 251);
  auto counting = std::make_shared<CountingSource>(data);
  const Source source = Source::lazy(counting);
  struct Case {
    std::string what;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t reads;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"one", {{10, 20}}, 1},
      {"near, asked out of order", {{1000, 1100}, {100, 200}, {150, 160}}, 1},
      {"2 MiB apart", {{0, 100}, {100 + 2 * mib + 1, 200 + 2 * mib + 1}}, 2},
      {"near pair and a far one", {{5 * mib, 5 * mib + 8}, {0, 8}, {64, 72}}, 2},
  };
  for (const auto& c : cases) {
    counting->reset();
    auto got = get_survivor_ranges_coalesced(source, c.ranges);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(counting->reads(), c.reads) << c.what;
    ASSERT_EQ(got->first.size(), c.ranges.size()) << c.what;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      const auto [s, e] = c.ranges[i];
      ASSERT_EQ(got->first[i].size(), e - s) << c.what << " range " << i;
      EXPECT_EQ(std::memcmp(got->first[i].data(), data.data() + s, e - s), 0) << c.what << " range " << i;
    }
    if (c.ranges.size() < 2) EXPECT_EQ(got->second, 0u) << c.what;
  }
}

// The exact rerank keeps the k closest in distance order, equal distances by smaller
// local id and a NaN distance after every number; a candidate with its own survivor
// row is scored from it, one without from its cluster block.
TEST(VectorRerankEdges, OrderCutAndWhereEachRowIsRead) {
  const uint64_t d = 16;
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Fp32, 200, d);
  auto eager = open_eager(reg.bytes, reg.columns_json);
  ASSERT_TRUE(eager);
  const ColumnReader& col = *eager->columns()[0];
  const uint64_t rb = col.rerank_row_bytes();
  ASSERT_EQ(rb, 4 * d);
  auto row = [&](float first) {
    std::vector<uint8_t> b(rb, 0);
    std::memcpy(b.data(), &first, 4);
    return b;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One block of five rows after 16 bytes of codes and ids: squared lengths 1, 0, 0, 4, NaN.
  const std::vector<float> firsts = {1.0f, 0.0f, -0.0f, 2.0f, nan};
  std::vector<uint8_t> block(16, 0xEE);
  for (float f : firsts) {
    auto r = row(f);
    block.insert(block.end(), r.begin(), r.end());
  }
  const std::vector<uint32_t> ids = {30, 9, 3, 12, 1};
  std::vector<RerankCandidate> cands;
  for (size_t i = 0; i < ids.size(); ++i) {
    RerankCandidate c;
    c.block_index = 0;
    c.block_offset = 16 + i * rb;
    c.local_id = ids[i];
    c.position = uint32_t(i);
    cands.push_back(c);
  }
  // Row 3 has its own survivor row, at squared length 0.25 (its block row is at 4).
  cands[3].range_index = 0;
  const std::optional<std::vector<Bytes>> survivors = std::vector<Bytes>{Bytes::from_vector(row(0.5f))};
  const std::vector<Bytes> blocks = {Bytes::copy_of(std::span<const uint8_t>(block))};
  const std::vector<float> q(d, 0.0f);
  const Hits every = {{3, 0.0f}, {9, 0.0f}, {12, 0.25f}, {30, 1.0f}, {1, nan}};
  for (uint64_t k : {uint64_t(0), uint64_t(1), uint64_t(3), uint64_t(5), uint64_t(50)}) {
    auto got = rerank_candidates_from_blocks(survivors, blocks, cands, q, std::nullopt, nullptr, k,
                                             eager->source(), col);
    ASSERT_TRUE(got) << got.error().to_string();
    const size_t keep = std::min<size_t>(k, every.size());
    ASSERT_EQ(got->first.size(), keep) << k;
    for (size_t i = 0; i < keep; ++i) {
      EXPECT_EQ(got->first[i].first, every[i].first) << "k " << k << " at " << i;
      if (std::isnan(every[i].second)) EXPECT_TRUE(std::isnan(got->first[i].second));
      else EXPECT_EQ(got->first[i].second, every[i].second) << "k " << k << " at " << i;
    }
  }
  // Without survivor rows every candidate is read from its block.
  auto blocks_only = rerank_candidates_from_blocks(std::nullopt, blocks, cands, q, std::nullopt, nullptr, 3,
                                                   eager->source(), col);
  ASSERT_TRUE(blocks_only);
  EXPECT_EQ(blocks_only->first, (Hits{{3, 0.0f}, {9, 0.0f}, {30, 1.0f}}));
  auto none = rerank_candidates_from_blocks(survivors, blocks, {}, q, std::nullopt, nullptr, 3, eager->source(), col);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, 0u);
}

}  // namespace
}  // namespace korvel::testing::vr

namespace korvel::testing::vr {
namespace {

// Candidates for every row of two clusters of a column, with their whole blocks.
struct TwoClusters {
  std::vector<BlockMeta> entries;
  std::vector<Bytes> blocks;
  std::vector<RerankCandidate> cands;
};
TwoClusters two_clusters(const VectorReader& r) {
  TwoClusters out;
  const ColumnReader& c = *r.columns()[0];
  auto idx = r.source().get_range(c.cluster_index_start(), c.cluster_index_start() + c.cluster_index_len());
  EXPECT_TRUE(idx);
  std::vector<ShortlistEntry> shortlist;
  for (uint64_t cl = 0; cl < c.n_clusters && out.entries.size() < 2; ++cl) {
    auto [start, count] = read_cluster_entry(idx->span(), cl);
    if (count == 0) continue;
    out.entries.push_back({cl, start, count});
    const uint64_t at = c.blocks_start() + uint64_t(start) * c.stride();
    auto block = r.source().get_range(at, at + uint64_t(count) * c.stride());
    EXPECT_TRUE(block);
    out.blocks.push_back(*block);
    const uint8_t* ids = block->data() + uint64_t(count) * c.code_bytes();
    for (uint32_t i = 0; i < count; ++i)
      shortlist.push_back({utils::le::load_u32(ids + 4 * i), 0.0f, start + i, uint32_t(cl)});
  }
  auto built = build_shortlist(out.entries, shortlist, false, c.code_bytes(), c, c.rerank_row_bytes());
  EXPECT_TRUE(built);
  out.cands = std::move(built->candidates);
  return out;
}

void put_f32(std::vector<uint8_t>& b, uint64_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// A lazily opened column reranked with no codec metadata at hand fetches the metadata
// of its candidates' clusters alone: the same hits, bit for bit, as the resident
// metadata gives, and a damaged quantiser value fails the rerank with its reason.
TEST(VectorRerankEdges, MetadataFetchedForTheCandidatesScoresAsTheResidentOne) {
  struct Case {
    std::string what;
    Metric metric;
    RerankCodec codec;
    bool offsets;  // damage an offset rather than a scale
    float value;   // written into the first candidate cluster's metadata; 0: none
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string where = "column \"lazy per-cluster metadata\" has ";
  const std::vector<Case> cases = {
      {"sq8_residual", Metric::L2Sq, RerankCodec::Sq8Residual, false, 0, ""},
      {"sq8_fixed_residual", Metric::Cosine, RerankCodec::Sq8FixedResidual, false, 0, ""},
      {"sq16_adaptive", Metric::NegDot, RerankCodec::Sq16Adaptive, false, 0, ""},
      {"non-finite scale", Metric::L2Sq, RerankCodec::Sq8Residual, false, nan, where + "non-finite quantizer metadata"},
      {"infinite offset", Metric::NegDot, RerankCodec::Sq16Adaptive, true, std::numeric_limits<float>::infinity(),
       where + "non-finite quantizer metadata"},
      {"a fixed ruler moved", Metric::Cosine, RerankCodec::Sq8FixedResidual, false, 0.5f,
       where + "non-fixed quantizer metadata for codec sq8_fixed_residual"},
      {"a fixed offset moved", Metric::Cosine, RerankCodec::Sq8FixedResidual, true, -0.5f,
       where + "non-fixed quantizer metadata for codec sq8_fixed_residual"},
  };
  for (const auto& c : cases) {
    BuiltRegion reg = build_region(c.metric, c.codec, 1200, 32);
    auto eager = open_eager(reg.bytes, reg.columns_json);
    ASSERT_TRUE(eager) << c.what;
    std::vector<uint8_t> bytes = reg.bytes;
    auto probe_open = VectorReader::open_lazy(std::make_shared<CountingSource>(bytes), reg.columns_json, false);
    ASSERT_TRUE(probe_open);
    const ColumnReader& lc = *(*probe_open)->columns()[0];
    ASSERT_TRUE(lc.sq8_meta && lc.sq8_meta->kind == Sq8ColumnMeta::Kind::Lazy) << c.what;
    const TwoClusters tc = two_clusters(*eager);
    ASSERT_EQ(tc.entries.size(), 2u);
    if (c.value != 0) {
      const uint64_t at = (c.offsets ? lc.sq8_meta->offsets_at : lc.sq8_meta->scales_at) +
                          tc.entries[1].cluster * lc.dim * 4 + 4 * 7;
      put_f32(bytes, at, c.value);
    }
    auto lazy = VectorReader::open_lazy(std::make_shared<CountingSource>(bytes), reg.columns_json, false);
    ASSERT_TRUE(lazy);
    const ColumnReader& col = *(*lazy)->columns()[0];
    std::vector<float> q(reg.rows.begin() + 3 * 32, reg.rows.begin() + 4 * 32);
    const uint64_t k = 25;
    auto want = rerank_candidates_from_blocks(std::nullopt, tc.blocks, tc.cands, q, std::nullopt, nullptr, k,
                                              eager->source(), *eager->columns()[0]);
    ASSERT_TRUE(want) << c.what << ": " << want.error().to_string();
    auto got = rerank_candidates_from_blocks(std::nullopt, tc.blocks, tc.cands, q, std::nullopt, nullptr, k,
                                             (*lazy)->source(), col);
    EXPECT_FALSE(col.parsed_meta()) << c.what;
    if (!c.message.empty()) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().kind, superfile::error::VectorError::Kind::Read) << c.what;
      EXPECT_NE(got.error().to_string().find(c.message), std::string::npos) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    ASSERT_EQ(want->first.size(), k) << c.what;
    ASSERT_EQ(got->first.size(), k) << c.what;
    for (size_t i = 0; i < k; ++i) {
      uint32_t a, b;
      std::memcpy(&a, &want->first[i].second, 4);
      std::memcpy(&b, &got->first[i].second, 4);
      EXPECT_TRUE(want->first[i].first == got->first[i].first && a == b) << c.what << " hit " << i;
    }
  }
}

}  // namespace
}  // namespace korvel::testing::vr

namespace korvel::testing::vr {
namespace {

// A probe times its shortlist, its survivor fetch and its rerank once each while the
// phase trace is on; one that answers before the rerank times its shortlist alone, and
// nothing is recorded with the trace off.
TEST(VectorProbeEdges, RecordsItsPhasesOnlyAsFarAsItGoes) {
  namespace io = storage::io_counters;
  BuiltRegion sq8 = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 1500, 32);
  BuiltRegion bits = build_region(Metric::Cosine, RerankCodec::RabitqOnly, 1500, 32);
  Bytes sq8_bytes = Bytes::copy_of(std::span<const uint8_t>(sq8.bytes));
  auto eager = VectorReader::open_with_source(Source::resident(sq8_bytes), sq8.columns_json, true);
  auto lazy = VectorReader::open_lazy(std::make_shared<CountingSource>(sq8_bytes), sq8.columns_json, false);
  auto only_bits = VectorReader::open_with_source(
      Source::resident(Bytes::copy_of(std::span<const uint8_t>(bits.bytes))), bits.columns_json, true);
  ASSERT_TRUE(eager && lazy && only_bits);
  const ProbedColumn e(*eager, sq8), l(*lazy, sq8), b(*only_bits, bits);
  auto count = [] {
    std::map<std::string, size_t> n;
    for (const auto& [name, _] : io::phase_snapshot()) ++n[std::string(name)];
    return std::array<size_t, 3>{n["vec.shortlist"], n["vec.survivor_fetch"], n["vec.rerank"]};
  };
  auto all_of = [](const ProbedColumn& pc) {
    std::vector<uint64_t> v(pc.column->n_clusters);
    for (uint64_t c = 0; c < v.size(); ++c) v[c] = c;
    return v;
  };
  std::vector<float> q(sq8.rows.begin(), sq8.rows.begin() + 32);
  struct Case {
    std::string what;
    const ProbedColumn* pc;
    uint64_t k;
    std::array<size_t, 3> phases;
  };
  const std::vector<Case> cases = {
      {"resident", &e, 10, {1, 1, 1}},
      {"cold", &l, 10, {1, 1, 1}},
      {"k zero", &e, 0, {1, 0, 0}},
      {"rabitq_only", &b, 10, {1, 0, 0}},
  };
  io::configure({false, true});
  for (const auto& c : cases) {
    const auto before = count();
    ASSERT_TRUE(c.pc->probe(q, all_of(*c.pc), c.k, 4)) << c.what;
    const auto after = count();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], c.phases[i]) << c.what << " phase " << i;
  }
  io::configure({false, false});
  const auto off = count();
  ASSERT_TRUE(l.probe(q, all_of(l), 10, 4));
  EXPECT_EQ(count(), off) << "nothing is recorded with the trace off";
}

}  // namespace
}  // namespace korvel::testing::vr
