// The disk budget: reservations, eviction (files without an entry first, then block
// files, then live entries chosen by the policy, never a pinned one), admission of an
// entry next to an existing one, release of mapped memory, and the budget floor.
#include <algorithm>
#include <vector>

#include "superfile/reader/superfile_reader.h"
#include "supertable/reader_cache/block_source.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/disk/store_files.h"
#include "utils/log.h"
#include "utils/saturating.h"
#include "supertable/reader_cache/disk/log_target.h"

namespace korvel::supertable::reader_cache::disk {

namespace fs = std::filesystem;
using manifest::SuperfileUri;

namespace {

struct Snapshot {
  SuperfileUri u;
  UnindexedFile f;
};

std::vector<Snapshot> sorted_records(const std::unordered_map<SuperfileUri, UnindexedFile, SuperfileUriHash>& m) {
  std::vector<Snapshot> out;
  for (const auto& [u, f] : m) out.push_back({u, f});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.f.stamp_us < b.f.stamp_us; });
  return out;
}
// Evicts records oldest stamp first until `need` bytes are freed; a record another
// thread removed meanwhile is skipped. Returns the bytes freed.
template <class Evict>
uint64_t evict_records(std::mutex& mu, std::unordered_map<SuperfileUri, UnindexedFile, SuperfileUriHash>& records,
                       uint64_t need, Evict evict) {
  if (need == 0) return 0;
  std::vector<Snapshot> list;
  {
    std::lock_guard l(mu);
    list = sorted_records(records);
  }
  uint64_t freed = 0;
  for (const auto& s : list) {
    if (freed >= need) break;
    {
      std::lock_guard l(mu);
      if (records.erase(s.u) == 0) continue;
    }
    evict(s.u, s.f.bytes);
    freed += s.f.bytes;
  }
  return freed;
}
}  // namespace

void DiskCacheStore::release_bytes(uint64_t bytes) {
  if (bytes == 0) return;
  uint64_t cur = used_.load();
  // Saturate at 0: a charge is never given back twice, but a mistake must not wrap.
  while (!used_.compare_exchange_weak(cur, cur >= bytes ? cur - bytes : 0)) {
  }
  notify_room();
}

void DiskCacheStore::notify_room() {
  {
    std::lock_guard l(room_mu_);
    ++room_gen_;
  }
  room_cv_.notify_all();
}

void DiskCacheStore::download_charge_settled(uint64_t bytes) {
  if (bytes == 0) return;
  uint64_t cur = download_bytes_.load();
  while (!download_bytes_.compare_exchange_weak(cur, cur >= bytes ? cur - bytes : 0)) {
  }
  notify_room();
}

Result<void, DiskCacheError> DiskCacheStore::reserve_for_download(uint64_t bytes) {
  for (;;) {
    uint64_t gen = 0;
    {
      std::lock_guard l(room_mu_);
      gen = room_gen_;
    }
    const uint64_t held = download_bytes_.load();
    // While downloads hold too much of the room, evicting entries would not make enough
    // and would only throw away what is cached: wait for them first.
    if (held == 0 || bytes > budget_.load() || ::korvel::utils::saturating_add(bytes, held) <= budget_.load()) {
      // Counted before it lands, so a competing reservation that fails meanwhile knows
      // the room is held by a download and waits rather than gives up.
      download_charge_added(bytes);
      auto r = reserve_manual(bytes);
      if (r) return r;
      download_charge_settled(bytes);
      // Only room that other downloads hold comes back by itself; anything else (pinned
      // entries, a budget smaller than the object) is a refusal now.
      if (!r.error().is(DiskCacheError::Kind::BudgetExceeded) || bytes > budget_.load() ||
          download_bytes_.load() == 0)
        return r;
    }
    std::unique_lock l(room_mu_);
    room_cv_.wait_for(l, std::chrono::milliseconds(50), [&] { return room_gen_ != gen; });
  }
}

Result<void, DiskCacheError> DiskCacheStore::reserve_waiting(uint64_t bytes) {
  auto r = reserve_for_download(bytes);
  if (r) download_charge_settled(bytes);
  return r;
}

bool DiskCacheStore::try_reserve_no_evict(uint64_t bytes) {
  uint64_t cur = used_.load();
  for (;;) {
    if (bytes > UINT64_MAX - cur || cur + bytes > budget_.load()) return false;
    if (used_.compare_exchange_weak(cur, cur + bytes)) return true;
  }
}

Result<void, DiskCacheError> DiskCacheStore::reserve_manual(uint64_t bytes) {
  for (;;) {
    uint64_t used = used_.load();
    const uint64_t budget = budget_.load();
    const uint64_t want = ::korvel::utils::saturating_add(used, bytes);
    if (want <= budget) {
      if (used_.compare_exchange_strong(used, want)) return {};
      continue;
    }
    const uint64_t need = want - budget;
    uint64_t freed = evict_unindexed(need);
    if (freed >= need) continue;
    freed += evict_block_files(need - freed);
    if (freed >= need) continue;
    if (evict_live_entries(need - freed)) continue;
    if (freed == 0) return unexpected(DiskCacheError::budget_exceeded());
  }
}

bool DiskCacheStore::evict_live_entries(uint64_t need) {
  std::shared_ptr<const PinnedFn> pinned_fn;
  {
    std::lock_guard l(pinned_mu_);
    pinned_fn = pinned_fn_;
  }
  const PinnedSet pinned = (*pinned_fn)();
  std::vector<EvictionCandidate> candidates;
  {
    std::shared_lock l(entries_mu_);
    for (const auto& [u, e] : entries_) candidates.push_back({u, e->charge(), e->last_access_micros.load()});
  }
  auto victims = settings_.eviction_policy->select_for_eviction(candidates, pinned, need);
  if (victims.empty()) return false;
  for (const auto& u : victims) {
    EntryHandle e;
    {
      std::unique_lock l(entries_mu_);
      auto it = entries_.find(u);
      if (it == entries_.end()) continue;
      e = std::move(it->second);
      entries_.erase(it);
    }
    log::info(kCacheTarget, "evict: live cached entry (budget pressure)", {{"uri", u.to_string()}});
    {
      std::lock_guard l(inflight_mu_);
      inflight_.erase(u);
    }
    remove_local_copy(u);
    store_files::remove_block_file(blocks_path(u), blocks_idx_path(u));
    if (!e->charged_by_source) release_bytes(e->charge());
  }
  return true;
}

uint64_t DiskCacheStore::evict_unindexed(uint64_t need) {
  return evict_records(records_mu_, unindexed_, need, [&](const SuperfileUri& u, uint64_t bytes) {
    log::info(kCacheTarget, "evict: whole .sf.parquet (budget)", {{"uri", u.to_string()}, {"size", std::to_string(bytes)}});
    remove_local_copy(u);
    drop_block_file(u);
    release_bytes(bytes);
  });
}

uint64_t DiskCacheStore::evict_block_files(uint64_t need) {
  return evict_records(records_mu_, block_files_, need, [&](const SuperfileUri& u, uint64_t bytes) {
    log::info(kCacheTarget, "evict: .blocks (budget)", {{"uri", u.to_string()}, {"size", std::to_string(bytes)}});
    store_files::remove_block_file(blocks_path(u), blocks_idx_path(u));
    release_bytes(bytes);
  });
}

EntryHandle DiskCacheStore::admit_entry(const SuperfileUri& u, EntryHandle entry) {
  EntryHandle replaced, kept;
  {
    std::unique_lock l(entries_mu_);
    auto [it, fresh] = entries_.try_emplace(u, entry);
    if (fresh) return entry;
    if (entry->is_lazy() && !it->second->is_lazy()) {
      kept = it->second;  // a lazily filled entry never displaces a local or resident one
    } else {
      replaced = std::exchange(it->second, entry);
    }
  }
  if (kept) {
    if (!entry->charged_by_source) release_bytes(entry->charge());
    return kept;
  }
  if (replaced && !replaced->charged_by_source) release_bytes(replaced->charge());
  return entry;
}

uint64_t DiskCacheStore::current_mmap_size_bytes() const {
  std::shared_lock l(entries_mu_);
  uint64_t total = 0;
  for (const auto& [_, e] : entries_)
    if (auto* m = std::get_if<CachedEntry::Mmap>(&e->residency)) total += m->map->size();
  return total;
}

uint64_t DiskCacheStore::sweep_for_budget(uint64_t target) {
  uint64_t mapped = current_mmap_size_bytes();
  if (target >= mapped) return 0;
  struct Item {
    sources::MapHandle map;
    uint64_t last;
    uint64_t charged;
  };
  std::vector<Item> items;
  {
    std::shared_lock l(entries_mu_);
    for (const auto& [_, e] : entries_)
      if (auto* m = std::get_if<CachedEntry::Mmap>(&e->residency))
        items.push_back({m->map, e->last_access_micros.load(), e->charge()});
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.last < b.last; });
  uint64_t released = 0;
  for (const auto& it : items) {
    if (target >= mapped) break;
    it.map->release_memory();
    ++released;
    mapped = it.charged >= mapped ? 0 : mapped - it.charged;
  }
  return released;
}

void DiskCacheStore::reconcile_budget_floor(uint64_t floor, uint64_t footprint) {
  if (budget_engine_sized_) {
    uint64_t cur = budget_.load();
    while (cur < floor && !budget_.compare_exchange_weak(cur, floor)) {
    }
    return;
  }
  if (budget_.load() < footprint && !footprint_warned_.exchange(true))
    log::warn("korvel::supertable::reader_cache::disk",
              "disk cache budget (" + std::to_string(budget_.load()) + " B) is below the table's on-storage footprint (" +
                  std::to_string(footprint) +
                  " B, hidden vector index included): steady-state queries will evict and re-fetch. Raise "
                  "connect(cache_budget_bytes=...), or omit the budget to let the engine size it.");
}

}  // namespace korvel::supertable::reader_cache::disk
