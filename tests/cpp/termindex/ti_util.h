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
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"
#include "utils/int128.h"

namespace ti_test {

using namespace korvel;
using namespace korvel::supertable::manifest;
using namespace korvel::supertable::manifest::term_index;

// The fault provider over a local directory; its whole-get count shows cache hits.
inline std::shared_ptr<korvel::testing::FaultStorageProvider> local_store(const std::filesystem::path& root) {
  auto p = storage::local_fs::LocalFsStorageProvider::new_with_meter(root, runtime_metrics::io::UsageMeter::create());
  return std::make_shared<korvel::testing::FaultStorageProvider>(*p);
}
inline int gets(const korvel::testing::FaultStorageProvider& p) {
  return static_cast<int>(p.count(korvel::testing::StorageOp::Get));
}

inline SuperfileId sid(uint8_t n) {
  SuperfileId s;
  s.value.bytes[15] = n;
  s.value.bytes[0] = 0xA0;
  return s;
}

// A contribution of (term key -> df) with Blocks locations and bound = df.
inline build::Contribution contribution(const std::filesystem::path& dir, SuperfileId id, StableId id_min,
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
