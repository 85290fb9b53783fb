// Test support of the reader cache and disk store: a real superfile with a full-text
// index uploaded to a real provider (local directory or S3 on moto) behind the
// fault-injecting decorator, stores over a scratch cache directory, and a BM25 top-k
// through the superfile reader to compare opens by their answers.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_metrics/io.h"
#include "sfreader/sf_support.h"
#include "storage/local_fs/local_fs_storage_provider.h"
#include "superfile/fts/reader/search.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/superfile_names.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "support/fault_storage_provider.h"
#include "support/temp_dir.h"

namespace cachetest {

namespace rc = korvel::supertable::reader_cache;
namespace disk = korvel::supertable::reader_cache::disk;
namespace mf = korvel::supertable::manifest;
using korvel::Bytes;
using korvel::testing::FaultStorageProvider;
using korvel::testing::StorageOp;

// One superfile, built once per process (the build is the slow part).
inline const std::vector<uint8_t>& superfile_bytes() {
  static const std::vector<uint8_t> bytes = sftest::build_with_fts(1200, 400);
  return bytes;
}

inline mf::SuperfileUri fixed_uri(uint8_t seed) {
  mf::SuperfileUri u;
  for (size_t i = 0; i < 16; ++i) u.value.bytes[i] = static_cast<uint8_t>(seed * 31 + i);
  return u;
}

// The BM25 top 10 of "zebra odd" (rows and scores), the answer every open must give.
inline std::vector<std::pair<uint32_t, float>> bm25_top10(const korvel::superfile::reader::SuperfileReader& r) {
  namespace fr = korvel::superfile::fts::reader;
  auto view = r.fts_scored(std::nullopt);
  EXPECT_TRUE(view.has_value());
  if (!view) return {};
  fr::ClauseInputs in;
  in.column = "title";
  in.should_terms = {"zebra", "odd"};
  in.k = 10;
  auto prepared = fr::prepare_clauses(**view, in);
  EXPECT_TRUE(prepared.has_value());
  auto hits = r.run_prepared(std::move(*prepared), std::nullopt);
  EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error().to_string());
  return hits ? *hits : std::vector<std::pair<uint32_t, float>>{};
}

inline std::shared_ptr<korvel::storage::StorageProvider> local_provider(const std::filesystem::path& root) {
  auto p = korvel::storage::local_fs::LocalFsStorageProvider::new_with_meter(root, korvel::runtime_metrics::io::UsageMeter::create());
  EXPECT_TRUE(p.has_value());
  return *p;
}

// A provider holding the test superfile under `key()`, a fault decorator over it and a
// scratch cache directory.
struct World {
  korvel::testing::TempDir dir;
  std::shared_ptr<korvel::storage::StorageProvider> inner;
  std::shared_ptr<FaultStorageProvider> fault;
  mf::SuperfileUri uri = fixed_uri(1);

  explicit World(std::shared_ptr<korvel::storage::StorageProvider> backend = nullptr) {
    inner = backend ? std::move(backend) : local_provider(dir.path() / "objects");
    fault = std::make_shared<FaultStorageProvider>(inner);
    const auto& b = superfile_bytes();
    EXPECT_TRUE(inner->put_overwrite(key(), Bytes::copy_of(std::span<const uint8_t>(b))).has_value());
  }
  std::string key() const { return mf::superfile_storage_path(uri, std::nullopt); }
  std::filesystem::path root() const { return dir.path() / "cache"; }

  rc::DiskCacheConfig config(rc::StorageColdFetchMode mode) const {
    rc::DiskCacheConfig c;
    c.root = root();
    c.cold_fetch_mode = mode;
    c.cold_fetch_chunk_bytes = 16384;  // several chunks for a small superfile
    c.cold_fetch_streams = 4;
    c.mmap_cold_threshold_secs = 0;
    c.promotion_defer_timeout = std::chrono::seconds(0);
    return c;
  }
  std::shared_ptr<disk::DiskCacheStore> store(rc::StorageColdFetchMode mode, bool fill = false) const {
    auto c = config(mode);
    c.disable_background_fill = !fill;
    auto s = disk::DiskCacheStore::new_unpinned(fault, c);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return s ? *s : nullptr;
  }
  disk::TieredOpenRequest request(rc::ReadIntent intent = rc::ReadIntent::Query) const {
    return disk::TieredOpenRequest{uri, key(), std::nullopt, nullptr, intent, false};
  }
};

// Polls `cond` for up to five seconds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace cachetest
