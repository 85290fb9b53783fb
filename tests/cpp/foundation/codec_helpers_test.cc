/*
 * Checks the checksum, varint, hash and number-formatting helpers against fixed values and against
 * themselves: split input must give the same result as whole input, and encoded values must decode
 * to what went in. Varint reads share a position that the caller owns and that moves past each
 * decoded value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/crc32c.h"
#include "utils/blake3_hash.h"
#include "utils/plain_number.h"
#include "utils/varint.h"

namespace ck = korvel::utils::checksum;
using korvel::utils::varint::read_u64_varint;

namespace {
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Crc32c, CheckValueEmptyAndChaining) {
  EXPECT_EQ(ck::crc32c(span_of("123456789")), 0xE3069283u);
  EXPECT_EQ(ck::crc32c({}), 0u);
  std::string stream(1000, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 31 + 7);
  uint32_t whole = ck::crc32c(span_of(stream));
  for (size_t cut : {0u, 1u, 7u, 8u, 500u, 999u, 1000u}) {
    // The running value is the checksum of the bytes so far, starting from 0 for none. The
    // temporary substring lives until the call returns, which is as long as the span needs it.
    // Cuts at 0 and 1000 make one half empty.
    uint32_t c = ck::crc32c_append(0, span_of(stream.substr(0, cut)));
    c = ck::crc32c_append(c, span_of(stream.substr(cut)));
    EXPECT_EQ(c, whole) << cut;
  }
  EXPECT_EQ(ck::crc32c_append(whole, {}), whole);
}

TEST(Varint, DecodeCases) {
  struct Case { std::vector<uint8_t> in; std::optional<uint64_t> value; size_t pos_after; };
  std::vector<uint8_t> max9(9, 0xFF);
  auto with = [](std::vector<uint8_t> v, uint8_t last) { v.push_back(last); return v; };
  // AC 02 gives 44 + (2 << 7) = 300, and 80 00 shows that a longer form of 0 is accepted. Nine
  // bytes carry 63 bits, so a tenth may add just one more: 01 completes UINT64_MAX, 02 would
  // overflow. An eleventh byte or a missing last byte is refused.
  std::vector<Case> cases = {
      {{0x05}, 5, 1},
      {{0xAC, 0x02}, 300, 2},
      {{0x80, 0x00}, 0, 2},
      {with(max9, 0x01), UINT64_MAX, 10},
      {with(max9, 0x02), std::nullopt, 0},
      {with(std::vector<uint8_t>(10, 0xFF), 0x00), std::nullopt, 0},
      {{0x80}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto v = read_u64_varint(c.in, pos);
    EXPECT_EQ(v, c.value);
    if (c.value) EXPECT_EQ(pos, c.pos_after);
  }
  std::vector<uint8_t> one{0x01};
  size_t pos = 1;
  // Starting at the end of the buffer yields nothing and leaves the position alone.
  EXPECT_EQ(read_u64_varint(one, pos), std::nullopt);
  EXPECT_EQ(pos, 1u);
}

TEST(Varint, RoundTrip) {
  std::vector<uint8_t> buf;
  // 127 and 128 sit on either side of the step from one byte to two; UINT64_MAX takes ten.
  std::vector<uint64_t> vals = {0, 1, 127, 128, 300, 1ull << 35, UINT64_MAX};
  for (auto v : vals) korvel::utils::varint::write_u64_varint(buf, v);
  size_t pos = 0;
  // The values lie back to back, so one wrong length would spoil the reads after it.
  for (auto v : vals) EXPECT_EQ(read_u64_varint(buf, pos), v);
  EXPECT_EQ(pos, buf.size());
}

TEST(Blake3, KnownDigest) {
  // Digest of the empty input, from the reference test vectors.
  EXPECT_EQ(korvel::utils::to_hex(korvel::utils::blake3(std::string_view{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  korvel::utils::Blake3Hasher h;
  h.update(span_of("ab"));
  h.update(span_of("c"));
  EXPECT_EQ(h.finalize(), korvel::utils::blake3(std::string_view("abc")));
}

// Message and profile numbers: shortest round-trip digits, never an exponent.
TEST(PlainNumber, ShortestDigitsWithoutExponent) {
  struct Case { double v; const char* text; };
  for (auto c : std::vector<Case>{{1.0, "1"}, {0.5, "0.5"}, {0.1, "0.1"}, {-0.00001, "-0.00001"},
                                  {1e20, "100000000000000000000"}, {0.000123456, "0.000123456"},
                                  {2.5e-9, "0.0000000025"}, {0.0, "0"}}) {
    EXPECT_EQ(korvel::utils::plain_double(c.v), c.text);
    // Parsing the text must give back the identical double, so exact equality is intended.
    EXPECT_EQ(std::stod(korvel::utils::plain_double(c.v)), c.v);
  }
}
