// Layouts of the IVF cell subsection and the vector region: golden bytes, layout
// arithmetic and decoder checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "utils/crc32c.h"
#include "superfile/vector/ivf_subsection.h"
#include "superfile/vector/vector_builder.h"
#include "superfile/vector/vector_region.h"
#include "test_util.h"

using namespace korvel::superfile::vector;
using korvel::utils::checksum::crc32c;

namespace {

// The bytes are copied out with memcpy because fields may sit at unaligned offsets. There is no
// bounds check, so at + 4 must lie within the vector; the same holds for the readers below with
// their own widths.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
float f32_at(const std::vector<uint8_t>& b, size_t at) {
  float v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// These overwrite bytes in place and never grow the vector. A caller that appends a checksum
// therefore has to resize first and then write into the new tail.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void putf(std::vector<uint8_t>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }

// Builds len bytes whose last four are the crc32c of everything before them, which is how a real
// subsection ends. The rest is plain fill with no magic, enough for region tests because the
// region decoder accepts it. len must be at least 4, or the subtraction wraps.
std::vector<uint8_t> fake_subsection(size_t len, uint8_t fill) {
  std::vector<uint8_t> s(len, fill);
  const uint32_t c = crc32c(std::span<const uint8_t>(s.data(), len - 4));
  std::memcpy(s.data() + len - 4, &c, 4);
  return s;
}

}  // namespace

// With d = 16, k = 2, n = 3 a code takes 16 / 8 = 2 bytes and a row 2 * 16 = 32, so one record
// with its 4-byte doc id is 38. Two centroids take 2 * 16 * 4 = 128 bytes (120 to 248) and the
// index 2 * 8 (to 264). The metadata is 8 * 2 * 16 = 256 bytes of rulers, then 3 * 4 of norms from
// 520, ending at 532. Three records reach 646; total leaves out the 4-byte checksum, hence the +
// 4.
TEST(VectorSubsectionFormat, LayoutArithmeticMatchesTheWorkedExample) {
  const auto l = IvfLayout::make(16, 2, 3, RerankCodec::Sq8Residual, Metric::L2Sq, false);
  EXPECT_EQ(l.C, 2u);
  EXPECT_EQ(l.R, 32u);
  EXPECT_EQ(l.S, 38u);
  EXPECT_EQ(l.centroids_off, 120u);
  EXPECT_EQ(l.cluster_idx_off, 248u);
  EXPECT_EQ(l.meta_off, 264u);
  EXPECT_EQ(l.M, 268u);
  EXPECT_EQ(l.norms_off(), 520u);
  EXPECT_EQ(l.per_cluster_blocks_off, 532u);
  EXPECT_EQ(l.total + 4, 650u);
  // Setting the last flag puts 48 more bytes in front of the blocks, so the block offset and the
  // total move by the same amount.
  const auto ls = IvfLayout::make(16, 2, 3, RerankCodec::Sq8Residual, Metric::L2Sq, true);
  EXPECT_EQ(ls.per_cluster_blocks_off, 580u);
  EXPECT_EQ(ls.total + 4, 698u);

  // M is made of two optional parts: rulers of 8 * k * d = 384 bytes (a float scale and a float
  // offset per cluster and dimension) and norms of 4 * n = 20 bytes. The metric matters as well as
  // the codec: Sq8Residual has norms under L2Sq in the example above but none under NegDot.
  struct Case {
    RerankCodec codec;
    Metric metric;
    uint64_t M;  // d = 16, k = 3, n = 5
  } cases[] = {
      {RerankCodec::Fp32, Metric::L2Sq, 0},
      {RerankCodec::RabitqOnly, Metric::Cosine, 0},
      {RerankCodec::Sq16, Metric::Cosine, 20},
      {RerankCodec::Sq8Residual, Metric::NegDot, 8 * 3 * 16},
      {RerankCodec::Sq16Adaptive, Metric::L2Sq, 8 * 3 * 16 + 20},
      {RerankCodec::Sq8FixedResidual, Metric::Cosine, 8 * 3 * 16 + 20},
  };
  for (const auto& c : cases) {
    const auto x = IvfLayout::make(16, 3, 5, c.codec, c.metric, false);
    EXPECT_EQ(x.M, c.M) << rerank_codec_name(c.codec);
  }
  // Without a rerank row a record is just the code and the doc id.
  EXPECT_EQ(IvfLayout::make(16, 1, 7, RerankCodec::RabitqOnly, Metric::L2Sq, false).S, 2u + 4u);
  // Code bytes round up, so 20 sign bits need 3 bytes.
  EXPECT_EQ(IvfLayout::make(20, 1, 1, RerankCodec::Fp32, Metric::L2Sq, false).C, 3u);
}

TEST(VectorSubsectionFormat, StorageOrderSplitsAlongTheWidestDimension) {
  // The points are (0,0), (10,1), (0,5), (10,6). The first dimension spans 10 and the second 6, so
  // the split is on the first: ids 0 and 2 go left, 1 and 3 go right.
  const std::vector<float> c = {0, 0, 10, 1, 0, 5, 10, 6};
  EXPECT_EQ(centroid_storage_order(c, 4, 2), (std::vector<uint64_t>{0, 2, 1, 3}));
  // Equal values keep the lower id first; NaN never breaks the sort.
  const std::vector<float> same = {1, 1, 1, 0};
  EXPECT_EQ(centroid_storage_order(same, 4, 1), (std::vector<uint64_t>{3, 0, 1, 2}));
  const std::vector<float> nan = {1, std::nanf(""), 1, 0, std::nanf("")};
  // Where NaN lands is left open. Sorting the result only shows that it is still a permutation,
  // with no id lost or repeated.
  auto order = centroid_storage_order(nan, 5, 1);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
}

// Counts and index entries go by cluster id, while blocks and start rows follow the storage order.
// Cluster 2 comes first, yet its index entry is 100 + 2 * 8 = 116. Its 2 rows give codes at 1000,
// doc ids at 1000 + 2 * 2 and rows at 1004 + 2 * 4; the next block starts 2 * 38 bytes on.
TEST(VectorSubsectionFormat, BlockPlanWalksTheStorageOrder) {
  const std::vector<uint64_t> order = {2, 0, 1};
  const std::vector<uint32_t> counts = {3, 0, 2};
  const auto plan = plan_ivf_cluster_blocks(100, 1000, order, counts, 2, 32);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].cluster, 2u);
  EXPECT_EQ(plan[0].index_entry, 116u);
  EXPECT_EQ(plan[0].start_row, 0u);
  ASSERT_TRUE(plan[0].block);
  EXPECT_EQ(plan[0].block->codes_off, 1000u);
  EXPECT_EQ(plan[0].block->doc_ids_off, 1004u);
  EXPECT_EQ(plan[0].block->rows_off, 1012u);
  EXPECT_EQ(plan[1].cluster, 0u);
  EXPECT_EQ(plan[1].start_row, 2u);
  EXPECT_EQ(plan[1].block->codes_off, 1000u + 2 * 38);
  // An empty cluster still gets a plan entry with its running start row, 2 + 3 = 5, but no block.
  EXPECT_EQ(plan[2].start_row, 5u);
  EXPECT_FALSE(plan[2].block);
}

TEST(VectorSubsectionFormat, RulersAndSixteenBitCodes) {
  // One dimension per case: a flat range, a full 0 to 255 range, the inverted infinities of a
  // minimum and maximum that saw no value, and an infinite maximum. A range that gives no usable
  // step falls back to scale 1, so nothing divides by zero later; the flat one keeps its value as
  // offset.
  const std::vector<float> mn = {1, 0, std::numeric_limits<float>::infinity(), 0};
  const std::vector<float> mx = {1, 255, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  const auto r = derive_quantizer_from_min_max(mn, mx, 255);
  EXPECT_EQ(r.scale, (std::vector<float>{1, 1, 1, 1}));
  EXPECT_EQ(r.offset, (std::vector<float>{1, 0, 0, 0}));
  const auto f = fixed_sq8_quantizer(2);
  EXPECT_EQ(f.scale[0], 2.0f / 255.0f);
  EXPECT_EQ(f.offset[1], -1.0f);
  EXPECT_EQ(sq16_encode_value(-1.0f), 0);
  // Zero maps to the middle, 0.5 * 65535 = 32767.5, which rounds up. Values outside [-1, 1] clamp
  // to the end codes and NaN becomes 0, since converting such floats straight to an integer would
  // be undefined.
  EXPECT_EQ(sq16_encode_value(0.0f), 32768);
  EXPECT_EQ(sq16_encode_value(1.0f), 65535);
  EXPECT_EQ(sq16_encode_value(7.0f), 65535);
  EXPECT_EQ(sq16_encode_value(-3.0f), 0);
  EXPECT_EQ(sq16_encode_value(std::nanf("")), 0);
}

// The empty column's subsection, byte for byte, inside its region.
TEST(VectorSubsectionFormat, EmptyColumnGoldenBytes) {
  korvel::testing::ScratchRootGuard root;
  VectorBuilder b;
  ASSERT_TRUE(b.register_column({"emb", 16, 9, nullptr, Metric::L2Sq, RerankCodec::Sq8Residual}));
  VecSink sink;
  ASSERT_TRUE(std::move(b).finish_to(sink));
  const auto& region = sink.bytes;
  // The sum is 32 bytes of header, 64 of directory entry, 4 of directory checksum, 324 of
  // subsection and 4 of region checksum.
  ASSERT_EQ(region.size(), 40u + 64u + 324u);

  std::vector<uint8_t> sub(324, 0);
  std::memcpy(sub.data(), "KRVVECC1", 8);
  put32(sub, 8, 2);
  put32(sub, 12, 128);  // one ruler, no norms for an empty column
  put64(sub, 16, 56);
  put64(sub, 32, 120);
  // One centroid of 16 floats takes 120 to 184, one 8-byte index entry reaches 192, and the
  // 128-byte ruler ends at 320. With no rows there are no blocks, so the checksum follows at once.
  put64(sub, 40, 184);
  put64(sub, 48, 192 + 128);
  for (int i = 0; i < 16; ++i) putf(sub, 192 + 4 * i, 1.0f);  // scales; offsets stay 0
  put32(sub, 320, crc32c(std::span<const uint8_t>(sub.data(), 320)));
  EXPECT_EQ(std::vector<uint8_t>(region.begin() + 100, region.begin() + 424), sub);

  std::vector<uint8_t> head(100, 0);
  std::memcpy(head.data(), "KRVVEC01", 8);
  put32(head, 8, 1);
  put32(head, 12, 1);
  put64(head, 16, 0);
  put64(head, 24, 32);
  put32(head, 32, 0);
  put32(head, 36, 16);
  put32(head, 40, 1);
  put32(head, 44, 0);   // l2sq
  put64(head, 48, 9);   // seed
  put64(head, 56, 100);
  put64(head, 64, 324);
  // This offset counts from the start of the region, 100 + 56, while the metadata offset 192 at
  // byte 88 counts from the start of the subsection.
  put64(head, 72, 156);
  put32(head, 80, 64);
  head[84] = 1;         // sq8_residual
  put32(head, 88, 192);
  put32(head, 92, 128);
  // The directory checksum covers the entry alone. The 32 header bytes are covered only by the
  // region checksum at the end, which also takes in both inner checksums.
  put32(head, 96, crc32c(std::span<const uint8_t>(head.data() + 32, 64)));
  EXPECT_EQ(std::vector<uint8_t>(region.begin(), region.begin() + 100), head);
  EXPECT_EQ(u32_at(region, 424), crc32c(std::span<const uint8_t>(region.data(), 424)));

  auto v = parse_vector_region(region);
  ASSERT_TRUE(v) << v.error().to_string();
  auto s = parse_ivf_subsection(v->subsection(100, 324), 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  ASSERT_TRUE(s) << s.error().to_string();
  // A column without rows still has one cluster, so a reader never meets k = 0.
  EXPECT_EQ(s->layout.k, 1u);
  EXPECT_EQ(s->layout.n, 0u);
}

TEST(VectorRegionFormat, BuilderWithoutColumnsWritesFortyBytes) {
  korvel::testing::ScratchRootGuard root;
  VectorBuilder b;
  VecSink sink;
  ASSERT_TRUE(std::move(b).finish_to(sink));
  // What remains is the 32-byte header, the checksum of an empty directory, which is 0, and the
  // region checksum over the first 36 bytes.
  ASSERT_EQ(sink.bytes.size(), 40u);
  EXPECT_EQ(std::memcmp(sink.bytes.data(), "KRVVEC01", 8), 0);
  EXPECT_EQ(u32_at(sink.bytes, 8), 1u);
  EXPECT_EQ(u32_at(sink.bytes, 12), 0u);
  EXPECT_EQ(u64_at(sink.bytes, 16), 0u);
  EXPECT_EQ(u64_at(sink.bytes, 24), 32u);
  EXPECT_EQ(u32_at(sink.bytes, 32), 0u);
  EXPECT_EQ(u32_at(sink.bytes, 36), crc32c(std::span<const uint8_t>(sink.bytes.data(), 36)));
  EXPECT_TRUE(root.empty());  // no scratch directory was made
}

TEST(VectorRegionFormat, VersionOnePlacesAndChecksums) {
  const auto sub = fake_subsection(1000, 7);
  RegionColumnEntry e{0, 16, 1, 1, 5, 100, 1000, 156, 64, 0, 0, 0};
  auto region = encode_region_head_v1(12, std::span<const RegionColumnEntry>(&e, 1));
  ASSERT_EQ(region.size(), 100u);
  region.insert(region.end(), sub.begin(), sub.end());
  // The checksum has to be taken before the resize, or it would cover its own four bytes.
  const uint32_t c = crc32c(region);
  region.resize(region.size() + 4);
  put32(region, 1100, c);
  EXPECT_EQ(region.size(), 1104u);
  auto v = parse_vector_region(region);
  ASSERT_TRUE(v) << v.error().to_string();
  ASSERT_EQ(v->columns.size(), 1u);
  EXPECT_EQ(v->columns[0], e);
  EXPECT_EQ(v->n_docs, 12u);

  // A subsection byte changes the region crc only; a directory byte changes both.
  auto a = region;
  // Byte 500 lies in the subsection, which runs from 100 to 1100.
  a[500] ^= 1;
  EXPECT_EQ(u32_at(a, 96), u32_at(region, 96));
  EXPECT_NE(crc32c(std::span<const uint8_t>(a.data(), 1100)), u32_at(region, 1100));
  EXPECT_FALSE(parse_vector_region(a));
  auto d = encode_region_head_v1(12, std::span<const RegionColumnEntry>(&e, 1));
  // e was compared with the decoded entry above, so it may only change after that.
  e.rot_seed = 6;
  auto d2 = encode_region_head_v1(12, std::span<const RegionColumnEntry>(&e, 1));
  EXPECT_NE(u32_at(d, 96), u32_at(d2, 96));
}

TEST(VectorRegionFormat, VersionTwoPlacesAndRules) {
  const auto s1 = fake_subsection(500, 1), s2 = fake_subsection(700, 2);
  // Each cell entry takes 24 bytes, so the head is 32 + 2 * 24 + 4 = 84. The cells then follow
  // without gaps: 84 + 500 = 584 and 584 + 700 = 1284, where the region checksum sits.
  std::vector<RegionCellEntry> cells = {{3, 84, 500, 1}, {9, 584, 700, 1}};
  auto region = encode_region_head_v2(30, cells);
  ASSERT_EQ(region.size(), 84u);
  region.insert(region.end(), s1.begin(), s1.end());
  region.insert(region.end(), s2.begin(), s2.end());
  const uint32_t c = crc32c(region);
  region.resize(region.size() + 4);
  put32(region, 1284, c);
  EXPECT_EQ(region.size(), 1288u);
  auto v = parse_vector_region(region);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->cells, cells);

  // Recomputes the region checksum over the altered directory, so that a refusal comes from the
  // directory rules and not from a checksum mismatch.
  auto rebuild = [&](std::vector<RegionCellEntry> cs) {
    auto r = encode_region_head_v2(30, cs);
    r.insert(r.end(), s1.begin(), s1.end());
    r.insert(r.end(), s2.begin(), s2.end());
    const uint32_t x = crc32c(r);
    r.resize(r.size() + 4);
    put32(r, r.size() - 4, x);
    return r;
  };
  EXPECT_FALSE(parse_vector_region(rebuild({{9, 84, 500, 1}, {3, 584, 700, 1}})));  // descending ids
  EXPECT_FALSE(parse_vector_region(rebuild({{3, 84, 500, 0}, {9, 584, 700, 0}})));  // fp32 cells
  EXPECT_FALSE(parse_vector_region(rebuild({{3, 84, 500, 1}, {9, 584, 700, 4}})));  // mixed codecs
  EXPECT_FALSE(parse_vector_region(rebuild({{3, 84, 500, 1}, {9, 585, 700, 1}})));  // gap
}

TEST(VectorRegionFormat, DecoderRefusesCorruptInputWithoutReadingPastIt) {
  const auto s1 = fake_subsection(500, 1);
  std::vector<RegionCellEntry> cells = {{3, 60, 500, 1}};
  auto region = encode_region_head_v2(1, cells);
  region.insert(region.end(), s1.begin(), s1.end());
  const uint32_t c = crc32c(region);
  region.resize(region.size() + 4);
  put32(region, region.size() - 4, c);
  // The untouched region must decode first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(parse_vector_region(region));
  // Every truncation fails cleanly.
  for (size_t len = 0; len < region.size(); len += 7)
    EXPECT_FALSE(parse_vector_region(std::span<const uint8_t>(region.data(), len)));
  // A count that would put the directory past the end.
  auto big = region;
  // At 24 bytes per cell this directory would need about 51.5 billion bytes. In 32-bit arithmetic
  // 32 + 24 * 0x7fffffff wraps round to 8, which would look as if it fitted.
  put32(big, 12, 0x7fffffff);
  EXPECT_FALSE(parse_vector_region(big));
  auto ver = region;
  put32(ver, 8, 3);
  EXPECT_FALSE(parse_vector_region(ver));
}
