// Shared pieces of the snapshot tests: a local provider in a temporary directory and a
// wrapper provider that counts reads and can hide etags or fail reads.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "support/child_process.h"
#include "support/forwarding_provider.h"
#include "support/temp_dir.h"

namespace korvel::testing {

inline std::shared_ptr<storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Counts gets, and can drop etags or fail gets; everything else goes to the inner provider.
class WrappedProvider final : public ForwardingProvider {
 public:
  explicit WrappedProvider(std::shared_ptr<storage::StorageProvider> inner) : ForwardingProvider(std::move(inner)) {}
  std::atomic<int> gets{0};
  std::atomic<bool> hide_etags{false};
  std::atomic<bool> fail_gets{false};

  std::string debug_string() const override { return "WrappedProvider"; }
  Result<storage::ObjectBytes, storage::StorageError> get(std::string_view key) override {
    ++gets;
    if (fail_gets) return unexpected(storage::StorageError::transient_exhausted(std::string(key), "injected outage"));
    auto r = inner()->get(key);
    if (r && hide_etags) r->meta.etag.reset();
    return r;
  }
};

}  // namespace korvel::testing
