// Damaged regions: every truncation, flipped byte and wrapped offset must come back as
// an error value (never a crash, an out-of-bounds read or a huge allocation).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "utils/crc32c.h"
#include "superfile/vector/reader/fuzz_entry.h"
#include "vr_support.h"

namespace korvel::testing::vr {
namespace {

// Copied bytewise because `at` need not be aligned: the subsection itself starts at byte 100.
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
// Recomputes the directory checksum of a one-column version-1 region.
void fix_dir_crc(std::vector<uint8_t>& b) {
  // The checksum covers the 64-byte entry at 32 and is stored right behind it, at 96.
  put_u32(b, 32 + 64, utils::checksum::crc32c(std::span<const uint8_t>(b).subspan(32, 64)));
}

TEST(VectorReaderCorrupt, OpenRefusesDamagedRegionsWithTheirMessages) {
  BuiltRegion r = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  const auto& good = r.bytes;
  // The undamaged region must open even with verification on, so that each failure below is due to
  // its mutation.
  ASSERT_EQ(open_error(good, r.columns_json, true), "opened");
  // An empty `expect` asks for a refusal with any text.
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> mutate;
    bool verify;
    std::string expect;
  };
  const std::string mal = "read error: malformed superfile: ";
  // Cases that edit the entry repair its checksum, except "directory byte", which is about that
  // checksum. Wrapped offsets look small once added: UINT64_MAX - 40 plus a 64-byte entry comes to
  // 23, well inside the region, so the open must detect the overflow and not just compare the sum.
  // The huge cluster count would need about 32 GiB of index at 8 bytes a cluster.
  std::vector<Case> cases = {
      {"35 bytes", [](auto& b) { b.resize(35); }, false,
       "read error: required KV metadata key \"vector blob header\" is missing"},
      {"version 3", [](auto& b) { put_u32(b, 8, 3); }, false, "read error: unsupported format version vector blob version 3"},
      {"directory byte", [](auto& b) { b[40] ^= 1; }, false, "read error: CRC32C mismatch in section vector/directory"},
      {"body byte, verified", [](auto& b) { b[b.size() / 2] ^= 1; }, true, "read error: CRC32C mismatch in section vector"},
      {"wrapped directory offset", [](auto& b) { put_u64(b, 24, UINT64_MAX - 40); }, false,
       mal + "vector directory offset+size overflow (dir_offset=18446744073709551575)"},
      {"subsection past the end",
       [](auto& b) {
         put_u64(b, 32 + 24, UINT64_MAX - 8);
         fix_dir_crc(b);
       },
       false, mal + "subsection 0 runs past blob"},
      {"column id",
       [](auto& b) {
         put_u32(b, 32, 5);
         fix_dir_crc(b);
       },
       false, mal + "vector dir entry 0 has column_id 5"},
      {"codec id 6",
       [](auto& b) {
         b[32 + 52] = 6;
         fix_dir_crc(b);
       },
       false,
       mal + "column 'emb' has unknown rerank-codec id 6 (known ids: 0=fp32, 1=sq8_residual, 2=rabitq_only, "
             "3=sq8_fixed_residual, 4=sq16, 5=sq16_adaptive)"},
      {"huge cluster count",
       [](auto& b) {
         put_u32(b, 32 + 8, 0xFFFFFFFF);
         fix_dir_crc(b);
       },
       false, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.mutate(b);
    const std::string got = open_error(b, r.columns_json, c.verify);
    if (c.expect.empty()) EXPECT_NE(got, "opened") << c.name;
    else EXPECT_EQ(got, c.expect) << c.name;
  }
  // From here the bytes are sound and the JSON is at fault: first it lists no column at all, then
  // it names another metric than the directory.
  EXPECT_EQ(open_error(good, "[]", false), mal + "krv.vec.columns has 0 entries, header says 1");
  EXPECT_EQ(open_error(good, R"([{"column":"emb","dim":16,"metric":"cosine","rot_seed":7003}])", false),
            mal + "column 'emb' metric mismatch: dir=L2Sq json=cosine");
}

TEST(VectorReaderCorrupt, BadClusterIndexFailsTheProbeNotTheProcess) {
  BuiltRegion r = build_region(Metric::L2Sq, RerankCodec::Fp32, 600, 16);
  // The sound region is opened only to learn where its cluster index lies, so the damage hits the
  // first entry exactly.
  auto opened = open_eager(r.bytes, r.columns_json, false);
  ASSERT_TRUE(opened);
  const ColumnReader& c = *opened->columns()[0];
  std::vector<uint8_t> b = r.bytes;
  // First cluster claims rows far past the column's documents.
  put_u32(b, c.subsection_start + c.cluster_idx_off, 0xFFFFFF00);
  auto bad = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))),
                                            r.columns_json, false);
  // Opening does not look into the cluster index entries, so it still succeeds; the damage must be
  // caught by the probe that reads them.
  ASSERT_TRUE(bad);
  std::vector<float> q(16, 0.5f);
  // Probing all clusters makes sure the damaged first one is visited.
  auto res = (*bad)->search_clusters({"emb", q, all_clusters(**bad), 10, 4});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, superfile::error::VectorError::Kind::InconsistentIndex);
}

TEST(VectorReaderCorrupt, MutatedRegionsNeverCrash) {
  for (auto codec : {RerankCodec::Sq8Residual, RerankCodec::Fp32, RerankCodec::Sq16Adaptive}) {
    BuiltRegion r = build_region(Metric::L2Sq, codec, 300, 16);
    // A fixed seed repeats the same mutations on every run, so a failure can be reproduced.
    std::mt19937_64 g(5);
    for (int i = 0; i < 300; ++i) {
      std::vector<uint8_t> b = r.bytes;
      const int flips = 1 + int(g() % 4);
      for (int f = 0; f < flips; ++f) {
        // Bias towards the structural head, where offsets live.
        const size_t at = g() % 2 ? g() % std::min<size_t>(b.size(), 400) : g() % b.size();
        b[at] = uint8_t(g());
      }
      // About one region in eight is also cut, to any length from 0 up to one byte short.
      if (g() % 8 == 0) b.resize(g() % b.size());
      // Nothing is asserted about the outcome, since a mutation may leave the region usable; the
      // test passes if the call returns.
      superfile::vector::reader::fuzz::region_open_and_probe(b.data(), b.size(), r.columns_json);
    }
  }
}

TEST(VectorReaderOrder, NanDistancesRankLastWhateverTheirSign) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Both signs of NaN are present because an order by sign and bits would put the negative one
  // first, and a plain `<` is no valid ordering for `std::sort` once NaN occurs.
  Hits h = {{1, -nan}, {2, 0.5f}, {3, nan}, {4, -0.0f}, {5, 0.0f}, {0, 0.5f}};
  std::sort(h.begin(), h.end(), hit_less);
  EXPECT_EQ(h[0].first, 4u);
  EXPECT_EQ(h[1].first, 5u);
  // Equal distances of 0.5 are ordered by the smaller id, so 0 comes before 2. The two NaN hits
  // are only required to be last, in either order.
  EXPECT_EQ(h[2].first, 0u);
  EXPECT_EQ(h[3].first, 2u);
  EXPECT_TRUE(std::isnan(h[4].second) && std::isnan(h[5].second));
  // The shortlist has its own comparison, where even -100 must beat a NaN.
  ShortlistEntry a{1, -nan, 0, 0}, b{2, -100.0f, 0, 0};
  EXPECT_TRUE(shortlist_better(b, a));
}

}  // namespace
}  // namespace korvel::testing::vr
