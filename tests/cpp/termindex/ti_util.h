// Helpers of the term-index tests: a local storage provider that counts whole-object
// gets, contributions built from term lists.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/manifest/term_index/build.h"
#include "support/temp_dir.h"

namespace ti_test {

using namespace korvel;
using namespace korvel::supertable::manifest;
using namespace korvel::supertable::manifest::term_index;

// Forwards to a local provider; counts get() calls.
class CountingProvider final : public storage::StorageProvider {
 public:
  explicit CountingProvider(std::shared_ptr<storage::StorageProvider> inner) : inner_(std::move(inner)) {}
  std::atomic<int> gets{0};
  std::string debug_string() const override { return inner_->debug_string(); }
  Result<storage::ObjectMeta, storage::StorageError> head(std::string_view k) override { return inner_->head(k); }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view k) override {
    ++gets;
    return inner_->get(k);
  }
  Result<Bytes, storage::StorageError> get_range(std::string_view k, uint64_t s, uint64_t e) override {
    return inner_->get_range(k, s, e);
  }
  Result<std::optional<std::string>, storage::StorageError> put_atomic(std::string_view k, Bytes b) override {
    return inner_->put_atomic(k, std::move(b));
  }
  Result<void, storage::StorageError> put_overwrite(std::string_view k, Bytes b) override {
    return inner_->put_overwrite(k, std::move(b));
  }
  Result<std::optional<std::string>, storage::StorageError> put_if_match(
      std::string_view k, Bytes b, std::optional<std::string_view> e) override {
    return inner_->put_if_match(k, std::move(b), e);
  }
  Result<std::unique_ptr<storage::MultipartUpload>, storage::StorageError> put_multipart(std::string_view k) override {
    return inner_->put_multipart(k);
  }
  Result<void, storage::StorageError> delete_object(std::string_view k) override { return inner_->delete_object(k); }
  Result<std::vector<std::pair<std::string, storage::ObjectMeta>>, storage::StorageError> list_with_prefix_metadata(
      std::string_view p) override {
    return inner_->list_with_prefix_metadata(p);
  }
  std::optional<storage::ObjectStoreHandle> object_store_handle(std::string_view k) const override {
    return inner_->object_store_handle(k);
  }
  std::shared_ptr<runtime_metrics::io::UsageMeter> usage_meter() const override { return inner_->usage_meter(); }
  std::optional<std::filesystem::path> local_path(std::string_view k) const override { return inner_->local_path(k); }

 private:
  std::shared_ptr<storage::StorageProvider> inner_;
};

inline std::shared_ptr<CountingProvider> local_store(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  return std::make_shared<CountingProvider>(*p);
}

inline SuperfileId sid(uint8_t n) {
  SuperfileId s;
  s.value.bytes[15] = n;
  s.value.bytes[0] = 0xA0;
  return s;
}

// A contribution of (term key -> df) with Blocks locations and bound = df.
inline build::Contribution contribution(const std::filesystem::path& dir, SuperfileId id, Int128 id_min,
                                        const std::map<std::string, uint64_t>& keys) {
  auto w = build::ContributionWriter::create(dir, id, id_min);
  for (const auto& [k, df] : keys) {
    auto r = w->push(k, df, format::LocBlocks{df * 100, static_cast<uint32_t>(df)}, static_cast<float>(df));
    if (!r) throw std::runtime_error(r.error().to_string());
  }
  return *std::move(*w).finish();
}

inline std::string key(uint32_t field, std::string_view term) { return format::term_key(field, term); }

}  // namespace ti_test
