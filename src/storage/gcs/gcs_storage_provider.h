// GcsStorageProvider: the StorageProvider over one Google Cloud Storage bucket below a
// key prefix, on our GCS client (CloudStorageProvider holds the shared behaviour).
// The etag of an object is its generation. get_if_none_match is the interface default
// (a full get, then the comparison). A whole-object read whose body is shorter or
// longer than the object's stored length is a transient failure and is read again.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "storage/cloud/cloud_storage_provider.h"
#include "storage/gcs/gcs_object_store.h"
#include "storage/gcs/swappable_gcp_credential.h"
#include "storage/options.h"

namespace korvel::storage::gcs {

// The shared translation of client errors (also used by the Azure provider).
inline StorageError translate(std::string uri, const ClientError& e) { return storage::translate(std::move(uri), e); }

class GcsStorageProvider final : public cloud::CloudStorageProvider {
 public:
  // Builds the provider from the connection's storage options. "google_bearer_token" is
  // taken out of the options (never given to the client's parser); a shared credential,
  // when passed, wins over it. Construction errors are Permanent with uri "gs://{bucket}".
  static Result<std::shared_ptr<GcsStorageProvider>, StorageError> new_with_shared_credential(
      std::string_view bucket, std::string_view prefix, const StorageOptions& options,
      std::shared_ptr<SwappableGcpCredential> shared_credential);
  // As above, starting from `base` instead of the client defaults (tests).
  static Result<std::shared_ptr<GcsStorageProvider>, StorageError> new_with_config(
      std::string_view bucket, std::string_view prefix, const StorageOptions& options,
      std::shared_ptr<SwappableGcpCredential> shared_credential, GcsConfig base);
  // The client defaults: 1024 idle connections kept 60 s, 5 s connect and 60 s request
  // time-outs, 20 client retries from 100 ms doubling to 15 s within 300 s.
  static GcsConfig default_config();

  GcsStorageProvider(std::string bucket, std::string prefix, std::shared_ptr<GcsObjectStore> store,
                     std::shared_ptr<SwappableGcpCredential> credential);

  // GcsStorageProvider { bucket: "..", prefix: "..", credential: Some("<redacted>") | None, .. }
  std::string debug_string() const override;
  const std::shared_ptr<SwappableGcpCredential>& credential() const { return credential_; }

 private:
  std::string bucket_;
  std::shared_ptr<SwappableGcpCredential> credential_;
};

}  // namespace korvel::storage::gcs
