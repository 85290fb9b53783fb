// The eager open never waits: over a source that holds only some ranges it either
// works from what it holds (codec metadata left to be fetched later) or names the
// range it lacked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mc_support.h"
#include "utils/le_bytes.h"

namespace korvel::testing::vr {
namespace no_wait {
namespace {

namespace le = korvel::utils::le;
using korvel::superfile::lazy_source::PrefetchedSource;

// A source that serves, without waiting, exactly the given [start, end) ranges of `b`.
Source holding(const std::vector<uint8_t>& b, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  auto pre = std::make_shared<PrefetchedSource>(std::make_shared<CountingSource>(b));
  for (auto [s, e] : ranges)
    pre->install(s, Bytes::copy_of(std::span<const uint8_t>(b).subspan(s, e - s)));
  return Source::lazy(pre);
}

std::string open_error(Source src, const std::string& json, bool verify) {
  auto r = VectorReader::open_with_source(std::move(src), json, verify);
  return r ? std::string("opened") : r.error().to_string();
}

// A one-column region whose header, directory and subsection header are at hand but
// whose codec metadata is not: the column records where its scales, offsets and norms
// lie, and they are the ones a resident open parses there.
TEST(VectorReaderOpenWithoutWaiting, ColumnMetadataNotAtHandIsLocatedForLater) {
  struct Case {
    const char* name;
    Metric metric;
    RerankCodec codec;
    bool has_meta, has_norms;
  };
  const Case cases[] = {
      {"sq8_residual, l2sq", Metric::L2Sq, RerankCodec::Sq8Residual, true, true},
      {"sq8_residual, negdot", Metric::NegDot, RerankCodec::Sq8Residual, true, false},
      {"sq16_adaptive, cosine", Metric::Cosine, RerankCodec::Sq16Adaptive, true, true},
      {"fp32, l2sq", Metric::L2Sq, RerankCodec::Fp32, false, false},
  };
  for (const auto& c : cases) {
    const BuiltRegion r = build_region(c.metric, c.codec, 600, 16);
    const uint64_t sub = 100;  // the one subsection follows the 64-byte entry and its CRC
    const auto structural = std::vector<std::pair<uint64_t, uint64_t>>{{0, 32}, {32, 100}, {sub, sub + 56}};
    auto lazy = VectorReader::open_with_source(holding(r.bytes, structural), r.columns_json, false);
    ASSERT_TRUE(lazy) << c.name << ": " << lazy.error().to_string();
    const ColumnReader& col = *(*lazy)->columns().at(0);
    EXPECT_EQ(col.n_docs, 600u) << c.name;
    if (!c.has_meta) {
      EXPECT_FALSE(col.sq8_meta.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(col.sq8_meta.has_value()) << c.name;
    const Sq8ColumnMeta& m = *col.sq8_meta;
    EXPECT_EQ(m.kind, Sq8ColumnMeta::Kind::Lazy) << c.name;
    EXPECT_EQ(m.has_norms, c.has_norms) << c.name;
    const uint64_t k = col.n_clusters, d = col.dim;
    const uint64_t meta = sub + le::load_u64(r.bytes.data() + sub + 40) + 8 * k;
    EXPECT_EQ(m.scales_at, meta) << c.name;
    EXPECT_EQ(m.offsets_at, meta + 4 * d * k) << c.name;
    EXPECT_EQ(m.norms_at, meta + 8 * d * k) << c.name;

    auto eager = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(r.bytes))),
                                                r.columns_json, true);
    ASSERT_TRUE(eager) << c.name << ": " << eager.error().to_string();
    const Sq8ColumnMeta& held = *(*eager)->columns().at(0)->sq8_meta;
    ASSERT_EQ(held.kind, Sq8ColumnMeta::Kind::Resident) << c.name;
    auto floats = [&](uint64_t at, uint64_t n) {
      return parse_f32_le_vec(std::span<const uint8_t>(r.bytes).subspan(at, 4 * n));
    };
    EXPECT_EQ(floats(m.scales_at, d * k), held.scales) << c.name;
    EXPECT_EQ(floats(m.offsets_at, d * k), held.offsets) << c.name;
    if (c.has_norms) EXPECT_EQ(floats(m.norms_at, 600), *held.norms) << c.name;
    else EXPECT_EQ(held.norms, nullptr) << c.name;

    // A verifying open needs the whole region at once and says which range it lacked.
    EXPECT_EQ(open_error(holding(r.bytes, structural), r.columns_json, true),
              fmt::format("read error: malformed superfile: vector outer body range 0..{} past blob", r.bytes.size() - 4))
        << c.name;
  }
}

// A multi-cell region names each structural range it could not have, in the order the
// open reads them.
TEST(VectorReaderOpenWithoutWaiting, MultiCellOpenNamesTheRangeItLacks) {
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  const uint64_t dir_end = 32 + 2 * 24, cell0 = dir_end + 4;
  const uint64_t cell0_len = le::load_u64(mc.bytes.data() + 32 + 12);
  const uint64_t cell1 = le::load_u64(mc.bytes.data() + 32 + 24 + 4);
  ASSERT_EQ(cell1, cell0 + cell0_len);
  const std::string mal = "read error: malformed superfile: ";
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    Ranges held;
    bool verify;
    std::string expect;
  };
  const Ranges structural = {{0, 32}, {32, dir_end}, {dir_end, cell0}, {cell0, cell0 + 56}, {cell1, cell1 + 56}};
  const Case cases[] = {
      {"header only", {{0, 32}}, false, mal + fmt::format("vector cell directory range 32..{} past blob", dir_end)},
      {"no directory crc", {{0, 32}, {32, dir_end}}, false,
       mal + fmt::format("vector cell directory crc range {}..{} past blob", dir_end, cell0)},
      {"no cell header", {{0, 32}, {32, dir_end}, {dir_end, cell0}}, false,
       mal + fmt::format("vector cell sub_header range {}..{} past blob", cell0, cell0 + 56)},
      {"structural ranges", structural, false, "opened"},
      {"structural ranges, verified", structural, true,
       mal + fmt::format("vector cell subsection crc range {}..{} past blob", cell0, cell1)},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(holding(mc.bytes, c.held), mc.json, c.verify), c.expect) << c.name;

  auto opened = VectorReader::open_with_source(holding(mc.bytes, structural), mc.json, false);
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (const auto& cell : (*opened)->columns()) {
    ASSERT_TRUE(cell->sq8_meta.has_value());
    EXPECT_EQ(cell->sq8_meta->kind, Sq8ColumnMeta::Kind::Lazy);
    EXPECT_TRUE(cell->sq8_meta->has_norms);
  }
}

}  // namespace
}  // namespace no_wait
}  // namespace korvel::testing::vr
