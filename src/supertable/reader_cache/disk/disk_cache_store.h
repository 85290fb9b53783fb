// DiskCacheStore: the local disk cache of one table's superfiles, in one directory
// (`settings.root`): memory-mapped whole copies "seg-<uuid>.sf.parquet", holed copies
// (the same with ".hole": the vector blob left out and read through a block file),
// sparse block files ".blocks" with their index ".blocks.idx", and temporary downloads
// "seg-<uuid>.sf.parquet.<k>.tmp".
//
// In memory it keeps one CachedEntry per superfile served from the cache, a single
// flight of opens in progress, records of files on disk that no entry holds, and a byte
// budget with its used total. The budget charges entries, files without an entry and
// downloads in flight (a hybrid download both its in-memory copy and its temporary file
// until that file is renamed or deleted); a download that finds the room held by other
// downloads waits for them rather than overrun the budget. A sweep thread releases idle memory maps and drops idle
// lazy entries. The store is shared (std::shared_ptr) by the table's options, its
// readers and the tasks fetching into it; background work holds it only weakly.
//
// Every operation is thread-safe. Map locks are held only for one lookup, insert or
// removal, never across I/O; the byte counters are atomics.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "storage/storage_provider.h"
#include "supertable/manifest/subsection_offsets.h"
#include "supertable/manifest/uuid.h"
#include "supertable/reader_cache/disk/disk_cache_error.h"
#include "supertable/reader_cache/disk/mmap_file.h"
#include "supertable/reader_cache/read_intent.h"
#include "supertable/reader_cache/settings.h"
#include "supertable/reader_cache/superfile_uri_hash.h"
#include "utils/result.h"

namespace korvel::superfile::reader {
class SuperfileReader;
}
namespace korvel::storage {
class LazyByteSource;
}

namespace korvel::supertable::reader_cache {
class BlockCachedSource;
}
namespace korvel::supertable::reader_cache::disk::fetch {
struct DownloadStart;
}

namespace korvel::supertable::reader_cache::disk {

using ReaderHandle = std::shared_ptr<superfile::reader::SuperfileReader>;
using WeakReader = std::weak_ptr<superfile::reader::SuperfileReader>;
using ByteSourceHandle = std::shared_ptr<const storage::LazyByteSource>;
using StorageHandle = std::shared_ptr<storage::StorageProvider>;

// One superfile served from the cache. Shared: an entry removed from the map stays valid
// for whoever still holds it.
struct CachedEntry {
  struct Resident {};  // the reader owns the whole file's bytes in memory
  struct Mmap {        // a local whole copy, or a holed copy with its block-cached fallback
    std::shared_ptr<BlockCachedSource> fallback;
    sources::MapHandle map;
  };
  struct Lazy {  // read lazily through a block-cached source
    std::shared_ptr<BlockCachedSource> source;
  };

  std::variant<Resident, Mmap, Lazy> residency;
  ReaderHandle reader;
  // What the entry is charged: a fixed count, or the block source's filled-bytes counter
  // when `charged_by_source` (then the source charges and releases its own blocks).
  std::shared_ptr<std::atomic<uint64_t>> charged_bytes;
  std::atomic<uint64_t> last_access_micros{0};  // store clock
  bool charged_by_source = false;
  std::atomic<bool> fill_started{false};  // lazy entries: set once when a fill starts

  bool is_lazy() const { return std::holds_alternative<Lazy>(residency); }
  bool is_mmap() const { return std::holds_alternative<Mmap>(residency); }
  // The lazy entry's source or the holed copy's fallback, else null.
  const std::shared_ptr<BlockCachedSource>* block_source() const;
  uint64_t charge() const { return charged_bytes ? charged_bytes->load() : 0; }
};
using EntryHandle = std::shared_ptr<CachedEntry>;

// A file on disk that no entry holds.
struct UnindexedFile {
  uint64_t bytes = 0;     // budget charge
  uint64_t stamp_us = 0;  // eviction order (epoch microseconds), oldest first
};

// One open of a superfile through the store.
struct TieredOpenRequest {
  manifest::SuperfileUri superfile;
  std::string key;                                     // object key under the table's storage
  std::optional<manifest::SubsectionOffsets> offsets;  // from the manifest entry, when known
  StorageHandle storage;                               // null: the store's own provider
  ReadIntent intent = ReadIntent::Query;
  bool allow_background_fill = false;                  // may serving start a background fill
};

// A finished local copy offered to replace a superfile's entry.
struct PromotionRequest {
  manifest::SuperfileUri superfile;
  EntryHandle entry;
  std::filesystem::path temporary;
  std::filesystem::path final_path;
  WeakReader expected_reader;         // install only over the entry serving this reader (or a lazy one)
  std::optional<uint64_t> reservation;  // bytes the caller reserved; settled in every case
  // When the superfile has no entry any more (evicted meanwhile) and the reservation
  // covers the copy: keep it under its final name as a file without an entry, so the
  // next open maps it instead of downloading it again.
  bool keep_when_gone = false;
};

class DiskCacheStore : public std::enable_shared_from_this<DiskCacheStore> {
 public:
  using PinnedFn = std::function<PinnedSet()>;
  using StoreHandle = std::shared_ptr<DiskCacheStore>;

  // Creates the directory, scans it (adopting copies and block files, deleting stale
  // temporary files) and starts the sweep thread. Fails on range_only and on a
  // directory that cannot be created.
  static Result<StoreHandle, DiskCacheError> create(StorageHandle storage, DiskCacheConfig settings, PinnedFn pinned,
                                                    bool budget_engine_sized = false);
  static Result<StoreHandle, DiskCacheError> new_unpinned(StorageHandle storage, DiskCacheConfig settings,
                                                          bool budget_engine_sized = false);
  ~DiskCacheStore();
  DiskCacheStore(const DiskCacheStore&) = delete;
  DiskCacheStore& operator=(const DiskCacheStore&) = delete;

  // Replaces the callback naming superfiles that eviction must skip.
  void set_pinned_fn(PinnedFn fn);

  const DiskCacheConfig& settings() const { return settings_; }
  const StorageHandle& storage() const { return storage_; }
  uint64_t used_bytes() const { return used_.load(); }
  uint64_t budget_bytes() const { return budget_.load(); }
  // Microseconds since the store was created (monotonic).
  uint64_t now_micros() const;
  // Entries admitted by a cold fetch so far.
  uint64_t cold_fetch_admissions() const { return cold_admitted_.load(); }
  const std::shared_ptr<std::counting_semaphore<>>& fill_permits() const { return fill_permits_; }

  // ---- paths
  std::filesystem::path cache_path(const manifest::SuperfileUri& u) const;
  std::filesystem::path hole_path(const manifest::SuperfileUri& u) const;
  std::filesystem::path blocks_path(const manifest::SuperfileUri& u) const;
  std::filesystem::path blocks_idx_path(const manifest::SuperfileUri& u) const;
  // Creates a new temporary download file exclusively, taking the next counter value
  // while a name is taken (by another store or process sharing the directory).
  Result<std::pair<std::filesystem::path, int>, DiskCacheError> create_tmp_file(const manifest::SuperfileUri& u);

  // ---- entries
  EntryHandle entry(const manifest::SuperfileUri& u) const;
  std::optional<UnindexedFile> unindexed_record(const manifest::SuperfileUri& u) const;
  std::optional<UnindexedFile> block_file_record(const manifest::SuperfileUri& u) const;
  // Removes the entry only while it still holds `reader`; returns it.
  EntryHandle remove_entry_if_reader(const manifest::SuperfileUri& u, const superfile::reader::SuperfileReader* reader);
  // Withdraws an entry whose content failed: removes it while it still serves `reader`
  // and gives its charge back.
  void withdraw_entry(const manifest::SuperfileUri& u, const WeakReader& reader);

  // ---- removal (file-deletion failures are ignored)
  void remove_local_copy(const manifest::SuperfileUri& u);
  void drop_block_file(const manifest::SuperfileUri& u);
  void discard_cache_file(const manifest::SuperfileUri& u);
  bool erase_superfile_local_copy(const manifest::SuperfileUri& u);
  void account_adopted_bytes(const manifest::SuperfileUri& u, uint64_t bytes);
  // Forgets a block file record without touching the file; returns its bytes.
  uint64_t forget_block_file_record(const manifest::SuperfileUri& u);
  // One sweep; returns the number of memory maps released.
  uint64_t sweep_once();

  // ---- budget
  Result<void, DiskCacheError> reserve_manual(uint64_t bytes);
  // A download's reservation: like reserve_manual, but when the room is held by other
  // downloads in flight (which settle on their own) it waits for them instead of
  // failing, so concurrent downloads stay within the budget rather than overrun it.
  Result<void, DiskCacheError> reserve_for_download(uint64_t bytes);
  // reserve_for_download for bytes that are not a download (an adopted local copy): it
  // waits alike, but the bytes are not counted as in flight afterwards.
  Result<void, DiskCacheError> reserve_waiting(uint64_t bytes);
  // Bytes reserved by downloads that have not yet handed them to an entry or returned them.
  uint64_t download_bytes_in_flight() const { return download_bytes_.load(); }
  void download_charge_added(uint64_t bytes) { download_bytes_.fetch_add(bytes); }
  void download_charge_settled(uint64_t bytes);
  // One attempt that never evicts: adds `bytes` only when they fit the budget.
  bool try_reserve_no_evict(uint64_t bytes);
  void release_bytes(uint64_t bytes);
  void add_bytes(uint64_t bytes) { used_.fetch_add(bytes); }
  uint64_t evict_unindexed(uint64_t need);
  uint64_t evict_block_files(uint64_t need);
  EntryHandle admit_entry(const manifest::SuperfileUri& u, EntryHandle entry);
  uint64_t current_mmap_size_bytes() const;
  uint64_t sweep_for_budget(uint64_t target);
  void reconcile_budget_floor(uint64_t floor, uint64_t footprint);

  // ---- write-time warm-up
  // Places a just-committed superfile's bytes as a whole local copy, unless an entry for
  // it exists. Only this call's own temporary file is ever deleted: when another entry
  // appears first, the file at the final path (which may back that entry) is left alone.
  // Failures are logged as one warning and never reported; the reservation is returned.
  void insert_warm(const manifest::SuperfileUri& u, Bytes bytes);

  // ---- opens
  // Search opens: never Load; a budget that cannot be met opens the superfile streamed.
  Result<std::pair<ReaderHandle, OpenTier>, DiskCacheError> open_for_query_tiered(const TieredOpenRequest& req);
  // Maintenance opens needing whole local bytes (intent Load); no fallback.
  Result<ReaderHandle, DiskCacheError> reader_synchronous_with_storage(const manifest::SuperfileUri& u,
                                                                       std::string key, StorageHandle storage);
  Result<std::pair<ReaderHandle, OpenTier>, DiskCacheError> reader_tiered(const TieredOpenRequest& req);
  // Stamps the entry, maybe starts its background fill, returns its reader.
  ReaderHandle serve(const TieredOpenRequest& req, const EntryHandle& entry);
  // The reader of a superfile the store already holds whole (not lazily), stamped as
  // accessed; null otherwise. The warm query path: it needs no request to be built.
  ReaderHandle held_reader(const manifest::SuperfileUri& u);
  // The resident bytes of a whole copy now in the store, for block sources to read from.
  ByteSourceHandle whole_file_source(const manifest::SuperfileUri& u) const;
  // Fills a lazy entry's block file over [offset, offset + len) in the background.
  Result<void, DiskCacheError> prefetch_range(const manifest::SuperfileUri& u, uint64_t offset, uint64_t len);

  // ---- miss resolution and cold fetch
  Result<std::pair<EntryHandle, OpenTier>, DiskCacheError> fetch_local_or_source(const TieredOpenRequest& req);
  Result<EntryHandle, DiskCacheError> fetch_from_source(const TieredOpenRequest& req);

  // ---- entries over local copies and promotion
  EntryHandle build_mmap_entry(ReaderHandle reader, sources::MapHandle map, uint64_t charged,
                               std::shared_ptr<BlockCachedSource> fallback = nullptr) const;
  Result<EntryHandle, DiskCacheError> open_cached_entry(const std::filesystem::path& path, uint64_t charged,
                                                        bool verify) const;
  Result<EntryHandle, DiskCacheError> holed_mmap_entry(sources::MapHandle map, Bytes mapped,
                                                       std::shared_ptr<BlockCachedSource> fallback, uint64_t hole_offset,
                                                       uint64_t hole_len, uint64_t size) const;
  bool fill_can_install(const manifest::SuperfileUri& u, const WeakReader& expected) const;
  EntryHandle install_promoted_entry(PromotionRequest req);

 private:
  struct InflightCell;
  struct SweepControl;
  DiskCacheStore(StorageHandle storage, DiskCacheConfig settings, PinnedFn pinned, bool engine_sized);

  StorageHandle pick_storage(const StorageHandle& s) const { return s ? s : storage_; }
  uint64_t startup_scan();
  void scan_block_file(const manifest::SuperfileUri& u, const std::filesystem::path& p, uint64_t& total);
  void evict_after_growth();
  void start_sweep_thread();
  bool evict_live_entries(uint64_t need);
  Result<std::pair<EntryHandle, OpenTier>, DiskCacheError> fetch_local_or_source_coalesced(
      const TieredOpenRequest& req, OpenTier& leader_tier, bool& ran);
  // Local-copy step of a miss; none when no usable copy was found.
  std::optional<Result<EntryHandle, DiskCacheError>> fetch_from_disk_cache(const TieredOpenRequest& req);
  Result<EntryHandle, DiskCacheError> open_holed_entry(const TieredOpenRequest& req, uint64_t on_disk);
  Result<EntryHandle, DiskCacheError> cold_fetch(const manifest::SuperfileUri& u, const StorageHandle& s,
                                                 const std::string& key);
  // The whole-file download after its start: chunks into the file, sync, final name, map.
  Result<EntryHandle, DiskCacheError> download_whole(const manifest::SuperfileUri& u, const StorageHandle& s,
                                                     const std::string& key, fetch::DownloadStart& started,
                                                     bool background);
  Result<EntryHandle, DiskCacheError> cold_fetch_lazy(const TieredOpenRequest& req, const StorageHandle& s,
                                                      bool full);
  Result<EntryHandle, DiskCacheError> cold_fetch_hybrid(const manifest::SuperfileUri& u, const StorageHandle& s,
                                                        const std::string& key);
  void maybe_spawn_background_fill(const TieredOpenRequest& req, const EntryHandle& entry);
  // Wakes reservations waiting for room.
  void notify_room();
  // Renames a finished copy into place as a file without an entry, charged `bytes`.
  bool keep_unindexed_copy(const PromotionRequest& req, uint64_t bytes);

  DiskCacheConfig settings_;
  std::chrono::steady_clock::time_point created_;
  StorageHandle storage_;

  mutable std::shared_mutex entries_mu_;
  std::unordered_map<manifest::SuperfileUri, EntryHandle, SuperfileUriHash> entries_;
  std::mutex inflight_mu_;
  std::unordered_map<manifest::SuperfileUri, std::shared_ptr<InflightCell>, SuperfileUriHash> inflight_;
  mutable std::mutex records_mu_;  // guards unindexed_ and block_files_
  std::unordered_map<manifest::SuperfileUri, UnindexedFile, SuperfileUriHash> unindexed_;
  std::unordered_map<manifest::SuperfileUri, UnindexedFile, SuperfileUriHash> block_files_;

  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> budget_;
  std::atomic<uint64_t> download_bytes_{0};
  std::mutex room_mu_;  // with room_cv_: reservations waiting for downloads to settle
  std::condition_variable room_cv_;
  uint64_t room_gen_ = 0;  // bumped whenever bytes are released or settled
  std::mutex pinned_mu_;
  std::shared_ptr<const PinnedFn> pinned_fn_;
  std::atomic<uint64_t> tmp_counter_{0};
  std::atomic<uint64_t> cold_admitted_{0};
  bool budget_engine_sized_;
  std::atomic<bool> footprint_warned_{false};
  // Permits of background fills (prefetch_concurrency); shared so a fill outliving the
  // store can still give its permit back.
  std::shared_ptr<std::counting_semaphore<>> fill_permits_;
  std::shared_ptr<SweepControl> sweep_;
};

}  // namespace korvel::supertable::reader_cache::disk
