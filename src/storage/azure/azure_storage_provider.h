// AzureStorageProvider: the StorageProvider over one Azure Blob container below a key
// prefix, on our Azure client (CloudStorageProvider holds the shared behaviour). The
// etag of a blob is its entity tag. get_if_none_match is one conditional GET; tail is
// this provider's head followed by its ranged read.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "storage/azure/azure_object_store.h"
#include "storage/cloud/cloud_storage_provider.h"
#include "storage/options.h"

namespace korvel::storage::azure {

class AzureStorageProvider final : public cloud::CloudStorageProvider {
 public:
  // Builds the provider from the connection's storage options (every option goes to the
  // client's parser); construction errors are Permanent with uri "azure://{container}".
  static Result<std::shared_ptr<AzureStorageProvider>, StorageError> new_with_prefix(
      std::string_view container, std::string_view prefix, const StorageOptions& options);
  // As above, starting from `base` instead of the client defaults (tests).
  static Result<std::shared_ptr<AzureStorageProvider>, StorageError> new_with_config(
      std::string_view container, std::string_view prefix, const StorageOptions& options, AzureConfig base);
  // The client defaults: 1024 idle connections kept 90 s, 5 s connect and 60 s request
  // time-outs, 20 client retries from 100 ms doubling to 15 s within 300 s.
  static AzureConfig default_config();

  AzureStorageProvider(std::string container, std::string prefix, std::shared_ptr<AzureObjectStore> store);

  // AzureStorageProvider { container: "..", prefix: "..", store: MicrosoftAzure {..}, meter: UsageMeter {..} }
  std::string debug_string() const override;

 private:
  std::string container_;
};

}  // namespace korvel::storage::azure
