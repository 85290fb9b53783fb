// Shared pieces of the snapshot tests: a local provider in a temporary directory and a
// wrapper provider that counts reads and can hide etags or fail reads.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

inline std::shared_ptr<storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Delegates to an inner provider; counts gets, and can drop etags or fail gets.
class WrappedProvider final : public storage::StorageProvider {
 public:
  explicit WrappedProvider(std::shared_ptr<storage::StorageProvider> inner) : inner_(std::move(inner)) {}
  std::atomic<int> gets{0};
  std::atomic<bool> hide_etags{false};
  std::atomic<bool> fail_gets{false};

  std::string debug_string() const override { return "WrappedProvider"; }
  Result<storage::ObjectMeta, storage::StorageError> head(std::string_view key) override { return inner_->head(key); }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override {
    ++gets;
    if (fail_gets) return unexpected(storage::StorageError::transient_exhausted(std::string(key), "injected outage"));
    auto r = inner_->get(key);
    if (r && hide_etags) r->meta.etag.reset();
    return r;
  }
  Result<Bytes, storage::StorageError> get_range(std::string_view key, uint64_t s, uint64_t e) override {
    return inner_->get_range(key, s, e);
  }
  Result<std::optional<std::string>, storage::StorageError> put_atomic(std::string_view key, Bytes body) override {
    return inner_->put_atomic(key, std::move(body));
  }
  Result<void, storage::StorageError> put_overwrite(std::string_view key, Bytes body) override {
    return inner_->put_overwrite(key, std::move(body));
  }
  Result<std::optional<std::string>, storage::StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) override {
    return inner_->put_if_match(key, std::move(body), expected);
  }
  Result<std::unique_ptr<storage::MultipartUpload>, storage::StorageError> put_multipart(std::string_view key) override {
    return inner_->put_multipart(key);
  }
  Result<void, storage::StorageError> delete_object(std::string_view key) override { return inner_->delete_object(key); }
  Result<std::vector<std::pair<std::string, storage::ObjectMeta>>, storage::StorageError> list_with_prefix_metadata(
      std::string_view prefix) override {
    return inner_->list_with_prefix_metadata(prefix);
  }
  std::optional<storage::ObjectStoreHandle> object_store_handle(std::string_view key) const override {
    return inner_->object_store_handle(key);
  }
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override { return inner_->usage_meter(); }

 private:
  std::shared_ptr<storage::StorageProvider> inner_;
};

}  // namespace korvel::testing
