/*
 * Hands the bytes of new superfiles to the reader cache or the disk cache, and reads the process's
 * resident memory. Disk inserts all go through warm_cache_inserts, either in a task the caller
 * waits for or in a detached one that first needs one of two process-wide permits. Detached work
 * owns what it uses, through shared pointers and copied values, since its caller has long
 * returned.
 */
#include "supertable/writer/warm_cache.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime_bridge.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"

namespace korvel::supertable::writer {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Without a target nothing is swept.
void trim_mapped_memory(reader_cache::disk::DiskCacheStore& store, const std::optional<uint64_t>& target) {
  if (target) store.sweep_for_budget(*target);
}

}  // namespace

void apply_pending_store_inserts(const table::SupertableInner& table, std::vector<WarmItem> items) {
  const auto& cache = table.options()->reader_cache;
  if (!cache) return;
  // The superfile is durable already; a refused insert only means a later read from
  // storage, so it is dropped without a word.
  for (auto& [uri, bytes] : items) (void)cache->insert(uri, std::move(bytes));
}

void warm_cache_inserts(reader_cache::disk::DiskCacheStore& store, std::vector<WarmItem> items) {
  for (auto& [uri, bytes] : items) store.insert_warm(uri, std::move(bytes));
}

void warm_cache_after_commit(const std::shared_ptr<reader_cache::disk::DiskCacheStore>& store,
                             std::vector<WarmItem> items) {
  if (!store || items.empty()) return;
  // The task shares ownership of the items and the store. The join result is discarded on purpose,
  // so a failed task does not surface at the caller.
  auto shared = std::make_shared<std::vector<WarmItem>>(std::move(items));
  (void)runtime_bridge::spawn([store, shared] { warm_cache_inserts(*store, std::move(*shared)); }).join();
}

std::counting_semaphore<>& warm_permits() {
  // Created once on first use and shared by all tables, so the bound holds across the process and
  // not per table.
  static std::counting_semaphore<> permits(2);
  return permits;
}

void finalize_compaction_warmup(const std::shared_ptr<const table::SupertableInner>& table,
                                std::vector<WarmItem> items) {
  const auto& opts = *table->options();
  if (!opts.disk_cache) return;
  const std::optional<uint64_t> target = opts.mmap_target_bytes;
  if (items.empty()) {
    // With nothing to write, the trim runs directly on the caller's thread and takes no permit.
    trim_mapped_memory(*opts.disk_cache, target);
    return;
  }
  auto store = opts.disk_cache;
  auto shared = std::make_shared<std::vector<WarmItem>>(std::move(items));
  // Detached: nobody waits; at most two of these write to local disk at once.
  runtime_bridge::shared_io_runtime().submit([store, shared, target] {
    // Waiting for a permit happens inside the task, so it holds up the task and not the caller.
    // The guard is declared after the acquire and covers both the inserts and the trim, returning
    // the permit even if one of them throws.
    warm_permits().acquire();
    struct Permit {
      ~Permit() { warm_permits().release(); }
    } permit;
    warm_cache_inserts(*store, std::move(*shared));
    trim_mapped_memory(*store, target);
  });
}

std::optional<double> rss_mib_from_status(std::string_view status) {
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    // The last line may lack a newline; it then ends at the end of the text, and `pos` moves past
    // the size, which stops the loop.
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("VmRSS:")) continue;
    // For "VmRSS:\t 2048 kB" the prefix of 6 characters is cut off, the blanks and the unit are
    // stripped, and "2048" remains, giving 2.0 MiB.
    std::string_view rest = trim(line.substr(6));
    while (rest.ends_with("kB")) rest = trim(rest.substr(0, rest.size() - 2));
    double kb = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    // The number must fill the whole remainder. An empty or malformed value gives none at once,
    // without looking for another matching line.
    if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
    return kb / 1024.0;
  }
  return std::nullopt;
}

std::optional<double> proc_rss_mib() {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return rss_mib_from_status(ss.str());
}

}  // namespace korvel::supertable::writer
