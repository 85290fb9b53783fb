// Helpers of the term-index tests: a local storage provider that counts whole-object
// gets, contributions built from term lists.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "runtime_metrics/io.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/manifest/term_index/storage.h"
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

// Builds one segment of `cs` in slices of about `target` bytes, writes the slices,
// appends the segment to `root`, writes the root and sets `ref` to it.
inline void add_segment(const std::shared_ptr<korvel::testing::FaultStorageProvider>& store, format::Root& root,
                        const std::vector<build::Contribution>& cs, uint64_t target, RootRef& ref) {
  auto seg = build::build_segment(cs, target, static_cast<uint32_t>(root.superfile_ids.size()));
  ASSERT_TRUE(seg.has_value()) << seg.error().to_string();
  ASSERT_TRUE(write_slices(store, seg->slices).has_value());
  root.superfile_ids.insert(root.superfile_ids.end(), seg->superfile_ids.begin(), seg->superfile_ids.end());
  root.id_mins.insert(root.id_mins.end(), seg->id_mins.begin(), seg->id_mins.end());
  root.segments.push_back(seg->segment);
  auto r = write_root(store, root);
  ASSERT_TRUE(r.has_value());
  ref = *r;
}

}  // namespace ti_test
