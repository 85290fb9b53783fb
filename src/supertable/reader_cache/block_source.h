// BlockCachedSource: a byte source for one superfile that keeps every range it fetches
// from an inner source (normally ranged GETs) in a sparse local block file of 512 KiB
// blocks, and records the filled blocks in a bitmap persisted beside it as the block
// index, so a later store can adopt the file instead of fetching it again.
//
// Block index "<block file>.idx", little-endian: u64 block size (524288), then the
// filled-block numbers as a portable Roaring bitmap. No length, version or checksum;
// it is validated against the superfile size on adoption. It is written only after the
// block file's data was flushed, so it never names bytes that are not on disk: a process
// killed before an index names its newest blocks leaves them unnamed, and the next source
// fetches them again. A read's fill does not wait for that flush: the flush and the index
// write go to korvel-io behind it (coalesced, in the order the fills were made), and a
// dropped source writes its last index before it goes.
//
// Stores and processes may share the directory. A block file is made, removed, adopted
// with its index or given a new index only under the directory's lock file
// (store_files::BlockNamesLock), and a source reads the file it opened through its own
// descriptor: a file put at the same name later is another source's, whose holes this
// source's bitmap knows nothing of.
//
// Reads whose blocks are present are served from the file (synchronously too); misses
// fetch exactly the missing runs, and a block another read is fetching already is
// waited for, not fetched again (a cold query probes many cells of one superfile at
// once). With accounting on, every filled byte is charged to
// the store's budget and given back when the source is dropped. A source writes only
// while the store's entry for its superfile still holds it. Holds the store weakly.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "superfile/byte_source.h"
#include "supertable/manifest/uuid.h"
#include "supertable/reader_cache/disk/mmap_file.h"

class Roaring;

namespace korvel::supertable::reader_cache::disk {
class DiskCacheStore;
}

namespace korvel::supertable::reader_cache {

namespace block_source {
inline constexpr uint64_t kBlockSize = 524288;
// The bitmap and filled bytes of a valid index for a superfile of `size` bytes.
std::optional<std::pair<std::shared_ptr<::Roaring>, uint64_t>> indexed_filled_bytes(uint64_t size, const Bytes& index);
}  // namespace block_source

class BlockCachedSource final : public superfile::lazy_source::LazyByteSource,
                                public std::enable_shared_from_this<BlockCachedSource> {
 public:
  using Error = superfile::lazy_source::LazyByteSourceError;
  using Inner = std::shared_ptr<const superfile::lazy_source::LazyByteSource>;
  using Window = std::pair<uint64_t, uint64_t>;  // (offset, length)

  // No I/O: the block file is opened (adopted or created) by the first read needing it.
  // Reads wholly inside `bypass` never fill blocks.
  static std::shared_ptr<BlockCachedSource> new_with_accounting(Inner inner, std::weak_ptr<disk::DiskCacheStore> store,
                                                                manifest::SuperfileUri superfile,
                                                                std::filesystem::path path, bool accounting,
                                                                std::optional<Window> bypass);
  ~BlockCachedSource() override;

  uint64_t size() const override { return inner_->size(); }
  Result<Bytes, Error> range(uint64_t offset, uint64_t len) const override;
  std::optional<Bytes> try_get_range_sync(uint64_t offset, uint64_t len) const override;
  Result<superfile::lazy_source::TailResult, Error> tail(uint64_t n) const override { return inner_->tail(n); }
  bool keeps_what_it_reads() const override { return true; }

  // Fills [offset, offset + len) chunk by chunk in the background, at most `concurrency`
  // chunks at once; never evicts, stops filling once the budget is full.
  Result<void, Error> prefetch(uint64_t offset, uint64_t len, uint64_t concurrency, uint64_t chunk_bytes) const;

  uint64_t filled_bytes() const { return filled_bytes_->load(); }
  const std::shared_ptr<std::atomic<uint64_t>>& filled_counter() const { return filled_bytes_; }
  const Inner& inner() const { return inner_; }
  bool accounting() const { return accounting_; }

 private:
  struct BlockFile;
  enum class Fill { Done, GaveUp };
  BlockCachedSource(Inner inner, std::weak_ptr<disk::DiskCacheStore> store, manifest::SuperfileUri superfile,
                    std::filesystem::path path, bool accounting, std::optional<Window> bypass);
  const BlockFile* open_block_file(uint64_t size) const;
  const BlockFile* opened() const;
  using Adopted = std::pair<std::shared_ptr<::Roaring>, uint64_t>;
  // The block file at the path and the blocks its index names, when they fit `size`
  // (the names' lock held); then the store charged and the bitmap set from them.
  std::optional<Adopted> try_adopt(uint64_t size, BlockFile& out) const;
  void account_adopted(const Adopted& got) const;
  bool in_bypass(uint64_t offset, uint64_t len) const;
  bool all_filled(uint64_t first, uint64_t last) const;
  std::vector<std::pair<uint32_t, uint32_t>> missing_runs(uint64_t first, uint64_t last) const;
  uint64_t mark_filled(uint64_t size, uint64_t first, uint64_t last) const;
  std::optional<Bytes> read_local(const BlockFile& bf, uint64_t offset, uint64_t len) const;
  Bytes snapshot_index() const;
  struct Persister;
  // Flushes the block file and writes the index of the blocks filled now: at once, or
  // on korvel-io behind the caller.
  void flush_and_persist(const BlockFile& bf) const;
  void persist_later() const;
  Result<Fill, Error> fill_missing(const BlockFile& bf, uint64_t first, uint64_t last, bool background) const;
  using Runs = std::vector<std::pair<uint32_t, uint32_t>>;
  // The missing runs of blocks [first, last] that no other fill is fetching, claimed for
  // the caller; `others`: some missing block of them is being fetched by another fill.
  Runs claim_missing(uint64_t first, uint64_t last, bool& others) const;
  // Gives the claimed blocks back; `failure`: the fetch of them failed with it.
  void release(const Runs& claimed, const Error* failure) const;
  // Gives a fill's claim back when it goes out of scope, however the fetch ended.
  struct Claim {
    const BlockCachedSource* source;
    const Runs* runs;
    std::optional<Error> failure;
    void failed(const Error& e) { failure = e; }
    ~Claim() { source->release(*runs, failure ? &*failure : nullptr); }
  };
  // Until no block of [first, last] is being fetched. Adds to `failures_seen` the fetches
  // that failed meanwhile when some of them are still missing, and from two on answers
  // the last failure.
  std::optional<Error> wait_for_fetches(uint64_t first, uint64_t last, int& failures_seen) const;
  Result<Fill, Error> fetch_runs(const BlockFile& bf, disk::DiskCacheStore& store, const Runs& runs, bool background,
                                 bool& wrote) const;
  Result<Bytes, Error> fallback(uint64_t offset, uint64_t len) const;

  Inner inner_;
  std::weak_ptr<disk::DiskCacheStore> store_;
  manifest::SuperfileUri superfile_;
  std::filesystem::path path_;
  bool accounting_;
  std::optional<Window> bypass_;
  std::shared_ptr<std::atomic<uint64_t>> filled_bytes_;
  mutable std::once_flag open_once_;
  mutable std::shared_ptr<BlockFile> block_file_;  // set once under open_once_; null when absent
  std::shared_ptr<Persister> persister_;
  mutable std::atomic<bool> opened_{false};
  mutable std::mutex bitmap_mu_;
  // Blocks being fetched by a fill, so a concurrent read of them waits for that fetch.
  mutable std::mutex flight_mu_;
  mutable std::condition_variable flight_cv_;
  mutable std::set<uint32_t> in_flight_;
  mutable uint64_t failed_fetches_ = 0;        // fetches that ended with an error, under flight_mu_
  mutable std::optional<Error> last_failure_;  // the error of the latest, under flight_mu_
  std::unique_ptr<::Roaring> filled_;
};

}  // namespace korvel::supertable::reader_cache
