// Shared pieces of the persisted vector state tests: a local provider in a temporary
// directory behind a wrapper that counts reads and can fail chosen ranged reads, and
// small superfile entries with vector summaries.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/manifest/superfile_entry.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// Delegates to a local provider; counts whole gets and ranged reads, fails the ranged
// reads starting at the offsets in `fail_range_starts`, and can hide its local paths.
class CountingProvider final : public storage::StorageProvider {
 public:
  explicit CountingProvider(const std::filesystem::path& root) {
    auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
    EXPECT_TRUE(p.has_value());
    inner_ = *p;
  }
  std::atomic<int> gets{0};
  std::atomic<int> ranges{0};
  std::set<uint64_t> fail_range_starts;
  bool expose_local_path = true;

  std::string debug_string() const override { return "CountingProvider"; }
  Result<storage::ObjectMeta, storage::StorageError> head(std::string_view key) override { return inner_->head(key); }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override {
    ++gets;
    return inner_->get(key);
  }
  Result<Bytes, storage::StorageError> get_range(std::string_view key, uint64_t s, uint64_t e) override {
    ++ranges;
    if (fail_range_starts.count(s))
      return unexpected(storage::StorageError::transient_exhausted(std::string(key), "range " + std::to_string(s)));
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
  std::optional<std::filesystem::path> local_path(std::string_view key) const override {
    return expose_local_path ? inner_->local_path(key) : std::nullopt;
  }

 private:
  std::shared_ptr<storage::StorageProvider> inner_;
};

// An appended superfile (identity and locator differ) numbered n.
inline std::shared_ptr<supertable::manifest::SuperfileEntry> vec_entry(uint8_t n) {
  auto e = std::make_shared<supertable::manifest::SuperfileEntry>();
  e->superfile_id.value.bytes = {0xAA, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, n};
  e->uri.value = e->superfile_id.value;
  e->uri.value.bytes[0] = 0xBB;
  e->n_docs = 10;
  e->id_min = n * 100;
  e->id_max = n * 100 + 9;
  return e;
}

}  // namespace korvel::testing
