// File helpers of the disk cache store's directory: modification times on the epoch
// clock (the one clock of every eviction record), staleness of leftovers, adoption of
// copies found at start-up, whole-file reads and positional writes.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "supertable/manifest/uuid.h"
#include "supertable/reader_cache/disk/disk_cache_error.h"
#include "supertable/reader_cache/superfile_uri_hash.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::supertable::reader_cache::disk {
struct UnindexedFile;
}

namespace korvel::supertable::reader_cache::disk::store_files {

// Microseconds since the Unix epoch now.
uint64_t epoch_us_now();
// The file's modification time in epoch microseconds; 0 when it cannot be read.
uint64_t mtime_epoch_us(const std::filesystem::path& p);
// Modified at least `secs` before `now`; false when the time is unreadable or in the future.
bool is_stale(const std::filesystem::path& p, std::chrono::system_clock::time_point now, uint64_t secs);
// Records a whole or holed copy found at start-up (deleting an empty one).
void adopt_unindexed(const manifest::SuperfileUri& u, const std::filesystem::path& p,
                     std::unordered_map<manifest::SuperfileUri, UnindexedFile, SuperfileUriHash>& records,
                     uint64_t& total);
std::optional<Bytes> read_whole(const std::filesystem::path& p);
// Writes all of `data` at `offset`; a write that makes no progress is an error.
Result<void, DiskCacheError> pwrite_all(int fd, const uint8_t* data, size_t len, uint64_t offset);
// Data and metadata to disk.
Result<void, DiskCacheError> sync_fd(int fd);

// Held while a block file's name changes hands or is read with its index: made, removed,
// adopted with its index, or given a new index. Stores and processes sharing the
// directory take the one lock file in it, so an adopter never pairs one file's index with
// another file put at the same name meanwhile. Each hold is short (no fetch, no sync).
// Without the lock file (a read-only directory) it holds nothing.
class BlockNamesLock {
 public:
  explicit BlockNamesLock(const std::filesystem::path& dir);
  ~BlockNamesLock();
  BlockNamesLock(const BlockNamesLock&) = delete;
  BlockNamesLock& operator=(const BlockNamesLock&) = delete;

 private:
  int fd_ = -1;
};
// Removes a block file and its index under the lock.
void remove_block_file(const std::filesystem::path& blocks, const std::filesystem::path& idx);

}  // namespace korvel::supertable::reader_cache::disk::store_files
