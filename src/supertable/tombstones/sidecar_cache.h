// SidecarCache: the per-handle cache of tombstone sidecars. Readers ask it for a
// superfile's deleted rows before they return rows of that superfile. Entries are
// validated against the tombstone sequence numbers of the handle's current manifest
// (the TombstoneSeqView): an entry is current while its sequence number equals the
// view's. A superfile without a sequence number has no deletions and is never read.
//
// The view moves only forward (reconcile); entries of superfiles that left the
// snapshot are dropped when a newer view arrives. A sidecar that is missing although
// the view records a sequence number for it is a failure, never "no deletions".
// A reader pinned to a snapshot looks up through PinnedSidecars, by its own snapshot's
// sequence numbers: a later commit (a compaction that removes a superfile it reads)
// changes neither which rows it sees deleted nor whether it sees any.
// All operations are safe to call from many threads at once.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "supertable/manifest/uuid.h"
#include "supertable/wal/tombstones_codec.h"
#include "utils/result.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::tombstones {

using manifest::SuperfileId;
using wal::RowBitmap;
using wal::SealRecord;
using Instant = std::chrono::steady_clock::time_point;

// The tombstone sequence numbers of one snapshot; never changed once built.
struct TombstoneSeqView {
  uint64_t version = 0;                    // the snapshot's manifest id
  std::map<SuperfileId, uint64_t> seqs;    // superfile id -> tombstone sequence number
};

// One cached sidecar.
struct CachedSidecar {
  uint64_t seq = 0;                          // the sequence number it was fetched for
  std::shared_ptr<const RowBitmap> deleted;  // shared with readers
  std::optional<SealRecord> seal;
  std::optional<std::string> etag;           // none when no object existed
  Instant fetched_at;
};

class SidecarCacheError {
 public:
  enum class Kind { RefreshFailed };
  static SidecarCacheError refresh_failed(SuperfileId id, std::string message) {
    return SidecarCacheError(id, std::move(message));
  }
  Kind kind() const { return Kind::RefreshFailed; }
  const SuperfileId& superfile_id() const { return id_; }
  const std::string& message() const { return message_; }
  // "tombstone sidecar refresh failed for {id}: {message}".
  std::string to_string() const;
  std::string debug_string() const;

 private:
  SidecarCacheError(SuperfileId id, std::string m) : id_(id), message_(std::move(m)) {}
  SuperfileId id_;
  std::string message_;
};

// What a lookup hands out: the shared deleted-row bitmap and the seal.
struct SidecarLookup {
  std::shared_ptr<const RowBitmap> deleted;
  std::optional<SealRecord> seal;
};

class SidecarCache {
 public:
  // `window`: how long an entry may serve a lookup that asks for freshness.
  SidecarCache(std::shared_ptr<storage::StorageProvider> storage, std::chrono::steady_clock::duration window,
               std::shared_ptr<const TombstoneSeqView> initial);
  SidecarCache(const SidecarCache&) = delete;
  SidecarCache& operator=(const SidecarCache&) = delete;

  // The deleted rows and seal of a superfile, reading the sidecar when no usable entry
  // exists. Superfiles absent from the view get the shared empty bitmap without a read.
  Result<SidecarLookup, SidecarCacheError> fetch_sidecar(const SuperfileId& id, Instant now, bool check_freshness);
  // The same by the sequence numbers of `pinned` instead of the current view.
  Result<SidecarLookup, SidecarCacheError> fetch_sidecar(const SuperfileId& id, Instant now, bool check_freshness,
                                                         const TombstoneSeqView& pinned);
  // Reads, concurrently, the sidecars of `ids` whose entry is missing or stale for the
  // current view; records `now` as their fetch time. Read failures are dropped.
  void prefetch(Instant now, const std::vector<SuperfileId>& ids);
  // The same for the sequence numbers of `pinned`. Only what the current view still
  // lists stays cached; the sidecars read but not kept are returned.
  std::vector<std::pair<SuperfileId, SidecarLookup>> prefetch(Instant now, const std::vector<SuperfileId>& ids,
                                                              const TombstoneSeqView& pinned);
  // Reads one sidecar for sequence number `seq` and caches it while the current view
  // lists the superfile (an entry current for that view is never replaced by another).
  Result<SidecarLookup, SidecarCacheError> refresh_and_return_sidecar(const SuperfileId& id, uint64_t seq);
  // Installs `view` if it is newer than the current one; then drops the entries of
  // superfiles the new view no longer lists.
  void reconcile(std::shared_ptr<const TombstoneSeqView> view);

  // The entry's lookup while it is held for sequence number `seq` (and, when asked,
  // younger than the window); never reads.
  std::optional<SidecarLookup> cached(const SuperfileId& id, uint64_t seq, Instant now, bool check_freshness) const;

  std::shared_ptr<const TombstoneSeqView> view() const { return view_.load(); }
  // The entry held for a superfile (a copy), for inspection.
  std::optional<CachedSidecar> entry(const SuperfileId& id) const;
  size_t entry_count() const;
  const std::shared_ptr<const RowBitmap>& empty_bitmap() const { return empty_; }

 private:
  // The entry to store for a read, or the message of why the read failed.
  Result<CachedSidecar, std::string> read_entry(const SuperfileId& id, uint64_t seq, Instant fetched_at) const;
  // Whether the entry was kept.
  bool store(const SuperfileId& id, CachedSidecar entry);

  std::shared_ptr<storage::StorageProvider> storage_;
  std::chrono::steady_clock::duration window_;
  std::atomic<std::shared_ptr<const TombstoneSeqView>> view_;
  // Whether any view installed so far listed a superfile. Until one does, every lookup
  // is answered without loading the view: that load takes and releases the atomic's
  // lock and a reference, writes to lines every querying thread shares, once per
  // superfile a query scores. Set before such a view is installed, never cleared.
  std::atomic<bool> ever_listed_{false};
  mutable std::shared_mutex mu_;
  std::map<SuperfileId, CachedSidecar> entries_;
  std::shared_ptr<const RowBitmap> empty_;  // owns nothing: no count to touch per copy
};

// The cache as one snapshot sees it: lookups and prefetches by that snapshot's
// sequence numbers. Sidecars the cache does not keep (their superfile left the handle's
// view, or the view records another sequence number) are kept here for the life of
// the pin, so a long query over an old snapshot reads each of them once.
class PinnedSidecars {
 public:
  PinnedSidecars(std::shared_ptr<SidecarCache> cache, std::shared_ptr<const TombstoneSeqView> view);

  Result<SidecarLookup, SidecarCacheError> fetch_sidecar(const SuperfileId& id, Instant now, bool check_freshness) const;
  void prefetch(Instant now, const std::vector<SuperfileId>& ids) const;

  const std::shared_ptr<SidecarCache>& cache() const { return cache_; }
  const std::shared_ptr<const TombstoneSeqView>& view() const { return view_; }

 private:
  std::shared_ptr<SidecarCache> cache_;
  std::shared_ptr<const TombstoneSeqView> view_;
  mutable std::mutex mu_;
  mutable std::map<SuperfileId, SidecarLookup> kept_;  // guarded by mu_
};

}  // namespace korvel::supertable::tombstones
