/*
 * Pins the byte layout of the tombstones sidecar and the refusals of its decoder. Sidecars are
 * built in memory, encoded and compared with golden hex, then decoded and compared with what went
 * in. Other tests hand damaged bytes to the decoder and check the exact error text, or a fragment
 * of it where the bitmap itself is at fault. Two tests also read data files through data_file and
 * unhex, so they depend on KORVEL_TEST_DATA or on the working directory.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <roaring/roaring.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "supertable/wal/tombstones_codec.h"

namespace korvel::supertable::wal {
namespace {

// Characters that are not hex digits are skipped, so literals and data files can be spaced and
// wrapped freely. Digits are taken in pairs and an odd last one is dropped silently: "ab c" gives
// the single byte 0xab.
std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02x}", x);
  return s;
}
// A file that cannot be opened yields an empty string rather than an error, so the calling test
// has to notice missing data itself.
std::string data_file(const std::string& name) {
  const char* dir = std::getenv("KORVEL_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/cpp/data") + "/tombstones/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sidecar shared with the Python cross-check: an array, a bitset and a run
// container, sealed.
TombstonesSidecar mixed_sidecar() {
  TombstonesSidecar s;
  s.deleted.add(1);
  s.deleted.add(5);
  // These 5000 even offsets exceed the 4096 values an array container can hold, which forces a
  // bitset. No two are adjacent, so runOptimize below has no reason to turn them into runs.
  for (uint32_t v = 0; v < 10000; v += 2) s.deleted.add(65536 + v);
  for (uint32_t v = 100; v < 300; ++v) s.deleted.add(131072 + v);
  // Single adds leave the 200 consecutive values in an array container; this call is what makes
  // them a run.
  s.deleted.runOptimize();
  auto id = manifest::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  s.seal = SealRecord{*id, SealClock::time_point(std::chrono::milliseconds(1700000000123))};
  return s;
}

TEST(TombstonesCodec, GoldenEmptyUnsealed) {
  auto bytes = encode_sidecar(TombstonesSidecar{});
  ASSERT_TRUE(bytes);
  // The literal is split at the field borders: magic, version, seal flag, bitmap length, bitmap.
  // An empty bitmap still serializes to 8 bytes, so its length field is 8 and not 0.
  EXPECT_EQ(hex(*bytes), "4b5256544f4d4200" "01000000" "00" "08000000" "3a30000000000000");
  auto back = decode_sidecar(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->deleted.isEmpty());
  EXPECT_FALSE(back->seal);
}

TEST(TombstonesCodec, GoldenSmallArraySealed) {
  TombstonesSidecar s;
  s.deleted.add(1);
  s.deleted.add(5);
  // A time before 1970 shows that milliseconds are stored as a signed 64-bit little-endian number:
  // -1500 becomes 24fa followed by six ff bytes.
  s.seal = SealRecord{*manifest::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff"),
                      SealClock::time_point(std::chrono::milliseconds(-1500))};
  auto bytes = encode_sidecar(s);
  ASSERT_TRUE(bytes);
  // With the flag at 1, a 16-byte id and an 8-byte time sit between the flag and the bitmap
  // length. The length 0x14 is 20: 16 bytes of bitmap header plus two 16-bit values.
  EXPECT_EQ(hex(*bytes),
            "4b5256544f4d4200" "01000000" "01" "00112233445566778899aabbccddeeff" "24faffffffffffff"
            "14000000" "3a300000" "01000000" "00000100" "10000000" "0100" "0500");
  auto back = decode_sidecar(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->deleted == s.deleted);
  EXPECT_EQ(back->seal, s.seal);
}

// The same bytes are checked against an independent bitmap reader in Python.
TEST(TombstonesCodec, GoldenMixedContainersMatchSharedFile) {
  auto bytes = encode_sidecar(mixed_sidecar());
  ASSERT_TRUE(bytes);
  // Passing the file through unhex and back removes its spacing and letter case from the
  // comparison, and a mismatch prints as readable hex.
  EXPECT_EQ(hex(*bytes), hex(unhex(data_file("mixed_sealed.hex"))));
  auto back = decode_sidecar(unhex(data_file("mixed_sealed.hex")));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->deleted.cardinality(), 2u + 5000u + 200u);
  // 299 is the last offset of the run, so an end that is off by one shows here; 65537 is an odd
  // offset between two set bits of the bitset.
  EXPECT_TRUE(back->deleted.contains(131072 + 299));
  EXPECT_FALSE(back->deleted.contains(65537));
}

// A bitmap written by the Python library (portable serialization), read here.
TEST(TombstonesCodec, ReadsForeignSerialization) {
  auto bytes = unhex(data_file("pyroaring_bitmap.hex"));
  // Tells a missing data file apart from a bitmap that fails to parse.
  ASSERT_FALSE(bytes.empty());
  auto bm = read_portable_bitmap(bytes);
  ASSERT_TRUE(bm) << bm.error();
  EXPECT_EQ(bm->cardinality(), 2u + 5000u + 200u);
}

TEST(TombstonesCodec, RoundTripKeepsMillisecondsAndDropsBelow) {
  TombstonesSidecar s;
  for (uint32_t v : {0u, 7u, 4000000000u}) s.deleted.add(v);
  // The 456789 nanoseconds below the millisecond do not survive encoding, so the seal time is
  // compared with the truncated value and not with t.
  const auto t = SealClock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
  s.seal = SealRecord{manifest::Uuid::new_v4(), t};
  auto back = decode_sidecar(*encode_sidecar(s));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->deleted == s.deleted);
  EXPECT_EQ(back->seal->sealed_at, SealClock::time_point(std::chrono::milliseconds(1700000000123)));
  // Before 1970 the floor goes down.
  s.seal->sealed_at = SealClock::time_point(std::chrono::nanoseconds(-1500000));
  back = decode_sidecar(*encode_sidecar(s));
  // -1.5 ms must become -2. Rounding toward zero would give -1, a time later than the real seal.
  EXPECT_EQ(back->seal->sealed_at, SealClock::time_point(std::chrono::milliseconds(-2)));
}

TEST(TombstonesCodec, DecodeErrors) {
  const std::vector<uint8_t> good = *encode_sidecar(TombstonesSidecar{});
  // Edits a copy of the valid unsealed sidecar, so the cases stay independent. Without a seal the
  // offsets are fixed: version at byte 8, seal flag at 12, bitmap length from 13.
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  std::vector<uint8_t> sealed_header = unhex("4b5256544f4d4200 01000000 01 0011223344");
  // The cases also pin the order of checks. Eight bytes with a wrong magic report the magic and
  // not the missing version, and the twelve-byte input passes magic and version before it lacks
  // the flag byte.
  std::vector<Case> cases = {
      {"five bytes", {1, 2, 3, 4, 5}, "sidecar truncated: need 8 bytes, have 5"},
      {"twelve bytes", std::vector<uint8_t>(good.begin(), good.begin() + 12), "sidecar truncated: need 1 bytes, have 0"},
      {"cut in compaction id", sealed_header, "sidecar truncated: need 16 bytes, have 5"},
      {"bad magic before length", {'K', 'R', 'V', 'T', 'O', 'M', 'X', 0},
       "bad magic — expected [75, 82, 86, 84, 79, 77, 66, 0], got [75, 82, 86, 84, 79, 77, 88, 0]"},
      {"version 2", with([](auto& b) { b[8] = 2; }), "unsupported schema version 2; this build supports up to 1"},
      {"seal flag 2", with([](auto& b) { b[12] = 2; }), "invalid seal_flag byte 2; must be 0 or 1"},
      {"length past end", with([](auto& b) { b[13] = 9; }), "bitmap length 9 exceeds remaining bytes 8"},
      {"trailing byte", with([](auto& b) { b.push_back(0); }), "trailing garbage after bitmap: 1 unexpected bytes"},
  };
  for (const auto& c : cases) {
    auto r = decode_sidecar(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  // Version 0 reads like 1; slack inside the declared slice is not examined.
  EXPECT_TRUE(decode_sidecar(with([](auto& b) { b[8] = 0; })));
  // The declared length grows from 8 to 10 together with the two added bytes, so nothing trails
  // the slice and the bitmap simply ends before it does.
  auto slack = with([](auto& b) {
    b[13] = 10;
    b.push_back(0xAB);
    b.push_back(0xCD);
  });
  EXPECT_TRUE(decode_sidecar(slack));
}

// Bitmaps that the library would accept on bounds alone but that break the ordering
// invariants are refused.
TEST(TombstonesCodec, StructurallyInvalidBitmapsAreRefused) {
  struct Case {
    std::string name;
    std::string bitmap_hex;
    std::string reason;
  };
  // Each input breaks one rule and keeps the rest plausible. The overlapping runs cover 0 to 9 and
  // 5 to 14 and declare 20 values, the plain sum of both lengths, so a count check alone would
  // accept them.
  std::vector<Case> cases = {
      {"array values descending", "3a300000 01000000 00000100 10000000 0500 0100", "not strictly ascending"},
      {"array duplicate", "3a300000 01000000 00000100 10000000 0500 0500", "not strictly ascending"},
      {"keys descending", "3a300000 02000000 0200 0000 0100 0000 18000000 1a000000 0100 0100",
       "keys not strictly ascending"},
      {"run past container end", "3b300000 01 0000 0a00 0100 f0ff 1f00", "passes the container end"},
      {"runs overlap", "3b300000 01 0000 1300 0200 0000 0900 0500 0900", "overlap"},
      {"run count wrong", "3b300000 01 0000 0400 0100 0000 0900", "declares"},
      {"unknown cookie", "01020304", "unknown cookie"},
      {"truncated array", "3a300000 01000000 00000300 10000000 0100", "truncated"},
  };
  for (const auto& c : cases) {
    auto bitmap = unhex(c.bitmap_hex);
    std::vector<uint8_t> sidecar = unhex("4b5256544f4d4200 01000000 00");
    // Writes the true bitmap size as four little-endian bytes, so the outer length checks pass and
    // the refusal comes from the bitmap reader.
    for (int i = 0; i < 4; ++i) sidecar.push_back(static_cast<uint8_t>(bitmap.size() >> (8 * i)));
    sidecar.insert(sidecar.end(), bitmap.begin(), bitmap.end());
    auto r = decode_sidecar(sidecar);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), SidecarCodecError::Kind::BitmapDeserialize) << c.name;
    EXPECT_NE(r.error().to_string().find(c.reason), std::string::npos) << c.name << ": " << r.error().to_string();
  }
  // A bitset whose declared cardinality disagrees with its bits.
  std::vector<uint8_t> bitset = unhex("3a300000 01000000 0000 0010 10000000");
  bitset.resize(bitset.size() + 8192, 0xFF);  // 65536 bits set, 4097 declared
  // Called without the sidecar around it, so the error is the reader's own text. The header stores
  // cardinality minus one: 0x1000 means 4097.
  auto r = read_portable_bitmap(bitset);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("declares 4097"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace korvel::supertable::wal
