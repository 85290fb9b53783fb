// Shared pieces of the persisted vector state tests: a local provider behind a wrapper
// that counts reads and can fail chosen ranged reads.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/manifest/superfile_entry.h"
#include "support/forwarding_provider.h"
#include "support/superfile_entries.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// A local provider that counts whole gets and ranged reads, fails the ranged reads
// starting at the offsets in `fail_range_starts`, and can hide its local paths.
class CountingProvider final : public ForwardingProvider {
 public:
  explicit CountingProvider(const std::filesystem::path& root) : ForwardingProvider(local(root)) {}
  std::atomic<int> gets{0};
  std::atomic<int> ranges{0};
  std::set<uint64_t> fail_range_starts;
  bool expose_local_path = true;

  std::string debug_string() const override { return "CountingProvider"; }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override {
    ++gets;
    return inner()->get(key);
  }
  Result<Bytes, storage::StorageError> get_range(std::string_view key, uint64_t s, uint64_t e) override {
    ++ranges;
    if (fail_range_starts.count(s))
      return unexpected(storage::StorageError::transient_exhausted(std::string(key), "range " + std::to_string(s)));
    return inner()->get_range(key, s, e);
  }
  std::optional<std::filesystem::path> local_path(std::string_view key) const override {
    return expose_local_path ? inner()->local_path(key) : std::nullopt;
  }

 private:
  static std::shared_ptr<storage::StorageProvider> local(const std::filesystem::path& root) {
    auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
    EXPECT_TRUE(p.has_value());
    return *p;
  }
};

}  // namespace korvel::testing
