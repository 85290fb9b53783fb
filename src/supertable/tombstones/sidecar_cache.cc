/*
 * Answers which rows of a superfile are deleted by matching cached sidecars against sequence
 * numbers taken from a view, and reads storage on a mismatch. Lookups try the entry map under a
 * shared lock, then read with no lock held and hand the result to store, which decides against the
 * current view whether it may stay. Reconcile swaps the view first and prunes the map afterwards,
 * under the same mutex that store takes. Pinned readers follow the same path with their own view
 * and hold on to what store turned away.
 */
#include "supertable/tombstones/sidecar_cache.h"

#include <fmt/format.h>

#include <mutex>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/wal/wal_store.h"

namespace korvel::supertable::tombstones {

namespace {
// Prefetch never fails; its task group still needs an error type for thrown faults.
struct PrefetchFault {
  std::string message;
  static PrefetchFault invariant(std::string_view m) { return {"invariant: " + std::string(m)}; }
};
// Reads in flight at once during one prefetch.
constexpr size_t kPrefetchInFlight = 64;
}  // namespace

std::string SidecarCacheError::to_string() const {
  return fmt::format("tombstone sidecar refresh failed for {}: {}", id_.to_string(), message_);
}
std::string SidecarCacheError::debug_string() const {
  return fmt::format("RefreshFailed {{ superfile_id: {}, message: {:?} }}", id_.to_string(), message_);
}

namespace {
// The bitmap of a superfile without deletions, shared by every cache for the process's
// life, so handing it out needs no reference count.
const RowBitmap& no_rows() {
  // Initialized once even when threads race here, and never deleted, so pointers handed out stay
  // valid during static destruction too.
  static const RowBitmap* empty = new RowBitmap();
  return *empty;
}
}  // namespace

SidecarCache::SidecarCache(std::shared_ptr<storage::StorageProvider> storage,
                           std::chrono::steady_clock::duration window, std::shared_ptr<const TombstoneSeqView> initial)
    : storage_(std::move(storage)),
      window_(window),
      view_(initial ? std::move(initial) : std::make_shared<const TombstoneSeqView>()),
      empty_(std::shared_ptr<const RowBitmap>{}, &no_rows()) {
  // Reads view_ because initial has been moved from by now.
  ever_listed_.store(!view_.load()->seqs.empty());
}

Result<CachedSidecar, std::string> SidecarCache::read_entry(const SuperfileId& id, uint64_t seq,
                                                            Instant fetched_at) const {
  wal::WalStore store(storage_);
  auto got = store.get_tombstones(id);
  // Two layers: the outer result fails when the read fails, the inner optional is empty when no
  // object exists. Both become errors here.
  if (!got) return unexpected(got.error().to_string());
  if (!*got) {
    // The manifest records deletions for this superfile: a missing object means the
    // sidecar was lost or is not visible yet, and "no deletions" would bring rows back.
    return unexpected(fmt::format("sidecar object {} is missing although the manifest records tombstone sequence {}",
                                  wal::sidecar_key(id), seq));
  }
  CachedSidecar e;
  e.seq = seq;
  e.deleted = std::make_shared<const RowBitmap>(std::move((*got)->sidecar.deleted));
  e.seal = (*got)->sidecar.seal;
  e.etag = std::move((*got)->etag);
  e.fetched_at = fetched_at;
  return e;
}

bool SidecarCache::store(const SuperfileId& id, CachedSidecar entry) {
  // The lock must be taken before the view is loaded. Reconcile installs its view before it locks
  // to prune, so either this load sees the new view or the prune runs after the insert and removes
  // the entry.
  std::unique_lock l(mu_);
  // A read that began under an older view may finish after the superfile left the
  // snapshot; such an entry would never be dropped.
  auto v = view_.load();
  auto seq = v->seqs.find(id);
  if (seq == v->seqs.end()) return false;
  // A reader pinned to an older snapshot must not push out what the current view serves.
  auto held = entries_.find(id);
  // With the view at 7 and an entry held for 7, a read for 5 is refused. If the held entry is for
  // 5, a read for 6 replaces it, though lookups at 7 still miss. A second read for 7 replaces the
  // first and renews its fetch time.
  if (held != entries_.end() && held->second.seq == seq->second && entry.seq != seq->second) return false;
  entries_.insert_or_assign(id, std::move(entry));
  return true;
}

Result<SidecarLookup, SidecarCacheError> SidecarCache::fetch_sidecar(const SuperfileId& id, Instant now,
                                                                     bool check_freshness) {
  if (!ever_listed_.load()) return SidecarLookup{empty_, std::nullopt};
  // The temporary shared_ptr lives until the full expression ends, so the view outlives the call
  // even if reconcile replaces it meanwhile.
  return fetch_sidecar(id, now, check_freshness, *view_.load());
}

Result<SidecarLookup, SidecarCacheError> SidecarCache::fetch_sidecar(const SuperfileId& id, Instant now,
                                                                     bool check_freshness,
                                                                     const TombstoneSeqView& pinned) {
  auto it = pinned.seqs.find(id);
  if (it == pinned.seqs.end()) return SidecarLookup{empty_, std::nullopt};
  if (auto hit = cached(id, it->second, now, check_freshness)) return std::move(*hit);
  return refresh_and_return_sidecar(id, it->second);
}

std::optional<SidecarLookup> SidecarCache::cached(const SuperfileId& id, uint64_t seq, Instant now,
                                                  bool check_freshness) const {
  std::shared_lock l(mu_);
  auto e = entries_.find(id);
  // The age limit is exclusive: with a 30 s window, an entry aged exactly 30 s misses. A caller's
  // now may be earlier than fetched_at when another thread has just refreshed; the negative age
  // counts as fresh.
  if (e == entries_.end() || e->second.seq != seq || (check_freshness && now - e->second.fetched_at >= window_))
    return std::nullopt;
  return SidecarLookup{e->second.deleted, e->second.seal};
}

Result<SidecarLookup, SidecarCacheError> SidecarCache::refresh_and_return_sidecar(const SuperfileId& id,
                                                                                  uint64_t seq) {
  // The time passed is a placeholder, overwritten once the read succeeds so that the age counts
  // from its completion.
  auto e = read_entry(id, seq, Instant{});
  if (!e) return unexpected(SidecarCacheError::refresh_failed(id, std::move(e).error()));
  e->fetched_at = std::chrono::steady_clock::now();
  // Taken before the entry is moved into store. The caller gets its answer whether or not the
  // cache keeps the entry.
  SidecarLookup out{e->deleted, e->seal};
  (void)store(id, std::move(*e));
  return out;
}

void SidecarCache::prefetch(Instant now, const std::vector<SuperfileId>& ids) {
  if (!ever_listed_.load()) return;
  (void)prefetch(now, ids, *view_.load());
}

std::vector<std::pair<SuperfileId, SidecarLookup>> SidecarCache::prefetch(Instant now,
                                                                          const std::vector<SuperfileId>& ids,
                                                                          const TombstoneSeqView& pinned) {
  std::vector<std::pair<SuperfileId, SidecarLookup>> unkept;
  if (pinned.seqs.empty()) return unkept;
  struct Pick {
    SuperfileId id;
    uint64_t seq;
    std::optional<CachedSidecar> result;
  };
  std::vector<Pick> picks;
  {
    // Held just while picking, so storage reads don't block writers.
    std::shared_lock l(mu_);
    for (const auto& id : ids) {
      auto s = pinned.seqs.find(id);
      if (s == pinned.seqs.end()) continue;
      auto e = entries_.find(id);
      // Age is not considered: an entry with the right sequence number is skipped even when it is
      // older than the window.
      if (e != entries_.end() && e->second.seq == s->second) continue;
      picks.push_back({id, s->second, std::nullopt});
    }
  }
  if (picks.empty()) return unkept;
  {
    runtime_bridge::TaskGroup<PrefetchFault> group(kPrefetchInFlight);
    for (auto& p : picks) {
      // Tasks hold references into picks, so the vector must not grow after the first spawn, and
      // join must finish before the results are read. Each task writes to its own element, which
      // needs no lock.
      group.spawn([this, &p, now](std::stop_token) -> Result<void, PrefetchFault> {
        auto r = read_entry(p.id, p.seq, now);
        // A failed read leaves result empty. Nothing is cached for it, so a later lookup reads
        // again and reports the error itself.
        if (r) p.result = std::move(*r);
        return {};
      });
    }
    (void)group.join();
  }
  for (auto& p : picks) {
    if (!p.result) continue;
    // Copied first because store takes the entry by value and consumes it even when it refuses it.
    SidecarLookup got{p.result->deleted, p.result->seal};
    if (!store(p.id, std::move(*p.result))) unkept.emplace_back(p.id, std::move(got));
  }
  return unkept;
}

void SidecarCache::reconcile(std::shared_ptr<const TombstoneSeqView> view) {
  if (!view) return;
  // Before the view can be seen: a lookup that still finds the flag clear is one made
  // before this view was installed.
  if (!view->seqs.empty()) ever_listed_.store(true);
  auto cur = view_.load();
  // A failed exchange reloads cur, and the version is compared again. If 6 is being installed over
  // 4 and another thread installs 7 first, cur becomes 7 and the loop ends without installing 6.
  // An equal version is ignored too.
  while (cur->version < view->version) {
    if (view_.compare_exchange_weak(cur, view)) {
      std::unique_lock l(mu_);
      // Loaded again under the lock, since a newer view may have been installed since the
      // exchange. Pruning by the older one could drop entries of superfiles that only the newer
      // one lists.
      auto latest = view_.load();
      std::erase_if(entries_, [&](const auto& kv) { return !latest->seqs.contains(kv.first); });
      return;
    }
  }
}

std::optional<CachedSidecar> SidecarCache::entry(const SuperfileId& id) const {
  std::shared_lock l(mu_);
  auto e = entries_.find(id);
  if (e == entries_.end()) return std::nullopt;
  return e->second;
}

size_t SidecarCache::entry_count() const {
  std::shared_lock l(mu_);
  return entries_.size();
}

PinnedSidecars::PinnedSidecars(std::shared_ptr<SidecarCache> cache, std::shared_ptr<const TombstoneSeqView> view)
    : cache_(std::move(cache)), view_(view ? std::move(view) : std::make_shared<const TombstoneSeqView>()) {}

Result<SidecarLookup, SidecarCacheError> PinnedSidecars::fetch_sidecar(const SuperfileId& id, Instant now,
                                                                       bool check_freshness) const {
  auto it = view_->seqs.find(id);
  if (it == view_->seqs.end()) return SidecarLookup{cache_->empty_bitmap(), std::nullopt};
  const uint64_t seq = it->second;
  // The shared cache comes first; kept_ is consulted after a miss.
  if (auto hit = cache_->cached(id, seq, now, check_freshness)) return std::move(*hit);
  // Kept lookups carry no fetch time, so a caller asking for freshness bypasses them and reads
  // again.
  if (!check_freshness) {
    // A sidecar of a given sequence number never changes its deleted rows.
    std::lock_guard l(mu_);
    if (auto k = kept_.find(id); k != kept_.end()) return k->second;
  }
  KORVEL_TRY_ASSIGN(auto got, cache_->refresh_and_return_sidecar(id, seq));
  // Asks without the freshness check, so a miss means the cache doesn't hold this sequence number,
  // not that the entry is old. No lock is held during the read, so two threads may both get here;
  // try_emplace keeps the first result.
  if (!check_freshness && !cache_->cached(id, seq, now, false)) {
    std::lock_guard l(mu_);
    kept_.try_emplace(id, got);
  }
  return got;
}

void PinnedSidecars::prefetch(Instant now, const std::vector<SuperfileId>& ids) const {
  auto unkept = cache_->prefetch(now, ids, *view_);
  if (unkept.empty()) return;
  std::lock_guard l(mu_);
  // An id listed twice may come back twice; the first one stays.
  for (auto& [id, got] : unkept) kept_.try_emplace(id, std::move(got));
}

}  // namespace korvel::supertable::tombstones
