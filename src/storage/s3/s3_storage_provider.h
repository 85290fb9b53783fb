// S3StorageProvider: the StorageProvider over one S3 bucket below a key prefix, on our
// S3 client (see CloudStorageProvider for the shared behaviour: retry rule, metering,
// timeline). Keys k, /k and //k address the same object "prefix/k"; a key the client's
// path rules refuse fails with Permanent before any request. A refused credential
// (HTTP 401/403, or an S3 error code of an expired or invalid key) is PermissionDenied
// and is never re-issued.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "storage/cloud/cloud_storage_provider.h"
#include "storage/options.h"
#include "storage/s3/s3_object_store.h"

namespace korvel::storage::s3 {

// The shared translation, except that a generic failure naming a refused credential in
// its S3 error code is PermissionDenied.
StorageError translate(std::string uri, const ClientError& e);

class S3StorageProvider final : public cloud::CloudStorageProvider {
 public:
  // Builds the provider for the bucket below `prefix` from the connection's storage
  // options; construction errors are Permanent with the uri "s3://{bucket}".
  static Result<std::shared_ptr<S3StorageProvider>, StorageError> new_with_prefix(std::string_view bucket,
                                                                                  std::string_view prefix,
                                                                                  const StorageOptions& options);
  // As new_with_prefix, starting from `base` instead of the client defaults (tests
  // shorten the client's own retries this way).
  static Result<std::shared_ptr<S3StorageProvider>, StorageError> new_with_config(std::string_view bucket,
                                                                                  std::string_view prefix,
                                                                                  const StorageOptions& options,
                                                                                  S3Config base);
  // The configuration new_with_prefix starts from for these options (before applying them).
  static S3Config default_config(std::string_view bucket, const StorageOptions& options);

  S3StorageProvider(std::string bucket, std::string prefix, std::shared_ptr<S3ObjectStore> store);

  // S3StorageProvider { bucket: "..", prefix: "..", store: AmazonS3 {..}, meter: UsageMeter {..} }
  std::string debug_string() const override;
  const std::string& bucket() const { return bucket_; }

 private:
  std::string bucket_;
};

}  // namespace korvel::storage::s3
