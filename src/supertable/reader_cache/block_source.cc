/*
 * Serves byte ranges of one superfile from a local sparse file that fills block by block, with a
 * bitmap of the blocks present and an index file from which a later source can adopt them. A read
 * opens the block file once, fills the missing blocks its range touches from the inner source and
 * then reads locally; what cannot go that way falls back to the whole-file source or the inner
 * one. Concurrent fills share work through a set of blocks in flight. A fill marks a block after
 * writing its bytes, and the index is written after a flush of the data.
 */
#include "supertable/reader_cache/block_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <roaring/roaring.hh>

#include "runtime_bridge.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/store_files.h"
#include "supertable/wal/tombstones_codec.h"
#include "utils/io_error.h"
#include "utils/le_bytes.h"

namespace korvel::supertable::reader_cache {

namespace fs = std::filesystem;
using block_source::kBlockSize;
using Error = BlockCachedSource::Error;

namespace {
// Together with the process id it makes each temporary index name unique, so two writers do not
// share one.
std::atomic<uint64_t> g_persist_counter{0};

// Every block is full except possibly the last: a file of two and a half blocks has a block 2 of
// half length. The block must start before the end of the file, or the subtraction wraps.
uint64_t block_len(uint64_t size, uint64_t b) { return std::min(size - b * kBlockSize, kBlockSize); }
}  // namespace

// Shared between the source and a queued index write, so the descriptor closes when the last of
// them lets go.
struct BlockCachedSource::BlockFile {
  uint64_t size = 0;
  int fd = -1;
  mutable std::once_flag map_once;
  mutable std::optional<Bytes> map;  // the whole file mapped, once; none when mapping failed
  ~BlockFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The index writes of one source, one at a time and never an older over a newer: a
// snapshot's blocks only grow, and each write follows a flush that covers them.
struct BlockCachedSource::Persister {
  std::mutex mu;  // guards the four below
  uint64_t next_generation = 0;
  std::optional<Bytes> pending;  // the newest snapshot no write has taken yet
  uint64_t pending_generation = 0;
  bool queued = false;  // a write of `pending` is on korvel-io
  // Separate from mu, so a reader that only leaves a new snapshot does not wait for a flush to
  // finish.
  std::mutex write_mu;  // held across a flush and its index write
  uint64_t written_generation = 0;

  uint64_t generation() {
    std::lock_guard l(mu);
    return ++next_generation;
  }
  void write(const BlockFile& bf, const fs::path& path, const Bytes& snapshot, uint64_t generation);
};

namespace {
void write_index(int fd, const fs::path& path, const Bytes& snapshot) {
  const std::string idx = path.string() + ".idx";
  const std::string tmp = idx + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_persist_counter.fetch_add(1));
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(snapshot.data()), static_cast<std::streamsize>(snapshot.size()));
    out.close();
    // Tested after the close, because buffered bytes may reach the file only then and a failure
    // would show no earlier.
    if (!out) {
      fs::remove(tmp, ec);
      return;
    }
  }
  // The check and the rename under the names' lock: the path cannot be given to another
  // file between them.
  disk::store_files::BlockNamesLock lock(path.parent_path());
  // Inode and device together identify a file. If the path was given to a new file since this
  // descriptor was opened, this index would declare blocks filled that are holes in the new one.
  struct stat open_st {}, path_st {};
  if (::fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0 || open_st.st_ino != path_st.st_ino ||
      open_st.st_dev != path_st.st_dev) {  // the path names another file
    fs::remove(tmp, ec);
    return;
  }
  // The rename replaces the old index in one step, so a reader finds either the old index or the
  // new one, not a half-written file.
  fs::rename(tmp, idx, ec);
  if (ec) fs::remove(tmp, ec);
}
}  // namespace

void BlockCachedSource::Persister::write(const BlockFile& bf, const fs::path& path, const Bytes& snapshot,
                                         uint64_t generation) {
  std::lock_guard w(write_mu);
  if (generation <= written_generation) return;  // a newer index is written already
  // The data must be on disk before an index that names it; otherwise a crash could leave an index
  // pointing at blocks that were lost. A failed flush leaves the old index in place and the
  // generation unrecorded.
  if (::fdatasync(bf.fd) != 0) return;
  write_index(bf.fd, path, snapshot);
  written_generation = generation;
}

// Decodes an index: eight little-endian bytes with the block size, then the portable bitmap.
// Returns the bitmap and the bytes its blocks cover, or none if the index is too short, was
// written for another block size, does not parse or names a block beyond the file.
std::optional<std::pair<std::shared_ptr<::Roaring>, uint64_t>> block_source::indexed_filled_bytes(uint64_t size,
                                                                                                 const Bytes& index) {
  if (index.size() < 8) return std::nullopt;
  if (utils::le::load_u64(index.data()) != kBlockSize) return std::nullopt;
  auto bm = wal::read_portable_bitmap(index.span().subspan(8));
  if (!bm) return std::nullopt;
  auto shared = std::make_shared<::Roaring>(std::move(*bm));
  // Rounded up, so a partial last block counts: a size of two blocks and one byte gives 3, and the
  // highest block number accepted is 2.
  const uint64_t blocks = (size + kBlockSize - 1) / kBlockSize;
  if (!shared->isEmpty() && shared->maximum() >= blocks) return std::nullopt;
  uint64_t filled = 0;
  for (uint32_t b : *shared) filled += block_len(size, b);
  return std::pair{std::move(shared), filled};
}

BlockCachedSource::BlockCachedSource(Inner inner, std::weak_ptr<disk::DiskCacheStore> store,
                                     manifest::SuperfileUri superfile, fs::path path, bool accounting,
                                     std::optional<Window> bypass)
    : inner_(std::move(inner)),
      store_(std::move(store)),
      superfile_(superfile),
      path_(std::move(path)),
      accounting_(accounting),
      bypass_(bypass),
      filled_bytes_(std::make_shared<std::atomic<uint64_t>>(0)),
      persister_(std::make_shared<Persister>()),
      filled_(std::make_unique<::Roaring>()) {}

// The source must be owned by a shared_ptr from the start, since prefetch hands its tasks a
// reference from shared_from_this.
std::shared_ptr<BlockCachedSource> BlockCachedSource::new_with_accounting(Inner inner,
                                                                          std::weak_ptr<disk::DiskCacheStore> store,
                                                                          manifest::SuperfileUri superfile,
                                                                          fs::path path, bool accounting,
                                                                          std::optional<Window> bypass) {
  return std::shared_ptr<BlockCachedSource>(
      new BlockCachedSource(std::move(inner), std::move(store), superfile, std::move(path), accounting, bypass));
}

// Writes the last index at once and not through the queue, then gives the filled bytes back to the
// store if this source accounts for them and the store still exists. A source that filled and
// adopted nothing does neither.
BlockCachedSource::~BlockCachedSource() {
  const BlockFile* bf = opened();
  const uint64_t filled = filled_bytes_->load();
  if (bf && filled != 0) flush_and_persist(*bf);
  if (accounting_ && filled != 0)
    if (auto store = store_.lock()) store->release_bytes(filled);
}

// ---------------------------------------------------------------- opening

const BlockCachedSource::BlockFile* BlockCachedSource::opened() const {
  // The acquire pairs with the release store in open_block_file, so a caller that sees the flag
  // also sees block_file_. Null means not opened yet, or that opening failed.
  return opened_.load(std::memory_order_acquire) ? block_file_.get() : nullptr;
}

// Takes over an existing block file if its size matches and its index decodes. The descriptor is
// opened last, so any refusal leaves the output without one and the caller starts a new file.
std::optional<BlockCachedSource::Adopted> BlockCachedSource::try_adopt(uint64_t size, BlockFile& out) const {
  std::error_code ec;
  if (fs::file_size(path_, ec) != size || ec) return std::nullopt;
  auto idx = disk::store_files::read_whole(fs::path(path_.string() + ".idx"));
  if (!idx) return std::nullopt;
  auto got = block_source::indexed_filled_bytes(size, *idx);
  if (!got) return std::nullopt;
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  out.fd = fd;
  return got;
}

// An accounting source registers the adopted bytes with the store. A source without accounting
// makes the store drop its record of the block file and releases the bytes that call returns.
void BlockCachedSource::account_adopted(const Adopted& got) const {
  if (auto store = store_.lock()) {
    if (accounting_) store->account_adopted_bytes(superfile_, got.second);
    else store->release_bytes(store->forget_block_file_record(superfile_));
  }
  filled_bytes_->store(got.second);
  std::lock_guard l(bitmap_mu_);
  *filled_ = *got.first;
}

// Opens the block file on the first call and shares the outcome. A failure returns normally from
// the once block, so it is not tried again: later calls get null and their reads go elsewhere.
const BlockCachedSource::BlockFile* BlockCachedSource::open_block_file(uint64_t size) const {
  std::call_once(open_once_, [&] {
    auto bf = std::make_shared<BlockFile>();
    bf->size = size;
    // The file, its size and its index are read, or a new file put at the name, while no
    // other store can change them.
    // The store's accounting comes after the lock: it may evict, which takes it.
    std::optional<Adopted> adopted;
    {
      disk::store_files::BlockNamesLock lock(path_.parent_path());
      adopted = try_adopt(size, *bf);
      if (!adopted) {
        std::error_code ec;
        fs::remove(path_, ec);
        fs::remove(fs::path(path_.string() + ".idx"), ec);
        // O_EXCL insists on a new file. Another source may still have the removed one open or
        // mapped, and it keeps that old inode untouched.
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return;
        // Gives the file its full length as holes, so blocks can be written in any order and the
        // mapping covers the whole range.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
          ::close(fd);
          return;
        }
        bf->fd = fd;
      }
    }
    if (adopted) account_adopted(*adopted);
    // Set before the flag, since readers outside this once block take the pointer as soon as they
    // see the flag.
    block_file_ = std::move(bf);
    opened_.store(true, std::memory_order_release);
  });
  return opened();
}

// ---------------------------------------------------------------- bitmap

bool BlockCachedSource::all_filled(uint64_t first, uint64_t last) const {
  if (first > last) return true;
  std::lock_guard l(bitmap_mu_);
  for (uint64_t b = first; b <= last; ++b)
    if (!filled_->contains(static_cast<uint32_t>(b))) return false;
  return true;
}

// Groups the unfilled blocks of the inclusive range into inclusive runs, each fetched with one
// request: blocks 0 to 5 with only 2 filled give (0,1) and (3,5).
std::vector<std::pair<uint32_t, uint32_t>> BlockCachedSource::missing_runs(uint64_t first, uint64_t last) const {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  std::lock_guard l(bitmap_mu_);
  for (uint64_t b = first; b <= last; ++b) {
    if (filled_->contains(static_cast<uint32_t>(b))) continue;
    if (!runs.empty() && runs.back().second + 1 == b) runs.back().second = static_cast<uint32_t>(b);
    else runs.emplace_back(static_cast<uint32_t>(b), static_cast<uint32_t>(b));
  }
  return runs;
}

// Returns the bytes of blocks that were not marked before, so a block filled twice counts once in
// the totals.
uint64_t BlockCachedSource::mark_filled(uint64_t size, uint64_t first, uint64_t last) const {
  uint64_t newly = 0;
  std::lock_guard l(bitmap_mu_);
  for (uint64_t b = first; b <= last; ++b)
    if (filled_->addChecked(static_cast<uint32_t>(b))) newly += block_len(size, b);
  return newly;
}

// Writes the layout that indexed_filled_bytes reads; the size is measured and the bitmap written
// under one lock, so they agree.
Bytes BlockCachedSource::snapshot_index() const {
  std::lock_guard l(bitmap_mu_);
  std::vector<uint8_t> out(8 + filled_->getSizeInBytes(true));
  utils::le::store_u64(out.data(), kBlockSize);
  filled_->write(reinterpret_cast<char*>(out.data() + 8), true);
  return Bytes::from_vector(std::move(out));
}

// The snapshot comes before the flush inside write. Its blocks were written before they were
// marked, so that flush covers all of them.
void BlockCachedSource::flush_and_persist(const BlockFile& bf) const {
  Bytes snap = snapshot_index();
  persister_->write(bf, path_, snap, persister_->generation());
}

// Readers that finish close together share one task: each replaces the pending snapshot, and only
// the first queues a write.
void BlockCachedSource::persist_later() const {
  Bytes snap = snapshot_index();
  {
    std::lock_guard l(persister_->mu);
    persister_->pending = std::move(snap);
    persister_->pending_generation = ++persister_->next_generation;
    if (persister_->queued) return;  // the queued write takes this snapshot
    persister_->queued = true;
  }
  // The task holds the block file and the writes, not the source: a source dropped
  // meanwhile writes its own last index, and this one then finds it newer.
  runtime_bridge::shared_io_runtime().submit([p = persister_, bf = block_file_, path = path_] {
    std::optional<Bytes> snap;
    uint64_t generation = 0;
    {
      std::lock_guard l(p->mu);
      snap = std::move(p->pending);
      p->pending.reset();
      generation = p->pending_generation;
      // Cleared before the write starts, so a snapshot that arrives during a slow flush queues a
      // task of its own and is not left behind.
      p->queued = false;
    }
    if (snap) p->write(*bf, path, *snap, generation);
  });
}

// ---------------------------------------------------------------- reads

std::optional<Bytes> BlockCachedSource::read_local(const BlockFile& bf, uint64_t offset, uint64_t len) const {
  // Keeps offset + len from wrapping below, where a small sum would pass the check against the
  // map's size.
  if (len > UINT64_MAX - offset) return std::nullopt;
  std::call_once(bf.map_once, [&] {
    // Through the descriptor: another store sharing the directory may have put a new
    // file at the path, whose holes this source's bitmap knows nothing of.
    if (auto m = disk::sources::mmap_readonly_fd(bf.fd, path_)) bf.map = std::move(*m);
  });
  // Without a usable mapping the range is read through the descriptor, retried after a signal and
  // continued after partial reads; end of file or an error gives none.
  if (bf.map && bf.map->size() >= offset + len) return bf.map->slice(offset, len);
  std::vector<uint8_t> buf(len);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(bf.fd, buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return Bytes::from_vector(std::move(buf));
}

// The whole range must lie in the window, a pair of offset and length. With a window of (100, 50),
// a read of 30 bytes at 120 ends at 150 and is inside; one of 31 bytes is not.
bool BlockCachedSource::in_bypass(uint64_t offset, uint64_t len) const {
  if (!bypass_) return false;
  return offset >= bypass_->first &&
         superfile::lazy_source::sat_end(offset, len) <= superfile::lazy_source::sat_end(bypass_->first, bypass_->second);
}

// Starts no fill: a range with missing blocks is left to the inner source's own synchronous
// answer. A range inside the bypass window uses a block file that is already open but does not
// open one.
std::optional<Bytes> BlockCachedSource::try_get_range_sync(uint64_t offset, uint64_t len) const {
  if (len == 0) return Bytes();
  const BlockFile* bf = nullptr;
  if (in_bypass(offset, len)) {
    bf = opened();
    if (!bf) return inner_->try_get_range_sync(offset, len);
  } else {
    const uint64_t size = inner_->size();
    if (size == 0) return inner_->try_get_range_sync(offset, len);
    bf = open_block_file(size);
  }
  if (!bf) return inner_->try_get_range_sync(offset, len);
  const uint64_t end = superfile::lazy_source::sat_end(offset, len);
  if (end > bf->size) return std::nullopt;
  if (all_filled(offset / kBlockSize, (end - 1) / kBlockSize)) return read_local(*bf, offset, len);
  return inner_->try_get_range_sync(offset, len);
}

// The whole-file source is asked for at each call, so a superfile that the store has meanwhile got
// in full is read from there and not from the inner source.
Result<Bytes, Error> BlockCachedSource::fallback(uint64_t offset, uint64_t len) const {
  if (auto store = store_.lock())
    if (auto whole = store->whole_file_source(superfile_)) return whole->range(offset, len);
  return inner_->range(offset, len);
}

// A fetch that fails is returned as the read's error. Giving up, for want of space or because the
// store no longer holds this source, is not an error: the range is then read through fallback
// without being kept.
Result<Bytes, Error> BlockCachedSource::range(uint64_t offset, uint64_t len) const {
  if (len == 0) return Bytes();
  const uint64_t end = superfile::lazy_source::sat_end(offset, len);
  if (in_bypass(offset, len)) {
    const BlockFile* bf = opened();
    if (bf && end <= bf->size && all_filled(offset / kBlockSize, (end - 1) / kBlockSize))
      if (auto local = read_local(*bf, offset, len)) return *local;
    return fallback(offset, len);
  }
  const uint64_t size = inner_->size();
  if (size == 0) return fallback(offset, len);
  const BlockFile* bf = open_block_file(size);
  if (!bf || end > bf->size) return fallback(offset, len);
  const uint64_t first = offset / kBlockSize, last = (end - 1) / kBlockSize;
  if (all_filled(first, last)) {
    if (auto local = read_local(*bf, offset, len)) return *local;
    return fallback(offset, len);
  }
  auto filled = fill_missing(*bf, first, last, /*background=*/false);
  if (!filled) return unexpected(std::move(filled).error());
  if (*filled == Fill::Done)
    if (auto local = read_local(*bf, offset, len)) return *local;
  return fallback(offset, len);
}

// ---------------------------------------------------------------- filling

BlockCachedSource::Runs BlockCachedSource::claim_missing(uint64_t first, uint64_t last, bool& others) const {
  Runs claimed;
  others = false;
  std::lock_guard f(flight_mu_);
  for (auto [start, end] : missing_runs(first, last))
    for (uint32_t b = start; b <= end; ++b) {
      if (in_flight_.contains(b)) {
        others = true;
        continue;
      }
      in_flight_.insert(b);
      if (!claimed.empty() && claimed.back().second + 1 == b) claimed.back().second = b;
      else claimed.emplace_back(b, b);
    }
  return claimed;
}

// The failure is recorded under the same lock that frees the blocks, so a woken waiter sees both
// together.
void BlockCachedSource::release(const Runs& claimed, const Error* failure) const {
  if (claimed.empty()) return;
  {
    std::lock_guard f(flight_mu_);
    for (auto [start, end] : claimed)
      for (uint32_t b = start; b <= end; ++b) in_flight_.erase(b);
    if (failure) {
      ++failed_fetches_;
      last_failure_ = *failure;
    }
  }
  flight_cv_.notify_all();
}

std::optional<Error> BlockCachedSource::wait_for_fetches(uint64_t first, uint64_t last, int& failures_seen) const {
  std::unique_lock f(flight_mu_);
  const uint64_t failed_before = failed_fetches_;
  // Done when no block from first to last is in flight: the set is ordered, so the first entry at
  // or after first decides.
  flight_cv_.wait(f, [&] {
    auto it = in_flight_.lower_bound(static_cast<uint32_t>(first));
    return it == in_flight_.end() || *it > last;
  });
  // Fetches failed meanwhile and left some of these blocks missing: ones this read waited
  // for (a wait may span several, one fetch claiming what the one before failed to bring).
  if (failed_fetches_ == failed_before || !last_failure_ || missing_runs(first, last).empty()) return std::nullopt;
  // The count carries over between passes of one fill: a single failure makes it 1 and the caller
  // tries the blocks itself, a second makes it 2 and ends the fill with the last failure.
  failures_seen += static_cast<int>(std::min<uint64_t>(failed_fetches_ - failed_before, 2));
  if (failures_seen < 2) return std::nullopt;
  return *last_failure_;
}

// For each run: reserve space, fetch, write, then mark. Runs finished before a failure stay
// filled, and wrote tells the caller about them even then.
Result<BlockCachedSource::Fill, Error> BlockCachedSource::fetch_runs(const BlockFile& bf, disk::DiskCacheStore& store,
                                                                    const Runs& runs, bool background,
                                                                    bool& wrote) const {
  for (auto [start, end] : runs) {
    const uint64_t run_off = uint64_t{start} * kBlockSize;
    // Cut at the file's size, since the last block may be partial.
    const uint64_t run_len = std::min((uint64_t{end} + 1) * kBlockSize, bf.size) - run_off;
    if (accounting_) {
      // Space is reserved before the fetch, so a refusal costs no request. Each exit after this
      // point that fails to fill the run gives its bytes back.
      if (background ? !store.try_reserve_no_evict(run_len) : !store.reserve_manual(run_len).has_value())
        return Fill::GaveUp;
    }
    auto bytes = inner_->range(run_off, run_len);
    if (!bytes || bytes->size() != run_len) {
      if (accounting_) store.release_bytes(run_len);
      if (!bytes) return unexpected(std::move(bytes).error());
      // A short answer never reaches the block file: missing bytes would read as zeros.
      return unexpected(Error::short_read(run_off, run_len, bytes->size()));
    }
    if (!disk::store_files::pwrite_all(bf.fd, bytes->data(), bytes->size(), run_off)) {
      if (accounting_) store.release_bytes(run_len);
      return Fill::GaveUp;
    }
    // Marked only now that the bytes are in the file, as a reader that sees the bits reads them
    // without further checks.
    const uint64_t newly = mark_filled(bf.size, start, end);
    filled_bytes_->fetch_add(newly);
    // Blocks already marked are in the totals already, so their share of the reservation is
    // returned.
    if (accounting_ && run_len > newly) store.release_bytes(run_len - newly);
    wrote = true;
  }
  return Fill::Done;
}

Result<BlockCachedSource::Fill, Error> BlockCachedSource::fill_missing(const BlockFile& bf, uint64_t first,
                                                                      uint64_t last, bool background) const {
  auto store = store_.lock();
  if (!store) return Fill::GaveUp;
  auto entry = store->entry(superfile_);
  const auto* held = entry ? entry->block_source() : nullptr;
  if (!held || held->get() != this) return Fill::GaveUp;  // evicted or replaced: never write again
  bool wrote = false;
  // Fetches what no other fill is fetching, then waits for the others; a block another
  // fill failed to bring is claimed on the next pass. A read that has seen two fetches of
  // its blocks fail while it waited takes the last failure as its own: with the store
  // down, waiting readers do not retry one after another.
  int failures_seen = 0;
  for (;;) {
    bool others = false;
    const Runs claimed = claim_missing(first, last, others);
    // Nothing missing is left to claim or to wait for, so the whole range is filled.
    if (claimed.empty() && !others) break;
    Result<Fill, Error> fetched = Fill::Done;
    {
      // Released however the fetch ends, a throw included: a claim never outlives it.
      Claim held_claim{this, &claimed};
      fetched = fetch_runs(bf, *store, claimed, background, wrote);
      if (!fetched) held_claim.failed(fetched.error());
    }
    if (!fetched || *fetched == Fill::GaveUp) return fetched;
    // The next pass confirms that nothing is missing and leaves the loop.
    if (!others) continue;
    if (auto failure = wait_for_fetches(first, last, failures_seen)) return unexpected(std::move(*failure));
  }
  // A background fill leaves this to prefetch, which writes one index after all its chunks.
  if (!background && wrote) persist_later();
  return Fill::Done;
}

// Fills the range in chunks on up to concurrency tasks and waits for them. Ranges past the end are
// cut, and a missing block file or a fill that gives up counts as success, since reads can still
// fall back; only a fetch error is returned.
Result<void, Error> BlockCachedSource::prefetch(uint64_t offset, uint64_t len, uint64_t concurrency,
                                                uint64_t chunk_bytes) const {
  const uint64_t size = inner_->size();
  if (size == 0) return {};
  const BlockFile* bf = open_block_file(size);
  if (!bf) return {};
  const uint64_t end = std::min(superfile::lazy_source::sat_end(offset, len), bf->size);
  if (offset >= end) return {};
  const uint64_t first = offset / kBlockSize, last = (end - 1) / kBlockSize;
  // Whole blocks, at least one: a chunk of two and a half blocks gives a step of 2, so blocks 0 to
  // 4 become 0-1, 2-3 and 4.
  const uint64_t step = std::max<uint64_t>(1, chunk_bytes / kBlockSize);
  const uint64_t before = filled_bytes_->load();
  struct Shared {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<Error> first_error;
  };
  auto shared = std::make_shared<Shared>();
  // Keeps the source alive for the tasks, and with it the block file behind their plain pointer.
  auto self = shared_from_this();
  {
    runtime_bridge::TaskGroup<disk::DiskCacheError> group(std::max<uint64_t>(1, concurrency));
    for (uint64_t s = first; s <= last; s += step) {
      const uint64_t e = std::min(s + step - 1, last);
      group.spawn([self, bf, s, e, shared](std::stop_token) -> Result<void, disk::DiskCacheError> {
        if (shared->stop.load()) return {};
        auto r = self->fill_missing(*bf, s, e, /*background=*/true);
        // Chunks not yet started are skipped once one fails or gives up; those already running
        // finish.
        if (!r || *r == Fill::GaveUp) shared->stop.store(true);
        if (!r) {
          std::lock_guard l(shared->mu);
          if (!shared->first_error) shared->first_error = std::move(r).error();
        }
        return {};
      });
    }
    (void)group.join();
  }
  // Also after a failure, so the chunks that did arrive are in the index for a later source to
  // adopt.
  if (filled_bytes_->load() != before) flush_and_persist(*bf);
  if (shared->first_error) return unexpected(*shared->first_error);
  return {};
}

}  // namespace korvel::supertable::reader_cache
