// Read-only memory maps of whole local files, for the disk cache's copies (and the
// writer's own files). The byte view holds its own reference to the mapping, so the
// mapping lives as long as either the handle or any view is held; nothing is copied.
#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "utils/bytes.h"
#include "utils/io_error.h"
#include "utils/result.h"

namespace korvel::supertable::reader_cache::disk::sources {

class MmapRegion {
 public:
  MmapRegion(void* addr, size_t len) : addr_(addr), len_(len) {}
  ~MmapRegion();
  MmapRegion(const MmapRegion&) = delete;
  MmapRegion& operator=(const MmapRegion&) = delete;
  const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
  size_t size() const { return len_; }
  // Gives the resident pages back to the kernel; they are read again on next access.
  void release_memory() const;

 private:
  void* addr_;
  size_t len_;
};

using MapHandle = std::shared_ptr<const MmapRegion>;

// Maps the whole file read-only and shared (an empty file cannot be mapped).
Result<std::pair<MapHandle, Bytes>, korvel::utils::IoError> mmap_readonly_with_handle(const std::filesystem::path& path);
Result<Bytes, korvel::utils::IoError> mmap_readonly_bytes(const std::filesystem::path& path);
// The same through a descriptor open already (kept open): the file it names, whatever
// now stands at its path. `path` only names it in errors.
Result<Bytes, korvel::utils::IoError> mmap_readonly_fd(int fd, const std::filesystem::path& path);

}  // namespace korvel::supertable::reader_cache::disk::sources
