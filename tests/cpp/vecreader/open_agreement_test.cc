// The eager and the lazy open decode a vector region through the same checks: whatever
// damage one of them refuses, the other refuses too, and both accept a sound region.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "mc_support.h"
#include "utils/crc32c.h"
#include "utils/le_bytes.h"

namespace korvel::testing::vr {
namespace {

namespace le = korvel::utils::le;

using Mutation = std::function<void(std::vector<uint8_t>&)>;

// Rewrites the directory checksum after an edit, so the edit itself is what is judged.
void fix_dir_crc(std::vector<uint8_t>& b, uint64_t entry_len) {
  const uint64_t n = le::load_u32(b.data() + 12);
  const auto dir = std::span<const uint8_t>(b).subspan(32, entry_len * n);
  le::store_u32(b.data() + 32 + entry_len * n, korvel::utils::checksum::crc32c(dir));
}

Mutation at_u32(uint64_t at, uint64_t entry_len, std::function<uint32_t(uint32_t)> f) {
  return [=](std::vector<uint8_t>& b) {
    le::store_u32(b.data() + at, f(le::load_u32(b.data() + at)));
    fix_dir_crc(b, entry_len);
  };
}
Mutation at_u64(uint64_t at, uint64_t entry_len, std::function<uint64_t(uint64_t)> f) {
  return [=](std::vector<uint8_t>& b) {
    le::store_u64(b.data() + at, f(le::load_u64(b.data() + at)));
    fix_dir_crc(b, entry_len);
  };
}

bool eager_opens(const std::vector<uint8_t>& b, const std::string& json) {
  return bool(VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, false));
}
bool lazy_opens(const std::vector<uint8_t>& b, const std::string& json) {
  auto src = std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(b)));
  return bool(VectorReader::open_lazy(src, json, false));
}

struct Case {
  const char* name;
  Mutation mutate;
  bool opens;
};

void expect_agreement(const std::vector<uint8_t>& good, const std::string& json, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::vector<uint8_t> b = good;
    c.mutate(b);
    const bool eager = eager_opens(b, json), lazy = lazy_opens(b, json);
    EXPECT_EQ(eager, lazy) << c.name;
    EXPECT_EQ(eager, c.opens) << c.name;
  }
}

TEST(VectorReaderOpen, EagerAndLazyJudgeAColumnRegionAlike) {
  // One column: its 64-byte entry at 32; the directory CRC at 96.
  const BuiltRegion r = build_region(Metric::L2Sq, RerankCodec::Sq8Residual, 600, 16);
  constexpr uint64_t E = 64;
  auto plus = [](int64_t d) { return [d](auto v) { return decltype(v)(v + d); }; };
  expect_agreement(r.bytes, r.columns_json,
                   {
                       {"sound", [](auto&) {}, true},
                       {"centroid row bytes", at_u32(32 + 48, E, plus(4)), false},
                       {"centroid offset", at_u64(32 + 40, E, plus(8)), false},
                       {"reserved byte", [](auto& b) { b[32 + 53] = 1; fix_dir_crc(b, E); }, false},
                       {"codec metadata moved", at_u32(32 + 56, E, plus(16)), false},
                       {"codec metadata longer", at_u32(32 + 60, E, plus(4)), false},
                       {"codec metadata dropped",
                        [](auto& b) {
                          le::store_u32(b.data() + 32 + 56, 0);
                          le::store_u32(b.data() + 32 + 60, 0);
                          fix_dir_crc(b, E);
                        },
                        false},
                       {"subsection shifted", at_u64(32 + 24, E, plus(1)), false},
                       {"subsection shorter", at_u64(32 + 32, E, plus(-4)), false},
                       {"directory offset", [](auto& b) { le::store_u64(b.data() + 24, 40); }, false},
                       {"trailing byte", [](auto& b) { b.push_back(0); }, false},
                   });
}

TEST(VectorReaderOpen, EagerAndLazyJudgeAMultiCellRegionAlike) {
  // Two cells: 24-byte entries at 32 and 56; the directory CRC at 80.
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  constexpr uint64_t E = 24;
  expect_agreement(mc.bytes, mc.json,
                   {
                       {"sound", [](auto&) {}, true},
                       {"cells out of order", at_u32(32 + E, E, [](uint32_t) { return 1u; }), false},
                       {"fp32 cell", at_u32(32 + 20, E, [](uint32_t) { return 0u; }), false},
                       {"mixed codecs", at_u32(32 + E + 20, E, [](uint32_t) { return 5u; }), false},
                       {"second cell shifted", at_u64(32 + E + 4, E, [](uint64_t v) { return v + 1; }), false},
                       {"trailing byte", [](auto& b) { b.push_back(0); }, false},
                   });
}

std::string eager_error(const std::vector<uint8_t>& b, const std::string& json) {
  auto r = VectorReader::open_with_source(Source::resident(Bytes::copy_of(std::span<const uint8_t>(b))), json, false);
  return r ? std::string("opened") : r.error().to_string();
}
std::string lazy_error(const std::vector<uint8_t>& b, const std::string& json) {
  auto r = VectorReader::open_lazy(std::make_shared<CountingSource>(Bytes::copy_of(std::span<const uint8_t>(b))), json,
                                   false);
  return r ? std::string("opened") : r.error().to_string();
}
std::string with_dim(std::string json, uint64_t dim) {
  const size_t at = json.find("\"dim\":");
  const size_t end = json.find(',', at);
  return json.replace(at, end - at, "\"dim\":" + std::to_string(dim));
}

// The dimension is taken from the footer's column list (and, for a column region, the
// directory); the rotation and the buffers are sized by it. A damaged dimension is refused
// as malformed by both opens before anything is sized by it: a multi-cell region whose
// list says 2^63 + 1 (the rotation's size used to wrap and spin) or 2^40 (an allocation
// that failed), and a column region of no documents whose directory and list agree on a
// dimension just under 2^30 (every layout check passes; the rotation held 12 GiB).
TEST(VectorReaderOpen, DimensionsNoBuilderWritesAreRefusedBeforeAnythingIsSized) {
  const MultiCell mc = build_multi_cell({300, 400}, 16, RerankCodec::Sq8Residual, Metric::L2Sq);
  BuiltRegion empty = build_region(Metric::L2Sq, RerankCodec::Fp32, 0, 16);
  ASSERT_EQ(eager_error(empty.bytes, empty.columns_json), "opened");
  const uint64_t near30 = (uint64_t{1} << 30) - 1;  // its centroid row bytes still fit the directory's u32
  le::store_u32(empty.bytes.data() + 32 + 4, uint32_t(near30));
  le::store_u32(empty.bytes.data() + 32 + 48, uint32_t(near30 * 4));
  fix_dir_crc(empty.bytes, 64);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    std::string json;
    uint64_t dim;
  };
  const Case cases[] = {
      {"multi-cell, 2^63 + 1", mc.bytes, mc.json, (uint64_t{1} << 63) + 1},
      {"multi-cell, 2^40", mc.bytes, mc.json, uint64_t{1} << 40},
      {"multi-cell, one past the widest", mc.bytes, mc.json, 4097},
      {"multi-cell, 0", mc.bytes, mc.json, 0},
      {"column of no documents, 2^30 - 1", empty.bytes, empty.columns_json, near30},
  };
  for (const auto& c : cases) {
    const std::string json = with_dim(c.json, c.dim);
    const std::string want = fmt::format(
        "read error: malformed superfile: krv.vec.columns JSON: invalid value {} for `dim`, expected 16 to 4096", c.dim);
    EXPECT_EQ(eager_error(c.bytes, json), want) << c.name;
    EXPECT_EQ(lazy_error(c.bytes, json), want) << c.name;
  }
}

}  // namespace
}  // namespace korvel::testing::vr
