/*
 * Builds S3-backed storage providers and maps S3 client errors to storage errors. Both factories
 * end in new_with_config, which builds the client from a base configuration plus the caller's
 * options and hands it to the provider. The constructor passes the error mapping to the base class
 * as a function pointer.
 */
#include "storage/s3/s3_storage_provider.h"

#include <fmt/format.h>

#include "runtime_metrics/io.h"

namespace korvel::storage::s3 {

// Looks for an S3 code in the error text only when the kind is Generic; other kinds go straight to
// the shared mapping. A Generic error containing "<Code>ExpiredToken</Code>" becomes permission
// denied, while one with an unlisted code or none falls through.
StorageError translate(std::string uri, const ClientError& e) {
  if (e.kind == ClientError::Kind::Generic) {
    if (auto code = s3_error_code(e.to_string())) {
      if (*code == "InvalidAccessKeyId" || *code == "ExpiredToken" || *code == "InvalidToken" ||
          *code == "TokenRefreshRequired") {
        return StorageError::permission_denied(std::move(uri));
      }
    }
  }
  return storage::translate(std::move(uri), e);
}

namespace {
// Only the presence of a name counts, so an empty value still matches. The comparison is exact and
// case-sensitive: "AWS_ENDPOINT" does not match.
bool custom_endpoint(const StorageOptions& options) {
  for (const auto& [name, value] : options) {
    if (name == "endpoint" || name == "endpoint_url" || name == "aws_endpoint" || name == "aws_endpoint_url" ||
        name == "aws_endpoint_url_s3") {
      return true;
    }
  }
  return false;
}
}  // namespace

S3Config S3StorageProvider::default_config(std::string_view bucket, const StorageOptions& options) {
  S3Config cfg;
  cfg.set(S3Setting::Bucket, std::string(bucket));
  cfg.retry = cloud::ClientRetry{};  // 20 retries, 100 ms doubling to 15 s, 300 s in all
  if (custom_endpoint(options)) {
    cfg.path_style = true;
  } else {
    // These pool and connect limits apply only without a custom endpoint; otherwise the
    // HttpSettings defaults stay.
    cfg.http.pool_max_idle_per_host = 1024;
    cfg.http.pool_idle_timeout = std::chrono::seconds(10);
    cfg.http.connect_timeout = std::chrono::seconds(5);
  }
  return cfg;
}

Result<std::shared_ptr<S3StorageProvider>, StorageError> S3StorageProvider::new_with_prefix(
    std::string_view bucket, std::string_view prefix, const StorageOptions& options) {
  return new_with_config(bucket, prefix, options, default_config(bucket, options));
}

Result<std::shared_ptr<S3StorageProvider>, StorageError> S3StorageProvider::new_with_config(
    std::string_view bucket, std::string_view prefix, const StorageOptions& options, S3Config base) {
  const std::string uri = fmt::format("s3://{}", bucket);
  // Replaces any bucket already in base, so the configuration starts from the same bucket as the
  // URI and the provider.
  base.set(S3Setting::Bucket, std::string(bucket));
  KORVEL_TRY_ASSIGN(auto store, options::build_client(base, options, uri));
  return std::make_shared<S3StorageProvider>(std::string(bucket), std::string(prefix), std::move(store));
}

S3StorageProvider::S3StorageProvider(std::string bucket, std::string prefix, std::shared_ptr<S3ObjectStore> store)
    : CloudStorageProvider(std::move(prefix), std::move(store),
                           cloud::ProviderShape{.own_get_if_none_match = true,
                                                .suffix_tail = true,
                                                .get_logs_reissue = false,
                                                .translate = &s3::translate}),
      bucket_(std::move(bucket)) {}

std::string S3StorageProvider::debug_string() const {
  return fmt::format("S3StorageProvider {{ bucket: {:?}, prefix: {:?}, store: {}, meter: {} }}", bucket_, prefix_,
                     store_->debug_string(), meter_.load()->debug_string());
}

}  // namespace korvel::storage::s3
