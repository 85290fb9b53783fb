// The pieces every download of a whole superfile shares: a budget reservation that is
// given back unless handed to an entry, a temporary file created exclusively and
// deleted unless it got its final name, the chunk plan, and the bounded parallel copy
// of chunks into the file. A copy returns only once every chunk job it started has
// ended, so a failed download never leaves a job writing into a deleted name.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "supertable/manifest/uuid.h"
#include "supertable/reader_cache/disk/disk_cache_error.h"
#include "utils/bytes.h"
#include "utils/result.h"
#include "utils/trace.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::reader_cache::disk {
class DiskCacheStore;
}

namespace korvel::supertable::reader_cache::disk::fetch {

// Exactly the bytes [start, end) of the object; a short answer is a storage error.
Result<Bytes, DiskCacheError> get_exact(storage::StorageProvider& s, const std::string& key, uint64_t start,
                                        uint64_t end);

// Bytes a download reserved through DiskCacheStore::reserve_for_download, which counted
// them as in flight. Whatever is neither handed over nor disarmed is returned when the
// reservation goes.
class Reservation {
 public:
  Reservation(std::shared_ptr<DiskCacheStore> store, uint64_t bytes) : store_(std::move(store)), bytes_(bytes) {}
  ~Reservation();
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // `n` of the bytes now belong to an entry (or to a promotion that settles them).
  void hand_over(uint64_t n);
  void disarm() { hand_over(bytes_); }
  uint64_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<DiskCacheStore> store_;
  uint64_t bytes_;
};

class TempDownload {
 public:
  // A new exclusive temporary file of the superfile, set to `size` bytes (sparse).
  static Result<std::unique_ptr<TempDownload>, DiskCacheError> create(DiskCacheStore& store,
                                                                      const manifest::SuperfileUri& u, uint64_t size);
  ~TempDownload();
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The file was renamed or handed on: do not delete it.
  void disown() { owned_ = false; }
  // Closes the descriptor now (the file itself stays).
  void close();

 private:
  TempDownload(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
  bool owned_ = true;
};

// The start every whole-object download shares: the object's size from storage, the
// budget reserved for it, and its temporary file at full length. `copies` is how many
// copies of the object the download holds at once (the hybrid fetch: the bytes in memory
// and the file being written); when that many cannot fit the budget, one is reserved.
struct DownloadStart {
  uint64_t size = 0;
  uint64_t copies = 1;  // copies reserved
  std::unique_ptr<Reservation> reservation;
  std::unique_ptr<TempDownload> tmp;
};
Result<DownloadStart, DiskCacheError> start_download(const std::shared_ptr<DiskCacheStore>& store,
                                                     const manifest::SuperfileUri& u, storage::StorageProvider& s,
                                                     const std::string& key, uint64_t copies = 1);

// Chunk i covers [i * len, min(size, (i + 1) * len)).
struct ChunkPlan {
  uint64_t size = 0;
  uint64_t len = 1;
  uint64_t count = 0;
  // Chunks of max(1, chunk_bytes).
  static ChunkPlan fixed(uint64_t size, uint64_t chunk_bytes);
  // At most max(1, streams) chunks of at least chunk_bytes.
  static ChunkPlan spread(uint64_t size, uint64_t streams, uint64_t chunk_bytes);
  std::pair<uint64_t, uint64_t> chunk(uint64_t i) const { return {i * len, std::min(size, (i + 1) * len)}; }
};

// Copies every chunk into the file, at most max(1, streams) at a time; the first
// failure in chunk order is the result. Background reads are metered as such.
Result<void, DiskCacheError> download_chunks(const std::shared_ptr<storage::StorageProvider>& s,
                                             const std::string& key, const TempDownload& file, const ChunkPlan& plan,
                                             uint64_t streams, bool background);

// The span background work on one superfile runs in: a DEBUG span of the fetch code with
// the superfile, its size and origin "maintenance", following from the span of the
// operation that started the work rather than being its child.
utils::trace::SpanRef background_span(std::string name, const manifest::SuperfileUri& u, uint64_t bytes);

}  // namespace korvel::supertable::reader_cache::disk::fetch
