/*
 * Pins down two stored formats: the names of superfile objects and their local cache files, and
 * the byte layout of a set of deleted ids. Names are built from one fixed uuid and parsed back,
 * with near misses that must be refused. The id sets are encoded and decoded, then damaged byte by
 * byte to check which error is reported.
 */
#include <gtest/gtest.h>

#include "supertable/hidden_deleted.h"
#include "supertable/manifest/superfile_names.h"
#include "utils/int128.h"

namespace korvel::supertable {
namespace {

using manifest::SuperfileUri;

const char* kU = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
SuperfileUri uri() { return SuperfileUri{*manifest::Uuid::parse(kU)}; }

TEST(SnapshotNames, ObjectKeysAndParsers) {
  EXPECT_EQ(manifest::superfile_storage_path(uri(), std::nullopt), std::string("data/seg-") + kU + ".sf.parquet");
  EXPECT_EQ(manifest::superfile_storage_path(uri(), "orders"), std::string("data/orders-") + kU + ".sf.parquet");
  // A stem "seg" gives the no-stem key.
  EXPECT_EQ(manifest::superfile_storage_path(uri(), "seg"), manifest::superfile_storage_path(uri(), std::nullopt));
  struct Case {
    std::string key;
    bool parses;
  };
  // The uuid may be upper case and without hyphens, and a stem may contain a hyphen. A missing
  // stem, an extra directory on either side of data/, and text between seg- and the uuid are
  // refused.
  std::vector<Case> cases = {
      {std::string("data/seg-") + kU + ".sf.parquet", true},
      {"data/seg-3F2504E04F8941D39A0C0305E82C3301.sf.parquet", true},
      {std::string("data/my-stem-") + kU + ".sf.parquet", true},
      {std::string("data/") + kU + ".sf.parquet", false},
      {std::string("data/x/seg-") + kU + ".sf.parquet", false},
      {std::string("t/data/seg-") + kU + ".sf.parquet", false},
      {std::string("data/seg-zz-") + kU + ".sf.parquet", false},
      {std::string("data/seg-") + kU + ".parquet", false},
  };
  for (const auto& c : cases) {
    auto r = manifest::uri_from_storage_path(c.key);
    EXPECT_EQ(r.has_value(), c.parses) << c.key;
    if (r) EXPECT_EQ(*r, uri()) << c.key;
  }
}

TEST(SnapshotNames, CacheFileNames) {
  const std::string whole = manifest::cache_filename(uri());
  EXPECT_EQ(whole, std::string("seg-") + kU + ".sf.parquet");
  EXPECT_EQ(manifest::cache_tmp_filename(uri(), 42), whole + ".42.tmp");
  EXPECT_EQ(manifest::cache_hole_filename(uri()), whole + ".hole");
  EXPECT_EQ(manifest::uri_from_cache_filename(whole), uri());
  EXPECT_EQ(manifest::uri_from_cache_tmp_filename(whole + ".42.tmp"), uri());
  // The number before .tmp may be missing altogether, but once its dot is there it needs decimal
  // digits: an empty number and 4a both fail.
  EXPECT_EQ(manifest::uri_from_cache_tmp_filename(whole + ".tmp"), uri());
  EXPECT_FALSE(manifest::uri_from_cache_tmp_filename(whole + "..tmp"));
  EXPECT_FALSE(manifest::uri_from_cache_tmp_filename(whole + ".4a.tmp"));
  EXPECT_EQ(manifest::uri_from_cache_hole_filename(whole + ".hole"), uri());
  // The parsers don't accept each other's names, so a partial download or a .hole file can't pass
  // for a whole superfile.
  EXPECT_FALSE(manifest::uri_from_cache_filename(whole + ".42.tmp"));
  EXPECT_FALSE(manifest::uri_from_cache_filename(whole + ".hole"));
  EXPECT_FALSE(manifest::uri_from_cache_tmp_filename(whole));
  EXPECT_FALSE(manifest::uri_from_cache_hole_filename(whole));
  EXPECT_EQ(manifest::debug_string(uri()), std::string("SuperfileUri(") + kU + ")");
}

TEST(SnapshotHiddenDeleted, EncodeSortsAndDeduplicates) {
  auto empty = hidden_deleted::encode_deleted_ids({});
  // The header is 9 bytes: four of magic, one of version and a four-byte count, lowest byte first.
  EXPECT_EQ(empty, (std::vector<uint8_t>{'H', 'D', 'E', 'L', 1, 0, 0, 0, 0}));
  EXPECT_TRUE((*hidden_deleted::decode_deleted_ids(empty))->empty());
  std::vector<StableId> a{5, 3, 5}, b{3, 5};
  auto ea = hidden_deleted::encode_deleted_ids(a);
  EXPECT_EQ(ea, hidden_deleted::encode_deleted_ids(b));
  EXPECT_EQ(ea[5], 2);
  std::vector<StableId> neg{1, -1};
  auto en = hidden_deleted::encode_deleted_ids(neg);
  // Ids take 16 bytes and sort as signed numbers, so -1 comes before 1 and fills bytes 9 to 24
  // with 0xFF.
  for (int i = 9; i < 25; ++i) EXPECT_EQ(en[i], 0xFF);
  auto back = hidden_deleted::decode_deleted_ids(en);
  ASSERT_TRUE(back);
  EXPECT_EQ(**back, (std::vector<StableId>{-1, 1}));
}

TEST(SnapshotHiddenDeleted, DecodeErrors) {
  std::vector<StableId> two{3, 5};
  // 9 header bytes and two ids of 16 make 41 bytes, with the ids starting at 9 and 25.
  const auto good = hidden_deleted::encode_deleted_ids(two);
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The length must match the count exactly, so a byte too many is also called truncated. The
  // version case has a surplus byte as well, which shows that the version is checked before the
  // length. Copying the first id over the second gives a duplicate, and swapping them gives 5, 3;
  // both break the strict order.
  std::vector<Case> cases = {
      {{'H', 'D', 'E', 'L', 1, 0, 0, 0}, "deleted-id set truncated"},
      {with([](auto& b) { b.push_back(0); }), "deleted-id set truncated"},
      {with([](auto& b) { b.pop_back(); }), "deleted-id set truncated"},
      {with([](auto& b) { b[0] = 'X'; }), "deleted-id set bad magic"},
      {with([](auto& b) {
         b[4] = 2;
         b.push_back(0);
       }),
       "deleted-id set unsupported version 2"},
      {with([](auto& b) { std::copy(b.begin() + 9, b.begin() + 25, b.begin() + 25); }),
       "deleted-id set not strictly ascending on the wire"},
      {with([](auto& b) { std::swap_ranges(b.begin() + 9, b.begin() + 25, b.begin() + 25); }),
       "deleted-id set not strictly ascending on the wire"},
  };
  for (const auto& c : cases) {
    auto r = hidden_deleted::decode_deleted_ids(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace korvel::supertable
