#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <vector>

#include "superfile/bits/exceptions.h"
#include "superfile/fts/positions.h"
#include "superfile/fts/posting.h"
#include "superfile/fts/short.h"
#include "superfile/vector/simd_dispatch.h"

namespace ps = korvel::superfile::fts::posting;
namespace sf = korvel::superfile::fts::short_form;
namespace pos = korvel::superfile::fts::positions;
namespace bits = korvel::superfile::bits;

using Bytes = std::vector<uint8_t>;
using U32s = std::vector<uint32_t>;

namespace {

ps::EncodedBlock encode(const U32s& docs, const U32s& tfs, std::optional<uint32_t> prev,
                        bool patched) {
  ps::PackScratch scratch;
  auto r = ps::encode_block(docs, tfs, prev, patched, scratch);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return *r;
}

// Decodes a block and checks it against what was encoded.
void expect_round_trip(const U32s& docs, const U32s& tfs, std::optional<uint32_t> prev, bool patched) {
  auto enc = encode(docs, tfs, prev, patched);
  EXPECT_EQ(enc.last_doc, docs.back());
  auto h = ps::BlockHeader::parse(enc.bytes, prev);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->count, docs.size());
  if (!patched) EXPECT_NE(h->kind, ps::kPatched);
  U32s d(128), t(128);
  auto n = ps::decode_block(enc.bytes, *h, d, t);
  ASSERT_TRUE(n.has_value()) << n.error();
  ASSERT_EQ(*n, docs.size());
  d.resize(*n);
  t.resize(*n);
  EXPECT_EQ(d, docs);
  EXPECT_EQ(t, tfs);
  U32s t2(128);
  ASSERT_TRUE(ps::decode_block_tfs(enc.bytes, *h, t2).has_value());
  t2.resize(docs.size());
  EXPECT_EQ(t2, tfs);
  if (h->kind != ps::kPatched)
    for (uint32_t i = 0; i < docs.size(); ++i) EXPECT_EQ(ps::bitset_tf_at(enc.bytes, *h, i).value(), tfs[i]);
  // One frequency alone, every form: a patched block's exceptions walked past its doc ones.
  for (uint32_t i = 0; i < docs.size(); ++i) {
    auto one = ps::tf_at(enc.bytes, *h, i);
    ASSERT_TRUE(one.has_value()) << one.error();
    EXPECT_EQ(*one, tfs[i]) << i;
  }
  // Ids alone with the rising check, then (patched) the frequencies from where the ids stopped.
  U32s d3(128), t3(128);
  bool rising = false;
  if (h->kind == ps::kPatched) {
    auto at = ps::decode_patched_doc_ids(enc.bytes, *h, d3, &rising);
    ASSERT_TRUE(at.has_value()) << at.error();
    ASSERT_TRUE(ps::decode_patched_tfs(enc.bytes, *h, *at, t3).has_value());
    t3.resize(docs.size());
    EXPECT_EQ(t3, tfs);
  } else {
    ASSERT_TRUE(ps::decode_block_doc_ids(enc.bytes, *h, d3, &rising).has_value());
  }
  EXPECT_TRUE(rising);
  d3.resize(docs.size());
  EXPECT_EQ(d3, docs);
}

}  // namespace

TEST(FtsPostingBlock, LanePackLayout) {
  U32s x(128);
  for (uint32_t i = 0; i < 128; ++i) x[i] = i * 37 % 1000;
  for (uint32_t w : {0u, 1u, 7u, 10u, 31u, 32u}) {
    U32s v(128);
    for (uint32_t i = 0; i < 128; ++i) v[i] = w == 32 ? x[i] * 4000000u : x[i] & ((1u << w) - 1);
    Bytes out(16 * w);
    ps::lane_pack(v.data(), w, out.data());
    U32s back(128);
    ps::lane_unpack(out.data(), w, back.data());
    EXPECT_EQ(back, v) << w;
  }
  // Width 3: x[0]=1 (lane 0 bits 0-2), x[1]=2 (lane 1), x[4]=5 (lane 0 bits 3-5).
  U32s v(128, 0);
  v[0] = 1; v[1] = 2; v[4] = 5;
  Bytes out(48);
  ps::lane_pack(v.data(), 3, out.data());
  Bytes want(48, 0);
  want[0] = 1 | (5 << 3);
  want[4] = 2;
  EXPECT_EQ(out, want);
  EXPECT_EQ(ps::lane_width(v.data()), 3u);
}

TEST(FtsPostingBlock, GoldenBitsetPlainPatched) {
  // Bitset: docs 5 and 7 of a first block.
  auto bitset = encode({5, 7}, {1, 3}, std::nullopt, false);
  Bytes want(48, 0);
  want[0] = 0x01; want[1] = 0x40; want[3] = 0x01;  // count-1 = 1, tf width 2, kind 1
  want[8] = 0xA0;                                  // bits 5 and 7
  want[16] = 1; want[20] = 3;                      // lane words 0 of the tfs
  EXPECT_EQ(bitset.bytes, want);
  EXPECT_EQ(bitset.max_tf, 3u);

  // Plain: gaps 100 and 2000 from prev 900: doc width 11, tf width 1.
  auto plain = encode({1000, 3000}, {1, 1}, 900u, false);
  Bytes wp(4 + 176 + 16, 0);
  wp[0] = 0x81; wp[1] = 0x25;
  wp[4] = 100;                       // lane 0 word 0: 100
  wp[8] = 2000 & 0xFF; wp[9] = 2000 >> 8;  // lane 1 word 0: 2000
  wp[180] = 1; wp[184] = 1;
  EXPECT_EQ(plain.bytes, wp);

  // Patched: width 0 with every gap an exception beats 17-bit gaps.
  U32s docs = {1000, 1002, 1004, 1006, 1008, 1010, 1012, 1014, 1016, 100000};
  U32s tfs(10, 1);
  auto patched = encode(docs, tfs, 990u, true);
  Bytes wq = {0x09, 0x20, 0x50, 0x02, 0x00, 0x0A};
  for (uint8_t i = 1; i <= 8; ++i) { wq.push_back(i); wq.push_back(2); }
  for (uint8_t b : {0x09, 0xA8, 0x85, 0x06}) wq.push_back(b);
  for (uint8_t b : {7, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0}) wq.push_back(b);
  EXPECT_EQ(patched.bytes, wq);
  expect_round_trip(docs, tfs, 990u, true);
  // Not allowed: never patched.
  EXPECT_EQ(ps::BlockHeader::parse(encode(docs, tfs, 990u, false).bytes, 990u)->kind, ps::kPlain);
}

TEST(FtsPostingBlock, RoundTrips) {
  std::mt19937 rng(7);
  expect_round_trip({42}, {9}, std::nullopt, true);             // one posting
  expect_round_trip({0}, {1}, std::nullopt, false);             // first id 0
  U32s dense(100), ones(100, 1);
  for (uint32_t i = 0; i < 100; ++i) dense[i] = i;
  expect_round_trip(dense, ones, std::nullopt, true);
  EXPECT_EQ(ps::BlockHeader::parse(encode(dense, ones, std::nullopt, true).bytes, std::nullopt)->kind,
            ps::kBitset);  // 16 bytes of bitset tie with one bit of width: bitset wins
  U32s zeros(100, 0);
  auto z = encode(dense, zeros, std::nullopt, false);
  auto zh = ps::BlockHeader::parse(z.bytes, std::nullopt).value();
  EXPECT_EQ(zh.tf_bits, 0);
  EXPECT_EQ(ps::bitset_tf_at(z.bytes, zh, 5).value(), 0u);
  for (int round = 0; round < 300; ++round) {
    uint32_t n = 1 + rng() % 128;
    uint32_t spread = 1u << (rng() % 24);
    uint32_t prev = rng() % 1000;
    U32s docs, tfs;
    uint32_t d = prev;
    for (uint32_t i = 0; i < n; ++i) {
      d += 1 + (rng() % 8 == 0 ? rng() % (spread * 4) : rng() % spread);
      docs.push_back(d);
      tfs.push_back(rng() % 16 == 0 ? 1 + rng() % 100000 : 1 + rng() % 3);
    }
    expect_round_trip(docs, tfs, prev, round % 2 == 0);
  }
}

// The sums' own rising check against the sums followed by a plain pairwise check: gaps of
// zero, a wrap past 2^32, a first id that only ties the base, one gap wide enough that the
// largest gap no longer rules out a wrap though none happens, and every count around the
// groups of four and eight.
TEST(FtsPostingBlock, RunningSumsTellWhetherIdsRise) {
  struct Case {
    const char* what;
    uint32_t initial;
    uint32_t zero_gap_at;  // 128: none
    bool wrap;
    bool wide = false;  // two gaps of 2^31 (exceptions): the sums wrap and come back past the start
    bool one_wide = false;  // one gap of 2^30 among small ones, from 2^31: no wrap
  };
  const Case cases[] = {{"rising", 7, 128, false},       {"first gap zero", 7, 0, false},
                        {"zero gap inside", 0, 5, false}, {"zero gap late", 3, 126, false},
                        {"wraps", 0xFFFFFF00u, 128, true}, {"wide gaps wrap twice", 3, 128, false, true},
                        {"one wide gap", 0x80000000u, 128, false, false, true}};
  std::mt19937 rng(11);
  for (const auto& c : cases)
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 127u, 128u}) {
      U32s gaps(128);
      for (auto& g : gaps) g = 1 + rng() % (c.wrap ? 64 : 1000);
      if (c.zero_gap_at < 128) gaps[c.zero_gap_at % n] = 0;
      if (c.wide) gaps[1] = gaps[n / 2] = 0x80000000u;
      if (c.one_wide) gaps[n / 2] = 0x40000000u;
      U32s want = gaps;
      ps::running_sums(c.initial, want.data());
      bool expect = true;
      for (uint32_t i = 1; i < n; ++i) expect &= want[i] > want[i - 1];
      for (bool vector : {false, true}) {
        if (vector && !korvel::superfile::vector::simd_dispatch::cpu_features().avx2) continue;
        U32s got = gaps;
        const bool rising = vector ? ps::running_sums_rising_avx2(c.initial, got.data(), n)
                                   : ps::running_sums_rising_sse2(c.initial, got.data(), n);
        EXPECT_EQ(got, want) << c.what << " n " << n << " avx2 " << vector;
        EXPECT_EQ(rising, expect) << c.what << " n " << n << " avx2 " << vector;
      }
    }
}

// Set bits to ids in both forms, against one bit at a time: densities from empty to full,
// lengths that end inside a word, and capacities at, just below and far below the count
// (the vector form must not write at or past the capacity).
TEST(FtsPostingBlock, BitsetIdsBothForms) {
  std::mt19937 rng(3);
  const bool avx2 = korvel::superfile::vector::simd_dispatch::cpu_features().avx2;
  for (uint32_t density : {0u, 1u, 8u, 50u, 100u})
    for (size_t n_bytes : {1u, 7u, 8u, 13u, 16u, 40u}) {
      Bytes bits(n_bytes);
      for (auto& b : bits)
        for (int j = 0; j < 8; ++j) b |= static_cast<uint8_t>((rng() % 100 < density) << j);
      const uint32_t base = 64 * (rng() % 1000);
      U32s want;
      for (size_t i = 0; i < 8 * n_bytes; ++i)
        if ((bits[i / 8] >> (i % 8)) & 1) want.push_back(base + static_cast<uint32_t>(i));
      for (size_t cap : {want.size() + 9, want.size(), want.size() ? want.size() - 1 : 0, size_t{3}}) {
        for (bool vector : {false, true}) {
          if (vector && !avx2) continue;
          U32s out(cap + 8, 0xDEADBEEFu);
          auto n = vector ? ps::bitset_ids_avx2(bits.data(), n_bytes, base, out.data(), cap)
                          : ps::bitset_ids_scalar(bits.data(), n_bytes, base, out.data(), cap);
          const std::string what = fmt::format("density {} bytes {} cap {} avx2 {}", density, n_bytes, cap, vector);
          for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xDEADBEEFu) << what;
          if (want.size() > cap) {
            EXPECT_FALSE(n.has_value()) << what;
            continue;
          }
          ASSERT_TRUE(n.has_value()) << what;
          out.resize(*n);
          EXPECT_EQ(out, want) << what;
        }
      }
    }
}

TEST(FtsPostingBlock, Errors) {
  ps::PackScratch s;
  EXPECT_EQ(ps::encode_block({}, {}, std::nullopt, false, s).error(), "encode_block: empty block");
  U32s a = {1, 2};
  U32s b = {1};
  EXPECT_EQ(ps::encode_block(a, b, std::nullopt, false, s).error(), "encode_block: doc_ids/tfs length mismatch");
  U32s big(129), bigt(129, 1);
  for (uint32_t i = 0; i < 129; ++i) big[i] = i;
  EXPECT_EQ(ps::encode_block(big, bigt, std::nullopt, false, s).error(), "encode_block: doc_count 129 > BLOCK_LEN 128");

  auto plain = encode({1000, 3000}, {1, 1}, 900u, false);
  auto h = ps::BlockHeader::parse(plain.bytes, 900u).value();
  U32s d(128), t(128), small(127);
  EXPECT_EQ(ps::decode_block_doc_ids(std::span(plain.bytes).first(100), h, d).error(),
            "decode_block_doc_ids: bytes (100) shorter than header+deltas (180)");
  EXPECT_EQ(ps::decode_block_doc_ids(plain.bytes, h, small).error(),
            "decode_block_doc_ids: dest_doc_ids must have at least 128 slots");
  EXPECT_EQ(ps::decode_block_tfs(plain.bytes, h, small).error(),
            "decode_block_tfs: dest_tfs must have at least 128 slots");
  auto h33 = h;
  h33.doc_bits = 33;
  EXPECT_EQ(ps::decode_block(plain.bytes, h33, d, t).error(), "block header: bit width > 32");
  auto bitset = encode({5, 7}, {1, 3}, std::nullopt, false);
  auto bh = ps::BlockHeader::parse(bitset.bytes, std::nullopt).value();
  EXPECT_EQ(ps::decode_block_doc_ids(std::span(bitset.bytes).first(20), bh, d).error(),
            "decode_block_doc_ids: bytes shorter than header+tfs");
  EXPECT_EQ(ps::bitset_tf_at(std::span(bitset.bytes).first(20), bh, 0).error(),
            "bitset_tf_at: bytes shorter than header+tfs");
  // A bitset whose words would run past document 2^32 - 1 (its ids would wrap to small ones).
  auto wrapped = bh;
  wrapped.base = 0xFFFFFFC0u;
  Bytes two_words = bitset.bytes;
  two_words.insert(two_words.begin() + 16, 8, 0x01);
  EXPECT_EQ(ps::decode_block_doc_ids(two_words, wrapped, d).error(), "bitset block runs past the last document id");
  // A patched block whose exception varint runs past the block.
  U32s docs = {1000, 1002, 1004, 1006, 1008, 1010, 1012, 1014, 1016, 100000};
  auto patched = encode(docs, U32s(10, 1), 990u, true);
  auto ph = ps::BlockHeader::parse(patched.bytes, 990u).value();
  Bytes cut(patched.bytes.begin(), patched.bytes.begin() + 24);
  EXPECT_EQ(ps::decode_patched_doc_ids(cut, ph, d).error(), "patched block exception within block");
  // Its first exception (a two-byte one) moved past the block's 128 places.
  Bytes moved = patched.bytes;
  moved[ph.header_len + 16 * size_t{ph.doc_bits}] = 200;
  EXPECT_EQ(ps::decode_patched_doc_ids(moved, ph, d).error(), "patched block exception position out of range");
}

// Exceptions of both lengths in one block (high parts below 0x80 take two bytes, larger
// ones a longer varint), in every order: the ids come back as encoded.
TEST(FtsPostingBlock, PatchedBlocksMixExceptionLengths) {
  for (const auto& big :
       {std::vector<size_t>{3, 40}, std::vector<size_t>{0}, std::vector<size_t>{127}, std::vector<size_t>{}}) {
    U32s gaps(128, 20);
    for (size_t at : {10u, 60u, 90u}) gaps[at] = 300;    // small high parts
    for (size_t at : big) gaps[at] = 100000 + static_cast<uint32_t>(at);  // long ones
    U32s docs(128);
    uint32_t d = 500;
    for (size_t i = 0; i < 128; ++i) docs[i] = d += gaps[i];
    auto block = encode(docs, U32s(128, 1), 400u, true);
    auto h = ps::BlockHeader::parse(block.bytes, 400u).value();
    ASSERT_EQ(h.kind, ps::kPatched) << big.size();
    ASSERT_GE(h.doc_exceptions, 3u + big.size()) << big.size();
    U32s out(128);
    ASSERT_TRUE(ps::decode_block_doc_ids(block.bytes, h, out).has_value()) << big.size();
    EXPECT_EQ(out, docs) << big.size();
  }
}

TEST(FtsExceptionPlanner, CostModelsAndLimits) {
  bits::ExceptionPlan plan;
  std::vector<bits::Exception> work;
  U32s zeros(128, 0);
  bits::plan_exceptions(zeros, bits::PlanModel::PostingsBlock, plan, work);
  EXPECT_EQ(plan.bits, 0);
  EXPECT_EQ(plan.cost, 0u);
  // 127 values of 5 bits and one of 20 bits: 5 bits + one exception.
  U32s v(128, 31);
  v[77] = 1u << 19;
  bits::plan_exceptions(v, bits::PlanModel::PostingsBlock, plan, work);
  EXPECT_EQ(plan.bits, 5);
  EXPECT_EQ(plan.cost, 16u * 5 + 1 + 3);  // high part 2^14: a 3-byte varint
  ASSERT_EQ(plan.exceptions.size(), 1u);
  EXPECT_EQ(plan.exceptions[0], (bits::Exception{77, (1u << 19) >> 5}));
  // 40 wide values: more than 31 exceptions are never planned.
  U32s many(128, 1);
  for (int i = 0; i < 40; ++i) many[i * 3] = 1u << 20;
  bits::plan_exceptions(many, bits::PlanModel::PostingsBlock, plan, work);
  EXPECT_LE(plan.exceptions.size(), 31u);
  // Positions model: 100 small values and a few large ones.
  U32s p(100, 3);
  p[10] = p[50] = 1u << 19;
  bits::plan_exceptions(p, bits::PlanModel::PositionsGroup, plan, work);
  EXPECT_EQ(plan.bits, 2);
  EXPECT_EQ(plan.cost, (100u * 2 + 7) / 8 + 2 + (1 + 3) * 2);
}

TEST(FtsShortForm, GoldenAndRoundTrip) {
  Bytes out;
  ASSERT_TRUE(sf::encode_short(out, U32s{3, 10}, U32s{1, 1}).has_value());
  EXPECT_EQ(out, (Bytes{0x02, 0x03, 0x00, 0x03, 0x07}));

  out.clear();
  ASSERT_TRUE(sf::encode_short(out, U32s{0, 1, 300, 70000, 70001}, U32s{1, 2, 1, 1, 5}).has_value());
  EXPECT_EQ(out, (Bytes{0x05, 0x0D, 0x90, 0x00, 0x01, 0x2B, 0x01, 0x44, 0x10, 0x01, 0x00, 0x01, 0x02, 0x05}));
  U32s d(128), t(128);
  auto r = sf::decode_short(out, false, d, t);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, 5u);
  EXPECT_EQ(U32s(d.begin(), d.begin() + 5), (U32s{0, 1, 300, 70000, 70001}));
  EXPECT_EQ(U32s(t.begin(), t.begin() + 5), (U32s{1, 2, 1, 1, 5}));

  // 128 postings: count bytes 0x80 0x01 and a 16-byte bitmap; with a positions tail.
  U32s docs(128), tfs(128, 1);
  for (uint32_t i = 0; i < 128; ++i) docs[i] = i * 1000;
  out.clear();
  Bytes tail = {0x00, 0x07};
  ASSERT_TRUE(sf::encode_short(out, docs, tfs, tail).has_value());
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(out[1], 0x01);
  for (int i = 2; i < 18; ++i) EXPECT_EQ(out[i], 0xFF);
  auto r2 = sf::decode_short(out, true, d, t);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2->positions_offset, out.size() - 2);
  EXPECT_EQ(d, docs);

  EXPECT_EQ(sf::encode_short(out, U32s{}, U32s{}).error(), "short form takes 1..=128 postings, got 0");
}

TEST(FtsShortForm, RefusesMalformedBodies) {
  U32s d(128), t(128);
  auto bad = [&](Bytes b, bool positional) { return !sf::decode_short(b, positional, d, t).has_value(); };
  EXPECT_TRUE(bad({0x02, 0x03, 0x00, 0x03, 0x00}, false));  // gap 0 after the first posting
  EXPECT_TRUE(bad({0x02, 0x01, 0x00, 0x03, 0x07, 0x01}, false));  // stored tf 1
  EXPECT_TRUE(bad({0x02, 0x01, 0x00, 0x03, 0x07, 0x00}, false));  // stored tf 0
  EXPECT_TRUE(bad({0x02, 0x03, 0x00, 0x03, 0x07, 0x99}, false));  // stray trailing byte
  EXPECT_TRUE(bad({0x02, 0x03, 0x00, 0x03, 0x07}, true));         // empty positions tail
  EXPECT_TRUE(bad({0x00, 0x01, 0x00}, false));                    // count 0
  EXPECT_TRUE(bad({0x81, 0x01}, false));                          // count 129
  EXPECT_TRUE(bad({0x02, 0x03}, false));                          // nothing after the bitmap
  EXPECT_TRUE(bad({0x02, 0x03, 0x0C, 0x03}, false));              // value runs past the body
  EXPECT_FALSE(bad({0x01, 0x01, 0x00, 0x00}, false));             // first id 0 is fine
  U32s tiny(1);
  Bytes two = {0x02, 0x03, 0x00, 0x03, 0x07};
  EXPECT_FALSE(sf::decode_short(two, false, tiny, t).has_value());  // buffer too small
}

// Bodies long enough for groups read with whole-word loads, and their short tails.
TEST(FtsShortForm, RoundTripsEveryGapWidthAndFrequency) {
  std::mt19937 rng(7);
  U32s d(128), t(128);
  for (uint32_t n : {1u, 3u, 4u, 5u, 8u, 9u, 17u, 64u, 127u, 128u}) {
    U32s docs(n), tfs(n);
    uint64_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t width = rng() % 4;  // gaps of 1 to 4 bytes
      const uint32_t gap = 1 + rng() % (width == 0 ? 255u : width == 1 ? 65535u : width == 2 ? 16777215u : 60000000u);
      at = i == 0 ? gap - 1 : at + gap;
      docs[i] = static_cast<uint32_t>(at);
      const uint32_t kind = rng() % 4;  // tf 1 (bitmap), one varint byte, several
      tfs[i] = kind < 2 ? 1 : kind == 2 ? 2 + rng() % 126 : 128 + rng() % 100000;
    }
    if (n >= 16) std::fill_n(tfs.begin() + 8, 8, 1u);  // a whole bitmap byte of ones
    Bytes out;
    ASSERT_TRUE(sf::encode_short(out, docs, tfs, Bytes{0x01}).has_value());
    auto r = sf::decode_short(out, true, d, t);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(r->count, n);
    EXPECT_EQ(*r->positions_offset, out.size() - 1);
    EXPECT_EQ(U32s(d.begin(), d.begin() + n), docs) << n;
    EXPECT_EQ(U32s(t.begin(), t.begin() + n), tfs) << n;
  }
  // A zero gap or ids past 32 bits inside a group read with whole-word loads.
  Bytes zero = {0x08, 0xFF, 0x00, 0x05, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x01, 0x01};
  for (int i = 0; i < 16; ++i) zero.push_back(0x00);
  EXPECT_FALSE(sf::decode_short(zero, true, d, t).has_value());
  // Four gaps of 2^30: the group's last id is 2^32. Three, then 2^30 - 5 and four gaps of 1,
  // end on 2^32 - 1.
  Bytes wide = {0x08, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) wide.insert(wide.end(), {0x00, 0x00, 0x00, 0x40});
  wide.insert(wide.end(), {0x00, 0x01, 0x01, 0x01, 0x01});
  for (int i = 0; i < 8; ++i) wide.push_back(0x00);
  EXPECT_FALSE(sf::decode_short(wide, true, d, t).has_value());
  wide[15] = 0xFB, wide[16] = 0xFF, wide[17] = 0xFF, wide[18] = 0x3F;
  ASSERT_TRUE(sf::decode_short(wide, true, d, t).has_value());
  EXPECT_EQ(d[7], UINT32_MAX);
}

TEST(FtsPositions, GoldenGroups) {
  ps::PackScratch s;
  Bytes out;
  ASSERT_TRUE(pos::encode_group(out, U32s{1, 2}, U32s{3, 5, 2}, true, s).has_value());
  EXPECT_EQ(out, (Bytes{0x00, 0x03, 0x05, 0x02}));  // raw: cheaper than two stream headers
  out.clear();
  ASSERT_TRUE(pos::encode_group(out, U32s{1, 2}, U32s{3, 5, 2}, false, s).has_value());
  EXPECT_EQ(out, (Bytes{0x01, 0x03, 0x00, 0x2B, 0x02, 0x00, 0x02}));
  // All tfs 1: stream B is the width byte 0 and the count byte 0.
  out.clear();
  ASSERT_TRUE(pos::encode_group(out, U32s{1, 1}, U32s{4, 9}, false, s).has_value());
  EXPECT_EQ(out, (Bytes{0x01, 0x04, 0x00, 0x94, 0x00, 0x00}));
  out.clear();
  EXPECT_FALSE(pos::encode_group(out, U32s{0}, U32s{}, true, s).has_value());
  EXPECT_FALSE(pos::encode_group(out, U32s{3}, U32s{1, 2}, true, s).has_value());
}

TEST(FtsPositions, GroupIndexRoundTripAndDenseSwitch) {
  std::mt19937 rng(3);
  for (bool allow_raw : {true, false}) {
    for (int round = 0; round < 50; ++round) {
      uint32_t n = 1 + rng() % 128;
      U32s runs, values;
      std::vector<U32s> absolute;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t tf = 1 + (rng() % 4 == 0 ? rng() % 20 : 0);
        runs.push_back(tf);
        U32s abs;
        uint32_t p = rng() % (round % 3 == 0 ? 2000000 : 50);
        for (uint32_t k = 0; k < tf; ++k) {
          uint32_t gap = k == 0 ? p : (rng() % 5 == 0 ? rng() % 100000 : rng() % 3);
          values.push_back(gap);
          p = k == 0 ? p : p + gap;
          abs.push_back(p);
        }
        absolute.push_back(abs);
      }
      ps::PackScratch s;
      Bytes out = {0xEE};  // groups are appended; readers start at the tag
      ASSERT_TRUE(pos::encode_group(out, runs, values, allow_raw, s).has_value());
      if (!allow_raw) EXPECT_EQ(out[1], 1);
      pos::GroupIndex g;
      size_t at = 1;
      ASSERT_TRUE(g.locate(out, at, runs));
      EXPECT_EQ(at, out.size());
      // Sparse then dense access.
      for (uint32_t i = 0; i < n; i += (i < 3 ? 1 : 7)) {
        U32s got;
        ASSERT_TRUE(g.run_positions(out, i, runs[i], got)) << i;
        EXPECT_EQ(got, absolute[i]) << i;
      }
      U32s none;
      EXPECT_FALSE(g.run_positions(out, n, 1, none));
      // Backwards, on a fresh index and on the one just walked: a document before the
      // last one asked for finds its run again. `lazy` parses the second stream on demand.
      pos::GroupIndex fresh, lazy;
      at = 1;
      ASSERT_TRUE(fresh.locate(out, at, runs));
      at = 1;
      ASSERT_TRUE(lazy.locate_first(out, at, runs));
      for (pos::GroupIndex* gi : {&fresh, &g, &lazy})
        for (uint32_t i = n; i-- > 0;) {
          U32s got;
          ASSERT_TRUE(gi->run_positions(out, i, runs[i], got)) << i;
          EXPECT_EQ(got, absolute[i]) << i;
        }
    }
  }
  // The dense switch: third call on doc 2 decodes the group; a third call on doc 100 does not.
  U32s runs(128, 1), values(128);
  for (uint32_t i = 0; i < 128; ++i) values[i] = i * 1000;
  ps::PackScratch s;
  Bytes out;
  ASSERT_TRUE(pos::encode_group(out, runs, values, false, s).has_value());
  for (uint32_t third : {2u, 100u}) {
    pos::GroupIndex g;
    size_t at = 0;
    ASSERT_TRUE(g.locate(out, at, runs));
    U32s got;
    ASSERT_TRUE(g.run_positions(out, 0, 1, got));
    ASSERT_TRUE(g.run_positions(out, 1, 1, got));
    EXPECT_FALSE(g.fully_decoded());
    ASSERT_TRUE(g.run_positions(out, third, 1, got));
    EXPECT_EQ(g.fully_decoded(), third == 2u);
    EXPECT_EQ(got.back(), third * 1000);
  }
}

TEST(FtsPositions, LanesIgnoreTheBytesAfterTheirStream) {
  // Single lanes load eight bytes at a time, past the packed area when the stream goes on:
  // set bits after it (here the last lanes of a group followed by all-ones bytes) must
  // not leak into the values, and a group at the very end of the bytes still reads.
  U32s runs, values;
  for (uint32_t i = 0; i < 37; ++i) {
    runs.push_back(i % 5 == 0 ? 3 : 1);
    values.push_back(i * 77 + 5);
    if (runs.back() == 3) values.insert(values.end(), {1, 300});
  }
  ps::PackScratch s;
  Bytes group;
  ASSERT_TRUE(pos::encode_group(group, runs, values, false, s).has_value());
  for (size_t trailing : {0, 1, 7, 16}) {
    Bytes out = group;
    out.insert(out.end(), trailing, 0xFF);
    pos::GroupIndex g;
    size_t at = 0;
    ASSERT_TRUE(g.locate_first(out, at, runs));
    size_t v = 0;
    for (uint32_t i = 0; i < runs.size(); ++i) {
      U32s want;
      for (uint32_t k = 0; k < runs[i]; ++k, ++v) want.push_back((k ? want.back() : 0) + values[v]);
      U32s got;
      ASSERT_TRUE(g.run_positions(out, i, runs[i], got)) << trailing << " " << i;
      EXPECT_EQ(got, want) << trailing << " " << i;
    }
  }
}

TEST(FtsPositions, LazySecondStreamParsedWhenALongerRunIsRead) {
  // Three documents: runs 1, 2, 1; the second stream (one difference) cut off.
  U32s runs = {1, 2, 1}, values = {10, 20, 5, 30};
  ps::PackScratch s;
  Bytes out;
  ASSERT_TRUE(pos::encode_group(out, runs, values, false, s).has_value());
  pos::GroupIndex full;
  size_t at = 0;
  ASSERT_TRUE(full.locate(out, at, runs));
  Bytes cut(out.begin(), out.end() - 1);
  at = 0;
  EXPECT_FALSE(full.locate(cut, at, runs));
  // The one-position runs need the first stream only; the longer run is refused.
  pos::GroupIndex lazy;
  at = 0;
  ASSERT_TRUE(lazy.locate_first(cut, at, runs));
  U32s got;
  ASSERT_TRUE(lazy.run_positions(cut, 2, 1, got));
  EXPECT_EQ(got, U32s{30});
  got.clear();
  EXPECT_FALSE(lazy.run_positions(cut, 1, 2, got));
  // A zero run is refused once the second stream is needed.
  U32s zero = {1, 2, 0};
  at = 0;
  ASSERT_TRUE(lazy.locate_first(out, at, zero));
  got.clear();
  EXPECT_FALSE(lazy.run_positions(out, 1, 2, got));
}

TEST(FtsPositions, RefusesMalformedGroups) {
  pos::GroupIndex g;
  U32s runs = {2};
  auto refuses = [&](Bytes b) { size_t at = 0; return !g.locate(b, at, runs); };
  EXPECT_TRUE(refuses({}));
  EXPECT_TRUE(refuses({0x02}));                          // unknown tag
  EXPECT_TRUE(refuses({0x00, 0x05}));                    // raw: one value missing
  EXPECT_TRUE(refuses({0x01, 0x21, 0x00}));              // width 33
  EXPECT_TRUE(refuses({0x01, 0x08, 0x00}));              // packed area missing
  EXPECT_TRUE(refuses({0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01}));  // exception index >= count
  // A run whose sums overflow 32 bits.
  Bytes raw = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01};
  size_t at = 0;
  ASSERT_TRUE(g.locate(raw, at, runs));
  U32s got;
  EXPECT_FALSE(g.run_positions(raw, 0, 2, got));
  // Equal successive positions are fine.
  Bytes eq = {0x00, 0x07, 0x00};
  at = 0;
  ASSERT_TRUE(g.locate(eq, at, runs));
  got.clear();
  ASSERT_TRUE(g.run_positions(eq, 0, 2, got));
  EXPECT_EQ(got, (U32s{7, 7}));
}
