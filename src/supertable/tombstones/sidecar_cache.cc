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
  ever_listed_.store(!view_.load()->seqs.empty());
}

Result<CachedSidecar, std::string> SidecarCache::read_entry(const SuperfileId& id, uint64_t seq,
                                                            Instant fetched_at) const {
  wal::WalStore store(storage_);
  auto got = store.get_tombstones(id);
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

void SidecarCache::store(const SuperfileId& id, CachedSidecar entry) {
  std::unique_lock l(mu_);
  // A read that began under an older view may finish after the superfile left the
  // snapshot; such an entry would never be dropped.
  auto v = view_.load();
  if (!v->seqs.contains(id)) return;
  entries_.insert_or_assign(id, std::move(entry));
}

Result<SidecarLookup, SidecarCacheError> SidecarCache::fetch_sidecar(const SuperfileId& id, Instant now,
                                                                     bool check_freshness) {
  if (!ever_listed_.load()) return SidecarLookup{empty_, std::nullopt};
  auto v = view_.load();
  auto it = v->seqs.find(id);
  if (it == v->seqs.end()) return SidecarLookup{empty_, std::nullopt};
  {
    std::shared_lock l(mu_);
    auto e = entries_.find(id);
    if (e != entries_.end() && e->second.seq == it->second &&
        (!check_freshness || now - e->second.fetched_at < window_))
      return SidecarLookup{e->second.deleted, e->second.seal};
  }
  return refresh_and_return_sidecar(id, it->second);
}

Result<SidecarLookup, SidecarCacheError> SidecarCache::refresh_and_return_sidecar(const SuperfileId& id,
                                                                                  uint64_t seq) {
  auto e = read_entry(id, seq, Instant{});
  if (!e) return unexpected(SidecarCacheError::refresh_failed(id, std::move(e).error()));
  e->fetched_at = std::chrono::steady_clock::now();
  SidecarLookup out{e->deleted, e->seal};
  store(id, std::move(*e));
  return out;
}

void SidecarCache::prefetch(Instant now, const std::vector<SuperfileId>& ids) {
  if (!ever_listed_.load()) return;
  auto v = view_.load();
  struct Pick {
    SuperfileId id;
    uint64_t seq;
    std::optional<CachedSidecar> result;
  };
  std::vector<Pick> picks;
  {
    std::shared_lock l(mu_);
    for (const auto& id : ids) {
      auto s = v->seqs.find(id);
      if (s == v->seqs.end()) continue;
      auto e = entries_.find(id);
      if (e != entries_.end() && e->second.seq == s->second) continue;
      picks.push_back({id, s->second, std::nullopt});
    }
  }
  if (picks.empty()) return;
  {
    runtime_bridge::TaskGroup<PrefetchFault> group(kPrefetchInFlight);
    for (auto& p : picks) {
      group.spawn([this, &p, now](std::stop_token) -> Result<void, PrefetchFault> {
        auto r = read_entry(p.id, p.seq, now);
        if (r) p.result = std::move(*r);
        return {};
      });
    }
    (void)group.join();
  }
  for (auto& p : picks)
    if (p.result) store(p.id, std::move(*p.result));
}

void SidecarCache::reconcile(std::shared_ptr<const TombstoneSeqView> view) {
  if (!view) return;
  // Before the view can be seen: a lookup that still finds the flag clear is one made
  // before this view was installed.
  if (!view->seqs.empty()) ever_listed_.store(true);
  auto cur = view_.load();
  while (cur->version < view->version) {
    if (view_.compare_exchange_weak(cur, view)) {
      std::unique_lock l(mu_);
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

}  // namespace korvel::supertable::tombstones
