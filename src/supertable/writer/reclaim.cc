/*
 * Deletes objects that newer commits have replaced, some time after the replacement. A handle's
 * pending set waits in a process-wide timer queue and then runs on the shared io runtime, where
 * reclaim refreshes the handle, collects the keys that are still in use and deletes the rest. The
 * refresh has to come first, since the set is judged against the latest committed state. Where the
 * live state cannot be read in full, the code leaves objects in place rather than guess.
 */
#include "supertable/writer/reclaim.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "runtime_bridge.h"
#include "storage/storage_provider.h"
#include "supertable/manifest/pointer_file.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/superseded/upload_registry.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "supertable/writer/delete_objects.h"
#include "utils/log.h"

namespace korvel::supertable::writer {

namespace {
constexpr std::string_view kGcTarget = "korvel::supertable::gc";
namespace ti = manifest::term_index;
using Clock = std::chrono::steady_clock;

// One process-wide timer thread: jobs wait here, not on korvel-io threads, and are
// handed to korvel-io when due.
class DelayedJobs {
 public:
  static DelayedJobs& instance() {
    // The detached thread uses the mutex, the condition variable and the map for as long as the
    // process runs, so destroying them at exit would pull them from under it.
    static DelayedJobs* d = new DelayedJobs();  // leaked: lives until the process exits
    return *d;
  }
  void after(Clock::duration delay, std::function<void()> job) {
    std::lock_guard l(mu_);
    jobs_.emplace(Clock::now() + delay, std::move(job));
    // The wake-up matters even when other jobs are queued, because the new one may be due first.
    // If the thread sleeps towards a job 300 s away and one due in 10 s arrives, it wakes, reads
    // the front of the map again and sleeps for 10 s.
    cv_.notify_one();
  }

 private:
  DelayedJobs() {
    std::thread([this] { run(); }).detach();
  }
  // Holds the mutex except while it waits. Each wake-up goes back to the top of the loop and
  // checks the map and the clock afresh, so a spurious or early one does no harm.
  void run() {
    runtime_bridge::set_current_thread_name("korvel-io-timer");
    std::unique_lock l(mu_);
    for (;;) {
      if (jobs_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto due = jobs_.begin()->first;
      if (Clock::now() < due) {
        cv_.wait_until(l, due);
        continue;
      }
      // The job is moved out before its map node is erased, since the erase destroys whatever the
      // node still holds.
      auto job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      runtime_bridge::shared_io_runtime().submit(std::move(job));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time, so the front is the next job. Two jobs may fall on the same time point,
  // and a plain map would silently drop the second.
  std::multimap<Clock::time_point, std::function<void()>> jobs_;
};

// A slice that several segments share appears once in the result.
std::unordered_set<std::string> slice_keys(const ti::format::Root& root) {
  std::unordered_set<std::string> out;
  for (const auto& seg : root.segments)
    for (const auto& s : seg.slices) out.insert(ti::object_key("slice", s.hash));
  return out;
}

// True only when the table's "_supertable/" holds nothing any more: dropped and purged.
bool table_was_purged(storage::StorageProvider& storage) {
  // A failed listing counts as not purged, so a storage error is not mistaken for a dropped table.
  auto listed = storage.list_with_prefix("_supertable/");
  return listed && listed->empty();
}

// What the committed state and the snapshots readers of this handle still pin
// reference.
Result<std::unordered_set<std::string>, std::string> referenced_keys(const table::SupertableInner& table) {
  std::vector<manifest::SnapshotPtr> snapshots = table.pinned_snapshots();
  // The current snapshot is added by hand because it has to be protected even when no reader pins
  // it.
  snapshots.push_back(table.current());
  std::unordered_set<std::string> keep;
  for (const auto& snap : snapshots) {
    keep.insert(manifest::manifest_list_key(snap->version()));
    for (auto k : superseded::list_refs(*snap)) keep.emplace(k);
    if (const auto& m = snap->manifest(); m && m->slow_vector_state_uri) keep.insert(*m->slow_vector_state_uri);
    auto entries = snap->get_all_superfiles_loaded();
    // One unreadable snapshot fails the whole collection: a keep set with gaps would let objects
    // that are in use be deleted.
    if (!entries) return unexpected(entries.error().to_string());
    for (const auto& e : *entries) {
      keep.insert(e->storage_path());
      // The sidecar key is added without asking whether the object exists. A key too many here can
      // only protect something, not delete it.
      keep.insert(wal::sidecar_key(e->superfile_id));
    }
  }
  return keep;
}

// The slices only replaced roots referenced. Unreadable roots leave their slices to the
// listing sweep; without the latest root, or the root of a snapshot a reader pins (a
// commit that merged segments replaced slices that reader may still look up), nothing is
// known to be unshared.
std::vector<std::string> orphaned_slices(const superseded::Superseded& set, const manifest::ManifestSnapshot& current,
                                         const std::vector<manifest::SnapshotPtr>& pinned,
                                         const std::shared_ptr<storage::StorageProvider>& storage) {
  // Works by subtraction: first the slices of every live root are collected, then each replaced
  // root gives up those of its slices that are not among them. If an old root lists slices A, B
  // and C and a live one lists B and D, the result is A and C.
  std::vector<std::string> out;
  if (set.term_index_roots.empty()) return out;
  std::unordered_set<std::string> live_slices;
  std::unordered_set<std::string> roots_read;
  std::vector<const manifest::ManifestSnapshot*> live{&current};
  for (const auto& p : pinned)
    if (p) live.push_back(p.get());
  for (const auto* snap : live) {
    const auto& m = snap->manifest();
    // Snapshots often share a root, and the failed insert into `roots_read` skips one that was
    // read already.
    if (!m || !m->term_index || !roots_read.insert(m->term_index->uri).second) continue;
    auto root = ti::load_root(storage, ti::RootRef{m->term_index->uri, m->term_index->content_hash});
    if (!root) {
      log::warn(kGcTarget,
                "gc: could not read a live term-index root; leaving replaced slices to the listing sweep",
                {{"error", root.error().to_string()}, {"uri", m->term_index->uri}});
      // `out` is still empty at this point, so no slice at all is reported as orphaned.
      return out;
    }
    auto keys = slice_keys(*root);
    live_slices.insert(keys.begin(), keys.end());
  }
  for (const auto& r : set.term_index_roots) {
    auto old = ti::load_root(storage, ti::RootRef{r.uri, r.content_hash});
    if (!old) {
      log::warn(kGcTarget, "gc: could not read a replaced term-index root; leaving its slices to the listing sweep",
                {{"error", old.error().to_string()}});
      // An unreadable replaced root costs only its own slices. Unlike a missing live root, it
      // cannot make a shared slice look orphaned.
      continue;
    }
    for (const auto& k : slice_keys(*old))
      if (!live_slices.contains(k)) out.push_back(k);
  }
  return out;
}

// False when `key` was written again after the set was superseded (a later commit that
// reuses a content-addressed object rewrites it), or is gone already.
bool untouched_since(storage::StorageProvider& storage, const std::string& key,
                     const std::optional<std::chrono::system_clock::time_point>& superseded_at) {
  if (!superseded_at) return true;
  auto head = storage.head(key);
  if (!head) return !head.error().is(storage::StorageError::Kind::NotFound);
  // An equal time still counts as untouched. For a set superseded at 12:00:05, an object modified
  // at 12:00:05 may go, while one modified at 12:00:06 stays.
  return head->last_modified <= *superseded_at;
}
}  // namespace

Result<void, std::string> reclaim(const superseded::Superseded& set, table::SupertableInner& table) {
  const auto& storage = table.options()->storage;
  if (!storage) return unexpected(std::string("gc requires a storage backend"));
  if (auto r = table.refresh(); !r) {
    const auto k = r.error().kind();
    const bool gone = k == manifest::ManifestLoadError::Kind::PointerNotFound ||
                      k == manifest::ManifestLoadError::Kind::PointerVanished;
    // A missing pointer alone is not enough to end quietly. While objects remain under the prefix,
    // the refresh failure is treated like any other.
    if (gone && table_was_purged(*storage)) {
      log::debug(kGcTarget, "gc: table dropped before its superseded objects were reclaimed");
      return {};
    }
    // The set is not lost: the reclaim after a later commit takes it again.
    table.hold_superseded(set);
    return unexpected(fmt::format("storage error during gc: permanent error: {} — {}", manifest::kPointerKey,
                                  r.error().to_string()));
  }
  const manifest::SnapshotPtr current = table.current();
  std::unordered_set<std::string> keep;
  KORVEL_TRY_ASSIGN(keep, referenced_keys(table));
  auto& uploads = superseded::UploadRegistry::instance();
  uint64_t still_referenced = 0;
  std::vector<std::string> doomed;
  for (const auto& k : set.objects) {
    // The keep set is tested first, so a key that is still referenced costs no head request to
    // storage.
    if (keep.contains(k) || uploads.contains(*storage, k) || !untouched_since(*storage, k, set.superseded_at)) {
      ++still_referenced;
      continue;
    }
    doomed.push_back(k);
  }
  // The keep set holds no slice keys and is not consulted here, because orphaned_slices has
  // already subtracted what live roots use. The upload and modification checks still apply, as a
  // newer commit may be writing the same slice again.
  for (auto& k : orphaned_slices(set, *current, table.pinned_snapshots(), storage))
    if (!uploads.contains(*storage, k) && untouched_since(*storage, k, set.superseded_at)) doomed.push_back(std::move(k));

  uint64_t deleted = 0, failed = 0;
  delete_objects(table, doomed, [&](const std::string& key, const Result<void, storage::StorageError>& r) {
    if (r) {
      ++deleted;
      return;
    }
    ++failed;
    log::warn(kGcTarget, "gc: failed to delete a superseded object; the next listing sweep reclaims it",
              {{"object", key}, {"error", r.error().to_string()}});
  });
  log::debug(kGcTarget, "gc: reclaimed superseded objects",
             {{"deleted", std::to_string(deleted)},
              {"still_referenced", std::to_string(still_referenced)},
              {"failed", std::to_string(failed)},
              {"manifest_id", std::to_string(current->version())}});
  return {};
}

void schedule_background_storage_reclaim(std::shared_ptr<table::SupertableInner> table) {
  // Returns before take_superseded, so a handle without storage keeps its pending set.
  if (!table || !table->options()->storage) return;
  superseded::Superseded set = table->take_superseded();
  if (set.empty()) return;
  DelayedJobs::instance().after(kReclaimDelay, [table = std::move(table), set = std::move(set)]() {
    if (auto r = reclaim(set, *table); !r)
      log::warn(kGcTarget, "supertable: deferred storage reclaim failed; the next listing sweep reclaims what it left",
                {{"error", r.error()}});
  });
}

}  // namespace korvel::supertable::writer
