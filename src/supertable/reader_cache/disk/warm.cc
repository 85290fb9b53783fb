// Write-time warm-up: a committed superfile's bytes become a whole local copy without a
// download.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "utils/buffered_file.h"
#include "utils/log.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::SuperfileUri;

namespace {

Result<void, DiskCacheError> write_all(int fd, const fs::path& path, const Bytes& bytes) {
  auto w = utils::write_all_fd(fd, bytes.span(), path.string());
  if (!w) return unexpected(DiskCacheError::io(std::move(w.error())));
  return {};
}

}  // namespace

void DiskCacheStore::insert_warm(const SuperfileUri& u, Bytes bytes) {
  // A copy already served or already on disk needs nothing more (and must not be
  // charged twice).
  if (entry(u) || unindexed_record(u)) return;
  const uint64_t size = bytes.size();
  bool reserved = false;
  std::optional<fs::path> own_tmp;  // this call's temporary file while it is still ours
  auto fail = [&](const DiskCacheError& e) {
    std::error_code ec;
    if (own_tmp) fs::remove(*own_tmp, ec);
    if (reserved) release_bytes(size);
    log::warn("korvel::cache",
                     fmt::format("supertable: warm cache pre-population failed for {}: {} (superfile is durable in "
                                 "storage; first query will cold-fetch)",
                                 u.to_string(), e.to_string()));
  };
  // Another entry won: give the reservation back and remove only what is ours.
  auto lost = [&] {
    std::error_code ec;
    if (own_tmp) fs::remove(*own_tmp, ec);
    if (reserved) release_bytes(size);
  };

  if (auto r = reserve_manual(size); !r) return fail(r.error());
  reserved = true;
  auto made = create_tmp_file(u);
  if (!made) return fail(made.error());
  own_tmp = made->first;
  auto written = write_all(made->second, made->first, bytes);
  const int closed = ::close(made->second);
  if (!written) return fail(written.error());
  if (closed != 0)
    return fail(DiskCacheError::io(utils::IoError::from_errno("close", made->first.string(), errno)));
  bytes = Bytes{};  // the file holds them now

  // Opened from the temporary name: the mapping follows the file through the rename, and
  // a file that does not open is still ours to delete.
  auto opened = open_cached_entry(*own_tmp, size, /*verify=*/false);
  if (!opened) return fail(opened.error());
  // Vacancy check, rename and install under one hold of the entry lock: a warm-up never
  // renames over the file of an entry installed first, and never installs after one.
  {
    std::unique_lock l(entries_mu_);
    if (entries_.contains(u)) {
      l.unlock();
      return lost();
    }
    std::error_code ec;
    fs::rename(*own_tmp, cache_path(u), ec);
    if (ec) {
      l.unlock();
      return fail(DiskCacheError::io(utils::IoError::other("rename " + own_tmp->string() + ": " + ec.message())));
    }
    entries_.emplace(u, std::move(*opened));  // the reserved bytes stay counted for it
  }
}

}  // namespace korvel::supertable::reader_cache::disk
