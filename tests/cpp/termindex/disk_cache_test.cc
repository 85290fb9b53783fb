// The manifest disk cache: start-up registration, verified hits, eviction, and
// concurrent stores of one digest.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "supertable/manifest/disk_cache.h"
#include "support/temp_dir.h"

using namespace korvel;
using namespace korvel::supertable::manifest;
using disk_cache::ManifestDiskCache;
using korvel::testing::TempDir;
using part::ContentHash;

namespace {
Bytes bytes_of(std::string s) { return Bytes::copy_of(std::string_view(s)); }
ContentHash hash_of(const std::string& s) { return ContentHash::of(std::string_view(s)); }
size_t files_in(const std::filesystem::path& d) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(d)) n += e.is_regular_file();
  return n;
}
}  // namespace

TEST(ManifestDiskCache, StartupRegistersValidNamesOnly) {
  TempDir dir;
  auto d = dir.path() / "t" / "manifest-parts";
  std::string a(60, 'a');
  auto ha = hash_of(a);
  dir.write("t/manifest-parts/part-" + ha.to_hex() + ".avro.zst", a);
  std::string upper = hash_of("x").to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  dir.write("t/manifest-parts/part-" + upper + ".avro.zst", "x");
  dir.write("t/manifest-parts/part-" + ha.to_hex() + ".avro.zst.123-0.tmp", "partial");
  dir.write("t/manifest-parts/part-abc.avro.zst", "short digest");
  dir.write("t/manifest-parts/notes.txt", "other");
  auto c = ManifestDiskCache::create(d, 1000);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->entry_count(), 2u);
  EXPECT_EQ((*c)->total_bytes(), 61u);
  EXPECT_FALSE(std::filesystem::exists(d / ("part-" + ha.to_hex() + ".avro.zst.123-0.tmp")));
  EXPECT_TRUE(std::filesystem::exists(d / "notes.txt"));
  EXPECT_EQ(*(*c)->get(ha), bytes_of(a));
  // An upper-case name is counted, but objects are read under their lower-case name:
  // the first lookup forgets it.
  EXPECT_FALSE((*c)->get(hash_of("x")).has_value());
  EXPECT_EQ((*c)->total_bytes(), 60u);
}

TEST(ManifestDiskCache, CorruptOrVanishedFilesBecomeMisses) {
  TempDir dir;
  auto c = *ManifestDiskCache::create(dir.path(), 1000);
  std::string a = "aaaa", b = "bbbbbb";
  c->put(hash_of(a), bytes_of(a));
  c->put(hash_of(b), bytes_of(b));
  EXPECT_EQ(c->total_bytes(), 10u);
  std::ofstream(c->cache_path(hash_of(a)), std::ios::trunc) << "AAAA";
  EXPECT_FALSE(c->get(hash_of(a)).has_value());
  EXPECT_FALSE(std::filesystem::exists(c->cache_path(hash_of(a))));
  EXPECT_EQ(c->total_bytes(), 6u);
  std::filesystem::remove(c->cache_path(hash_of(b)));
  EXPECT_FALSE(c->get(hash_of(b)).has_value());
  EXPECT_EQ(c->entry_count(), 0u);
  EXPECT_EQ(c->total_bytes(), 0u);
  // A second miss on a forgotten entry subtracts nothing more.
  EXPECT_FALSE(c->get(hash_of(b)).has_value());
  EXPECT_EQ(c->total_bytes(), 0u);

  // Storing a registered digest does nothing, even with other bytes.
  c->put(hash_of(a), bytes_of(a));
  c->put(hash_of(a), bytes_of("different"));
  EXPECT_EQ(*c->get(hash_of(a)), bytes_of(a));
}

TEST(ManifestDiskCache, EvictsLeastRecentlyUsed) {
  TempDir dir;
  auto c = *ManifestDiskCache::create(dir.path(), 150);
  std::string x(60, 'x'), y(60, 'y'), z(60, 'z');
  c->put(hash_of(x), bytes_of(x));
  c->put(hash_of(y), bytes_of(y));
  ASSERT_TRUE(c->get(hash_of(x)).has_value());  // y is now the least recently used
  c->put(hash_of(z), bytes_of(z));
  EXPECT_TRUE(c->contains(hash_of(x)));
  EXPECT_FALSE(c->contains(hash_of(y)));
  EXPECT_TRUE(c->contains(hash_of(z)));
  EXPECT_EQ(c->total_bytes(), 120u);
  EXPECT_FALSE(std::filesystem::exists(c->cache_path(hash_of(y))));

  std::string big(151, 'b');
  c->put(hash_of(big), bytes_of(big));  // larger than the budget: nothing stored or evicted
  EXPECT_EQ(c->entry_count(), 2u);

  // Reservations of stores in progress can fill the budget: eviction frees what it can,
  // the store is skipped and the evicted entries stay evicted.
  ASSERT_TRUE(c->reserve(30));
  EXPECT_FALSE(c->reserve(150));
  EXPECT_EQ(c->entry_count(), 0u);
  EXPECT_EQ(c->total_bytes(), 30u);
}

TEST(ManifestDiskCache, ConcurrentStoresOfOneDigest) {
  TempDir dir;
  auto c = *ManifestDiskCache::create(dir.path(), 1 << 20);
  std::string v(4096, 'q');
  auto h = hash_of(v);
  EXPECT_NE(c->tmp_path(h), c->tmp_path(h));
  EXPECT_TRUE(c->tmp_path(h).string().ends_with(".tmp"));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { c->put(h, bytes_of(v)); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->entry_count(), 1u);
  EXPECT_EQ(c->total_bytes(), 4096u);
  EXPECT_EQ(files_in(dir.path()), 1u);  // no temporary file left behind
  EXPECT_EQ(*c->get(h), bytes_of(v));
}
