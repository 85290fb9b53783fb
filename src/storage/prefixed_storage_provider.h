// PrefixedStorageProvider: a sub-tree of another provider presented as a provider of
// its own. Keys are joined to a fixed sub-prefix by plain concatenation; listed keys
// come back with it removed. Locking, atomicity and conditional-write guarantees are
// the inner provider's for the joined keys; the meter is the inner provider's.
#pragma once
#include <memory>
#include <string>

#include "storage/storage_provider.h"

namespace korvel::storage {

class PrefixedStorageProvider final : public StorageProvider {
 public:
  // `prefix` gets one '/' appended unless it is empty or already ends with one.
  static std::shared_ptr<PrefixedStorageProvider> create(std::shared_ptr<StorageProvider> inner,
                                                         std::string_view prefix);
  PrefixedStorageProvider(std::shared_ptr<StorageProvider> inner, std::string sub_prefix)
      : inner_(std::move(inner)), sub_prefix_(std::move(sub_prefix)) {}

  const std::string& sub_prefix() const { return sub_prefix_; }

  std::string debug_string() const override;
  Result<ObjectMeta, StorageError> head(std::string_view key) override;
  Result<ObjectBytes, StorageError> get(std::string_view key) override;
  Result<std::optional<ObjectBytes>, StorageError> get_if_none_match(std::string_view key,
                                                                   std::string_view etag) override;
  Result<Bytes, StorageError> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<TailBytes, StorageError> tail(std::string_view key, uint64_t n) override;
  Result<std::optional<std::string>, StorageError> put_atomic(std::string_view key, Bytes body) override;
  Result<void, StorageError> put_overwrite(std::string_view key, Bytes body) override;
  Result<bool, StorageError> adopt_local_file(std::string_view key, const std::filesystem::path& file) override;
  Result<std::optional<std::string>, StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) override;
  Result<std::unique_ptr<MultipartUpload>, StorageError> put_multipart(std::string_view key) override;
  Result<void, StorageError> delete_object(std::string_view key) override;
  // Inner listing of the joined prefix; a listed key that does not start with the
  // sub-prefix is a Permanent error (an inner provider bug must not become a wrong key).
  Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError> list_with_prefix_metadata(
      std::string_view prefix) override;
  Result<std::vector<std::string>, StorageError> list_with_prefix(std::string_view prefix) override;
  std::optional<ObjectStoreHandle> object_store_handle(std::string_view key) const override;
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override;
  std::optional<std::filesystem::path> local_path(std::string_view key) const override;

 private:
  std::string join(std::string_view key) const { return sub_prefix_ + std::string(key); }
  Result<std::string, StorageError> relative(std::string key, std::string_view joined_prefix) const;

  std::shared_ptr<StorageProvider> inner_;
  std::string sub_prefix_;  // empty or ending with '/'
};

}  // namespace korvel::storage
