#include "supertable/reader_cache/disk/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::supertable::reader_cache::disk::sources {

MmapRegion::~MmapRegion() {
  if (addr_) ::munmap(addr_, len_);
}

void MmapRegion::release_memory() const {
  if (addr_) (void)::madvise(addr_, len_, MADV_DONTNEED);
}

Result<std::pair<MapHandle, Bytes>, utils::IoError> mmap_readonly_with_handle(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(utils::IoError::from_errno("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return unexpected(utils::IoError::from_errno("stat", path.string(), e));
  }
  const auto len = static_cast<size_t>(st.st_size);
  void* addr = len == 0 ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  int e = len == 0 ? EINVAL : errno;
  ::close(fd);  // the mapping stays valid without the descriptor
  if (addr == MAP_FAILED) return unexpected(utils::IoError::from_errno("mmap", path.string(), e));
  auto map = std::make_shared<const MmapRegion>(addr, len);
  Bytes view(map, map->data(), map->size());
  return std::pair{std::move(map), std::move(view)};
}

Result<Bytes, utils::IoError> mmap_readonly_bytes(const std::filesystem::path& path) {
  auto r = mmap_readonly_with_handle(path);
  if (!r) return unexpected(std::move(r).error());
  return std::move(r->second);
}

}  // namespace korvel::supertable::reader_cache::disk::sources
