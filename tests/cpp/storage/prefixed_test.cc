#include <gtest/gtest.h>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "storage/prefixed_storage_provider.h"
#include "support/temp_dir.h"

namespace korvel::storage {
namespace {

class StoragePrefixed : public ::testing::Test {
 protected:
  void SetUp() override {
    inner = *local_fs::LocalFsStorageProvider::new_with_meter(dir.path(), runtime_metrics::io::UsageMeter::create());
  }
  korvel::testing::TempDir dir;
  std::shared_ptr<StorageProvider> inner;
};

TEST_F(StoragePrefixed, SubPrefixGetsOneTrailingSlash) {
  EXPECT_EQ(PrefixedStorageProvider::create(inner, "vi")->sub_prefix(), "vi/");
  EXPECT_EQ(PrefixedStorageProvider::create(inner, "vi/")->sub_prefix(), "vi/");
  EXPECT_EQ(PrefixedStorageProvider::create(inner, "")->sub_prefix(), "");
  EXPECT_EQ(PrefixedStorageProvider::create(inner, "vi")->debug_string().rfind("PrefixedStorageProvider { inner: ", 0), 0u);
}

TEST_F(StoragePrefixed, KeysLiveBelowTheSubPrefixAndListRelative) {
  auto vi = PrefixedStorageProvider::create(inner, "vi");
  auto other = PrefixedStorageProvider::create(inner, "_korvel_7_vector_index");
  ASSERT_TRUE(vi->put_atomic("data/x", Bytes::copy_of("x")));
  ASSERT_TRUE(other->put_atomic("data/x", Bytes::copy_of("y")));
  EXPECT_EQ(inner->get("vi/data/x")->bytes.to_string(), "x");
  EXPECT_EQ(*vi->list_with_prefix("data"), (std::vector<std::string>{"data/x"}));
  EXPECT_EQ(*vi->list_with_prefix(""), (std::vector<std::string>{"data/x"}));
  EXPECT_EQ(vi->list_with_prefix_metadata("")->at(0).first, "data/x");
  EXPECT_EQ(vi->get("data/x")->bytes.to_string(), "x");
  EXPECT_EQ(other->get("data/x")->bytes.to_string(), "y");
  EXPECT_EQ(*vi->local_path("data/x"), dir.path() / "vi" / "data" / "x");
  // Errors name the joined key.
  EXPECT_EQ(vi->head("data/none").error().to_string(), "not found: vi/data/none");
  // One meter for the whole tree; the hidden companion's reads land in its classes.
  EXPECT_EQ(vi->usage_meter().get(), inner->usage_meter().get());
  const auto before = inner->usage_meter()->snapshot();
  ASSERT_TRUE(other->get("data/x"));
  EXPECT_EQ(inner->usage_meter()->snapshot().since(before).get_by_class[2].get_count, 1u);
  // A conditional write through the view locks the joined key's directory.
  auto e = vi->head("data/x")->etag;
  ASSERT_TRUE(vi->put_if_match("data/x", Bytes::copy_of("z"), *e));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vi" / "data" / ".lock"));
}

TEST_F(StoragePrefixed, ListedKeyOutsideThePrefixIsAnError) {
  // A sub-prefix with a leading '/' is joined verbatim; the local provider normalises
  // the listing and answers keys without it, which the view must refuse, not mangle.
  auto odd = PrefixedStorageProvider::create(inner, "/vi");
  ASSERT_TRUE(inner->put_atomic("vi/a", Bytes::copy_of("a")));
  auto r = odd->list_with_prefix("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Permanent);
  EXPECT_FALSE(odd->list_with_prefix_metadata(""));
}

}  // namespace
}  // namespace korvel::storage
