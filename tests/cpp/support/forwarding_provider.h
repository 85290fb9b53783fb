// A storage provider that hands every call to an inner provider: the base of test
// wrappers that count, alter or fail a few calls and pass the rest through.
// get_if_none_match, tail and local_path keep the interface's defaults, so they go
// through this wrapper's own get/head/get_range.
#pragma once
#include <memory>
#include <string>

#include "storage/storage_provider.h"

namespace korvel::testing {

class ForwardingProvider : public storage::StorageProvider {
 public:
  explicit ForwardingProvider(std::shared_ptr<storage::StorageProvider> inner) : inner_(std::move(inner)) {}

  std::string debug_string() const override { return "ForwardingProvider(" + inner_->debug_string() + ")"; }
  Result<storage::ObjectMeta, storage::StorageError> head(std::string_view key) override { return inner_->head(key); }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override { return inner_->get(key); }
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

 protected:
  const std::shared_ptr<storage::StorageProvider>& inner() const { return inner_; }

 private:
  std::shared_ptr<storage::StorageProvider> inner_;
};

}  // namespace korvel::testing
