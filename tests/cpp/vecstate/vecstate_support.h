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
#include "support/fault_storage_provider.h"
#include "support/superfile_entries.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// The fault provider over a local directory, with the counts and faults these tests use.
inline std::shared_ptr<FaultStorageProvider> local_fault_provider(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return std::make_shared<FaultStorageProvider>(*p);
}
inline int whole_gets(const FaultStorageProvider& p) { return static_cast<int>(p.count(StorageOp::Get)); }
inline int range_reads(const FaultStorageProvider& p) { return static_cast<int>(p.count(StorageOp::GetRange)); }
// Fails every ranged read that starts at one of `starts`.
inline void fail_ranges_starting_at(FaultStorageProvider& p, std::set<uint64_t> starts) {
  p.set_fail_rule([starts = std::move(starts)](const StorageRequest& r) -> std::optional<storage::StorageError> {
    if (r.op != StorageOp::GetRange || !starts.count(r.start)) return std::nullopt;
    return storage::StorageError::transient_exhausted(std::string(r.key), "range " + std::to_string(r.start));
  });
}

}  // namespace korvel::testing
