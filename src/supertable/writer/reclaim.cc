#include "supertable/writer/reclaim.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "runtime_bridge.h"
#include "supertable/manifest/superfile_names.h"
#include "supertable/manifest/term_index/storage.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/table/supertable.h"
#include "supertable/wal/wal_store.h"
#include "utils/log.h"

namespace korvel::supertable::writer {

namespace {
constexpr std::string_view kTarget = "korvel::supertable::writer";
namespace ti = manifest::term_index;
using Clock = std::chrono::steady_clock;

// One process-wide timer thread: jobs wait here, not on korvel-io threads, and are
// handed to korvel-io when due.
class DelayedJobs {
 public:
  static DelayedJobs& instance() {
    static DelayedJobs* d = new DelayedJobs();  // leaked: lives until the process exits
    return *d;
  }
  void after(Clock::duration delay, std::function<void()> job) {
    std::lock_guard l(mu_);
    jobs_.emplace(Clock::now() + delay, std::move(job));
    cv_.notify_one();
  }

 private:
  DelayedJobs() {
    std::thread([this] { run(); }).detach();
  }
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
      auto job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
      runtime_bridge::shared_io_runtime().submit(std::move(job));
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> jobs_;
};

std::unordered_set<std::string> slice_keys(const ti::format::Root& root) {
  std::unordered_set<std::string> out;
  for (const auto& seg : root.segments)
    for (const auto& s : seg.slices) out.insert(ti::object_key("slice", s.hash));
  return out;
}
}  // namespace

Result<void, std::string> reclaim(const superseded::Superseded& set, const table::SupertableInner& table) {
  const auto& storage = table.options()->storage;
  if (!storage) return {};
  auto loaded = manifest::ManifestSnapshot::load(storage, nullptr, table.options());
  if (!loaded) {
    const auto k = loaded.error().kind();
    // A table dropped meanwhile: its objects are the drop's to remove.
    if (k == manifest::ManifestLoadError::Kind::PointerNotFound || k == manifest::ManifestLoadError::Kind::PointerVanished)
      return {};
    return unexpected(loaded.error().to_string());
  }
  const manifest::ManifestSnapshot& current = **loaded;
  auto entries = current.get_all_superfiles_loaded();
  if (!entries) return unexpected(entries.error().to_string());

  std::unordered_set<std::string> keep{manifest::manifest_list_key(current.version())};
  for (auto k : superseded::list_refs(current)) keep.emplace(k);
  for (const auto& e : *entries) {
    keep.insert(e->storage_path());
    keep.insert(wal::sidecar_key(e->superfile_id));
  }
  std::vector<std::string> doomed;
  for (const auto& k : set.objects)
    if (!keep.contains(k)) doomed.push_back(k);
  if (!set.term_index_roots.empty()) {
    std::unordered_set<std::string> live_slices;
    if (const auto& m = current.manifest(); m && m->term_index) {
      auto root = ti::load_root(storage, ti::RootRef{m->term_index->uri, m->term_index->content_hash});
      // Without the live root we cannot tell which slices it shares: keep them all.
      if (!root) return unexpected(root.error().to_string());
      live_slices = slice_keys(*root);
    }
    for (const auto& r : set.term_index_roots) {
      auto old = ti::load_root(storage, ti::RootRef{r.uri, r.content_hash});
      if (!old) continue;  // already gone: its slices went with an earlier reclaim or sweep
      for (const auto& k : slice_keys(*old))
        if (!live_slices.contains(k)) doomed.push_back(k);
    }
  }
  for (const auto& key : doomed) {
    if (set.superseded_at) {
      auto head = storage->head(key);
      if (!head) {
        if (head.error().is(storage::StorageError::Kind::NotFound)) continue;
        return unexpected(head.error().to_string());
      }
      // Rewritten by a commit that reuses it after this set was superseded.
      if (head->last_modified > *set.superseded_at) continue;
    }
    if (auto d = storage->delete_object(key); !d) return unexpected(d.error().to_string());
    // A deleted data object's local copy goes too.
    if (const auto& disk = table.options()->disk_cache)
      if (auto uri = manifest::uri_from_storage_path(key)) disk->erase_superfile_local_copy(*uri);
  }
  return {};
}

void schedule_background_storage_reclaim(std::shared_ptr<table::SupertableInner> table) {
  if (!table || !table->options()->storage) return;
  superseded::Superseded set = table->take_superseded();
  if (set.empty()) return;
  DelayedJobs::instance().after(kReclaimDelay, [table = std::move(table), set = std::move(set)]() {
    if (auto r = reclaim(set, *table); !r)
      log::warn(kTarget, "supertable: deferred storage reclaim failed; the next listing sweep reclaims what it left",
                {{"error", r.error()}});
  });
}

}  // namespace korvel::supertable::writer
