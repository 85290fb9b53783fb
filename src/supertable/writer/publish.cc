/*
 * Publishes a batch along one of two paths, chosen by whether the table options hold a storage
 * provider. With storage, the batch's commit pieces move into one request, and the caches get
 * their bytes only once persist_commit has succeeded. Without it, the order is reversed: the bytes
 * enter the reader cache first and the snapshot that lists them is installed last.
 */
#include "supertable/writer/publish.h"

#include <fmt/format.h>

// warm_cache.h names the engine's utils unqualified: it comes before the handle's headers.
#include "supertable/writer/warm_cache.h"
#include "supertable/writer/commit_loop.h"
#include "supertable/reader_cache/disk/disk_cache_store.h"
#include "supertable/reader_cache/reader_cache.h"
#include "supertable/table/supertable.h"

namespace korvel::supertable::writer {

namespace {
using error::BuildError;
using error::CommitError;
using manifest::ManifestSnapshot;

// Derives the next snapshot from the one read here and installs it with no retry and no second
// look at the current one, so a snapshot installed in between would be replaced and its changes
// lost.
Result<void, BuildError> publish_in_memory(table::SupertableInner& table, const CommitListMetadata& metadata,
                                           SuperfilePublishBatch batch) {
  auto current = table.current();
  if (auto c = metadata.check_schema(*current); !c) return unexpected(c.error().into_build_error());
  ManifestSnapshot next = metadata.empty() ? *current : metadata.apply(*current);
  next = next.with_appended(batch.entries);
  const auto& cache = table.options()->reader_cache;
  // Without storage the reader cache is the only home of the new superfiles: listing
  // them with nowhere to read them from would acknowledge rows that are already lost.
  if (!cache && !batch.pending_store_inserts.empty())
    return unexpected(BuildError::make(BuildError::Kind::Store,
                                       "table has neither storage nor a reader cache to keep its superfiles"));
  // Inserting before the install means that whoever sees the new snapshot can already read its
  // superfiles. A failed insert returns with the old snapshot still in place.
  for (auto& [uri, bytes] : batch.pending_store_inserts) {
    if (auto r = cache->insert(uri, std::move(bytes)); !r)
      return unexpected(BuildError::make(BuildError::Kind::Store,
                                         fmt::format("store insert for {}: {}", uri.to_string(), r.error().to_string())));
  }
  table.install_snapshot(std::make_shared<const ManifestSnapshot>(std::move(next)));
  return {};
}
}  // namespace

Result<void, BuildError> persist_superfile_publish_batch(const std::shared_ptr<table::SupertableInner>& table,
                                                         CommitListMetadata metadata, SuperfilePublishBatch batch,
                                                         CommitGuard guard) {
  if (batch.entries.empty()) return {};
  const auto& options = *table->options();
  if (!options.storage) {
    // There is no retry loop on this path, so the guard is asked once, against the current
    // snapshot; with storage it travels in the request instead.
    if (guard) {
      if (auto g = guard(*table->current()); !g) return unexpected(commit_to_build_error(g.error()));
    }
    return publish_in_memory(*table, metadata, std::move(batch));
  }

  // The request takes only what the commit needs. The two lists of cache inserts stay in `batch`,
  // because they are used after the commit and are simply dropped when it fails.
  CommitRequest request;
  request.removed = std::move(batch.removed);
  request.added = std::move(batch.entries);
  request.new_uploads = std::move(batch.uploads);
  request.metadata = std::move(metadata);
  request.contributions = std::move(batch.contributions);
  request.guard = std::move(guard);
  auto committed = persist_commit(table, std::move(request));
  if (!committed) return unexpected(commit_to_build_error(committed.error()));

  apply_pending_store_inserts(*table, std::move(batch.pending_store_inserts));
  if (options.disk_cache) {
    warm_cache_after_commit(options.disk_cache, std::move(batch.disk_cache_inserts));
    if (options.mmap_target_bytes) options.disk_cache->sweep_for_budget(*options.mmap_target_bytes);
  }
  return {};
}

}  // namespace korvel::supertable::writer
