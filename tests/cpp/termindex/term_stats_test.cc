// The term statistics sidecar and its transducer dictionary: golden bytes, lookups over
// many shapes of key sets, and refusals.
#include <gtest/gtest.h>

#include <random>

#include "supertable/manifest/term_stats.h"
#include "utils/blake3_hash.h"
#include "utils/terms/term_blocks.h"

using namespace korvel;
using namespace korvel::supertable::manifest;
using term_stats::TermStatsSidecar;
using utils::terms::DictBuilder;
using utils::terms::FstMap;

namespace {
std::string k(uint32_t field, std::string_view term) { return utils::terms::make_key(std::to_string(field), term); }
Bytes bytes(const std::vector<uint8_t>& v) { return Bytes::copy_of(std::span<const uint8_t>(v)); }
}  // namespace

TEST(ManifestTermStats, GoldenBytes) {
  // Column 7, term "cat", df 5: one-transition nodes, common inputs coded in the state
  // byte, 0x1F stored in its own byte, the masked CRC-32C last.
  const std::string dict_hex =
      "0300000000000000" "0000000000000000"
      "001081" "c5" "ca" "1fc0" "050111a5"
      "0100000000000000" "1a00000000000000" "9fe30393";
  std::map<std::string, uint64_t> m{{k(7, "cat"), 5}};
  EXPECT_EQ(utils::to_hex(DictBuilder::finish(m)), dict_hex);
  Uuid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xF0 + i);
  auto obj = term_stats::encode({id}, m);
  EXPECT_EQ(utils::to_hex(obj), "4b52565453544131" "02000000" "01000000" "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff" + dict_hex);
  auto s = TermStatsSidecar::decode(bytes(obj));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->covered(), std::vector<Uuid>{id});
  EXPECT_EQ(s->df(7, "cat"), 5u);
  EXPECT_EQ(s->df(7, "ca"), 0u);   // a proper prefix ends at a non-final node
  EXPECT_EQ(s->df(7, "cats"), 0u);
  EXPECT_EQ(s->df(8, "cat"), 0u);

  // The empty map is the 36-byte dictionary without nodes.
  auto empty = term_stats::encode({}, {});
  EXPECT_EQ(empty.size(), 16u + 36u);
  auto e = TermStatsSidecar::decode(bytes(empty));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->covered().empty());
  EXPECT_EQ(e->df(1, "x"), 0u);
}

TEST(ManifestTermStats, LookupsOverManyShapes) {
  std::mt19937_64 rng(99);
  std::map<std::string, uint64_t> m;
  // Shared prefixes, keys that are prefixes of others, the same term in two columns,
  // bytes outside the common-input list, and values of every width.
  for (int i = 0; i < 4000; ++i) {
    std::string term;
    int len = 1 + static_cast<int>(rng() % 8);
    for (int j = 0; j < len; ++j) term.push_back(static_cast<char>("abtQ\x80\xff/e"[rng() % 8]));
    uint64_t v = rng() >> (rng() % 64);
    m[k(static_cast<uint32_t>(rng() % 3), term)] = v;
  }
  m[k(1, "x")] = 0;
  m[k(2, "x")] = 77;
  // Fan-outs around the index threshold and the full 256.
  for (int b = 0; b < 32; ++b) m[k(5, std::string(1, static_cast<char>(b)) )] = b;
  for (int b = 0; b < 33; ++b) m[k(6, std::string(1, static_cast<char>(b + 100)))] = b + 1;
  for (int b = 0; b < 256; ++b) m[k(9, "z" + std::string(1, static_cast<char>(b)))] = 1000 + b;
  auto d = DictBuilder::finish(m);
  auto f = FstMap::open(d);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->len(), m.size());
  for (const auto& [key, v] : m) ASSERT_EQ(f->get(key), std::optional<uint64_t>(v)) << utils::to_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  for (int i = 0; i < 2000; ++i) {
    std::string probe = k(static_cast<uint32_t>(rng() % 10), std::string(1 + rng() % 4, static_cast<char>("abtQz"[rng() % 5])));
    auto it = m.find(probe);
    EXPECT_EQ(f->get(probe), it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second));
  }

  // The 33-transition node carries a 256-byte index; the 32-transition one does not.
  std::map<std::string, uint64_t> m32, m33;
  for (int b = 0; b < 32; ++b) m32[std::string(1, static_cast<char>(b + 100))] = 1;
  m33 = m32;
  m33[std::string(1, static_cast<char>(200))] = 1;
  auto d32 = DictBuilder::finish(m32), d33 = DictBuilder::finish(m33);
  EXPECT_GE(d33.size(), d32.size() + 256);
  EXPECT_LT(d32.size(), 16u + 20u + 256u);
  std::map<std::string, uint64_t> m256;
  for (int b = 0; b < 256; ++b) m256[std::string(1, static_cast<char>(b))] = 1;
  auto d256 = DictBuilder::finish(m256);
  // Root: ... sizes byte, count byte 1 (256), state 0x00.
  size_t root = d256.size() - 12;
  uint64_t root_addr = d256[root] | (uint64_t{d256[root + 1]} << 8);
  EXPECT_EQ(d256[root_addr], 0x00);
  EXPECT_EQ(d256[root_addr - 1], 0x01);
  auto f256 = FstMap::open(d256);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(f256->get(std::string(1, static_cast<char>(b))), std::optional<uint64_t>(1));
}

TEST(ManifestTermStats, Refusals) {
  auto good = term_stats::encode({Uuid::new_v4()}, {{k(1, "a"), 1}});
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  struct Case {
    std::vector<uint8_t> b;
    std::string want;
  };
  std::vector<Case> cases = {
      {std::vector<uint8_t>(good.begin(), good.begin() + 15), "truncated header"},
      {with(good, 12, 0xff), "truncated header"},
      {with(good, 0, 'X'), "bad magic"},
      {with(good, 8, 1), "unsupported version 1 (expected 2)"},
      {with(good, 8, 3), "unsupported version 3 (expected 2)"},
      {std::vector<uint8_t>(good.begin(), good.begin() + 40), "fst: dictionary too short (8 bytes)"},
      {with(good, 32, 4), "fst: unsupported dictionary version 4"},
  };
  for (const auto& c : cases) {
    auto r = TermStatsSidecar::decode(bytes(c.b));
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().kind(), term_stats::TermStatsError::Kind::Malformed);
    EXPECT_EQ(r.error().to_string(), "term-stats artifact malformed: " + c.want);
  }
  EXPECT_EQ(term_stats::TermStatsError::non_utf8_term("body").to_string(),
            "term-stats: a term in column \"body\" is not UTF-8");
  EXPECT_EQ(term_stats::TermStatsError::read("dictionary read", "boom").to_string(),
            "term-stats dictionary read failed: boom");
}
