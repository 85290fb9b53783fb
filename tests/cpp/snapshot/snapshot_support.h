// Shared pieces of the snapshot tests: a local provider in a temporary directory, and
// the fault provider's get counter and outage switch.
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
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"

namespace korvel::testing {

inline std::shared_ptr<storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// Whole gets the fault provider has seen.
inline int gets(const FaultStorageProvider& p) { return static_cast<int>(p.count(StorageOp::Get)); }

// Makes every whole get fail (an outage) or lets them through again.
inline void fail_gets(FaultStorageProvider& p, bool on) {
  if (!on) return p.set_fail_rule(nullptr);
  p.set_fail_rule([](const StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op != StorageOp::Get) return std::nullopt;
    return storage::StorageError::transient_exhausted(std::string(r.key), "injected outage");
  });
}

}  // namespace korvel::testing
