#include "storage/gcs/gcs_storage_provider.h"

#include <fmt/format.h>

namespace korvel::storage::gcs {

GcsConfig GcsStorageProvider::default_config() {
  GcsConfig cfg;
  cfg.http.pool_max_idle_per_host = 1024;
  cfg.http.pool_idle_timeout = std::chrono::seconds(60);
  cfg.http.connect_timeout = std::chrono::seconds(5);
  cfg.http.request_timeout = std::chrono::seconds(60);
  cfg.retry = cloud::ClientRetry{};
  return cfg;
}

Result<std::shared_ptr<GcsStorageProvider>, StorageError> GcsStorageProvider::new_with_shared_credential(
    std::string_view bucket, std::string_view prefix, const StorageOptions& options,
    std::shared_ptr<SwappableGcpCredential> shared_credential) {
  return new_with_config(bucket, prefix, options, std::move(shared_credential), default_config());
}

Result<std::shared_ptr<GcsStorageProvider>, StorageError> GcsStorageProvider::new_with_config(
    std::string_view bucket, std::string_view prefix, const StorageOptions& options,
    std::shared_ptr<SwappableGcpCredential> shared_credential, GcsConfig base) {
  const std::string uri = fmt::format("gs://{}", bucket);
  StorageOptions rest = options;
  std::shared_ptr<SwappableGcpCredential> credential = std::move(shared_credential);
  if (auto it = rest.find("google_bearer_token"); it != rest.end()) {
    if (!credential) credential = SwappableGcpCredential::create(it->second);
    rest.erase(it);
  }
  base.bucket = std::string(bucket);
  base.credential = credential;
  KORVEL_TRY_ASSIGN(auto store, options::build_client(base, rest, uri));
  return std::make_shared<GcsStorageProvider>(std::string(bucket), std::string(prefix), std::move(store),
                                              std::move(credential));
}

GcsStorageProvider::GcsStorageProvider(std::string bucket, std::string prefix, std::shared_ptr<GcsObjectStore> store,
                                       std::shared_ptr<SwappableGcpCredential> credential)
    : CloudStorageProvider(std::move(prefix), std::move(store),
                           cloud::ProviderShape{.own_get_if_none_match = false,
                                                .suffix_tail = true,
                                                .get_logs_reissue = true,
                                                .translate = &gcs::translate}),
      bucket_(std::move(bucket)),
      credential_(std::move(credential)) {}

std::string GcsStorageProvider::debug_string() const {
  return fmt::format("GcsStorageProvider {{ bucket: {:?}, prefix: {:?}, credential: {}, .. }}", bucket_, prefix_,
                     credential_ ? "Some(\"<redacted>\")" : "None");
}

}  // namespace korvel::storage::gcs
