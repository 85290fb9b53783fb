// CloudStorageProvider: the StorageProvider behaviour the S3, GCS and Azure providers
// share over their object-store clients: keys joined below a bucket prefix, client
// errors translated, the shared retry rule on reads and unconditional writes, every
// successful request metered once, reads recorded in the I/O timeline. The three
// providers differ only in what a Shape states (their conditional GET, their tail
// read, their error translation) and in construction and debug form.
//
// Re-issued under the retry rule: get, get_if_none_match, get_range, tail (n > 0),
// put_atomic and put_overwrite. Never re-issued: head, put_if_match, put_multipart,
// delete and listings. A create-only put that meets an existing object on a re-issue
// reads the object back and succeeds when it holds exactly the caller's bytes (an
// earlier attempt landed but its answer was lost).
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "storage/cloud/http_object_store.h"
#include "storage/retry.h"
#include "storage/storage_provider.h"

namespace korvel::storage::cloud {

struct ProviderShape {
  // A conditional GET of its own for get_if_none_match (else the interface default).
  bool own_get_if_none_match = true;
  // tail(n > 0) as one suffix-range GET (else head, then get_range).
  bool suffix_tail = true;
  // Whole-object reads log each re-issue (a short body counts as a transient failure).
  bool get_logs_reissue = false;
  // The client-error translation (S3 adds its refused-credential check).
  StorageError (*translate)(std::string uri, const ClientError& e) = &storage::translate;
};

class CloudStorageProvider : public StorageProvider {
 public:
  CloudStorageProvider(std::string prefix, std::shared_ptr<CloudObjectStore> store, ProviderShape shape);

  // The store location of a key: leading '/' dropped, joined below the prefix, checked
  // by the client's path rules; Permanent naming the key otherwise.
  Result<std::string, StorageError> path(std::string_view key) const;
  // The catalog puts the connection's meter in place right after construction.
  void set_usage_meter(std::shared_ptr<runtime_metrics::io::UsageMeter> meter);
  // Replaces the re-issue policy (tests make the sleeps instant).
  void set_retry_policy(retry::RetryPolicy policy) { policy_ = std::move(policy); }
  // The prefix with leading and trailing '/' removed.
  const std::string& prefix() const { return prefix_; }
  const std::shared_ptr<CloudObjectStore>& store() const { return store_; }

  Result<ObjectMeta, StorageError> head(std::string_view key) override;
  Result<ObjectBytes, StorageError> get(std::string_view key) override;
  Result<std::optional<ObjectBytes>, StorageError> get_if_none_match(std::string_view key,
                                                                   std::string_view etag) override;
  Result<Bytes, StorageError> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<TailBytes, StorageError> tail(std::string_view key, uint64_t n) override;
  Result<std::optional<std::string>, StorageError> put_atomic(std::string_view key, Bytes body) override;
  Result<void, StorageError> put_overwrite(std::string_view key, Bytes body) override;
  Result<std::optional<std::string>, StorageError> put_if_match(
      std::string_view key, Bytes body, std::optional<std::string_view> expected) override;
  Result<std::unique_ptr<MultipartUpload>, StorageError> put_multipart(std::string_view key) override;
  Result<void, StorageError> delete_object(std::string_view key) override;
  Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError> list_with_prefix_metadata(
      std::string_view prefix) override;
  std::optional<ObjectStoreHandle> object_store_handle(std::string_view key) const override;
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override;

 protected:
  StorageError translate(std::string_view key, const ClientError& e) const {
    return shape_.translate(std::string(key), e);
  }

  std::string prefix_;
  std::shared_ptr<CloudObjectStore> store_;
  ProviderShape shape_;
  std::atomic<std::shared_ptr<runtime_metrics::io::UsageMeter>> meter_;
  retry::RetryPolicy policy_;
};

// The bucket prefix as stored: every leading and trailing '/' removed.
std::string trim_prefix(std::string_view prefix);

}  // namespace korvel::storage::cloud
