#include "supertable/stamp/resident_commit.h"

#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/reader_cache.h"
#include <fmt/format.h>

#include "storage/storage_provider.h"
#include "supertable/stamp/log_target.h"
#include "supertable/stamp/resident_build.h"
#include "supertable/table/supertable.h"
#include "utils/log.h"

namespace korvel::supertable::stamp {

namespace {

const Bytes* bytes_of(const writer::SuperfilePublishBatch& batch, const manifest::SuperfileEntry& entry) {
  for (const auto& [uri, bytes] : batch.pending_store_inserts)
    if (uri == entry.uri) return &bytes;
  for (const auto& [uri, bytes] : batch.disk_cache_inserts)
    if (uri == entry.uri) return &bytes;
  const std::string key = entry.storage_path();
  for (const auto& [k, bytes] : batch.uploads)
    if (k == key) return &bytes;
  return nullptr;
}

// The new shards' bytes handed to the tiers the build reads through, since storage
// holds them only once the commit uploads them: the memory reader cache, else the disk
// cache, else (a table with neither, or a cache that refuses the shard) an early put of
// the same bytes under the key the commit writes.
void make_readable(const table::SupertableInner& hidden, const writer::SuperfilePublishBatch& batch) {
  const auto& o = *hidden.options();
  for (const auto& e : batch.entries) {
    const Bytes* bytes = bytes_of(batch, *e);
    if (!bytes) continue;
    if (o.reader_cache && o.reader_cache->insert(e->uri, *bytes)) continue;
    if (o.disk_cache) {
      o.disk_cache->insert_warm(e->uri, *bytes);
      continue;
    }
    if (auto put = o.storage->put_overwrite(e->storage_path(), *bytes); !put)
      log::warn(kTarget, fmt::format("resident index: shard {} not readable before its commit: {}",
                                     e->superfile_id.to_string(), put.error().to_string()));
  }
}

}  // namespace

std::variant<std::monostate, writer::ClearGraphs, manifest::list::RoutingRef> resident_index_for_drain_commit(
    const table::SupertableInner& hidden, const writer::CommitListMetadata& metadata,
    const writer::SuperfilePublishBatch& batch) {
  const auto& o = *hidden.options();
  if (!o.storage || o.vector_settings.search_mode == config::VectorSearchMode::Ivf) return writer::ClearGraphs{};
  make_readable(hidden, batch);
  // The state the commit will publish, as its attempt derives it.
  auto next = metadata.apply(*hidden.current()).update_skipping_listed_check(batch.entries, batch.removed, false);
  if (!next) {
    log::warn(kTarget, fmt::format("resident index: the drain's next state cannot be derived: {}",
                                   next.error().to_string()));
    return writer::ClearGraphs{};
  }
  if (auto ref = resident_index_for_commit(hidden, next->first)) return *ref;
  return writer::ClearGraphs{};
}

}  // namespace korvel::supertable::stamp
