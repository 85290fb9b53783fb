// Opening superfiles through the store: an existing entry, else one miss resolution per
// superfile shared by all concurrent callers (a local copy, an existing lazy entry, or
// a cold fetch), and the streamed open when the budget cannot be met.
#include <condition_variable>

#include "superfile/reader/superfile_reader.h"
#include "storage/storage_range_source.h"
#include "supertable/reader_cache/block_source.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/hole_source.h"
#include "utils/log.h"
#include "supertable/reader_cache/disk/log_target.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::SuperfileUri;
using Opened = std::pair<ReaderHandle, OpenTier>;


// The single flight of one superfile's miss: the first caller resolves, later callers
// wait for its result.
struct DiskCacheStore::InflightCell {
  // Guards `running` and `value`; the condition variable waits on it.
  std::mutex mu;
  std::condition_variable cv;
  // False with no value means that the lead is free, either at the start or after a leader threw.
  bool running = false;
  // Written once: a caller takes the lead only while this is empty.
  std::optional<Result<EntryHandle, DiskCacheError>> value;

  // The leader's hold on the flight: clears `running` and wakes the waiters when it
  // goes, with the leader's result when it published one. However the leader leaves (a
  // result or a throw), nobody is left waiting; after a throw a waiter takes the lead.
  class Lead {
   public:
    explicit Lead(InflightCell& cell) : cell_(cell) {}
    Lead(const Lead&) = delete;
    Lead& operator=(const Lead&) = delete;
    ~Lead() {
      std::lock_guard l(cell_.mu);
      if (result_) cell_.value = std::move(*result_);
      cell_.running = false;
      cell_.cv.notify_all();
    }
    // Only stores the result here; the destructor moves it into the cell, so waiters see the value
    // and the cleared `running` together.
    void publish(Result<EntryHandle, DiskCacheError> r) { result_.emplace(std::move(r)); }

   private:
    InflightCell& cell_;
    // Still empty in the destructor when the leader threw before publishing.
    std::optional<Result<EntryHandle, DiskCacheError>> result_;
  };
};

// Falls back to a streamed reader only when the budget refused the open; every other error goes
// back as it is. The streamed reader is not admitted as an entry, so the next open of this
// superfile starts again from the lookup.
Result<Opened, DiskCacheError> DiskCacheStore::open_for_query_tiered(const TieredOpenRequest& req) {
  if (req.intent == ReadIntent::Load)
    return unexpected(DiskCacheError::superfile_open(
        "Load reads go through reader_synchronous_with_storage; they must never degrade"));
  auto r = reader_tiered(req);
  if (r || !r.error().is(DiskCacheError::Kind::BudgetExceeded)) return r;
  const uint64_t known = req.offsets ? req.offsets->total_size : 0;
  auto src = std::make_shared<storage::StorageRangeSource>(pick_storage(req.storage), req.key, known);
  auto reader = superfile::reader::SuperfileReader::open_lazy_with(std::move(src));
  if (!reader) return unexpected(DiskCacheError::superfile_open_read(std::move(reader).error()));
  return Opened{std::move(*reader), OpenTier::Streamed};
}

Result<ReaderHandle, DiskCacheError> DiskCacheStore::reader_synchronous_with_storage(const SuperfileUri& u,
                                                                                    std::string key,
                                                                                    StorageHandle storage) {
  // No offsets are passed, so a local copy's size is checked only for being nonzero, and
  // background filling is off.
  TieredOpenRequest req{u, std::move(key), std::nullopt, std::move(storage), ReadIntent::Load, false};
  auto r = reader_tiered(req);
  if (!r) return unexpected(std::move(r).error());
  return std::move(r->first);
}

// Answers from a complete entry if there is one, else joins or leads the shared miss resolution. A
// Load must not end up with a lazy entry from a flight that a query led, which is why a shared
// result can be turned down and tried again.
Result<Opened, DiskCacheError> DiskCacheStore::reader_tiered(const TieredOpenRequest& req) {
  if (auto e = entry(req.superfile); e && !e->is_lazy()) return Opened{serve(req, e), OpenTier::Memory};
  if (req.intent == ReadIntent::Load) {
    // Declared outside the lock's scope, so the entry is let go after `entries_mu_` is released.
    EntryHandle removed;
    {
      std::unique_lock l(entries_mu_);
      if (auto it = entries_.find(req.superfile); it != entries_.end() && it->second->is_lazy()) {
        removed = std::move(it->second);
        entries_.erase(it);
      }
    }
    // An entry marked `charged_by_source` is skipped, because its bytes are not this caller's to
    // return.
    if (removed && !removed->charged_by_source) release_bytes(removed->charge());
  }
  // A second round covers a flight that failed or gave a Load a lazy entry; the finished cell has
  // left the map by then, so the retry can start or join a newer one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    OpenTier leader = OpenTier::Coalesced;
    bool ran = false;
    auto r = fetch_local_or_source_coalesced(req, leader, ran);
    if (r && !(req.intent == ReadIntent::Load && r->first->is_lazy()))
      return Opened{serve(req, r->first), ran ? leader : OpenTier::Coalesced};
    // A budget refusal comes back on a retry too, after another metadata request.
    if (!r && r.error().is(DiskCacheError::Kind::BudgetExceeded)) return unexpected(r.error());
  }
  // After two unusable rounds this caller resolves the miss alone, without sharing the result.
  auto direct = fetch_local_or_source(req);
  if (!direct) return unexpected(std::move(direct).error());
  return Opened{serve(req, direct->first), direct->second};
}

// `leader_tier` and `ran` are set only when this caller led and succeeded; a waiter leaves them
// untouched and is reported as Coalesced.
Result<std::pair<EntryHandle, OpenTier>, DiskCacheError> DiskCacheStore::fetch_local_or_source_coalesced(
    const TieredOpenRequest& req, OpenTier& leader_tier, bool& ran) {
  std::shared_ptr<InflightCell> cell;
  {
    std::lock_guard l(inflight_mu_);
    auto& slot = inflight_[req.superfile];
    if (!slot) slot = std::make_shared<InflightCell>();
    // The caller's own reference keeps the cell alive after another caller erases it from the map.
    cell = slot;
  }
  {
    std::unique_lock l(cell->mu);
    // Passes at once for the first caller, since nothing is running; later ones sleep until a
    // value arrives or the leader gives up.
    cell->cv.wait(l, [&] { return cell->value.has_value() || !cell->running; });
    if (!cell->value) {
      cell->running = true;
      // The fetch must run unlocked: the destructor of `lead` locks the same mutex, and waiters
      // need it to go to sleep.
      l.unlock();
      InflightCell::Lead lead{*cell};
      auto r = fetch_local_or_source(req);
      Result<EntryHandle, DiskCacheError> stored = r ? Result<EntryHandle, DiskCacheError>(r->first)
                                                     : Result<EntryHandle, DiskCacheError>(unexpected(r.error()));
      if (r) {
        leader_tier = r->second;
        ran = true;
      }
      lead.publish(std::move(stored));
    }
  }
  {
    std::lock_guard l(inflight_mu_);
    // Several callers of one flight get here. The identity check keeps a late one from erasing a
    // newer flight that has taken the slot.
    if (auto it = inflight_.find(req.superfile); it != inflight_.end() && it->second == cell) inflight_.erase(it);
  }
  // Read without the lock: the value is set by now, and no one writes it again.
  const auto& v = *cell->value;
  if (!v) return unexpected(v.error());
  return std::pair{*v, leader_tier};
}

ReaderHandle DiskCacheStore::serve(const TieredOpenRequest& req, const EntryHandle& entry) {
  entry->last_access_micros.store(now_micros());
  if (req.allow_background_fill && !settings_.disable_background_fill && entry->is_lazy()) {
    bool expected = false;
    // The exchange lets one of several concurrent callers start the fill; the others just take the
    // lazy reader.
    if (entry->fill_started.compare_exchange_strong(expected, true)) maybe_spawn_background_fill(req, entry);
  }
  return entry->reader;
}

// A lookup only: a missing or lazy entry gives null, and neither a fetch nor a fill is started.
ReaderHandle DiskCacheStore::held_reader(const SuperfileUri& u) {
  // Read under the lock rather than through a copied handle: the map keeps the entry
  // alive meanwhile, and the handle's count is a line every querying thread writes.
  std::shared_lock l(entries_mu_);
  auto it = entries_.find(u);
  if (it == entries_.end() || it->second->is_lazy()) return nullptr;
  it->second->last_access_micros.store(now_micros());
  return it->second->reader;
}

ByteSourceHandle DiskCacheStore::whole_file_source(const SuperfileUri& u) const {
  auto e = entry(u);
  // A complete entry is not enough; its reader must also be non-lazy and report itself resident.
  if (!e || e->is_lazy() || e->reader->is_lazy() || !e->reader->resident()) return nullptr;
  return e->reader->byte_source();
}

Result<void, DiskCacheError> DiskCacheStore::prefetch_range(const SuperfileUri& u, uint64_t offset, uint64_t len) {
  auto e = entry(u);
  // With no entry, or one that is not lazy, there is nothing to prefetch, and that counts as
  // success.
  if (!e || !e->is_lazy()) return {};
  // A reference into the entry, valid because `e` holds it for the whole call.
  const auto& src = std::get<CachedEntry::Lazy>(e->residency).source;
  auto r = src->prefetch(offset, len, settings_.prefetch_concurrency, settings_.cold_fetch_chunk_bytes);
  if (!r) {
    // Storage failures keep their own kind; anything else becomes an I/O error carrying only its
    // text.
    if (const auto* se = r.error().storage_error()) return unexpected(DiskCacheError::storage(*se));
    return unexpected(DiskCacheError::io(utils::IoError::other(r.error().to_string())));
  }
  return {};
}

// ---------------------------------------------------------------- miss resolution

Result<std::pair<EntryHandle, OpenTier>, DiskCacheError> DiskCacheStore::fetch_local_or_source(
    const TieredOpenRequest& req) {
  // Checked again because another caller may have installed an entry between the first lookup and
  // this one taking the lead.
  if (auto e = entry(req.superfile); e && !e->is_lazy()) return std::pair{e, OpenTier::Memory};
  // An empty result means go on to the next source, while an error, such as a refused reservation,
  // ends the resolution.
  if (auto local = fetch_from_disk_cache(req)) {
    if (!*local) return unexpected(std::move(*local).error());
    return std::pair{std::move(**local), OpenTier::Disk};
  }
  // A local file is tried before this, so a finished copy wins over a lazy entry. A Load skips the
  // lazy entry and fetches.
  if (req.intent != ReadIntent::Load)
    if (auto e = entry(req.superfile); e && e->is_lazy()) return std::pair{e, OpenTier::Lazy};
  auto fetched = fetch_from_source(req);
  if (!fetched) return unexpected(std::move(fetched).error());
  return std::pair{std::move(*fetched), OpenTier::Source};
}

// Returns nothing both when no copy exists and when an unusable one was discarded, so the caller
// fetches either way. An error comes only from failing to reserve room.
std::optional<Result<EntryHandle, DiskCacheError>> DiskCacheStore::fetch_from_disk_cache(const TieredOpenRequest& req) {
  const SuperfileUri& u = req.superfile;
  std::error_code ec;
  fs::path found = cache_path(u);
  bool holed = false;
  uint64_t on_disk = fs::file_size(found, ec);
  if (ec) {
    // The complete copy is preferred; the holed one is tried only when the first has no readable
    // size.
    found = hole_path(u);
    holed = true;
    on_disk = fs::file_size(found, ec);
  }
  if (ec) {
    std::lock_guard l(records_mu_);
    // Neither file is there, so a leftover record would hold budget for nothing; its bytes are
    // returned.
    if (auto it = unindexed_.find(u); it != unindexed_.end()) {
      release_bytes(it->second.bytes);
      unindexed_.erase(it);
    }
    return std::nullopt;
  }
  const std::optional<uint64_t> expected = req.offsets ? std::optional(req.offsets->total_size) : std::nullopt;
  // A holed copy has the superfile's full length, so one check serves both kinds: with 4096 bytes
  // in the manifest and 4000 on disk, the copy is dropped.
  if (on_disk == 0 || (expected && *expected != on_disk)) {
    constexpr std::string_view kMsg = "cache file size zero or does not match manifest offsets; discarding + re-fetching";
    if (expected)
      log::warn(kCacheTarget, kMsg,
                {{"uri", u.to_string()}, {"on_disk_bytes", std::to_string(on_disk)}, {"manifest_bytes", std::to_string(*expected)}});
    else
      log::warn(kCacheTarget, kMsg, {{"uri", u.to_string()}, {"on_disk_bytes", std::to_string(on_disk)}});
    discard_cache_file(u);
    return std::nullopt;
  }
  bool adopted = false;
  {
    std::lock_guard l(records_mu_);
    // The record already carries the file's charge. Erasing it passes that charge to this open, so
    // no second reservation is made.
    adopted = unindexed_.erase(u) > 0;
  }
  if (!adopted)
    if (auto r = reserve_waiting(on_disk); !r) return Result<EntryHandle, DiskCacheError>(unexpected(r.error()));
  auto opened = holed ? open_holed_entry(req, on_disk) : open_cached_entry(found, on_disk, settings_.verify_on_open);
  if (!opened) {
    release_bytes(on_disk);  // the adopted record's bytes or this reservation
    log::warn(kCacheTarget, "evict: cache file failed to open, discarding + re-fetching",
              {{"uri", u.to_string()}, {"err", opened.error().debug_string()}});
    fs::remove(found, ec);
    // The block file belonging to this superfile goes with the copy that failed to open.
    drop_block_file(u);
    return std::nullopt;
  }
  auto admitted = admit_entry(u, *opened);
  // Returns what was reserved beyond the entry's own charge: 1000 bytes on disk and a charge of
  // 600 give back 400. The minimum keeps the unsigned subtraction from wrapping when the charge is
  // larger.
  release_bytes(on_disk - std::min(on_disk, (*opened)->charge()));
  return Result<EntryHandle, DiskCacheError>(std::move(admitted));
}

// Joins two sources into one entry: the local map for everything outside the blob, and a
// block-cached storage source for the blob. Any error makes the caller discard the copy.
Result<EntryHandle, DiskCacheError> DiskCacheStore::open_holed_entry(const TieredOpenRequest& req, uint64_t on_disk) {
  auto mapped = sources::mmap_readonly_with_handle(hole_path(req.superfile));
  if (!mapped) return unexpected(DiskCacheError::io(std::move(mapped).error()));
  // The footer lies outside the hole, so the blob's range is found without a storage request.
  auto range = fetch::vector_blob_range_of_bytes(mapped->second);
  if (!range) return unexpected(range.error());
  if (!*range) return unexpected(DiskCacheError::superfile_open("holed cache copy has no vector blob"));
  auto inner = std::make_shared<storage::StorageRangeSource>(pick_storage(req.storage), req.key, on_disk);
  // The source gets a weak handle to the store, since the store holds the entry and the entry
  // holds the source; a strong one would form a cycle.
  auto fallback = BlockCachedSource::new_with_accounting(std::move(inner), weak_from_this(), req.superfile,
                                                         blocks_path(req.superfile), /*accounting=*/true, std::nullopt);
  return holed_mmap_entry(std::move(mapped->first), std::move(mapped->second), std::move(fallback), (*range)->first,
                          (*range)->second, on_disk);
}

}  // namespace korvel::supertable::reader_cache::disk
