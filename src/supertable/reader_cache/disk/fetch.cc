// Cold fetch: bringing a superfile that has no entry and no usable local copy into the
// store. Loads always download the whole file; otherwise the store's mode decides:
// lazily over a sparse block file (the default) or the hybrid in-memory download.
#include <unistd.h>

#include <future>
#include <vector>

#include "runtime_bridge.h"
#include "runtime_metrics/io.h"
#include "superfile/reader/superfile_reader.h"
#include "storage/storage_range_source.h"
#include "supertable/reader_cache/block_source.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/fetch_chunks.h"
#include "supertable/reader_cache/disk/store_files.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::ByteRange;
using manifest::SuperfileUri;

namespace fetch {

// Any length other than `end - start` is refused, so [100, 200) answered with 60 bytes fails with
// requested=100 got=60. A longer answer fails as well: download_chunks writes whatever length it
// is given at `start`, and extra bytes would run into the next chunk.
Result<Bytes, DiskCacheError> get_exact(storage::StorageProvider& s, const std::string& key, uint64_t start,
                                        uint64_t end) {
  auto r = s.get_range(key, start, end);
  if (!r) return unexpected(DiskCacheError::storage(std::move(r).error()));
  // A short answer fails the chunk: Parquet bodies carry no checksum, so a copy
  // completed with zeros would serve wrong rows.
  if (r->size() != end - start)
    return unexpected(DiskCacheError::storage(storage::StorageError::permanent(
        key, "short read: start=" + std::to_string(start) + " requested=" + std::to_string(end - start) +
                 " got=" + std::to_string(r->size()))));
  return std::move(*r);
}

// Starts one task per range with no limit on how many run at once. Each task owns copies of the
// handle, key and range. The result keeps the order of `ranges` and pairs each block of bytes with
// its offset in the object, ready to be installed. It is all or nothing: one failed range discards
// the others.
Result<std::vector<std::pair<uint64_t, Bytes>>, DiskCacheError> fetch_hint_ranges(const StorageHandle& s,
                                                                                  const std::string& key,
                                                                                  const std::vector<ByteRange>& ranges) {
  std::vector<runtime_bridge::JoinHandle<Result<Bytes, DiskCacheError>>> handles;
  for (const auto& r : ranges)
    handles.push_back(runtime_bridge::spawn([s, key, r] { return get_exact(*s, key, r.offset, r.offset + r.length); }));
  std::vector<std::pair<uint64_t, Bytes>> out;
  std::optional<DiskCacheError> first;
  for (size_t i = 0; i < handles.size(); ++i) {
    auto j = handles[i].join();  // every read is joined, so none outlives the call
    if (first) continue;
    // The outer result says whether the task itself finished, the inner one whether its read did.
    // The error kept is that of the earliest failing range in list order, not the earliest in
    // time.
    if (!j) first = DiskCacheError::invariant(j.error().message);
    else if (!*j) first = j->error();
    else out.emplace_back(ranges[i].offset, std::move(**j));
  }
  if (first) return unexpected(*first);
  return out;
}

}  // namespace fetch

// The intent is tested before the mode, so a Load downloads the whole file even when the store is
// set to RangeOnly. For other intents RangeOnly leaves the switch and ends in the error below.
Result<EntryHandle, DiskCacheError> DiskCacheStore::fetch_from_source(const TieredOpenRequest& req) {
  StorageHandle s = pick_storage(req.storage);
  if (req.intent == ReadIntent::Load) return cold_fetch(req.superfile, s, req.key);
  switch (settings_.cold_fetch_mode) {
    case StorageColdFetchMode::HybridWithPrefetch: return cold_fetch_hybrid(req.superfile, s, req.key);
    case StorageColdFetchMode::LazyForegroundWithBackgroundFill:
      return cold_fetch_lazy(req, s, req.intent == ReadIntent::Full);
    case StorageColdFetchMode::RangeOnly: break;
  }
  return unexpected(DiskCacheError::superfile_open(
      "ColdFetchMode::RangeOnly bypasses the disk cache; construct StorageRangeSource + open_lazy directly"));
}

// ---------------------------------------------------------------- whole-file download

Result<EntryHandle, DiskCacheError> DiskCacheStore::cold_fetch(const SuperfileUri& u, const StorageHandle& s,
                                                               const std::string& key) {
  auto started = fetch::start_download(shared_from_this(), u, *s, key);
  if (!started) return unexpected(std::move(started).error());
  return download_whole(u, s, key, *started, /*background=*/true);
}

// Turns a started download into an admitted entry. `started` stays with the caller, so an early
// return needs no cleanup of the temporary file or the budget here: both are given back when the
// caller's DownloadStart goes.
Result<EntryHandle, DiskCacheError> DiskCacheStore::download_whole(const SuperfileUri& u, const StorageHandle& s,
                                                                   const std::string& key,
                                                                   fetch::DownloadStart& started, bool background) {
  const uint64_t size = started.size;
  auto& tmp = started.tmp;
  const auto plan = fetch::ChunkPlan::fixed(size, settings_.cold_fetch_chunk_bytes);
  if (auto r = fetch::download_chunks(s, key, *tmp, plan, settings_.cold_fetch_streams, background); !r)
    return unexpected(r.error());
  // The data is synced before the rename, so that after a crash the final name does not stand for
  // a file whose contents never reached the disk.
  if (auto r = store_files::sync_fd(tmp->fd()); !r) return unexpected(r.error());
  std::error_code ec;
  fs::rename(tmp->path(), cache_path(u), ec);
  if (ec) return unexpected(DiskCacheError::io(utils::IoError::other("rename " + tmp->path().string() + ": " + ec.message())));
  // From here the temporary path no longer names this file. If the rename failed, the file is
  // still owned and its destructor deletes it.
  tmp->disown();
  auto opened = open_cached_entry(cache_path(u), size, settings_.verify_on_open);
  if (!opened) {
    fs::remove(cache_path(u), ec);  // a final file that does not open serves nobody
    return unexpected(std::move(opened).error());
  }
  cold_admitted_.fetch_add(1);
  auto admitted = admit_entry(u, std::move(*opened));
  // Disarmed only after admission: the bytes stop counting as in flight but stay charged, now for
  // the entry. Disarming before the open would leave them charged with no entry if the open
  // failed.
  started.reservation->disarm();
  return admitted;
}

// ---------------------------------------------------------------- lazy fetch

namespace {

// Ranges of `list` that no inline chunk covers wholly and that are not empty.
std::vector<ByteRange> outside_inline(const std::vector<ByteRange>& list, const std::vector<manifest::OpenBlobPiece>& inl) {
  // Coverage is tested against one inline chunk at a time. With a chunk at [0, 100), the range
  // [40, 60) is dropped, while [90, 110) is kept whole, including the ten bytes already at hand.
  // Two adjacent chunks that cover a range only together do not count.
  std::vector<ByteRange> out;
  for (const auto& r : list) {
    if (r.length == 0) continue;
    bool covered = false;
    for (const auto& c : inl)
      if (c.offset <= r.offset && r.offset + r.length <= c.offset + c.bytes.size()) covered = true;
    if (!covered) out.push_back(r);
  }
  return out;
}

std::vector<ByteRange> region_ranges(const std::vector<ByteRange>& listed, const std::optional<ByteRange>& region,
                                     uint64_t head) {
  // Listed ranges win outright. Without them only the start of the region is wanted, at most
  // `head` bytes: a region of 10 bytes with a head of 32 gives 10. A missing or empty region gives
  // nothing.
  if (!listed.empty()) return listed;
  if (region && region->length != 0) return {ByteRange{region->offset, std::min(region->length, head)}};
  return {};
}

}  // namespace

// Opens the superfile over a sparse block file, reading only what the open needs. With offsets at
// hand, the bytes the open will ask for are gathered first and laid over the block source. `full`
// changes only how the entry is charged: the whole size at once, or the blocks as they fill.
Result<EntryHandle, DiskCacheError> DiskCacheStore::cold_fetch_lazy(const TieredOpenRequest& req,
                                                                    const StorageHandle& s, bool full) {
  const auto* hint = req.offsets ? &*req.offsets : nullptr;
  // Zero stands for a size not known yet. It also makes the tail range below empty, and
  // outside_inline then drops it.
  const uint64_t known = hint ? hint->total_size : 0;
  auto inner = std::make_shared<storage::StorageRangeSource>(s, req.key, known);
  std::optional<BlockCachedSource::Window> bypass;
  if (hint && hint->fts) bypass = BlockCachedSource::Window{hint->fts->offset, hint->fts->length};
  // The source gets a weak reference to the store, so an entry holding the source does not keep
  // the store alive. Its accounting is off for a full read because the whole size is reserved
  // further down, and charging filled blocks too would count them twice.
  auto block = BlockCachedSource::new_with_accounting(inner, weak_from_this(), req.superfile, blocks_path(req.superfile),
                                                      /*accounting=*/!full, bypass);
  std::shared_ptr<const superfile::lazy_source::LazyByteSource> open_over = block;
  if (hint) {
    auto pre = std::make_shared<superfile::lazy_source::PrefetchedSource>(block);
    for (const auto& c : hint->open_blob) pre->install(c.offset, Bytes::copy_of(std::span<const uint8_t>(c.bytes)));
    // The tail is the last 65536 bytes or the whole object if that is smaller: a size of 1000000
    // gives offset 934464, a size of 5000 gives offset 0. Taking the minimum also keeps `known -
    // tail_len` from wrapping.
    const uint64_t tail_len = std::min<uint64_t>(known, 65536);
    std::vector<ByteRange> wanted = outside_inline({ByteRange{known - tail_len, tail_len}}, hint->open_blob);
    for (auto& r : outside_inline(region_ranges(hint->vec_open_ranges, hint->vec, 32), hint->open_blob)) wanted.push_back(r);
    for (auto& r : outside_inline(region_ranges(hint->fts_open_ranges, hint->fts, 48), hint->open_blob)) wanted.push_back(r);
    // These reads go straight to storage, not through the block source. A failure ends the fetch
    // here; the open is not tried without the hinted bytes.
    auto got = fetch::fetch_hint_ranges(s, req.key, wanted);
    if (!got) return unexpected(std::move(got).error());
    for (auto& [off, bytes] : *got) pre->install(off, std::move(bytes));
    open_over = std::move(pre);
  }
  auto reader = superfile::reader::SuperfileReader::open_lazy_with(open_over);
  if (!reader) return unexpected(DiskCacheError::superfile_open_read(std::move(reader).error()));
  // Without a hint the open's tail read taught the range source the object's size.
  const uint64_t size = block->size();
  // This must come after the open, which may be what makes the size known. No early return follows
  // it, so there is no path that gives the bytes back; one added below would have to release them.
  if (full)
    if (auto r = reserve_manual(size); !r) return unexpected(r.error());
  auto e = std::make_shared<CachedEntry>();
  e->residency = CachedEntry::Lazy{block};
  e->reader = std::move(*reader);
  // A full entry has a fixed charge of its own. Otherwise the entry shares the source's counter,
  // so its charge grows as blocks are filled without anyone updating the entry.
  e->charged_bytes = full ? std::make_shared<std::atomic<uint64_t>>(size) : block->filled_counter();
  e->charged_by_source = !full;
  e->last_access_micros.store(now_micros());
  cold_admitted_.fetch_add(1);
  return admit_entry(req.superfile, std::move(e));
}

}  // namespace korvel::supertable::reader_cache::disk
