// Memory-mapped entries and the promotion of a finished local copy: the copy replaces
// the superfile's entry only while that entry still serves the fetch's own reader (or
// is lazily filled), the budget is settled under the entry lock, and the temporary
// file gets its final name or is deleted.
#include "superfile/reader/superfile_reader.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/store_files.h"
#include "utils/log.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::SuperfileUri;

EntryHandle DiskCacheStore::build_mmap_entry(ReaderHandle reader, sources::MapHandle map, uint64_t charged,
                                             std::shared_ptr<BlockCachedSource> fallback) const {
  auto e = std::make_shared<CachedEntry>();
  e->residency = CachedEntry::Mmap{std::move(fallback), std::move(map)};
  e->reader = std::move(reader);
  e->charged_bytes = std::make_shared<std::atomic<uint64_t>>(charged);
  e->last_access_micros.store(now_micros());
  return e;
}

Result<EntryHandle, DiskCacheError> DiskCacheStore::open_cached_entry(const fs::path& path, uint64_t charged,
                                                                      bool verify) const {
  auto mapped = sources::mmap_readonly_with_handle(path);
  if (!mapped) return unexpected(DiskCacheError::io(std::move(mapped).error()));
  auto reader = superfile::reader::SuperfileReader::open_with(mapped->second, verify);
  if (!reader) return unexpected(DiskCacheError::superfile_open_read(std::move(reader).error()));
  return build_mmap_entry(std::move(*reader), std::move(mapped->first), charged);
}

bool DiskCacheStore::fill_can_install(const SuperfileUri& u, const WeakReader& expected) const {
  auto want = expected.lock();
  std::shared_lock l(entries_mu_);
  auto it = entries_.find(u);
  if (it == entries_.end()) return false;
  return (want && it->second->reader == want) || it->second->is_lazy();
}

bool DiskCacheStore::keep_unindexed_copy(const PromotionRequest& req, uint64_t bytes) {
  // Under the records lock, so an open that finds the file also finds its record.
  std::lock_guard l(records_mu_);
  std::error_code ec;
  fs::rename(req.temporary, req.final_path, ec);
  if (ec) return false;
  auto& rec = unindexed_[req.superfile];
  release_bytes(rec.bytes);  // a record of the file the rename replaced
  rec = UnindexedFile{bytes, store_files::epoch_us_now()};
  return true;
}

EntryHandle DiskCacheStore::install_promoted_entry(PromotionRequest req) {
  const uint64_t new_size = req.entry->charge();
  uint64_t carry = req.reservation.value_or(0);
  auto refuse = [&]() -> EntryHandle {
    std::error_code ec;
    fs::remove(req.temporary, ec);
    release_bytes(carry);
    return nullptr;
  };
  auto want = req.expected_reader.lock();
  EntryHandle current;
  {
    std::unique_lock l(entries_mu_);
    auto it = entries_.find(req.superfile);
    if (it == entries_.end()) {
      l.unlock();
      if (req.keep_when_gone && carry >= new_size && keep_unindexed_copy(req, new_size)) {
        release_bytes(carry - new_size);
        return nullptr;
      }
      return refuse();
    }
    if (!((want && it->second->reader == want) || it->second->is_lazy())) {
      l.unlock();
      return refuse();
    }
    const uint64_t freed = carry + (it->second->charged_by_source ? 0 : it->second->charge());
    if (new_size > freed && !try_reserve_no_evict(new_size - freed)) {
      l.unlock();
      return refuse();
    }
    current = std::exchange(it->second, req.entry);
    carry = freed > new_size ? freed - new_size : 0;
  }
  current.reset();
  want.reset();
  uint64_t stale = 0;  // a copy kept without an entry, which this one replaces
  {
    std::lock_guard l(records_mu_);
    if (auto it = unindexed_.find(req.superfile); it != unindexed_.end()) {
      stale = it->second.bytes;
      unindexed_.erase(it);
    }
  }
  release_bytes(stale);
  std::error_code ec;
  fs::rename(req.temporary, req.final_path, ec);
  if (ec) {
    log::warn("korvel::cache", "fill: rename into the cache failed",
              {{"uri", req.superfile.to_string()}, {"error", ec.message()}});
    fs::remove(req.temporary, ec);
  } else if (!entry(req.superfile)) {
    fs::remove(req.final_path, ec);  // evicted between the swap and the rename
  }
  release_bytes(carry);
  return req.entry;
}

}  // namespace korvel::supertable::reader_cache::disk
