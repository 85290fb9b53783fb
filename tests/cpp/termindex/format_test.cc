// Term-index artifacts: golden bytes of root and slice objects, posting encoding, and
// the exact refusal of damaged input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ti_util.h"
#include "utils/blake3_hash.h"
#include "utils/varint.h"

using namespace ti_test;
using format::Posting;
using format::Root;
using format::Slice;

namespace {
// Spaces are skipped so that test vectors can be grouped by field. Digits are read in pairs, "2c"
// giving 44; a single digit left at the end is ignored, and std::stoi throws when a pair does not
// start with a hex digit.
std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string clean;
  for (char c : h)
    if (c != ' ') clean.push_back(c);
  for (size_t i = 0; i + 1 < clean.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(clean.substr(i, 2), nullptr, 16)));
  return out;
}
std::string hexs(std::span<const uint8_t> b) { return utils::to_hex(b); }
std::string err_text(const TermIndexError& e) { return e.text(); }
}  // namespace

TEST(ManifestTermIndexFormat, RootGoldenBytes) {
  // An empty root is 20 bytes: the 8-byte magic, then version 3, the superfile count and the
  // segment count as little-endian 32-bit numbers. The refusal cases below patch bytes at these
  // offsets.
  EXPECT_EQ(hexs(Root{}.encode()), "4b52565449445831" "03000000" "00000000" "00000000");
  Root r;
  SuperfileId id;
  for (int i = 0; i < 16; ++i) id.value.bytes[i] = static_cast<uint8_t>(i);
  r.superfile_ids = {id};
  // A negative id minimum shows the sign extension: -2 is written as 16 little-endian bytes, fe
  // followed by fifteen ff.
  r.id_mins = {-2};
  format::SliceRef ref{"a", "b", {}, 300};
  ref.hash.bytes.fill(0x11);
  // The second segment has no slices and is still written, as a slice count of 0, so segment
  // positions survive a round trip.
  r.segments = {format::Segment{{ref}}, format::Segment{}};
  // After the ids come two segments. The first holds one slice: each key behind a 32-bit length,
  // the 32-byte hash (64 digits of '1' are 32 bytes of 0x11), and the slice length 300 as a 64-bit
  // 2c01000000000000.
  auto want = "4b52565449445831 03000000 01000000 000102030405060708090a0b0c0d0e0f "
              "feffffffffffffffffffffffffffffff 02000000 01000000 01000000 61 01000000 62 " +
              std::string(64, '1') + " 2c01000000000000 00000000";
  EXPECT_EQ(r.encode(), unhex(want));
  auto back = Root::decode(unhex(want));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, r);
  // Encoding the decoded root again must give the same bytes, so equal roots keep equal content
  // hashes.
  EXPECT_EQ(back->encode(), unhex(want));
}

TEST(ManifestTermIndexFormat, SliceGoldenBytes) {
  build::SliceBuilder b;
  std::vector<uint8_t> run;
  // A run starts with its posting count as a varint; the postings follow without separators.
  utils::varint::write_u64_varint(run, 1);
  format::push_posting(run, Posting{0, 2, 1.5f, format::LocBlocks{7, 3}});
  // Byte by byte: count 1, superfile 0, df 2, the float 1.5 as little-endian 0000c03f, location
  // tag 1 for LocBlocks, then its fields 7 and 3. That makes ten bytes.
  EXPECT_EQ(hexs(run), "0100020000c03f010703");
  b.add(key(1, "a"), run);
  auto f = std::move(b).finish();
  ASSERT_TRUE(f.has_value());
  std::string dict = "0003311f6102000a" "311f61" "000000000000000000000000" "01000000" "01000000" "20000000"
                     "0800000000000000";
  // The header is 28 bytes: magic, 32-bit version, and the 64-bit lengths of dictionary and
  // postings. Here 0x2b is the 43 dictionary bytes and 0x0a the ten-byte run, which closes the
  // slice.
  auto want = unhex("4b525654534c4331" "01000000" "2b00000000000000" "0a00000000000000" + dict +
                    "0100020000c03f010703");
  EXPECT_EQ(hexs(f->bytes), hexs(want));
  EXPECT_EQ(f->ref.first_key, key(1, "a"));
  EXPECT_EQ(f->ref.last_key, key(1, "a"));
  EXPECT_EQ(f->ref.length, f->bytes.size());
  // The reference's hash and length cover the whole object, header included, not just the
  // postings.
  EXPECT_EQ(f->ref.hash.bytes, utils::blake3(f->bytes));
  auto s = Slice::open(f->bytes);
  ASSERT_TRUE(s.has_value());
  auto e = s->dict.lookup(key(1, "a"));
  // The lookup has two layers: the outer one tells whether it worked, the inner one whether the
  // key is there.
  ASSERT_TRUE(e.has_value() && e->has_value());
  auto postings = s->run_at(**e);
  ASSERT_TRUE(postings.has_value());
  EXPECT_EQ(*postings, (std::vector<Posting>{Posting{0, 2, 1.5f, format::LocBlocks{7, 3}}}));
  // A slice without keys has no first or last key to put in a reference, so finish refuses it.
  EXPECT_FALSE(std::move(build::SliceBuilder{}).finish().has_value());
}

TEST(ManifestTermIndexFormat, PostingsRoundTripEveryLocation) {
  // NaN is unequal to itself under plain float comparison, so this row passes only if Posting's
  // equality goes by something else, such as the bits.
  float nan_payload = std::bit_cast<float>(0x7fc01234u);
  for (const auto& p : std::vector<Posting>{
           {0, 0, std::numeric_limits<float>::infinity(), format::LocUnknown{}},
           {4294967295u, UINT64_MAX, -0.0f, format::LocBlocks{UINT64_MAX, 4294967295u}},
           {5, 1, nan_payload, format::LocShort{9, 8}},
           {6, 1, 2.0f, format::LocInline{4294967295u, 7}}}) {
    std::vector<uint8_t> b;
    format::push_posting(b, p);
    size_t pos = 0;
    auto back = format::read_posting(b, pos);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, p);
    // The reader has to stop exactly at the end of what was written, since the next posting in a
    // run starts there.
    EXPECT_EQ(pos, b.size());
  }
}

TEST(ManifestTermIndexFormat, RefusalsNameTheField) {
  auto root_ok = Root{}.encode();
  // Both helpers take the vector by value, so a case damages its own copy and the good bytes can
  // be used again.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  auto plus = [](std::vector<uint8_t> b, std::vector<uint8_t> extra) {
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // Most inputs break off one field later than the one before, and the error names the field that
  // ran out. With byte 12 set to 1 the root claims one superfile, but only 4 bytes remain for its
  // 16-byte id. Versions below and above 3 are both refused.
  std::vector<Case> roots = {
      {std::vector<uint8_t>(7, 'K'), "root"},
      {unhex("4b52565449445831 0300"), "root"},
      {with(root_ok, 0, 'X'), "root: bad magic"},
      {with(root_ok, 8, 2), "root: unsupported version 2 (expected 3)"},
      {with(root_ok, 8, 4), "root: unsupported version 4 (expected 3)"},
      {plus(root_ok, {0}), "root: trailing bytes"},
      {with(root_ok, 12, 1), "root superfile id"},
      {unhex("4b52565449445831 03000000 00000000"), "root segment count"},
      {unhex("4b52565449445831 03000000 00000000 01000000"), "segment slice count"},
      {unhex("4b52565449445831 03000000 00000000 01000000 01000000 05000000 61"), "slice first key"},
      {unhex("4b52565449445831 03000000 00000000 01000000 01000000 00000000 ffffffff"), "slice last key"},
      {unhex("4b52565449445831 03000000 00000000 01000000 01000000 00000000 00000000 1111"), "slice hash"},
  };
  for (const auto& c : roots) {
    auto r = Root::decode(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().kind(), TermIndexError::Kind::Malformed);
    EXPECT_EQ(err_text(r.error()), c.want);
  }
  // text() is the bare message; to_string() puts the error kind in front of it.
  EXPECT_EQ(Root::decode(with(root_ok, 0, 'X')).error().to_string(), "term-index artifact malformed: root: bad magic");

  build::SliceBuilder b;
  b.add(key(1, "a"), unhex("01 00 02 0000c03f 00"));
  auto slice = std::move(b).finish()->bytes;
  // Byte 12 starts the dictionary length and byte 20 the postings length. The run above is 8 bytes
  // long: a length of 9 reaches past the end, while 7 leaves one byte over and is reported as
  // trailing.
  std::vector<Case> slices = {
      {with(slice, 8, 2), "slice: unsupported version 2 (expected 1)"},
      {std::vector<uint8_t>(slice.begin(), slice.begin() + 7), "slice"},
      {plus(slice, {0}), "slice: trailing bytes"},
      {with(slice, 12, 0xff), "slice dictionary"},
      {with(slice, 20, static_cast<uint8_t>(slice[20] + 1)), "slice postings"},
      {with(slice, 20, static_cast<uint8_t>(slice[20] - 1)), "slice: trailing bytes"},
      {std::vector<uint8_t>(slice.begin(), slice.begin() + 20), "slice postings length"},
  };
  for (const auto& c : slices) {
    auto r = Slice::open(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(err_text(r.error()), c.want);
  }

  // In 8080808010 the last byte contributes 0x10 << 28, one more than a 32-bit field can hold, and
  // it is refused rather than cut to 0. A lone 80 announces another varint byte that never comes.
  std::vector<Case> postings = {
      {unhex("00 00 0000c03f 07"), "posting: unknown location tag 7"},
      {unhex("8080808010"), "posting superfile"},  // 2^32
      {unhex("00 00 0000c0"), "posting bound"},
      {unhex("00 00 0000c03f"), "posting location tag"},
      {unhex("00"), "posting df"},
      {unhex("00 00 0000c03f 01 80"), "location offset"},
      {unhex("00 00 0000c03f 02 00 8080808010"), "location len"},
      {unhex("00 00 0000c03f 03 8080808010"), "inline doc id"},
      {unhex("00 00 0000c03f 03 00"), "inline tf"},
  };
  for (const auto& c : postings) {
    size_t pos = 0;
    auto r = format::read_posting(c.bytes, pos);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(err_text(r.error()), c.want);
  }

  // Runs: a count that says 2 over 3 postings, or over 1.
  auto run_text = [&](std::vector<uint8_t> run) {
    // The builder takes the run's bytes as given, so a wrong count gets through add, finish and
    // open and shows up only in run_at.
    build::SliceBuilder sb;
    sb.add(key(1, "a"), run);
    auto bytes = std::move(sb).finish()->bytes;
    auto s = Slice::open(bytes);
    auto e = s->dict.lookup(key(1, "a"));
    auto r = s->run_at(**e);
    return r ? std::string("ok") : err_text(r.error());
  };
  std::vector<uint8_t> one;
  format::push_posting(one, Posting{0, 1, 1.0f, format::LocUnknown{}});
  auto run_of = [&](uint8_t count, int n) {
    std::vector<uint8_t> r{count};
    for (int i = 0; i < n; ++i) r.insert(r.end(), one.begin(), one.end());
    return r;
  };
  EXPECT_EQ(run_text(run_of(2, 2)), "ok");
  EXPECT_EQ(run_text(run_of(2, 3)), "run: trailing bytes");
  // The second posting would start at the end of the run, so its first field is the one reported
  // missing.
  EXPECT_EQ(run_text(run_of(2, 1)), "posting superfile");
  auto s = Slice::open(slice);
  EXPECT_EQ(err_text(s->run_at(utils::terms::InlineEntry{1, 1}).error()), "slice entry is not a postings range");
  EXPECT_EQ(err_text(s->run_at(utils::terms::PostingsEntry{0, 100, false}).error()),
            "slice entry range past postings region");
  // UINT64_MAX + 2 wraps around to 1, which would pass a plain end-of-range test against the
  // 8-byte region; the overflow therefore has its own refusal.
  EXPECT_EQ(err_text(s->run_at(utils::terms::PostingsEntry{UINT64_MAX, 2, false}).error()), "slice entry range");
}
