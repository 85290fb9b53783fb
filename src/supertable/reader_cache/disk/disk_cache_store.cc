/*
 * Creates and tears down the disk cache, names its files, and handles lookup, removal, start-up
 * adoption and idle sweeping. create makes the directory, charges what the scan finds, evicts if
 * that exceeds the budget, and only then starts the sweep thread. Entries sit behind entries_mu_
 * and files without an entry behind records_mu_; the code here takes these locks one after the
 * other, never nested. Whoever removes an entry or a record must also give its bytes back, except
 * for entries whose block source does its own charging.
 */
#include "supertable/reader_cache/disk/disk_cache_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "runtime_bridge.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/manifest/superfile_names.h"
#include "supertable/reader_cache/block_source.h"
#include "supertable/reader_cache/disk/store_files.h"
#include "utils/log.h"
#include "supertable/reader_cache/disk/log_target.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::SuperfileUri;

namespace {
// Age limit for temporary files at start-up. Another process sharing the directory may still be
// writing a younger one.
constexpr uint64_t kStaleTmpSecs = 900;

std::string uuid_of(const SuperfileUri& u) { return u.to_string(); }
}  // namespace

// The result points at the shared_ptr inside the entry, so it is valid only while the caller holds
// the entry. A whole mapped copy has no fallback and gives null.
const std::shared_ptr<BlockCachedSource>* CachedEntry::block_source() const {
  if (auto* l = std::get_if<Lazy>(&residency)) return &l->source;
  if (auto* m = std::get_if<Mmap>(&residency); m && m->fallback) return &m->fallback;
  return nullptr;
}

// The sweep thread's shared state: the thread sleeps on `cv` so that dropping the store
// ends it at once, and it holds the store only weakly.
struct DiskCacheStore::SweepControl {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

// settings_ is declared first and so initialized first; the other initializers must read
// settings_, because the settings parameter has been moved from. The permit count is clamped to
// 1..1048576, so a prefetch_concurrency of 0 still leaves one permit.
DiskCacheStore::DiskCacheStore(StorageHandle storage, DiskCacheConfig settings, PinnedFn pinned, bool engine_sized)
    : settings_(std::move(settings)),
      created_(std::chrono::steady_clock::now()),
      storage_(std::move(storage)),
      budget_(settings_.budget_bytes),
      pinned_fn_(std::make_shared<const PinnedFn>(std::move(pinned))),
      budget_engine_sized_(engine_sized),
      fill_permits_(std::make_shared<std::counting_semaphore<>>(
          static_cast<std::ptrdiff_t>(std::max<uint64_t>(1, std::min<uint64_t>(settings_.prefetch_concurrency, 1u << 20))))) {}

Result<DiskCacheStore::StoreHandle, DiskCacheError> DiskCacheStore::create(StorageHandle storage,
                                                                           DiskCacheConfig settings, PinnedFn pinned,
                                                                           bool engine_sized) {
  if (settings.cold_fetch_mode == StorageColdFetchMode::RangeOnly)
    return unexpected(DiskCacheError::config(
        "range_only does not currently use a disk cache; omit cache_dir or choose a different cold_fetch_mode"));
  std::error_code ec;
  fs::create_directories(settings.root, ec);
  if (ec) return unexpected(DiskCacheError::io(utils::IoError::other("create " + settings.root.string() + ": " + ec.message())));
  // Calling an empty std::function throws, so a missing callback becomes one that pins nothing.
  if (!pinned) pinned = [] { return PinnedSet{}; };
  StoreHandle store(new DiskCacheStore(std::move(storage), std::move(settings), std::move(pinned), engine_sized));
  // The scan fills the record maps without records_mu_, which works because no other thread can
  // see the store yet. It has to stay ahead of the sweep thread's start.
  store->used_.fetch_add(store->startup_scan());
  store->evict_after_growth();
  // A threshold of 0 turns idle sweeping off altogether.
  if (store->settings_.mmap_cold_threshold_secs != 0) store->start_sweep_thread();
  return store;
}

Result<DiskCacheStore::StoreHandle, DiskCacheError> DiskCacheStore::new_unpinned(StorageHandle storage,
                                                                                 DiskCacheConfig settings,
                                                                                 bool engine_sized) {
  return create(std::move(storage), std::move(settings), [] { return PinnedSet{}; }, engine_sized);
}

DiskCacheStore::~DiskCacheStore() {
  if (!sweep_) return;
  {
    // Setting stop under the mutex prevents a lost wake-up: the sweep thread cannot be between
    // testing stop and going to sleep.
    std::lock_guard l(sweep_->mu);
    sweep_->stop = true;
  }
  sweep_->cv.notify_all();
  // The last strong reference may be dropped by the sweep thread itself; it must not
  // join itself.
  if (sweep_->thread.get_id() == std::this_thread::get_id()) sweep_->thread.detach();
  else if (sweep_->thread.joinable()) sweep_->thread.join();
}

// Must run after a shared_ptr owns the store, since weak_from_this is empty inside the
// constructor. The thread holds its own reference to the control block, so the mutex and condition
// variable outlive a store destroyed on the sweep thread.
void DiskCacheStore::start_sweep_thread() {
  auto ctl = std::make_shared<SweepControl>();
  std::weak_ptr<DiskCacheStore> weak = weak_from_this();
  // An interval of 0 would make the loop spin, so it becomes one second.
  const auto interval = std::chrono::seconds(std::max<uint64_t>(1, settings_.mmap_sweep_interval_secs));
  try {
    ctl->thread = std::thread([ctl, weak, interval] {
      runtime_bridge::set_current_thread_name("korvel-disk-cache-sweep");
      for (;;) {
        {
          std::unique_lock l(ctl->mu);
          if (ctl->cv.wait_for(l, interval, [&] { return ctl->stop; })) return;
        }
        // The strong reference lasts for one sweep only. If it turns out to be the last one, the
        // destructor runs here at the end of the iteration, and the next wait sees stop and
        // returns.
        auto store = weak.lock();
        if (!store) return;
        store->sweep_once();
      }
    });
    sweep_ = std::move(ctl);
  } catch (...) {
    // Without a sweep thread the store still works; idle maps are simply kept.
  }
}

void DiskCacheStore::set_pinned_fn(PinnedFn fn) {
  auto next = std::make_shared<const PinnedFn>(std::move(fn));
  std::lock_guard l(pinned_mu_);
  // After the swap next holds the old callback. It was declared before the lock, so it is
  // destroyed after the lock is released and its destructor cannot run under pinned_mu_.
  pinned_fn_.swap(next);
}

uint64_t DiskCacheStore::now_micros() const {
  auto d = std::chrono::steady_clock::now() - created_;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// ---------------------------------------------------------------- paths

fs::path DiskCacheStore::cache_path(const SuperfileUri& u) const { return settings_.root / manifest::cache_filename(u); }
fs::path DiskCacheStore::hole_path(const SuperfileUri& u) const {
  return settings_.root / manifest::cache_hole_filename(u);
}
fs::path DiskCacheStore::blocks_path(const SuperfileUri& u) const {
  return settings_.root / (manifest::cache_filename(u) + ".blocks");
}
fs::path DiskCacheStore::blocks_idx_path(const SuperfileUri& u) const {
  return settings_.root / (manifest::cache_filename(u) + ".blocks.idx");
}

Result<std::pair<fs::path, int>, DiskCacheError> DiskCacheStore::create_tmp_file(const SuperfileUri& u) {
  for (;;) {
    fs::path p = settings_.root / manifest::cache_tmp_filename(u, tmp_counter_.fetch_add(1));
    // O_EXCL makes a taken name fail with EEXIST instead of opening a file someone else is
    // writing. The caller owns the returned descriptor.
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{std::move(p), fd};
    if (errno != EEXIST) return unexpected(DiskCacheError::io(utils::IoError::from_errno("create", p.string(), errno)));
  }
}

// ---------------------------------------------------------------- entries and records

EntryHandle DiskCacheStore::entry(const SuperfileUri& u) const {
  std::shared_lock l(entries_mu_);
  auto it = entries_.find(u);
  return it == entries_.end() ? nullptr : it->second;
}

std::optional<UnindexedFile> DiskCacheStore::unindexed_record(const SuperfileUri& u) const {
  std::lock_guard l(records_mu_);
  auto it = unindexed_.find(u);
  return it == unindexed_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<UnindexedFile> DiskCacheStore::block_file_record(const SuperfileUri& u) const {
  std::lock_guard l(records_mu_);
  auto it = block_files_.find(u);
  return it == block_files_.end() ? std::nullopt : std::optional(it->second);
}

// Comparing the reader keeps a late caller from removing an entry that has since replaced the one
// it saw. The charge is not released here; that is left to the caller.
EntryHandle DiskCacheStore::remove_entry_if_reader(const SuperfileUri& u,
                                                   const superfile::reader::SuperfileReader* reader) {
  std::unique_lock l(entries_mu_);
  auto it = entries_.find(u);
  if (it == entries_.end() || it->second->reader.get() != reader) return nullptr;
  EntryHandle e = std::move(it->second);
  entries_.erase(it);
  return e;
}

void DiskCacheStore::withdraw_entry(const SuperfileUri& u, const WeakReader& reader) {
  // Holding the reader during the comparison keeps its address from being reused by a new one. An
  // expired reader means no entry serves it, as entries hold theirs strongly.
  auto r = reader.lock();
  if (!r) return;
  if (auto e = remove_entry_if_reader(u, r.get()); e && !e->charged_by_source) release_bytes(e->charge());
}

// ---------------------------------------------------------------- removal

void DiskCacheStore::remove_local_copy(const SuperfileUri& u) {
  std::error_code ec;
  fs::remove(cache_path(u), ec);
  fs::remove(hole_path(u), ec);
}

// Returns 0 when there is no record, so the result can go straight to release_bytes. The caller
// must release it, or the bytes stay charged.
uint64_t DiskCacheStore::forget_block_file_record(const SuperfileUri& u) {
  std::lock_guard l(records_mu_);
  auto it = block_files_.find(u);
  if (it == block_files_.end()) return 0;
  uint64_t b = it->second.bytes;
  block_files_.erase(it);
  return b;
}

void DiskCacheStore::drop_block_file(const SuperfileUri& u) {
  release_bytes(forget_block_file_record(u));
  log::info(kCacheTarget, "evict: dropped .blocks + .blocks.idx (unusable/scan)", {{"uri", uuid_of(u)}});
  store_files::remove_block_file(blocks_path(u), blocks_idx_path(u));
}

// Leaves the entry map alone; only the unindexed record, the files and the block file go.
void DiskCacheStore::discard_cache_file(const SuperfileUri& u) {
  {
    // This scope must close before drop_block_file, which takes the same non-recursive mutex.
    // release_bytes is called with the lock held, so it must never take records_mu_ itself.
    std::lock_guard l(records_mu_);
    if (auto it = unindexed_.find(u); it != unindexed_.end()) {
      release_bytes(it->second.bytes);
      unindexed_.erase(it);
    }
  }
  log::info(kCacheTarget, "evict: discard whole .sf.parquet (unusable/size-mismatch)", {{"uri", uuid_of(u)}});
  remove_local_copy(u);
  drop_block_file(u);
}

// The result tells whether an entry was present, not whether files were deleted: a superfile known
// only by its records gives false.
bool DiskCacheStore::erase_superfile_local_copy(const SuperfileUri& u) {
  EntryHandle e;
  {
    std::unique_lock l(entries_mu_);
    if (auto it = entries_.find(u); it != entries_.end()) {
      e = std::move(it->second);
      entries_.erase(it);
    }
  }
  if (e && !e->charged_by_source) release_bytes(e->charge());
  {
    std::lock_guard l(records_mu_);
    if (auto it = unindexed_.find(u); it != unindexed_.end()) {
      release_bytes(it->second.bytes);
      unindexed_.erase(it);
    }
  }
  {
    // Later opens then find no earlier open to join for this superfile.
    std::lock_guard l(inflight_mu_);
    inflight_.erase(u);
  }
  log::info(kCacheTarget, "evict: erased local copy (object-store GC drop)",
            {{"uri", uuid_of(u)}, {"present", e ? "true" : "false"}});
  remove_local_copy(u);
  drop_block_file(u);
  return e != nullptr;
}

// Swaps the charge of the block file record, if there is one, for that of the adopted copy, then
// evicts if the total went over budget.
void DiskCacheStore::account_adopted_bytes(const SuperfileUri& u, uint64_t bytes) {
  release_bytes(forget_block_file_record(u));
  used_.fetch_add(bytes);
  evict_after_growth();
}

// Asks for the excess from unindexed files first and only the remainder from block files. With 130
// used of a budget of 100, the first call is asked for 30; if it frees 20, the second is asked for
// 10. Live entries are not asked to give way here.
void DiskCacheStore::evict_after_growth() {
  uint64_t used = used_.load(), budget = budget_.load();
  if (used <= budget) return;
  uint64_t excess = used - budget;
  uint64_t freed = evict_unindexed(excess);
  if (freed < excess) evict_block_files(excess - freed);
}

// ---------------------------------------------------------------- start-up scan

uint64_t DiskCacheStore::startup_scan() {
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(settings_.root, ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  for (const auto& item : it) {
    const std::string name = item.path().filename().string();
    const fs::path& p = item.path();
    // Temporary names are tested first, so that no later branch can adopt a partial download or
    // index.
    if (name.find(".idx.tmp.") != std::string::npos || manifest::uri_from_cache_tmp_filename(name)) {
      if (store_files::is_stale(p, now, kStaleTmpSecs)) fs::remove(p, ec);
    } else if (name.ends_with(".idx")) {
      continue;  // handled with its block file
    } else if (name.ends_with(".blocks")) {
      // Cutting the 7 characters of ".blocks" leaves the whole copy's name, from which the uri is
      // parsed.
      if (auto u = manifest::uri_from_cache_filename(std::string_view(name).substr(0, name.size() - 7)))
        scan_block_file(*u, p, total);
    } else if (auto u = manifest::uri_from_cache_filename(name)) {
      store_files::adopt_unindexed(*u, p, unindexed_, total);
    } else if (auto h = manifest::uri_from_cache_hole_filename(name)) {
      // A whole copy makes the holed one redundant. The check looks at the disk, not at
      // unindexed_, so the listing order does not matter.
      if (fs::exists(cache_path(*h), ec)) fs::remove(p, ec);
      else store_files::adopt_unindexed(*h, p, unindexed_, total);
    }
  }
  return total;
}

void DiskCacheStore::scan_block_file(const SuperfileUri& u, const fs::path& p, uint64_t& total) {
  std::error_code ec;
  const uint64_t len = fs::file_size(p, ec);
  // Stays empty if the size cannot be read, the file is empty, the index is missing or rejected,
  // or nothing is filled; in each case the block file is dropped.
  std::optional<uint64_t> filled;
  if (!ec && len != 0) {
    if (auto idx = store_files::read_whole(blocks_idx_path(u)))
      if (auto got = block_source::indexed_filled_bytes(len, *idx); got && got->second != 0) filled = got->second;
  }
  if (!filled) {
    drop_block_file(u);
    return;
  }
  // The charge is the filled bytes, not the file length, because the file is sparse: 8 MiB filled
  // in a 1 GiB file counts as 8 MiB. The modification time serves as eviction stamp.
  block_files_[u] = UnindexedFile{*filled, store_files::mtime_epoch_us(p)};
  log::info(kCacheTarget, "cache build: adopted .blocks on scan", {{"uri", uuid_of(u)}, {"filled", std::to_string(*filled)}});
  total += *filled;
}

// ---------------------------------------------------------------- sweep

uint64_t DiskCacheStore::sweep_once() {
  const uint64_t secs = settings_.mmap_cold_threshold_secs;
  // Saturates instead of overflowing when seconds become microseconds.
  const uint64_t threshold = secs > UINT64_MAX / 1000000 ? UINT64_MAX : secs * 1000000;
  const uint64_t now = now_micros();
  auto idle = [&](const CachedEntry& e) {
    uint64_t last = e.last_access_micros.load();
    // An entry may be stamped after now was read. Unsigned subtraction would then wrap to a huge
    // idle time, so it counts as just used.
    return last > now ? 0 : now - last;
  };
  std::vector<std::pair<SuperfileUri, EntryHandle>> snapshot;
  {
    std::shared_lock l(entries_mu_);
    // Copying the handles lets the maps be released without holding entries_mu_.
    snapshot.assign(entries_.begin(), entries_.end());
  }
  uint64_t released = 0;
  std::vector<SuperfileUri> drop;
  for (auto& [u, e] : snapshot) {
    if (auto* m = std::get_if<CachedEntry::Mmap>(&e->residency)) {
      // The entry stays in the map with its charge unchanged; only the map's memory is given up.
      // An entry that remains idle is released and counted again on the next sweep.
      if (idle(*e) >= threshold) {
        m->map->release_memory();
        ++released;
      }
    } else if (e->reader.use_count() < 2 && idle(*e) >= threshold) {
      drop.push_back(u);
    }
  }
  // Lets go of the extra handles, so that entries dropped below can be destroyed as soon as their
  // iteration ends.
  snapshot.clear();
  for (const auto& u : drop) {
    EntryHandle e;
    {
      std::unique_lock l(entries_mu_);
      auto it = entries_.find(u);
      // Checked again under the exclusive lock, since the entry may meanwhile have been removed,
      // replaced by a mapped copy or handed to a reader.
      if (it == entries_.end() || it->second->is_mmap() || it->second->reader.use_count() >= 2) continue;
      e = std::move(it->second);
      entries_.erase(it);
    }
    if (!e->charged_by_source) release_bytes(e->charge());
    if (auto* l = std::get_if<CachedEntry::Lazy>(&e->residency)) {
      if (uint64_t filled = l->source->filled_bytes(); filled != 0) {
        // The block file outlives its entry, so its bytes move to a record. They are added before
        // the record becomes visible; otherwise an eviction could release bytes not yet counted.
        used_.fetch_add(filled);
        std::lock_guard rl(records_mu_);
        auto [it, fresh] = block_files_.try_emplace(u, UnindexedFile{filled, store_files::epoch_us_now()});
        if (!fresh) {
          // An older record for the same file gives its charge back, so the file is counted once:
          // with 4 MiB recorded and 6 MiB filled, 6 are added and 4 released.
          release_bytes(it->second.bytes);
          it->second = UnindexedFile{filled, store_files::epoch_us_now()};
        }
      }
    }
  }
  return released;
}

}  // namespace korvel::supertable::reader_cache::disk
