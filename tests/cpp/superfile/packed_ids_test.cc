#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "superfile/ids/packed_ids.h"
#include "utils/int128.h"

using korvel::superfile::ids::encode_packed;
using korvel::superfile::ids::PackedIds;

namespace {

std::vector<uint8_t> raw(const std::vector<korvel::StableId>& ids) {
  std::vector<uint8_t> out(ids.size() * 16);
  for (size_t i = 0; i < ids.size(); ++i) std::memcpy(out.data() + 16 * i, &ids[i], 16);
  return out;
}

korvel::StableId make(uint64_t hi, uint64_t lo) {
  return static_cast<korvel::StableId>((static_cast<korvel::UInt128>(hi) << 64) | lo);
}

std::vector<korvel::StableId> all(const std::vector<uint8_t>& region, size_t n) {
  auto p = PackedIds::parse(region, n);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  std::vector<uint32_t> locals(n);
  for (size_t i = 0; i < n; ++i) locals[i] = static_cast<uint32_t>(i);
  std::vector<korvel::StableId> out;
  EXPECT_TRUE(p->get_many(locals, out));
  return out;
}

}  // namespace

TEST(SuperfileIdsTest, GoldenBytesOfTwoIds) {
  const std::vector<uint8_t> expect = {
      2, 0, 0, 0, 0, 4, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // n=2, 1024, 1 block, 0
      24, 0, 0, 0, 0, 0, 0, 0,                         // block 0 at 24
      0, 0, 0, 0, 0, 0, 0, 0,                          // min high 0
      1, 0, 0, 0, 0, 0, 0, 0,                          // min low 1
      0, 2, 2, 0, 0, 0, 0, 0,                          // widths 0 and 2, count 2, reserved
      0x08,                                            // low deltas 0, 2
  };
  EXPECT_EQ(encode_packed(raw({1, 3})), expect);
  EXPECT_TRUE(encode_packed({}).empty());
}

TEST(SuperfileIdsTest, BlocksAndWidths) {
  // 1024 ids: one block; 1025: two, the second with count 1.
  std::vector<korvel::StableId> ids(1025);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<korvel::StableId>(i * 7);
  auto one = encode_packed(raw({ids.begin(), ids.begin() + 1024}));
  uint32_t blocks;
  std::memcpy(&blocks, one.data() + 8, 4);
  EXPECT_EQ(blocks, 1u);
  auto two = encode_packed(raw(ids));
  std::memcpy(&blocks, two.data() + 8, 4);
  EXPECT_EQ(blocks, 2u);
  uint64_t off;
  std::memcpy(&off, two.data() + 24, 8);
  uint16_t count;
  std::memcpy(&count, two.data() + off + 18, 2);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(all(two, ids.size()), ids);

  // All equal: both widths 0, the block is exactly 24 bytes.
  std::vector<korvel::StableId> same(5, make(9, 9));
  auto r = encode_packed(raw(same));
  EXPECT_EQ(r.size(), 16u + 8u + 24u);
  EXPECT_EQ(all(r, 5), same);

  // Negative ids and a full 64-bit spread round-trip.
  std::vector<korvel::StableId> wide = {-1, make(0, 0), make(~0ull, ~0ull), static_cast<korvel::StableId>(-123456789), make(1ull << 63, 0)};
  EXPECT_EQ(all(encode_packed(raw(wide)), wide.size()), wide);
}

TEST(SuperfileIdsTest, WideValuesDecodeAlikeSparseAndDense) {
  std::mt19937_64 rng(7);
  for (int w : {59, 61, 62, 63}) {
    std::vector<korvel::StableId> ids(1024);
    for (auto& id : ids) id = make(rng() >> (64 - w), rng() >> (64 - w));
    ids[3] = make((1ull << w) - 1, (1ull << w) - 1);  // force the width
    ids[4] = make(0, 0);
    auto region = encode_packed(raw(ids));
    auto p = PackedIds::parse(region, ids.size());
    ASSERT_TRUE(p.has_value());
    std::vector<korvel::StableId> dense;
    EXPECT_EQ(all(region, ids.size()), ids);
    for (uint32_t i : {0u, 3u, 5u, 511u, 1023u}) {
      std::vector<korvel::StableId> one;
      ASSERT_TRUE(p->get_many(std::vector<uint32_t>{i}, one));
      EXPECT_EQ(one[0], ids[i]) << "width " << w << " slot " << i;
    }
  }
}

TEST(SuperfileIdsTest, LookupOrderAndFailure) {
  std::vector<korvel::StableId> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(make(i % 5, 1000 - i));
  auto region = encode_packed(raw(ids));
  auto p = PackedIds::parse(region, ids.size());
  ASSERT_TRUE(p.has_value());
  std::vector<korvel::StableId> out = {42};
  ASSERT_TRUE(p->get_many(std::vector<uint32_t>{2500, 3, 2500, 0, 1024}, out));
  EXPECT_EQ(out, (std::vector<korvel::StableId>{42, ids[2500], ids[3], ids[2500], ids[0], ids[1024]}));
  std::vector<korvel::StableId> keep = {7, 8};
  EXPECT_FALSE(p->get_many(std::vector<uint32_t>{1, 3000}, keep));
  EXPECT_EQ(keep, (std::vector<korvel::StableId>{7, 8}));
  EXPECT_FALSE(p->get_many(std::vector<uint32_t>{3000, 1}, keep));
  EXPECT_EQ(keep.size(), 2u);
  EXPECT_TRUE(p->get_many({}, keep));
  EXPECT_EQ(keep.size(), 2u);
}

TEST(SuperfileIdsTest, OpenAndParseRefuseDamage) {
  std::vector<korvel::StableId> ids(10);
  for (int i = 0; i < 10; ++i) ids[i] = i;
  auto region = encode_packed(raw(ids));
  auto msg = [](auto r) { return r ? std::string("ok") : r.error(); };
  EXPECT_EQ(msg(PackedIds::open(region, 11)), "packed id sidecar declares 10 docs, superfile has 11");
  EXPECT_EQ(msg(PackedIds::open(std::span(region).first(3), 10)), "packed id sidecar shorter than its header");
  EXPECT_EQ(msg(PackedIds::open(std::span(region).first(6), 10)), "packed id sidecar block size is not the reader's");
  EXPECT_EQ(msg(PackedIds::open(std::span(region).first(10), 10)), "packed id sidecar truncated");
  EXPECT_EQ(msg(PackedIds::open(std::span(region).first(20), 10)), "packed id sidecar directory truncated");
  auto bad = region;
  bad[4] = 0;
  bad[5] = 2;  // 512
  EXPECT_EQ(msg(PackedIds::open(bad, 10)), "packed id sidecar block size is not the reader's");
  bad = region;
  bad[8] = 2;
  EXPECT_EQ(msg(PackedIds::open(bad, 10)), "packed id sidecar block count does not match n_docs");
  bad = region;
  bad[24 + 18] = 0;
  bad[24 + 19] = 4;  // count 1024 where the remainder is 10
  EXPECT_EQ(msg(PackedIds::parse(bad, 10)), "packed id sidecar block 0 header is malformed");
  bad = region;
  bad[24 + 17] = 65;
  EXPECT_EQ(msg(PackedIds::parse(bad, 10)), "packed id sidecar block 0 header is malformed");
  EXPECT_EQ(msg(PackedIds::parse(std::span(region).first(region.size() - 1), 10)),
            "packed id sidecar block 0 runs past the sidecar");
  bad = region;
  std::memset(bad.data() + 16, 0xff, 8);  // directory entry near 2^64
  EXPECT_EQ(msg(PackedIds::parse(bad, 10)), "packed id sidecar block header truncated");
  std::vector<korvel::StableId> out;
  auto opened = PackedIds::open(bad, 10);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->get_many(std::vector<uint32_t>{0}, out));
}

// A request of few ids over many blocks reads each id where it lies: the same ids as a
// whole read, in request order, and the same refusals.
TEST(SuperfileIdsTest, SparseRequestsOverManyBlocks) {
  std::mt19937_64 rng(3);
  std::vector<korvel::StableId> ids(20 * 1024 + 7);
  for (size_t i = 0; i < ids.size(); ++i) {
    const int w = static_cast<int>(i / 1024 % 4) * 21;  // widths 0, 21, 42, 63 by block
    ids[i] = make(w ? rng() >> (64 - w) : 5, w ? rng() >> (64 - w) : 9);
  }
  auto region = encode_packed(raw(ids));
  auto p = PackedIds::parse(region, ids.size());
  ASSERT_TRUE(p.has_value());
  const std::vector<std::vector<uint32_t>> requests = {
      {20486}, {5000, 3, 20480}, {19000, 19000, 0, 1023, 1024}, {2047, 2048}};
  for (const auto& req : requests) {
    std::vector<korvel::StableId> out = {42}, want = {42};
    for (uint32_t l : req) want.push_back(ids[l]);
    ASSERT_TRUE(p->get_many(req, out));
    EXPECT_EQ(out, want) << req.front();
  }
  std::vector<korvel::StableId> keep = {7};
  EXPECT_FALSE(p->get_many(std::vector<uint32_t>{1, 20487}, keep));
  EXPECT_EQ(keep, std::vector<korvel::StableId>{7});
  // Block 5's header claims more ids than it holds: a request into it fails whole.
  auto bad = region;
  uint64_t off;
  std::memcpy(&off, bad.data() + 16 + 8 * 5, 8);
  bad[off + 17] = 65;
  auto opened = PackedIds::open(bad, ids.size());
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->get_many(std::vector<uint32_t>{10, 5 * 1024 + 1}, keep));
  EXPECT_EQ(keep, std::vector<korvel::StableId>{7});
  std::memcpy(bad.data() + 16 + 8 * 5, "\xff\xff\xff\xff\xff\xff\xff\x7f", 8);  // block 5 past the region
  opened = PackedIds::open(bad, ids.size());
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->get_many(std::vector<uint32_t>{5 * 1024}, keep));
  EXPECT_TRUE(opened->get_many(std::vector<uint32_t>{10}, keep));
  EXPECT_EQ(keep, (std::vector<korvel::StableId>{7, ids[10]}));
}

// A sparse request longer than the reader's batch of overlapping reads: every id in
// request order, and a fault met late in the request (a local past the end, a block
// whose header runs past the region) leaves the output as it was.
TEST(SuperfileIdsTest, LongSparseRequestsReadWholeOrNothing) {
  std::mt19937_64 rng(11);
  std::vector<korvel::StableId> ids(400 * 1024 + 5);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = make(i / 3000, rng() >> (i % 5 == 0 ? 1 : 40));
  auto region = encode_packed(raw(ids));
  auto p = PackedIds::open(region, ids.size());
  ASSERT_TRUE(p.has_value());
  std::vector<uint32_t> req;
  for (int i = 0; i < 97; ++i) req.push_back(static_cast<uint32_t>(rng() % ids.size()));
  req.push_back(static_cast<uint32_t>(ids.size() - 1));
  req.push_back(req[5]);
  std::vector<korvel::StableId> out = {42}, want = {42};
  for (uint32_t l : req) want.push_back(ids[l]);
  ASSERT_TRUE(p->get_many(req, out));
  EXPECT_EQ(out, want);

  auto late_bad = req;
  late_bad[80] = static_cast<uint32_t>(ids.size());
  std::vector<korvel::StableId> keep = {7};
  EXPECT_FALSE(p->get_many(late_bad, keep));
  EXPECT_EQ(keep, std::vector<korvel::StableId>{7});

  auto bad = region;
  const uint64_t block = req[97] / 1024;  // the last block, met in the request's last batch
  uint64_t off;
  std::memcpy(&off, bad.data() + 16 + 8 * block, 8);
  bad[off + 18] = 0xff;  // 65535 ids at full width: the streams run past the region
  bad[off + 19] = 0xff;
  auto opened = PackedIds::open(bad, ids.size());
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->get_many(req, keep));
  EXPECT_EQ(keep, std::vector<korvel::StableId>{7});
}

TEST(SuperfileIdsTest, AscendingComparesSignedIdsAcrossBlocks) {
  // Signed order (a negative id is below every positive one), the high half carrying,
  // repeats in a block of both signs and in one of a single high half, and a fall
  // exactly where a block starts.
  std::vector<korvel::StableId> rising(2100);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<korvel::StableId>(i) * 3 - 3000;
  auto repeated = rising, repeated_one_half = rising, fell_at_block = rising;
  repeated[700] = repeated[699];
  repeated_one_half[1500] = repeated_one_half[1499];
  fell_at_block[1024] = fell_at_block[1023] - 1;
  const struct {
    const char* name;
    std::vector<korvel::StableId> ids;
    bool ascending;
  } cases[] = {
      {"rising through zero", rising, true},
      {"high half carries", {make(0, ~uint64_t{0}), make(1, 0), make(1, 5)}, true},
      {"one id", {make(7, 7)}, true},
      {"repeat", repeated, false},
      {"repeat under one high half", repeated_one_half, false},
      {"falls where a block starts", fell_at_block, false},
      {"negative after positive", {5, -5}, false},
  };
  for (const auto& c : cases) {
    const auto region = encode_packed(raw(c.ids));
    auto p = PackedIds::open(region, c.ids.size());
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->ascending(), c.ascending) << c.name;
  }
}
