// LocalFsStorageProvider: the StorageProvider over one local directory. The object with
// key "a/b/c" is the file <root>/a/b/c (see LocalFileStore for staging, durability and
// store etags). Objects of at most 4096 bytes carry a content etag ("c:" + BLAKE3-256
// hex of their bytes) in head, get and the puts, so a compare-and-set on a small object
// depends only on its bytes; listings always report store etags.
//
// put_if_match with an etag is a compare-and-swap that holds across threads and
// processes: it takes the provider's in-process lock, then an exclusive flock on the
// ".lock" file of the key's directory (<root>/.lock for a one-segment key,
// <root>/_supertable/.lock for the empty key), re-checking after the lock that the
// locked file is still the one at that path. Only writers that also use put_if_match
// are excluded; a concurrent put_overwrite is not. The provider never re-issues a call.
#pragma once
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "storage/local_fs/local_file_store.h"
#include "storage/storage_provider.h"

namespace korvel::storage::local_fs {

// Objects up to this size are reported with content etags.
inline constexpr uint64_t kContentEtagMaxSize = 4096;

// "c:" followed by the 64 lower-case hex digits of the BLAKE3-256 digest of `bytes`.
std::string content_etag(std::span<const uint8_t> bytes);

class LocalFsStorageProvider final : public StorageProvider {
 public:
  // Creates `root` and its missing parents, opens the backend on its canonical form.
  // Failure: Permanent naming the root.
  static Result<std::shared_ptr<LocalFsStorageProvider>, StorageError> new_with_meter(
      std::filesystem::path root, std::shared_ptr<runtime_metrics::io::UsageMeter> meter);

  // The backend location of a key, or Permanent naming the key.
  Result<std::string, StorageError> path(std::string_view key) const;
  // The etag to report for an existing object of `size` bytes at `location`: a content
  // etag (the object is read again, unmetered) up to 4096 bytes, else `store_etag`.
  Result<std::optional<std::string>, ClientError> reported_etag(std::string_view location,
                                                                uint64_t size,
                                                                std::optional<std::string> store_etag) const;

  std::string debug_string() const override;
  Result<ObjectMeta, StorageError> head(std::string_view key) override;
  Result<ObjectBytes, StorageError> get(std::string_view key) override;
  Result<Bytes, StorageError> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<std::optional<std::string>, StorageError> put_atomic(std::string_view key, Bytes body) override;
  Result<void, StorageError> put_overwrite(std::string_view key, Bytes body) override;
  Result<bool, StorageError> adopt_local_file(std::string_view key, const std::filesystem::path& file) override;
  Result<std::optional<std::string>, StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) override;
  Result<std::unique_ptr<MultipartUpload>, StorageError> put_multipart(std::string_view key) override;
  Result<void, StorageError> delete_object(std::string_view key) override;
  Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError> list_with_prefix_metadata(
      std::string_view prefix) override;
  std::optional<ObjectStoreHandle> object_store_handle(std::string_view key) const override;
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override;
  std::optional<std::filesystem::path> local_path(std::string_view key) const override;

  // The root directory as passed to the constructor.
  const std::filesystem::path& root() const { return root_; }
  // The lock file guarding conditional writes to `key` (the key must parse).
  std::filesystem::path lock_file_path(std::string_view key) const;

  LocalFsStorageProvider(std::filesystem::path root, std::shared_ptr<LocalFileStore> store,
                         std::shared_ptr<runtime_metrics::io::UsageMeter> meter)
      : root_(std::move(root)), store_(std::move(store)), commit_lock_(std::make_shared<std::mutex>()),
        meter_(std::move(meter)) {}

 private:
  Result<std::optional<std::string>, StorageError> put_create(std::string_view key, Bytes body);
  Result<std::optional<std::string>, StorageError> compare_and_swap(std::string_view key,
                                                                    const std::string& location,
                                                                    Bytes body, std::string_view expected);

  std::filesystem::path root_;                                // as passed in
  std::shared_ptr<LocalFileStore> store_;                     // on the canonical root
  std::shared_ptr<std::mutex> commit_lock_;                   // serialises this instance's CAS writes
  std::shared_ptr<runtime_metrics::io::UsageMeter> meter_;
};

}  // namespace korvel::storage::local_fs
