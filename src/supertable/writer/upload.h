// Moving a commit's new data objects to storage, and gathering prepared superfiles into
// the one record a publish consumes.
//
// New data objects live under fresh keys, so they are written by unconditional puts
// (a retried put that already landed simply lands again): one put below the single-put
// limit, else a multipart upload of 8 MiB parts in bounded groups. Nothing uploaded is
// ever deleted here when a later step fails; unreferenced objects are left to the
// storage sweep. Retries of transient errors happen inside the storage layer.
//
// At most commit_write_concurrency() objects are in flight per loop or uploader.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/upload.h"
#include "supertable/writer/prepared_superfile.h"
#include "supertable/writer/shard_channel.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::writer {

using error::CommitError;
using StorageHandle = std::shared_ptr<storage::StorageProvider>;

// What one publish commits; every list keeps the input order of the prepared
// superfiles, and a superfile lacking an optional piece adds nothing to that list.
struct SuperfilePublishBatch {
  std::vector<EntryPtr> entries;                               // new manifest entries
  std::vector<EntryPtr> removed;                               // entries the publish takes out
  std::vector<std::pair<std::string, Bytes>> uploads;          // (object key, bytes) still to write
  std::vector<std::pair<SuperfileUri, Bytes>> disk_cache_inserts;
  std::vector<std::pair<SuperfileUri, Bytes>> pending_store_inserts;
  std::vector<Contribution> contributions;                     // term-index shares
  // Registrations of objects written before the publish (early or pipelined writes):
  // they keep those objects from a sweep until the batch is dropped after its commit.
  std::vector<superseded::UploadLeasePtr> holds;
};

// One object of a commit attempt's upload loop.
struct UploadItem {
  size_t position = 0;  // in the attempt's own list
  std::string key;
  Bytes bytes;
};

// The hardware threads available to the process halved, at least 1 (1 when unknown).
size_t commit_write_concurrency();

// Writes a new data object: one unconditional put below `single_put_limit`, else a
// multipart upload shaped by `shape`.
Result<void, CommitError> put_new_superfile_bytes(const StorageHandle& storage, const std::string& key,
                                                  const Bytes& bytes, uint64_t single_put_limit,
                                                  const storage::MultipartShape& shape = {});

// Writes an object create-only when absent, else conditionally over the version that is
// there, so a concurrent change between the look and the write fails instead of being
// overwritten.
Result<void, CommitError> put_superfile_replace(const StorageHandle& storage, const std::string& key,
                                                const Bytes& bytes);

// Runs put_new_superfile_bytes (or put_superfile_replace) for every item with at most
// `in_flight` operations at once (0: commit_write_concurrency()). One result per item in
// completion order: its position on success, its error otherwise. Every item is tried,
// whatever failed before it.
std::vector<Result<size_t, CommitError>> upload_new_objects(const StorageHandle& storage, uint64_t single_put_limit,
                                                            std::vector<UploadItem> items, size_t in_flight = 0);
std::vector<Result<size_t, CommitError>> replace_objects(const StorageHandle& storage, std::vector<UploadItem> items,
                                                         size_t in_flight = 0);

// A packed shard on its way to the pipelined uploader.
using IndexedPrepared = std::pair<uint32_t, PreparedSuperfile>;
using PreparedChannel = ShardChannel<IndexedPrepared>;

struct UploadedShards {
  std::vector<PreparedSuperfile> prepared;  // by shard index, each upload done and removed
  uint64_t bytes_uploaded = 0;
};

// The pipelined uploader: receives prepared shards until `channel` is closed, uploads
// each with at most `in_flight` at once (0: commit_write_concurrency()), and returns
// them sorted by shard index. After the first failure nothing more is uploaded, running
// uploads are drained and the first error is returned. Blocks the calling thread; the
// caller runs it on the I/O runtime while builders send.
Result<UploadedShards, BuildError> upload_prepared_shards(PreparedChannel& channel, const StorageHandle& storage,
                                                          uint64_t single_put_limit, size_t in_flight = 0);

// Moves the pieces of each prepared superfile into the batch's lists, in order.
SuperfilePublishBatch collect_prepared_superfiles(std::vector<PreparedSuperfile> prepared);

// How many data objects a buffer of `bytes` is expected to produce, with buffers split
// every `split_mb` MiB (0: never split).
uint64_t planned_data_objects(uint64_t bytes, uint64_t split_mb);

}  // namespace korvel::supertable::writer
