/*
 * Connects the Azure client to the shared cloud provider: the factories build a client from
 * storage options, and the constructor passes it to CloudStorageProvider with the settings that
 * select Azure's read paths. Reads, writes and metering then run in the base class; container_ is
 * kept here for the debug text.
 */
#include "storage/azure/azure_storage_provider.h"

#include <fmt/format.h>

#include "runtime_metrics/io.h"
#include "storage/gcs/gcs_storage_provider.h"

namespace korvel::storage::azure {

AzureConfig AzureStorageProvider::default_config() {
  AzureConfig cfg;
  cfg.http.pool_max_idle_per_host = 1024;
  cfg.http.pool_idle_timeout = std::chrono::seconds(90);
  cfg.http.connect_timeout = std::chrono::seconds(5);
  cfg.http.request_timeout = std::chrono::seconds(60);
  cfg.retry = cloud::ClientRetry{};
  return cfg;
}

Result<std::shared_ptr<AzureStorageProvider>, StorageError> AzureStorageProvider::new_with_prefix(
    std::string_view container, std::string_view prefix, const StorageOptions& options) {
  return new_with_config(container, prefix, options, default_config());
}

// base is taken by value, so the caller's config stays unchanged. The container is set before
// build_client, which creates the store from this config.
Result<std::shared_ptr<AzureStorageProvider>, StorageError> AzureStorageProvider::new_with_config(
    std::string_view container, std::string_view prefix, const StorageOptions& options, AzureConfig base) {
  const std::string uri = fmt::format("azure://{}", container);
  base.container = std::string(container);
  KORVEL_TRY_ASSIGN(auto store, options::build_client(base, options, uri));
  return std::make_shared<AzureStorageProvider>(std::string(container), std::string(prefix), std::move(store));
}

// With suffix_tail off, the base class serves tail as a head plus a ranged read, since Azure has
// no suffix ranges. With get_logs_reissue off, get runs through retry::complete_get. Error
// translation is shared with the GCS provider.
AzureStorageProvider::AzureStorageProvider(std::string container, std::string prefix,
                                           std::shared_ptr<AzureObjectStore> store)
    : CloudStorageProvider(std::move(prefix), std::move(store),
                           cloud::ProviderShape{.own_get_if_none_match = true,
                                                .suffix_tail = false,
                                                .get_logs_reissue = false,
                                                .translate = &gcs::translate}),
      container_(std::move(container)) {}

std::string AzureStorageProvider::debug_string() const {
  return fmt::format("AzureStorageProvider {{ container: {:?}, prefix: {:?}, store: {}, meter: {} }}", container_,
                     prefix_, store_->debug_string(), meter_.load()->debug_string());
}

}  // namespace korvel::storage::azure
