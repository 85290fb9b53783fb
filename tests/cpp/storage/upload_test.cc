#include <gtest/gtest.h>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "storage/upload.h"
#include "support/temp_dir.h"

namespace korvel::storage {
namespace {

using storage::StorageError;
using Kind = StorageError::Kind;

Bytes pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + i / 251);
  return Bytes::from_vector(std::move(v));
}

// Wraps a provider so that its multipart uploads fail on chosen steps.
class FaultyUploads final : public storage::StorageProvider {
 public:
  explicit FaultyUploads(std::shared_ptr<storage::StorageProvider> inner) : inner_(std::move(inner)) {}
  int fail_part = -1;       // index of the part that fails
  bool fail_complete = false;
  bool fail_abort = false;
  int parts_handed = 0, parts_run = 0, aborts = 0, completes = 0;

  class Upload final : public storage::MultipartUpload {
   public:
    Upload(FaultyUploads& f, std::unique_ptr<storage::MultipartUpload> in) : f_(f), in_(std::move(in)) {}
    storage::PendingPart put_part(Bytes payload) override {
      const int n = f_.parts_handed++;
      auto inner = in_->put_part(std::move(payload));
      return [this, n, inner]() -> Result<void, storage::ClientError> {
        ++f_.parts_run;
        if (n == f_.fail_part) return unexpected(storage::ClientError::generic("part refused"));
        return inner();
      };
    }
    Result<storage::PutResult, storage::ClientError> complete() override {
      ++f_.completes;
      if (f_.fail_complete) return unexpected(storage::ClientError::generic("completion refused"));
      return in_->complete();
    }
    Result<void, storage::ClientError> abort() override {
      ++f_.aborts;
      auto r = in_->abort();
      if (f_.fail_abort) return unexpected(storage::ClientError::generic("abort refused"));
      return r;
    }

   private:
    FaultyUploads& f_;
    std::unique_ptr<storage::MultipartUpload> in_;
  };

  std::string debug_string() const override { return "FaultyUploads"; }
  Result<storage::ObjectMeta, StorageError> head(std::string_view k) override { return inner_->head(k); }
  Result<storage::ObjectBytes, StorageError> get(std::string_view k) override { return inner_->get(k); }
  Result<Bytes, StorageError> get_range(std::string_view k, uint64_t s, uint64_t e) override {
    return inner_->get_range(k, s, e);
  }
  Result<std::optional<std::string>, StorageError> put_atomic(std::string_view k, Bytes b) override {
    return inner_->put_atomic(k, std::move(b));
  }
  Result<void, StorageError> put_overwrite(std::string_view k, Bytes b) override {
    return inner_->put_overwrite(k, std::move(b));
  }
  Result<std::optional<std::string>, StorageError> put_if_match(std::string_view k, Bytes b,
                                                                std::optional<std::string_view> e) override {
    return inner_->put_if_match(k, std::move(b), e);
  }
  Result<std::unique_ptr<storage::MultipartUpload>, StorageError> put_multipart(std::string_view k) override {
    KORVEL_TRY_ASSIGN(auto up, inner_->put_multipart(k));
    return std::unique_ptr<storage::MultipartUpload>(std::make_unique<Upload>(*this, std::move(up)));
  }
  Result<void, StorageError> delete_object(std::string_view k) override { return inner_->delete_object(k); }
  Result<std::vector<std::pair<std::string, storage::ObjectMeta>>, StorageError> list_with_prefix_metadata(
      std::string_view p) override {
    return inner_->list_with_prefix_metadata(p);
  }
  std::optional<storage::ObjectStoreHandle> object_store_handle(std::string_view k) const override {
    return inner_->object_store_handle(k);
  }
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override { return inner_->usage_meter(); }

 private:
  std::shared_ptr<storage::StorageProvider> inner_;
};

class StorageUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    local = *storage::local_fs::LocalFsStorageProvider::new_with_meter(dir.path(), runtime_metrics::io::UsageMeter::create());
    faulty = std::make_shared<FaultyUploads>(local);
  }
  runtime_metrics::io::UsageSnapshot delta() { return local->usage_meter()->snapshot().since(before); }
  korvel::testing::TempDir dir;
  std::shared_ptr<storage::StorageProvider> local;
  std::shared_ptr<FaultyUploads> faulty;
  runtime_metrics::io::UsageSnapshot before;
  const MultipartShape shape{16, 3};  // 16-byte parts in waves of 3
};

TEST_F(StorageUpload, GroupSize) {
  for (auto [n, g] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 4}, {9, 4}}) {
    EXPECT_EQ(multipart_group_size(n), g) << n;
  }
  EXPECT_GE(multipart_group_size(), 1u);
}

TEST_F(StorageUpload, BelowTheThresholdIsOneCreateOnlyPut) {
  before = local->usage_meter()->snapshot();
  ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, "blob/a", pattern(99), 100, shape));
  EXPECT_EQ(local->get("blob/a")->bytes, pattern(99));
  EXPECT_EQ(delta().put_count, 1u);
  EXPECT_EQ(delta().put_bytes, 99u);
  EXPECT_EQ(faulty->parts_handed, 0);
  // An existing object refuses the single put.
  auto again = put_bytes_multipart_or_atomic(faulty, "blob/a", pattern(50), 100, shape);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Kind::PreconditionFailed);
  EXPECT_EQ(again.error().to_string(), "precondition failed: blob/a");
  // An empty buffer is a zero-byte put.
  ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, "blob/empty", Bytes(), 1, shape));
  EXPECT_EQ(local->head("blob/empty")->size, 0u);
}

TEST_F(StorageUpload, AtAndAboveTheThresholdIsMultipartInWaves) {
  struct Case {
    size_t len;
    int parts;
  };
  for (const Case& c : {Case{100, 7}, Case{96, 6}, Case{101, 7}, Case{16, 1}}) {
    SCOPED_TRACE(c.len);
    const std::string key = "blob/m" + std::to_string(c.len);
    ASSERT_TRUE(local->put_atomic(key, Bytes::copy_of("old")));  // multipart replaces
    faulty->parts_handed = 0;
    before = local->usage_meter()->snapshot();
    ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, key, pattern(c.len), c.len, shape));
    EXPECT_EQ(local->get(key)->bytes, pattern(c.len));
    EXPECT_EQ(faulty->parts_handed, c.parts);
    EXPECT_EQ(delta().put_count, uint64_t(c.parts + 2));  // start, parts, completion
    EXPECT_EQ(delta().put_bytes, c.len);
  }
}

TEST_F(StorageUpload, RealPartSizeSplitsAtEightMiB) {
  const size_t len = 2 * kMultipartPartSize + 5;
  faulty->parts_handed = 0;
  ASSERT_TRUE(put_bytes_multipart_or_atomic(faulty, "blob/big", pattern(len), 1));
  EXPECT_EQ(faulty->parts_handed, 3);
  EXPECT_EQ(local->get("blob/big")->bytes, pattern(len));
}

TEST_F(StorageUpload, AFailedPartAbortsAndStopsTheUpload) {
  faulty->fail_part = 4;  // in the second wave of three
  faulty->fail_abort = true;  // a failing abort does not hide the part's error
  auto r = put_bytes_multipart_or_atomic(faulty, "blob/f", pattern(160), 10, shape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Permanent);
  EXPECT_EQ(r.error().to_string(), "permanent error: blob/f \u2014 part refused");
  EXPECT_EQ(faulty->parts_handed, 6);  // the third wave is never handed over
  EXPECT_EQ(faulty->aborts, 1);
  EXPECT_EQ(faulty->completes, 0);
  EXPECT_FALSE(local->head("blob/f"));
  EXPECT_TRUE(local->list_with_prefix("blob")->empty());
}

TEST_F(StorageUpload, AFailedCompletionAborts) {
  faulty->fail_complete = true;
  auto r = put_superfile_multipart(faulty, "blob/c", pattern(40), shape);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "permanent error: blob/c \u2014 completion refused");
  EXPECT_EQ(faulty->aborts, 1);
  EXPECT_FALSE(local->head("blob/c"));
}

}  // namespace
}  // namespace korvel::storage
