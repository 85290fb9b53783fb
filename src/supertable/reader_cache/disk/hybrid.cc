// Hybrid cold fetch: the whole object is downloaded into memory with at most
// `cold_fetch_streams` range reads, served at once from an in-memory entry, and written
// to a temporary file in parallel; a detached finishing task syncs and maps the file
// and promotes the entry to it, or withdraws the entry and deletes the file.
//
// The budget is charged for both copies: the in-memory entry holds one object's bytes,
// and the temporary file holds another until the finishing task ends, even when the
// entry was evicted meanwhile. So downloads in flight never exceed the budget (a new
// one waits for room they hold); when two copies cannot fit at all, the object is
// downloaded straight into its cache file instead.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "runtime_bridge.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/fetch_chunks.h"
#include "supertable/reader_cache/disk/store_files.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::SuperfileUri;

namespace {

using WriteJob = runtime_bridge::JoinHandle<Result<void, DiskCacheError>>;

struct Chunk {
  Bytes bytes;
  std::shared_ptr<WriteJob> write;
};

// Waits for every write, syncs, maps and opens the file, and installs it in place of
// the in-memory entry; any failure withdraws that entry.
// The file's charge (`held`) is returned once the file is gone, or settled by the
// promotion; an evicted entry's finished copy is kept as a file without an entry.
void finalize_to_mmap(std::shared_ptr<DiskCacheStore> store, SuperfileUri u, std::shared_ptr<fetch::TempDownload> tmp,
                      std::shared_ptr<fetch::Reservation> held, std::vector<std::shared_ptr<WriteJob>> writes,
                      uint64_t size, WeakReader resident) {
  auto fail = [&] {
    store->withdraw_entry(u, resident);
    tmp.reset();  // deletes the file before its charge goes
    held.reset();
  };
  for (auto& w : writes) {
    auto r = w->join();
    if (!r || !*r) return fail();
  }
  if (!store_files::sync_fd(tmp->fd())) return fail();
  tmp->close();
  auto mapped = sources::mmap_readonly_with_handle(tmp->path());
  if (!mapped) return fail();
  auto reader = superfile::reader::SuperfileReader::open_with(mapped->second, store->settings().verify_on_open);
  if (!reader) return fail();
  auto entry = store->build_mmap_entry(std::move(*reader), std::move(mapped->first), size);
  tmp->disown();  // the installation renames or deletes it
  store->install_promoted_entry({u, std::move(entry), tmp->path(), store->cache_path(u), resident, held->bytes(),
                                 /*keep_when_gone=*/true});
  held->disarm();  // the installation settled the charge
}

}  // namespace

Result<EntryHandle, DiskCacheError> DiskCacheStore::cold_fetch_hybrid(const SuperfileUri& u, const StorageHandle& s,
                                                                      const std::string& key) {
  auto started = fetch::start_download(shared_from_this(), u, *s, key, /*copies=*/2);
  if (!started) return unexpected(std::move(started).error());
  if (started->copies < 2) return download_whole(u, s, key, *started, /*background=*/false);
  const uint64_t size = started->size;
  std::shared_ptr<fetch::TempDownload> tmp = std::move(started->tmp);
  const auto plan = fetch::ChunkPlan::spread(size, settings_.cold_fetch_streams, settings_.cold_fetch_chunk_bytes);

  // Jobs get the descriptor, not the file: every job is joined before the file can go,
  // and a finished job's closure may linger on its thread a moment after the join.
  const int fd = tmp->fd();
  std::vector<runtime_bridge::JoinHandle<Result<Chunk, DiskCacheError>>> fetches;
  for (uint64_t i = 0; i < plan.count; ++i) {
    auto [start, end] = plan.chunk(i);
    fetches.push_back(runtime_bridge::spawn([s, key, fd, start, end]() -> Result<Chunk, DiskCacheError> {
      auto bytes = fetch::get_exact(*s, key, start, end);
      if (!bytes) return unexpected(std::move(bytes).error());
      auto write = std::make_shared<WriteJob>(runtime_bridge::spawn([fd, b = *bytes, start] {
        return store_files::pwrite_all(fd, b.data(), b.size(), start);
      }));
      return Chunk{std::move(*bytes), std::move(write)};
    }));
  }
  // Every fetch is joined, also after a failure, so no job outlives the temporary file.
  std::vector<Chunk> chunks;
  std::optional<DiskCacheError> failed;
  for (auto& f : fetches) {
    auto j = f.join();
    if (failed) {
      if (j && *j) (void)(*j)->write->join();
      continue;
    }
    if (!j) failed = DiskCacheError::superfile_open("fetch join: " + j.error().message);
    else if (!*j) failed = j->error();
    else chunks.push_back(std::move(**j));
  }
  auto join_writes = [&] {
    for (auto& c : chunks) (void)c.write->join();
  };
  if (failed) {
    join_writes();
    return unexpected(*failed);
  }
  Bytes whole;
  if (chunks.size() == 1) {
    whole = chunks[0].bytes;
  } else {
    std::vector<uint8_t> buf(size);
    for (uint64_t i = 0; i < chunks.size(); ++i)
      std::memcpy(buf.data() + plan.chunk(i).first, chunks[i].bytes.data(), chunks[i].bytes.size());
    whole = Bytes::from_vector(std::move(buf));
  }
  auto reader = superfile::reader::SuperfileReader::open_with(whole, settings_.verify_on_open);
  if (!reader) {
    join_writes();
    return unexpected(DiskCacheError::superfile_open_read(std::move(reader).error()));
  }
  auto e = std::make_shared<CachedEntry>();
  e->residency = CachedEntry::Resident{};
  e->reader = std::move(*reader);
  e->charged_bytes = std::make_shared<std::atomic<uint64_t>>(size);
  e->last_access_micros.store(now_micros());
  cold_admitted_.fetch_add(1);
  auto admitted = admit_entry(u, e);
  started->reservation->hand_over(size);  // the entry's copy; the file's stays reserved
  std::shared_ptr<fetch::Reservation> held = std::move(started->reservation);
  std::vector<std::shared_ptr<WriteJob>> writes;
  for (auto& c : chunks) writes.push_back(c.write);
  WeakReader resident = e->reader;
  runtime_bridge::shared_io_runtime().submit(
      [store = shared_from_this(), u, tmp = std::move(tmp), held = std::move(held), writes = std::move(writes), size,
       resident, span = fetch::background_span("cache.finalize_fill", u, size)]() mutable {
        utils::trace::Entered in(span);
        finalize_to_mmap(std::move(store), u, std::move(tmp), std::move(held), std::move(writes), size, resident);
      });
  return admitted;
}

}  // namespace korvel::supertable::reader_cache::disk
