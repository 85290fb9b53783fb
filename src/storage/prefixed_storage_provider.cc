/*
 * Forwards storage calls to an inner provider after putting a fixed sub-prefix in front of the
 * key, so a caller works in a sub-tree without knowing where it sits. With the sub-prefix "a/",
 * the key "x" goes to the inner provider as "a/x". Results and errors come back as the inner
 * provider gave them, except that listed keys pass through relative, which cuts the sub-prefix off
 * again.
 */
#include "storage/prefixed_storage_provider.h"

#include <fmt/format.h>

namespace korvel::storage {

std::shared_ptr<PrefixedStorageProvider> PrefixedStorageProvider::create(std::shared_ptr<StorageProvider> inner,
                                                                         std::string_view prefix) {
  std::string sub(prefix);
  // The closing slash keeps the join on a segment boundary: "a" becomes "a/", so key "b" maps to
  // "a/b" and not to "ab". An empty prefix stays empty, because a lone "/" would put a slash in
  // front of the joined keys.
  if (!sub.empty() && !sub.ends_with('/')) sub += '/';
  return std::make_shared<PrefixedStorageProvider>(std::move(inner), std::move(sub));
}

std::string PrefixedStorageProvider::debug_string() const {
  return fmt::format("PrefixedStorageProvider {{ inner: {}, sub_prefix: {:?} }}", inner_->debug_string(),
                     sub_prefix_);
}

Result<ObjectMeta, StorageError> PrefixedStorageProvider::head(std::string_view key) { return inner_->head(join(key)); }
Result<ObjectBytes, StorageError> PrefixedStorageProvider::get(std::string_view key) { return inner_->get(join(key)); }
Result<std::optional<ObjectBytes>, StorageError> PrefixedStorageProvider::get_if_none_match(std::string_view key,
                                                                                          std::string_view etag) {
  return inner_->get_if_none_match(join(key), etag);
}
Result<Bytes, StorageError> PrefixedStorageProvider::get_range(std::string_view key, uint64_t start, uint64_t end) {
  return inner_->get_range(join(key), start, end);
}
Result<TailBytes, StorageError> PrefixedStorageProvider::tail(std::string_view key, uint64_t n) {
  return inner_->tail(join(key), n);
}
Result<std::optional<std::string>, StorageError> PrefixedStorageProvider::put_atomic(std::string_view key, Bytes body) {
  return inner_->put_atomic(join(key), std::move(body));
}
Result<void, StorageError> PrefixedStorageProvider::put_overwrite(std::string_view key, Bytes body) {
  return inner_->put_overwrite(join(key), std::move(body));
}
Result<bool, StorageError> PrefixedStorageProvider::adopt_local_file(std::string_view key,
                                                                   const std::filesystem::path& file) {
  // Only the key is joined; the file is a path on the local disk and goes through as given.
  return inner_->adopt_local_file(join(key), file);
}
Result<std::optional<std::string>, StorageError> PrefixedStorageProvider::put_if_match(
    std::string_view key, Bytes body, std::optional<std::string_view> expected) {
  return inner_->put_if_match(join(key), std::move(body), expected);
}
Result<std::unique_ptr<MultipartUpload>, StorageError> PrefixedStorageProvider::put_multipart(std::string_view key) {
  return inner_->put_multipart(join(key));
}
Result<void, StorageError> PrefixedStorageProvider::delete_object(std::string_view key) {
  return inner_->delete_object(join(key));
}

Result<std::string, StorageError> PrefixedStorageProvider::relative(std::string key,
                                                                    std::string_view joined_prefix) const {
  // The erase below removes a number of characters without comparing them, so a key from outside
  // the sub-tree would lose its first characters and look valid. An empty sub-prefix accepts any
  // key and leaves it unchanged.
  if (!key.starts_with(sub_prefix_)) {
    return unexpected(StorageError::permanent(
        std::string(joined_prefix), fmt::format("listed key {:?} lies outside the provider prefix {:?}", key, sub_prefix_)));
  }
  key.erase(0, sub_prefix_.size());
  return key;
}

Result<std::vector<std::pair<std::string, ObjectMeta>>, StorageError>
PrefixedStorageProvider::list_with_prefix_metadata(std::string_view prefix) {
  const std::string joined = join(prefix);
  KORVEL_TRY_ASSIGN(auto entries, inner_->list_with_prefix_metadata(joined));
  for (auto& [k, m] : entries) {
    // The key is moved out, trimmed and stored back in the same entry, so order and metadata stay
    // as the inner provider listed them. One key outside the sub-prefix fails the whole listing.
    KORVEL_TRY_ASSIGN(k, relative(std::move(k), joined));
  }
  return entries;
}

Result<std::vector<std::string>, StorageError> PrefixedStorageProvider::list_with_prefix(std::string_view prefix) {
  const std::string joined = join(prefix);
  KORVEL_TRY_ASSIGN(auto keys, inner_->list_with_prefix(joined));
  for (auto& k : keys) {
    KORVEL_TRY_ASSIGN(k, relative(std::move(k), joined));
  }
  return keys;
}

std::optional<ObjectStoreHandle> PrefixedStorageProvider::object_store_handle(std::string_view key) const {
  return inner_->object_store_handle(join(key));
}
std::shared_ptr<runtime_metrics::io::UsageMeter> PrefixedStorageProvider::usage_meter() const {
  return inner_->usage_meter();
}
std::optional<std::filesystem::path> PrefixedStorageProvider::local_path(std::string_view key) const {
  return inner_->local_path(join(key));
}

}  // namespace korvel::storage
