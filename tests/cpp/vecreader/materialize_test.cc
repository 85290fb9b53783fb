// Rows and ids taken back out of regions: fp32 vectors for merge builds, materialised
// rows of quantised columns and packed cells, inline stable-id lookups (synchronous
// from bytes at hand, and fetching), and the inline-id cache never answering for a
// column it was not filled for.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <set>

#include "mc_support.h"
#include "superfile/error/build_error.h"
#include "superfile/vector/rerank_codec_ops.h"
#include "superfile/vector/spill.h"
#include "utils/int128.h"

namespace korvel::testing::vr {
namespace {

using korvel::superfile::error::BuildError;

// Opens a copy of the bytes lazily over a source that counts its reads, and hands that source back
// through `src_out` when one is given. A failed open is recorded without stopping the test and
// gives null, so a caller must check the result before using it.
std::shared_ptr<const VectorReader> open_counting(const std::vector<uint8_t>& b, const std::string& json,
                                                  std::shared_ptr<CountingSource>* src_out = nullptr) {
  auto src = std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(b)));
  if (src_out) *src_out = src;
  auto r = VectorReader::open_lazy(src, json, false);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

TEST(VectorMergeInputs, Fp32VectorsComeBackExactlyInLocalOrder) {
  BuiltRegion reg = build_region(Metric::L2Sq, RerankCodec::Fp32, 1500, 24);
  // The eager pass leaves `src` null, which is what switches the read count checks off for it.
  for (bool lazy : {false, true}) {
    std::shared_ptr<CountingSource> src;
    auto r = lazy ? open_counting(reg.bytes, reg.columns_json, &src) : open_eager(reg.bytes, reg.columns_json);
    ASSERT_TRUE(r);
    // Counted after the open, so the reads that opening itself makes are not charged to the merge
    // read.
    const uint64_t before = src ? src->reads() : 0;
    auto v = r->get_vectors_for_merge("emb");
    ASSERT_TRUE(v) << v.error().to_string();
    ASSERT_EQ(v->size(), reg.n);
    for (uint64_t i = 0; i < reg.n; ++i)
      ASSERT_EQ(0, std::memcmp((*v)[i].data(), reg.rows.data() + i * reg.d, 4 * reg.d)) << i;
    // Lazily: the cluster index, then the non-empty blocks in one parallel request.
    if (src) EXPECT_LE(src->reads() - before, 1 + r->columns()[0]->n_clusters);
    // An unknown name is refused with its own error kind on both the eager and the lazy path.
    auto u = r->get_vectors_for_merge("nope");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, VecError::Kind::UnknownColumn);
  }

  // A block whose local ids skip one id names the lowest missing one.
  auto r = open_eager(reg.bytes, reg.columns_json);
  const ColumnReader& c = *r->columns()[0];
  std::vector<uint8_t> bad = reg.bytes;
  uint32_t first = 0, count = 0;
  // Each cluster index entry is 8 bytes: the cluster's first row, then its row count. The loop
  // stops at the first cluster with at least two rows and leaves `first` and `count` describing
  // it.
  for (uint32_t j = 0; j < c.n_clusters && count < 2; ++j) {
    std::memcpy(&first, bad.data() + c.cluster_index_start() + 8 * j, 4);
    std::memcpy(&count, bad.data() + c.cluster_index_start() + 8 * j + 4, 4);
  }
  // The damage below needs two ids in one block. Were no cluster that large, `first` and `count`
  // would still hold the last entry read.
  ASSERT_GE(count, 2u);
  // A cluster's block begins `first` strides into the blocks and opens with the codes of all its
  // rows, so the local ids start `count` codes further on.
  const uint64_t ids_at = c.blocks_start() + uint64_t(first) * c.stride() + uint64_t(count) * c.code_bytes();
  uint32_t id0, id1;
  std::memcpy(&id0, bad.data() + ids_at, 4);
  std::memcpy(&id1, bad.data() + ids_at + 4, 4);
  // The second id becomes a repeat of the first. The row count stays right, but no row holds `id1`
  // any more, which makes it the one missing id the error has to name.
  std::memcpy(bad.data() + ids_at + 4, &id0, 4);
  auto rb = open_eager(bad, reg.columns_json, false);
  ASSERT_TRUE(rb);
  auto m = rb->get_vectors_for_merge("emb");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().to_string().find(fmt::format("missing vector for doc_id {}", id1)), std::string::npos)
      << m.error().to_string();
}

TEST(VectorMergeInputs, QuantisedColumnsAreRefusedForFloatReadBack) {
  struct Case {
    RerankCodec codec;
    std::string text;
  };
  // Both codecs are refused with the same lead-in, but only sq8_residual is pointed to another
  // merge call; sq16 is said not to be mergeable at all.
  for (const auto& [codec, text] :
       std::vector<Case>{{RerankCodec::Sq8Residual, "column 'emb' uses sq8_residual; merge it with build_from_sq8_ivf_readers"},
                         {RerankCodec::Sq16, "column 'emb' uses rerank codec sq16, which cannot be merged"}}) {
    BuiltRegion reg = build_region(Metric::Cosine, codec, 300, 16);
    auto r = open_eager(reg.bytes, reg.columns_json);
    auto v = r->get_vectors_for_merge("emb");
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().to_string().find("this read does not support the column's codec: " + text), std::string::npos)
        << v.error().to_string();
  }
}

// A cell read flat holds what its materialized rows hold, row for row: ids, local ids
// and the values the codes decode to, each row against its own cluster's ruler.
TEST(VectorMaterialize, FlatCodeRowsDecodeAsTheMaterializedRows) {
  // The first two codecs keep a scale and offset per cluster, while Sq16 keeps none, so both ways
  // of decoding are compared.
  for (auto [codec, metric] : {std::pair{RerankCodec::Sq8Residual, Metric::L2Sq},
                               std::pair{RerankCodec::Sq16Adaptive, Metric::L2Sq},
                               std::pair{RerankCodec::Sq16, Metric::Cosine}}) {
    SCOPED_TRACE(std::string(rerank_codec_name(codec)));
    MultiCell mc = build_multi_cell({700, 900, 500}, 32, codec, metric);
    auto r = open_eager(mc.bytes, mc.json);
    ASSERT_TRUE(r);
    const RerankCodecOps* ops = cold_path_ops(codec);
    // Follows the largest number of clusters met in one cell. With a single cluster per cell,
    // decoding a row against the wrong cluster's ruler would go unnoticed.
    size_t most_clusters = 0;
    for (uint64_t cell = 0; cell < 3; ++cell) {
      auto rows = r->fetch_materialized_cell_rows_at(cell);
      auto flat = r->fetch_cell_code_rows_at(cell);
      ASSERT_TRUE(rows && flat);
      ASSERT_EQ(flat->size(), rows->size());
      EXPECT_EQ(flat->codec, codec);
      std::set<uint32_t> clusters;
      std::vector<float> want(32), got(32);
      for (size_t i = 0; i < rows->size(); ++i) {
        const auto& m = (*rows)[i];
        ASSERT_EQ(flat->ids[i], m.stable_id);
        ASSERT_EQ(flat->local_ids[i], m.local_row_id);
        ASSERT_TRUE(ops->dequantize_row_into(m.row.codes, m.row.residuals, 32, *m.row.scale, *m.row.offset, want));
        ASSERT_TRUE(flat->decode_into(i, got));
        // Compared bit for bit, not within a tolerance: both forms hold the same codes and rulers,
        // so they must decode to identical floats.
        ASSERT_EQ(std::memcmp(got.data(), want.data(), sizeof(float) * 32), 0) << "cell " << cell << " row " << i;
        clusters.insert(m.aux_row);
      }
      most_clusters = std::max(most_clusters, clusters.size());
    }
    EXPECT_GT(most_clusters, 1u);
    // The argument is a cell's position, 0 to 2 here, not its id (10, 15, 20), so 3 is the first
    // position out of range.
    EXPECT_FALSE(r->fetch_cell_code_rows_at(3));
  }
}

// Checks one cell's rows against the vectors they were built from, then the whole-column,
// picked-cell and row-range reads against that cell. The cells hold file-local rows 0 to 699, 700
// to 1599 and 1600 to 2099, under cell ids 10, 15 and 20.
TEST(VectorMaterialize, CellsGiveTheirRowsWithIdsCodesAndRulers) {
  MultiCell mc = build_multi_cell({700, 900, 500}, 32, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto r = open_eager(mc.bytes, mc.json);
  ASSERT_TRUE(r);
  auto rows = r->materialized_cell_rows_at(1);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 900u);
  const RerankCodecOps* ops = cold_path_ops(RerankCodec::Sq8Residual);
  // Rows are matched through `local_row_id`, not their position. With 900 rows, each id below 900
  // and every slot seen, no id can be missing or repeated.
  std::vector<bool> seen(900, false);
  double worst = 0;
  for (const auto& row : *rows) {
    ASSERT_LT(row.local_row_id, 900u);
    seen[row.local_row_id] = true;
    // Local ids restart at 0 in each cell while stable ids follow the file-local row. Row 0 of
    // this cell is file-local row 700, so its stable id is 700 * 3 + 1 = 2101.
    EXPECT_EQ(row.stable_id, UInt128(700 + row.local_row_id) * 3 + 1);
    EXPECT_EQ(row.row.stable_id, row.stable_id);
    // One bit per dimension: 32 dimensions take 4 bytes.
    EXPECT_EQ(row.rabitq.size(), 4u);
    ASSERT_EQ(row.row.scale->size(), 32u);
    EXPECT_TRUE(row.row.norm_sq.has_value());
    std::vector<float> x(32);
    ASSERT_TRUE(ops->dequantize_row_into(row.row.codes, row.row.residuals, 32, *row.row.scale, *row.row.offset, x));
    for (uint64_t t = 0; t < 32; ++t)
      worst = std::max(worst, double(std::abs(x[t] - mc.all.rows[(700 + row.local_row_id) * 32 + t])));
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }));
  EXPECT_LT(worst, 0.05);
  // Rows of one cluster share one ruler.
  EXPECT_EQ((*rows)[0].row.scale.get(), (*rows)[1].aux_row == (*rows)[0].aux_row ? (*rows)[1].row.scale.get()
                                                                                     : (*rows)[0].row.scale.get());

  auto bad = r->materialized_cell_rows_at(3);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("cell column index 3 out of range"), std::string::npos);

  // Whole column: ids run across the cells; an excluded cell still advances them.
  auto all = r->fetch_materialized_index_rows("emb");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2100u);
  // The first cell fills positions 0 to 699, so position 700 is the first row of the second cell.
  // Here its local id is file-local, 700 more than the cell-local id of the same row.
  EXPECT_EQ((*all)[700].local_row_id - 700, (*rows)[0].local_row_id);
  for (const auto& row : *all) ASSERT_EQ(row.stable_id, UInt128(row.local_row_id) * 3 + 1);
  // Exclusion goes by cell id, not position: 15 is the middle cell, and leaving out its 900 rows
  // leaves 2100 - 900 = 1200.
  auto some = r->fetch_materialized_index_rows_excluding("emb", std::vector<uint32_t>{15});
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 1200u);
  // With the middle cell gone, position 700 holds the first row of cell 20, which sits at 700 +
  // 900 = 1600 in the full list. Its local id must match that row's and not close the gap.
  EXPECT_EQ((*some)[700].local_row_id, (*all)[1600].local_row_id);
  EXPECT_FALSE(r->fetch_materialized_index_rows("nope"));
  // An empty list of cells selects nothing in a multi-cell region; it does not mean every cell.
  auto none = r->fetch_materialized_cells_rows(std::vector<uint32_t>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The cells come back in region order, not in the order asked for, so cell 10 is first.
  auto picked = r->fetch_materialized_cells_rows(std::vector<uint32_t>{20, 10});
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[0].first, 10u);
  EXPECT_EQ((*picked)[1].second.size(), 500u);
  // A file-local row range reads only its rows, cell-local ids kept, and skips the
  // cells it misses.
  auto ranged = r->fetch_materialized_cells_rows(std::nullopt, {650, 1500});
  ASSERT_TRUE(ranged);
  ASSERT_EQ(ranged->size(), 2u);
  EXPECT_EQ((*ranged)[0].second.size(), 50u);
  EXPECT_EQ((*ranged)[1].second.size(), 800u);
  for (const auto& row : (*ranged)[0].second) EXPECT_GE(row.local_row_id, 650u);
  for (const auto& row : (*ranged)[1].second) EXPECT_LT(row.local_row_id, 800u);
  // The cell list and the row range apply together, and an end past the last row is allowed. Rows
  // 2000 to 2099 are local rows 400 to 499 of cell 20, which starts at 1600.
  auto tail = r->fetch_materialized_cells_rows(std::vector<uint32_t>{20}, {2000, UINT64_MAX});
  ASSERT_TRUE(tail && tail->size() == 1);
  EXPECT_EQ((*tail)[0].second.size(), 100u);
  for (const auto& row : (*tail)[0].second) EXPECT_GE(row.local_row_id, 400u);

  // Lazily opened: the synchronous form has no bytes at hand, the fetching form does.
  auto lz = open_counting(mc.bytes, mc.json);
  auto sync = lz->materialized_cell_rows_at(1);
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().kind, BuildError::Kind::VectorReadError);
  auto fetched = lz->fetch_materialized_cell_rows_at(1);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->size(), rows->size());
  // Position by position, so the fetching form must also keep the row order of the eager one.
  for (size_t i = 0; i < rows->size(); ++i) {
    ASSERT_EQ((*fetched)[i].local_row_id, (*rows)[i].local_row_id);
    ASSERT_EQ((*fetched)[i].row.codes, (*rows)[i].row.codes);
  }
}

TEST(VectorMaterialize, SingleSubsectionCodecsAndRefusals) {
  BuiltRegion s16 = build_region(Metric::Cosine, RerankCodec::Sq16, 400, 16);
  auto r = open_eager(s16.bytes, s16.columns_json);
  auto rows = r->materialized_cell_rows_at(0);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 400u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.stable_id, 0u);  // no inline ids
    EXPECT_TRUE(row.row.scale->empty());
    EXPECT_TRUE(row.row.offset->empty());
  }
  // A region with a single subsection has no cells to choose from: the same empty list that
  // selects nothing in a multi-cell region gives its one subsection here, under cell id 0.
  auto one = r->fetch_materialized_cells_rows(std::vector<uint32_t>{});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].first, 0u);
  EXPECT_EQ((*one)[0].second.size(), 400u);

  BuiltRegion f32 = build_region(Metric::L2Sq, RerankCodec::Fp32, 100, 16);
  auto rf = open_eager(f32.bytes, f32.columns_json);
  auto e = rf->materialized_cell_rows_at(0);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, BuildError::Kind::VectorRerankCodecUnimplemented);
  // The message may name fp32 as the codec it refuses, so the search starts at the list of
  // supported codecs, where fp32 must not appear.
  EXPECT_EQ(e.error().to_string().find("fp32", e.error().to_string().find("supported codecs")), std::string::npos)
      << e.error().to_string();
  EXPECT_FALSE(rf->fetch_materialized_cell_rows_at(0));
  EXPECT_FALSE(rf->fetch_materialized_index_rows("emb"));

  // A ruler list one value short for the last non-empty cluster fails the whole parse.
  BuiltRegion s8 = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 500, 16);
  auto r8 = open_eager(s8.bytes, s8.columns_json);
  const ColumnReader& c = *r8->columns()[0];
  // Takes the raw subsection bytes so that the parser can be called directly, with rulers and
  // lengths of the test's choosing.
  auto sub = r8->source().try_get_range_sync(c.subsection_start, c.subsection_end);
  ASSERT_TRUE(sub && c.sq8_meta);
  std::vector<float> sc = c.sq8_meta->scales, of = c.sq8_meta->offsets;
  // The untouched inputs parse, so the failures below come from what is changed and not from the
  // way the parser is called.
  ASSERT_TRUE(r8->parse_materialized_index_rows(c, sub->span(), sc, of));
  uint32_t last_count = 0;
  // Reads the row count of the last cluster, the second 4 bytes of its 8-byte index entry.
  std::memcpy(&last_count, sub->data() + c.cluster_idx_off + 8 * (c.n_clusters - 1) + 4, 4);
  // The value dropped belongs to the last cluster. If that cluster holds no rows, no row needs the
  // value, so the failure is expected only when it has some.
  if (last_count > 0) {
    sc.pop_back();
    auto short_rulers = r8->parse_materialized_index_rows(c, sub->span(), sc, of);
    ASSERT_FALSE(short_rulers);
    EXPECT_EQ(short_rulers.error().kind, BuildError::Kind::VectorReadError);
  }
  // A subsection cut short fails instead of reading past it.
  EXPECT_FALSE(r8->parse_materialized_index_rows(c, sub->span().first(sub->size() - 100), c.sq8_meta->scales,
                                                 c.sq8_meta->offsets));
}

TEST(VectorInlineIds, LookupsAcrossCellsInRequestOrder) {
  MultiCell mc = build_multi_cell({700, 900, 500}, 32, RerankCodec::Sq8Residual, Metric::L2Sq);
  auto r = open_eager(mc.bytes, mc.json);
  // Takes the first and last rows of cell 0, the first of cell 1 and the last of cell 2, with 700
  // asked for twice and 5 out of order. The answer must keep order and repeats: 1, 2098, 2101,
  // 6298, 2101, 16.
  const std::vector<uint32_t> locals = {0, 699, 700, 2099, 700, 5};
  std::vector<UInt128> want;
  for (uint32_t l : locals) want.push_back(UInt128(l) * 3 + 1);
  auto sync = r->inline_stable_ids_for_locals(locals);
  ASSERT_TRUE(sync);
  EXPECT_EQ(*sync, want);
  auto async = r->fetch_inline_stable_ids_for_locals(locals);
  ASSERT_TRUE(async) << async.error().to_string();
  // The outer result reports a failed read; the inner optional is empty when the region has no
  // inline ids. Both must be checked before the ids are used.
  ASSERT_TRUE(*async);
  EXPECT_EQ(**async, want);
  auto empty = r->inline_stable_ids_for_locals({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // One past the total: nothing synchronously, the file-local message when fetching.
  EXPECT_FALSE(r->inline_stable_ids_for_locals(std::vector<uint32_t>{2100}));
  auto past = r->fetch_inline_stable_ids_for_locals(std::vector<uint32_t>{2100});
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().to_string().find("inline stable_id region: file-local 2100 out of range (n_docs=2100)"),
            std::string::npos);

  // Lazily opened: nothing at hand synchronously; fetching answers, one read per cell.
  std::shared_ptr<CountingSource> src;
  auto lz = open_counting(mc.bytes, mc.json, &src);
  EXPECT_FALSE(lz->inline_stable_ids_for_locals(locals));
  const uint64_t before = src->reads();
  auto got = lz->fetch_inline_stable_ids_for_locals(locals);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, want);
  // Six ids are asked for but only three cells hold them. Locals 0, 699 and 5 share the read of
  // the first cell, and the repeated 700 costs nothing extra.
  EXPECT_EQ(src->reads() - before, 3u);
}

// A single-subsection region answers from the first column that carries inline ids:
// an id past its region answers nothing at hand and fails with its text when fetched;
// no id still needs the region; a region without inline ids leaves the caller to the
// id column.
TEST(VectorInlineIds, SingleSubsectionLookupsAndTheirLimits) {
  korvel::testing::ScratchRootGuard scratch;
  const uint64_t d = 16, n = 300;
  VectorConfig cfg = column_config("emb", d, 5, Metric::L2Sq, RerankCodec::Sq8Residual);
  std::vector<UInt128> ids;
  // The ids sit above 2^100, so a path that kept only the low 64 bits would return plain 0 to 299
  // and be caught.
  for (uint64_t i = 0; i < n; ++i) ids.push_back((UInt128(1) << 100) + i);
  // The ids come in through a prebuilt subsection, because a region built row by row, like `plain`
  // below, carries no inline ids.
  auto sub = build_cell_subsection_in_memory(
      cfg, 4, CellPackSource::from_fp32(std::make_shared<const std::vector<float>>(clustered_rows(n, d, 3)), ids));
  ASSERT_TRUE(sub) << sub.error().to_string();
  VectorBuilder b;
  ASSERT_TRUE(b.register_column(cfg));
  ASSERT_TRUE(b.set_prebuilt_subsection(0, std::move(*sub)));
  VecSink sink;
  ASSERT_TRUE(std::move(b).finish_to(sink));
  const std::string json = columns_json_for({cfg});
  auto eager = open_eager(sink.bytes, json);
  auto lazy = open_counting(sink.bytes, json);
  ASSERT_TRUE(eager && lazy);
  const std::vector<uint32_t> locals = {299, 0, 299};
  const std::vector<UInt128> want = {ids[299], ids[0], ids[299]};
  EXPECT_EQ(eager->inline_stable_ids_for_locals(locals), want);
  auto fetched = lazy->fetch_inline_stable_ids_for_locals(locals);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(**fetched, want);

  EXPECT_FALSE(eager->inline_stable_ids_for_locals(std::vector<uint32_t>{300}));
  auto past = eager->fetch_inline_stable_ids_for_locals(std::vector<uint32_t>{300});
  ASSERT_FALSE(past);
  // Each id takes 16 bytes, so 300 ids fill 4800 bytes and local 300 would start exactly at the
  // end of the region.
  EXPECT_EQ(past.error().to_string(),
            "read error: malformed superfile: inline stable_id region: local 300 out of range (4800 bytes)");

  // The region is at hand, so asking for no ids gives an empty list, which is not the same as no
  // answer.
  EXPECT_EQ(eager->inline_stable_ids_for_locals({}), std::vector<UInt128>{});
  EXPECT_FALSE(lazy->inline_stable_ids_for_locals({})) << "the region is not at hand";
  auto none_fetched = lazy->fetch_inline_stable_ids_for_locals({});
  ASSERT_TRUE(none_fetched && *none_fetched);
  EXPECT_TRUE((*none_fetched)->empty());

  BuiltRegion plain = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 100, d);
  auto r = open_eager(plain.bytes, plain.columns_json);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->inline_stable_ids_for_locals(std::vector<uint32_t>{0}));
  // A region without inline ids is not a failure: the call succeeds and its inner optional is
  // empty, even though local 0 is a valid row.
  auto no_region = r->fetch_inline_stable_ids_for_locals(std::vector<uint32_t>{0});
  ASSERT_TRUE(no_region);
  EXPECT_FALSE(*no_region);
}

// Two columns of a version-1 region that both carry inline ids (prebuilt cell
// subsections). A cold probe of the second column fills the reader's inline-id cache
// with that column's ids; a lookup answers for the first column and must not take them.
TEST(VectorInlineIds, CacheAnswersOnlyForTheColumnItWasFilledFor) {
  korvel::testing::ScratchRootGuard scratch;
  const uint64_t d = 16, n = 300;
  std::vector<VectorConfig> cfgs;
  VectorBuilder b;
  for (int c = 0; c < 2; ++c) {
    VectorConfig cfg = column_config(c == 0 ? "a" : "b", d, 5 + c, Metric::L2Sq, RerankCodec::Sq8Residual);
    auto rows = clustered_rows(n, d, 40 + c);
    std::vector<UInt128> ids;
    // Column a's ids start at 1000000 and column b's at 2000000, so an id shows at once which
    // column it was taken from.
    for (uint64_t i = 0; i < n; ++i) ids.push_back(UInt128(c + 1) * 1000000 + i);
    auto sub = build_cell_subsection_in_memory(
        cfg, 4, CellPackSource::from_fp32(std::make_shared<const std::vector<float>>(std::move(rows)), std::move(ids)));
    ASSERT_TRUE(sub) << sub.error().to_string();
    ASSERT_TRUE(b.register_column(cfg));
    ASSERT_TRUE(b.set_prebuilt_subsection(uint32_t(c), std::move(*sub)));
    cfgs.push_back(cfg);
  }
  VecSink sink;
  ASSERT_TRUE(std::move(b).finish_to(sink));
  const std::string json = columns_json_for(cfgs);
  // Opened lazily so that no ids are at hand until a probe fetches them; with every byte resident
  // the cache would not decide the answer.
  auto r = open_counting(sink.bytes, json);
  ASSERT_TRUE(r);
  // Both columns must carry inline ids, or the missing answer for column a below would prove
  // nothing about the cache.
  ASSERT_TRUE(r->columns()[0]->inline_ids_off && r->columns()[1]->inline_ids_off);
  std::vector<float> q(d, 0.1f);
  auto hb = r->search_clusters({"b", q, all_clusters(*r), 5, 4});
  ASSERT_TRUE(hb) << hb.error().to_string();
  EXPECT_TRUE(r->inline_id_cache(*r->columns()[1]));
  EXPECT_FALSE(r->inline_id_cache(*r->columns()[0]));
  const std::vector<uint32_t> locals = {0, 7};
  // Column a's ids are not at hand: no answer, never column b's ids.
  EXPECT_FALSE(r->inline_stable_ids_for_locals(locals));
  // Fetching goes to column a's own region, although the cache still holds column b's ids.
  auto fetched = r->fetch_inline_stable_ids_for_locals(locals);
  ASSERT_TRUE(fetched && *fetched);
  EXPECT_EQ(**fetched, (std::vector<UInt128>{1000000, 1000007}));
  // Once a probe of column a fetched cold, the cache answers for it.
  auto ha = r->search_clusters({"a", q, all_clusters(*r), 5, 4});
  ASSERT_TRUE(ha);
  // The same synchronous call gave no answer before column a was probed; now it returns column a's
  // ids.
  auto cached = r->inline_stable_ids_for_locals(locals);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, (std::vector<UInt128>{1000000, 1000007}));
}

}  // namespace
}  // namespace korvel::testing::vr
