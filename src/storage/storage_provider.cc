/*
 * Default behaviour for providers that have no cheaper way: conditional reads, tails and key
 * listings are composed from the virtual get, head, get_range and metadata listing. An error from
 * one of those calls is returned unchanged.
 */
#include "storage/storage_provider.h"

#include <algorithm>

namespace korvel::storage {

Result<std::optional<ObjectBytes>, StorageError> StorageProvider::get_if_none_match(
    std::string_view key, std::string_view etag) {
  KORVEL_TRY_ASSIGN(ObjectBytes got, get(key));
  // An object without an etag counts as modified, so its bytes are returned even when the caller
  // passes an empty etag.
  if (got.meta.etag && *got.meta.etag == etag) return std::optional<ObjectBytes>{};
  return std::optional<ObjectBytes>{std::move(got)};
}

Result<bool, StorageError> StorageProvider::adopt_local_file(std::string_view, const std::filesystem::path&) {
  return false;
}

Result<TailBytes, StorageError> StorageProvider::tail(std::string_view key, uint64_t n) {
  KORVEL_TRY_ASSIGN(ObjectMeta meta, head(key));
  // With size 10 and n 4 this reads [6, 10); n above the size takes the whole object, and the
  // subtraction below cannot wrap.
  const uint64_t take = std::min(n, meta.size);
  if (take == 0) return TailBytes{Bytes(), meta.size};
  KORVEL_TRY_ASSIGN(Bytes bytes, get_range(key, meta.size - take, meta.size));
  return TailBytes{std::move(bytes), meta.size};
}

Result<std::vector<std::string>, StorageError> StorageProvider::list_with_prefix(
    std::string_view prefix) {
  KORVEL_TRY_ASSIGN(auto entries, list_with_prefix_metadata(prefix));
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (auto& [k, m] : entries) keys.push_back(std::move(k));
  return keys;
}

std::optional<std::filesystem::path> StorageProvider::local_path(std::string_view) const {
  return std::nullopt;
}

Result<std::string, StorageError> logical_list_key(std::string_view provider_prefix,
                                                   std::string_view location) {
  if (provider_prefix.empty()) return std::string(location);
  // The length test also keeps the index in range. Under prefix "a/b", "a/b/x" gives "x", while
  // "a/bc/x" and "a/b" itself are refused.
  if (location.size() > provider_prefix.size() && location.starts_with(provider_prefix) &&
      location[provider_prefix.size()] == '/') {
    return std::string(location.substr(provider_prefix.size() + 1));
  }
  return unexpected(StorageError::permanent(
      std::string(location), "listed object remains under provider prefix"));
}

}  // namespace korvel::storage
