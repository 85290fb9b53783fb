/*
 * Checks how a superfile's Parquet footer is read and rewritten, from raw Thrift bytes up to
 * region ranges, and how version strings parse. Footer input starts as the hand-written metadata
 * kNoKv, into which with_kv splices a key-value list using replace_key_values, itself under test.
 * From there the bytes go two ways: file_of frames them as a file for read_kv_metadata, and md_of
 * decodes them for the functions that look up regions. Most footer tests lean on with_kv, so a
 * break in the rewrite can fail them too. The shared constants never change, so the tests can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "superfile/format/footer/footer.h"
#include "superfile/format/footer/thrift_walker.h"
#include "superfile/format/version.h"

namespace footer = korvel::superfile::format::footer;
namespace thrift = korvel::superfile::format::footer::thrift;
using korvel::superfile::format::Version;

namespace {

// A minimal FileMetaData: version 1, empty schema, 0 rows, no row groups, created_by "x".
const std::vector<uint8_t> kFields1To4 = {0x15, 0x02,                                            // 1: version 1
                                          0x19, 0x1C, 0x48, 0x06, 's', 'c', 'h', 'e', 'm', 'a',  // 2: root
                                          0x15, 0x00, 0x00,                                      //    0 children
                                          0x16, 0x00,                                            // 3: 0 rows
                                          0x19, 0x0C};                                           // 4: no groups
std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// 0x28 packs a field-id delta of 2 and type 8 (binary) into one byte: 4 + 2 = 6, with field 5
// skipped. Both vectors are built at startup in order of definition, so kFields1To4 has to stay
// above this line.
const std::vector<uint8_t> kNoKv = concat(kFields1To4, {0x28, 0x01, 'x', 0x00});  // 6: created_by "x"


std::vector<uint8_t> with_kv(const std::vector<thrift::KeyValueEntry>& kv) {
  auto r = thrift::replace_key_values(kNoKv, kv);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// A whole "file": magic, metadata, length, magic.
std::vector<uint8_t> file_of(const std::vector<uint8_t>& md) {
  std::vector<uint8_t> f = {'P', 'A', 'R', '1'};
  f.insert(f.end(), md.begin(), md.end());
  uint32_t n = static_cast<uint32_t>(md.size());
  // Low byte first, as the Parquet trailer requires: n = 300 (0x012C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  f.insert(f.end(), {'P', 'A', 'R', '1'});
  return f;
}

// Encodes and decodes rather than filling a FileMetadata by hand, so repeated keys and absent
// values arrive as a real footer carries them.
footer::FileMetadata md_of(const std::vector<thrift::KeyValueEntry>& kv) {
  auto md = footer::FileMetadata::decode(with_kv(kv));
  EXPECT_TRUE(md.has_value()) << (md ? "" : md.error().to_string());
  return *md;
}

}  // namespace

TEST(SuperfileFooterTest, ThriftRewriteGoldenBytes) {
  // Field 5 goes between 4 and 6; field 6's header changes from delta 2 to delta 1, its
  // value bytes stay. An absent value writes no field 2.
  const std::vector<uint8_t> expect = concat(kFields1To4, {
                                       0x19, 0x2C, 0x18, 0x01, 'a', 0x18, 0x01, 'b', 0x00,          // 5: a=b
                                       0x18, 0x01, 'c', 0x00,                                       // 5: c
                                       0x18, 0x01, 'x', 0x00});                                     // 6, stop
  auto out = with_kv({{"a", "b"}, {"c", std::nullopt}});
  EXPECT_EQ(out, expect);
  // Removing the list again restores the original bytes exactly.
  auto back = thrift::replace_key_values(out, std::nullopt);
  ASSERT_TRUE(back.has_value());
  // Field 6's header has to go back from 0x18 to 0x28 once field 5 is gone.
  EXPECT_EQ(*back, kNoKv);
  // An empty list stays an empty list, distinct from no list.
  auto empty = thrift::decode_key_values(with_kv({}));
  // Two layers: the outer result says whether the bytes decoded, the inner optional whether field
  // 5 was there at all.
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto none = thrift::decode_key_values(kNoKv);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Absent and empty values decode apart.
  auto kv = thrift::decode_key_values(with_kv({{"k", ""}, {"k2", std::nullopt}}));
  ASSERT_TRUE(kv.has_value());
  EXPECT_EQ(**kv, (thrift::KeyValueList{{"k", ""}, {"k2", std::nullopt}}));
}

TEST(SuperfileFooterTest, ThriftWalkerRefusesCorruptBytes) {
  auto full = with_kv({{"key", "value"}});
  // Every truncation is an error, never a read past the end.
  for (size_t n = 0; n < full.size(); ++n) {
    // The longest prefix lacks only the final stop byte, so even a struct whose fields are all
    // complete must be refused without it.
    auto r = thrift::walk_struct(std::span(full).first(n));
    EXPECT_FALSE(r.has_value()) << n;
  }
  // 0xFC means "struct elements, size follows as a varint", and the varint is 4294967295. The one
  // byte left can hold a single empty struct, so the claimed size must not be believed.
  std::vector<uint8_t> huge_list = {0x19, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  EXPECT_FALSE(thrift::walk_struct(huge_list).has_value());
  std::vector<uint8_t> deep;
  // Each 0x1C opens field 1 as a struct inside the one before, so 200 bytes ask for 200 levels,
  // none of them closed.
  for (int i = 0; i < 200; ++i) deep.push_back(0x1C);  // struct in struct ...
  EXPECT_FALSE(thrift::walk_struct(deep).has_value());
}

TEST(SuperfileFooterTest, ReadKvMetadataChecks) {
  auto msg = [](std::span<const uint8_t> b) {
    auto r = footer::read_kv_metadata(b);
    return r ? std::string("ok") : r.error().to_string();
  };
  // One byte short of the 12 that two magics and a length take. The closing magic is correct, so
  // the size alone has to be refused.
  std::vector<uint8_t> eleven = {0, 0, 0, 0, 0, 0, 0, 'P', 'A', 'R', '1'};
  EXPECT_EQ(msg(eleven), "malformed parquet: not a Parquet file (missing PAR1)");
  auto f = file_of(with_kv({{"a", "1"}}));
  f.back() = 'X';
  EXPECT_EQ(msg(f), "malformed parquet: not a Parquet file (missing PAR1)");
  // Footer length n - 8 passes the length test and fails to decode; n - 7 is out of range.
  std::vector<uint8_t> g(20, 0xEE);
  // 20 - 8 = 12 makes the metadata start exactly at offset 0, the largest length that fits. The
  // 0xEE filler is then what fails to decode.
  uint32_t len = static_cast<uint32_t>(g.size() - 8);
  std::memcpy(g.data() + g.size() - 8, &len, 4);
  std::memcpy(g.data() + g.size() - 4, "PAR1", 4);
  auto r = footer::read_kv_metadata(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), footer::FooterError::Kind::Parquet);
  // 13 bytes of metadata would have to start at offset -1.
  len += 1;
  std::memcpy(g.data() + g.size() - 8, &len, 4);
  EXPECT_EQ(msg(g), "malformed parquet: footer length out of range");

  // In the map the last value of a repeated key wins, and a key without a value is left out.
  auto ok = footer::read_kv_metadata(file_of(with_kv({{"a", "1"}, {"b", std::nullopt}, {"a", "2"}})));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (footer::KvMap{{"a", "2"}}));
}

TEST(SuperfileFooterTest, RegionResolutionAndDuplicates) {
  struct Case {
    std::vector<thrift::KeyValueEntry> kv;
    bool resolves;
  };
  // Offset and length must come as a pair, and one broken region fails the whole lookup, even
  // beside a complete one as in the last case. Numbers may have a leading '+', but no '-', blanks
  // or empty text, and must fit 64 bits: 2^64 - 1 passes, 2^64 does not. Since 2^64 - 1 with
  // length 3 resolves, success does not mean that offset + length fits.
  const Case cases[] = {
      {{}, true},
      {{{"krv.fts.offset", "+12"}, {"krv.fts.length", "3"}}, true},
      {{{"krv.fts.offset", "4"}}, false},
      {{{"krv.fts.offset", ""}, {"krv.fts.length", "3"}}, false},
      {{{"krv.fts.offset", "+"}, {"krv.fts.length", "3"}}, false},
      {{{"krv.fts.offset", "-0"}, {"krv.fts.length", "3"}}, false},
      {{{"krv.fts.offset", " 12"}, {"krv.fts.length", "3"}}, false},
      {{{"krv.fts.offset", "12 "}, {"krv.fts.length", "3"}}, false},
      {{{"krv.fts.offset", "18446744073709551616"}, {"krv.fts.length", "3"}}, false},
      {{{"krv.fts.offset", "18446744073709551615"}, {"krv.fts.length", "3"}}, true},
      {{{"krv.fts.offset", "1"}, {"krv.vec.offset", "1"}, {"krv.vec.length", "1"}}, false},
  };
  for (const auto& c : cases) {
    auto r = footer::resolved_regions(md_of(c.kv));
    // The first entry's value labels a failing case; the empty case has no kv[0] to read.
    EXPECT_EQ(r.has_value(), c.resolves) << (c.kv.empty() ? "" : c.kv[0].value.value_or("?"));
  }
  auto r = footer::resolved_regions(md_of({{"krv.fts.offset", "+12"}, {"krv.fts.length", "3"},
                                           {"krv.ids.offset", "15"}, {"krv.ids.length", "30"}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fts, (footer::RegionRange{12, 3}));
  EXPECT_FALSE(r->vec.has_value());
  EXPECT_EQ(r->ids, (footer::RegionRange{15, 30}));
  auto none = footer::resolved_regions(md_of({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->fts || none->vec || none->ids);

  EXPECT_FALSE(footer::has_duplicated_region_key(md_of({})));
  EXPECT_FALSE(footer::has_duplicated_region_key(md_of({{"x", "1"}, {"x", "2"}})));
  EXPECT_TRUE(footer::has_duplicated_region_key(md_of({{"krv.vec.length", "1"}, {"krv.vec.length", std::nullopt}})));
  // The entry without a value is skipped and does not erase the "1" before it. The map therefore
  // hides the duplicate, which is why has_duplicated_region_key takes the metadata instead.
  auto m = footer::extract_kv_map(md_of({{"krv.vec.length", "1"}, {"krv.vec.length", std::nullopt}}));
  EXPECT_EQ(m, (footer::KvMap{{"krv.vec.length", "1"}}));
}

TEST(SuperfileFormatTest, Versions) {
  for (const char* ok : {"1.1.0", "1.9.3", "01.1.0"}) {
    auto v = Version::parse(ok);
    ASSERT_TRUE(v.has_value()) << ok;
    EXPECT_TRUE(Version::is_compatible_with_current(*v)) << ok;
  }
  EXPECT_FALSE(Version::is_compatible_with_current(*Version::parse("2.0.0")));
  // Too few parts, too many, an empty part, a prefix, a patch of 2^32 (one above the largest
  // accepted), and no text.
  for (const char* bad : {"1.1", "1.1.0.0", "1..0", "v1.1.0", "1.1.4294967296", ""})
    EXPECT_FALSE(Version::parse(bad).has_value()) << bad;
  EXPECT_EQ(Version::parse("1.2.4294967295")->patch, 4294967295u);
  EXPECT_EQ(Version::parse("1.1.0")->to_string(), "1.1.0");
}
