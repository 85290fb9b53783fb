/*
 * Sets up a whole-object download and copies the object into its temporary file in parallel
 * chunks. start_download asks storage for the size, reserves budget and creates the file; a
 * ChunkPlan then splits the size, and download_chunks reads each chunk and writes it at its own
 * offset. Reservation and TempDownload undo their part on destruction, so a caller that fails just
 * lets them go, and one that succeeds must disarm the first and disown the second.
 */
#include "supertable/reader_cache/disk/fetch_chunks.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "runtime_bridge.h"
#include "runtime_metrics/io.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/store_files.h"

namespace korvel::supertable::reader_cache::disk::fetch {

// Gives back only what was not handed over. The store pointer is already empty once every byte has
// been, so nothing is released then.
Reservation::~Reservation() {
  if (!store_) return;
  store_->release_bytes(bytes_);
  store_->download_charge_settled(bytes_);
}

// Settles the in-flight count without releasing budget, since the bytes now belong to someone
// else. `n` is capped, so handing over too much cannot wrap `bytes_`.
void Reservation::hand_over(uint64_t n) {
  n = std::min(n, bytes_);
  bytes_ -= n;
  if (store_) store_->download_charge_settled(n);
  if (bytes_ == 0) store_.reset();
}

Result<std::unique_ptr<TempDownload>, DiskCacheError> TempDownload::create(DiskCacheStore& store,
                                                                           const manifest::SuperfileUri& u,
                                                                           uint64_t size) {
  auto made = store.create_tmp_file(u);
  if (!made) return unexpected(std::move(made).error());
  // Ownership is taken before the length is set, so a failed ftruncate closes and deletes the file
  // on return.
  std::unique_ptr<TempDownload> t(new TempDownload(std::move(made->first), made->second));
  if (::ftruncate(t->fd_, static_cast<off_t>(size)) != 0)
    return unexpected(DiskCacheError::io(utils::IoError::from_errno("set length", t->path_.string(), errno)));
  return t;
}

void TempDownload::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempDownload::~TempDownload() {
  close();
  if (owned_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

Result<DownloadStart, DiskCacheError> start_download(const std::shared_ptr<DiskCacheStore>& store,
                                                     const manifest::SuperfileUri& u, storage::StorageProvider& s,
                                                     const std::string& key, uint64_t copies) {
  auto meta = s.head(key);
  if (!meta) return unexpected(DiskCacheError::storage(std::move(meta).error()));
  DownloadStart d;
  d.size = meta->size;
  d.copies = copies;
  // Dividing avoids overflow in size * copies, and the size test avoids dividing by zero. With a
  // budget of 100 and a size of 60, two copies exceed 100 / 60 = 1, so one is reserved.
  if (d.size > 0 && (copies > store->budget_bytes() / d.size)) d.copies = 1;
  const uint64_t want = d.size * d.copies;
  if (auto r = store->reserve_for_download(want); !r) return unexpected(r.error());
  // Wrapped at once, so that a failure to create the file returns the bytes.
  d.reservation = std::make_unique<Reservation>(store, want);
  auto made = TempDownload::create(*store, u, d.size);
  if (!made) return unexpected(std::move(made).error());
  d.tmp = std::move(*made);
  return d;
}

ChunkPlan ChunkPlan::fixed(uint64_t size, uint64_t chunk_bytes) {
  ChunkPlan p{size, std::max<uint64_t>(1, chunk_bytes), 0};
  // Rounds up: size 10 with chunks of 4 gives 3, the last being [8, 10). An empty object has no
  // chunks.
  p.count = size == 0 ? 0 : (size + p.len - 1) / p.len;
  return p;
}

ChunkPlan ChunkPlan::spread(uint64_t size, uint64_t streams, uint64_t chunk_bytes) {
  const uint64_t s = std::max<uint64_t>(1, streams);
  // Size 100 over 8 streams needs 13 bytes per chunk. A chunk_bytes of 10 leaves 13 and 8 chunks;
  // 30 wins over 13 and gives 4.
  return fixed(size, std::max((size + s - 1) / s, chunk_bytes));
}

Result<void, DiskCacheError> download_chunks(const std::shared_ptr<storage::StorageProvider>& s,
                                             const std::string& key, const TempDownload& file, const ChunkPlan& plan,
                                             uint64_t streams, bool background) {
  struct Failures {
    std::mutex mu;
    std::optional<std::pair<uint64_t, DiskCacheError>> first;  // lowest failing chunk
  };
  auto failures = std::make_shared<Failures>();
  const int fd = file.fd();
  {
    runtime_bridge::TaskGroup<DiskCacheError> group(std::max<uint64_t>(1, streams));
    for (uint64_t i = 0; i < plan.count; ++i) {
      auto [start, end] = plan.chunk(i);
      group.spawn([=](std::stop_token stop) -> Result<void, DiskCacheError> {
        // A job told to stop reports success, so it never adds an error to the real one.
        if (stop.stop_requested()) return {};
        auto read = [&] { return get_exact(*s, key, start, end); };
        auto bytes = background ? runtime_metrics::io::scope_background(read) : read();
        auto r = bytes ? store_files::pwrite_all(fd, bytes->data(), bytes->size(), start)
                       : Result<void, DiskCacheError>(unexpected(bytes.error()));
        if (!r) {
          std::lock_guard l(failures->mu);
          // Jobs end in any order, so a lower chunk replaces a higher one already recorded.
          if (!failures->first || failures->first->first > i) failures->first.emplace(i, r.error());
        }
        return r;
      });
    }
    (void)group.join();  // every chunk job has ended past this point
  }
  if (failures->first) return unexpected(failures->first->second);
  return {};
}

utils::trace::SpanRef background_span(std::string name, const manifest::SuperfileUri& u, uint64_t bytes) {
  return utils::trace::detached(std::make_shared<utils::trace::Span>(
      log::Level::Debug, "korvel::supertable::reader_cache::disk::fetch", std::move(name),
      utils::trace::Span::Fields{{"uri", u.to_string()}, {"bytes", std::to_string(bytes)}, {"origin", "maintenance"}}));
}

}  // namespace korvel::supertable::reader_cache::disk::fetch
