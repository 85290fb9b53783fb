// Placing a commit's new superfiles into the table's caches right after the commit, so
// the first queries need not fetch them back: whole local files in the disk cache (a
// table with storage and a disk cache), resident readers in the in-process reader cache
// otherwise. Everything here is best effort: the commit is durable before it starts,
// a failure costs at most one later cold fetch, and no error reaches the committer.
//
// Also the post-commit step of compaction (a detached disk warm-up, at most two at once
// in the process) and the process's resident memory for progress logs.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string_view>
#include <utility>
#include <vector>

#include "supertable/manifest/uuid.h"
#include "utils/bytes.h"

namespace korvel::supertable::table {
class SupertableInner;
}
namespace korvel::supertable::reader_cache::disk {
class DiskCacheStore;
}

namespace korvel::supertable::writer {

using WarmItem = std::pair<manifest::SuperfileUri, ::korvel::utils::Bytes>;

// Inserts each item into the table's in-process reader cache, in order; an item whose
// bytes do not open is dropped silently.
void apply_pending_store_inserts(const table::SupertableInner& table, std::vector<WarmItem> items);

// Writes each item into the disk cache, one after another (DiskCacheStore::insert_warm);
// failures only warn.
void warm_cache_inserts(reader_cache::disk::DiskCacheStore& store, std::vector<WarmItem> items);

// warm_cache_inserts run on the shared I/O runtime, blocking the caller until done.
void warm_cache_after_commit(const std::shared_ptr<reader_cache::disk::DiskCacheStore>& store, std::vector<WarmItem> items);

// The process-wide two-permit semaphore bounding detached compaction warm-ups.
std::counting_semaphore<>& warm_permits();

// Starts the disk warm-up of a compaction's merged superfiles as a detached task under
// one of the two permits, then trims mapped memory to the table's target; returns at
// once. Without a disk cache the items are released.
void finalize_compaction_warmup(const std::shared_ptr<const table::SupertableInner>& table, std::vector<WarmItem> items);

// The process's resident memory in MiB, from "/proc/self/status"; none when unknown.
std::optional<double> proc_rss_mib();
// The same parse over a given status text.
std::optional<double> rss_mib_from_status(std::string_view status);

}  // namespace korvel::supertable::writer
