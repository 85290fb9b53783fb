// ManifestDiskCache: a per-table local directory of content-addressed objects (manifest
// parts and term-index roots and slices) under a byte budget, so that reopening a table
// reads them from local disk instead of object storage. A pure accelerator: every
// failure inside turns into a miss or a skipped store.
//
// Files: "part-<64 hex>.avro.zst" for every object kind, holding the object's bytes
// exactly; a store in progress writes "<that name>.<unique>.tmp" first and renames it.
// No index file: the entries are rebuilt from the directory at start-up (temporary files
// are deleted then). A hit is checked against its digest; a corrupt or vanished file is
// forgotten and deleted. Least recently used entries are evicted to make room.
//
// All operations may run concurrently on one shared cache. The map lock is held only
// for map operations, never across file I/O.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "supertable/manifest/part/content_hash.h"
#include "utils/bytes.h"
#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::supertable::manifest::disk_cache {

using part::ContentHash;

// The built-in budget, the default of `storage.manifest_disk_budget_bytes`: 2 GiB.
inline constexpr uint64_t kManifestDiskBudgetBytes = 2147483648ull;

class ManifestDiskCache {
 public:
  // Creates the directory (and parents) and registers the valid files found in it.
  static Result<std::shared_ptr<ManifestDiskCache>, korvel::utils::IoError> create(const std::filesystem::path& dir,
                                                                           uint64_t budget);

  // The object's bytes when cached and intact.
  std::optional<Bytes> get(const ContentHash& digest);
  // Stores bytes the caller has verified against `digest`; skipped when already
  // registered, larger than the budget, or when no room can be made.
  void put(const ContentHash& digest, const Bytes& bytes);
  // Reserves `n` bytes of the budget, evicting least recently used entries; false when
  // eviction freed too little (entries evicted on the way stay evicted).
  bool reserve(uint64_t n);

  std::filesystem::path cache_path(const ContentHash& digest) const;
  // A temporary path for one store of `digest`, distinct on every call.
  std::filesystem::path tmp_path(const ContentHash& digest) const;

  // Bytes registered plus bytes reserved by stores in progress.
  uint64_t total_bytes() const { return total_.load(); }
  size_t entry_count() const;
  bool contains(const ContentHash& digest) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Entry {
    uint64_t size = 0;
    uint64_t last_use = 0;
  };
  struct HashOf {
    size_t operator()(const ContentHash& h) const;
  };
  ManifestDiskCache(std::filesystem::path dir, uint64_t budget);
  uint64_t stamp();
  // Removes the entry; returns its size only when this call removed it.
  std::optional<uint64_t> forget(const ContentHash& digest);

  std::filesystem::path dir_;
  uint64_t budget_;
  std::chrono::steady_clock::time_point epoch_;
  mutable std::mutex mu_;
  std::unordered_map<ContentHash, Entry, HashOf> map_;
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> last_stamp_{0};
  mutable std::atomic<uint64_t> tmp_seq_{0};
};

}  // namespace korvel::supertable::manifest::disk_cache
