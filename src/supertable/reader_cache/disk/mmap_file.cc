/*
 * Maps whole local files for reading: one helper stats a descriptor, maps its full length and
 * wraps the region in a shared handle plus a byte view of the same memory. The path-based
 * functions open and close a descriptor around that helper, while the descriptor variant leaves it
 * with its caller.
 */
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
  // The range stays mapped, so pointers held by views remain valid.
  if (addr_) (void)::madvise(addr_, len_, MADV_DONTNEED);
}

namespace {
Result<std::pair<MapHandle, Bytes>, utils::IoError> map_fd(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(utils::IoError::from_errno("stat", path.string(), errno));
  const auto len = static_cast<size_t>(st.st_size);
  // A length of 0 skips mmap, which would reject it, and is reported as EINVAL because no call has
  // set errno.
  void* addr = len == 0 ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) return unexpected(utils::IoError::from_errno("mmap", path.string(), len == 0 ? EINVAL : errno));
  auto map = std::make_shared<const MmapRegion>(addr, len);
  // The view takes its share of the mapping before the handle is moved away.
  Bytes view(map, map->data(), map->size());
  return std::pair{std::move(map), std::move(view)};
}
}  // namespace

Result<std::pair<MapHandle, Bytes>, utils::IoError> mmap_readonly_with_handle(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(utils::IoError::from_errno("open", path.string(), errno));
  auto mapped = map_fd(fd, path);
  ::close(fd);  // the mapping stays valid without the descriptor
  return mapped;
}

Result<Bytes, utils::IoError> mmap_readonly_fd(int fd, const std::filesystem::path& path) {
  auto r = map_fd(fd, path);
  if (!r) return unexpected(std::move(r).error());
  return std::move(r->second);
}

Result<Bytes, utils::IoError> mmap_readonly_bytes(const std::filesystem::path& path) {
  auto r = mmap_readonly_with_handle(path);
  if (!r) return unexpected(std::move(r).error());
  return std::move(r->second);
}

}  // namespace korvel::supertable::reader_cache::disk::sources
