#include "storage/options.h"

#include <fmt/format.h>

#include "storage/s3/s3_object_store.h"

namespace korvel::storage::options {

StorageError invalid_option(std::string_view uri, std::string_view name, std::string_view reason) {
  return StorageError::permanent(std::string(uri), fmt::format("invalid storage option '{}': {}", name, reason));
}

Result<void, StorageError> apply(s3::S3Config& builder, const StorageOptions& options, std::string_view uri) {
  for (const auto& [name, value] : options) {
    auto r = builder.set(name, value);
    if (!r) return unexpected(invalid_option(uri, name, r.error()));
  }
  return {};
}

}  // namespace korvel::storage::options
