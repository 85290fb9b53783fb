// One optimistic try at publishing a table's next committed state. Starting from the
// snapshot the commit builds on (the target), it writes the replacement uploads, then
// the pending data objects (in the background from the start), the slow vector state
// when the table is a cell table, the term-index delta, the manifest parts and list
// document, and ends with the compare-and-set of the commit pointer once every one of
// them is written: the data objects and the term-index delta are written alongside the
// parts, so their syncs overlap (with a fence they are written before its check). It
// never retries and never deletes. A lost race is reported as
// CommitError::RetriesExhausted; the retry loop reloads and tries again.
//
// The caller lends the two upload lists for the attempt's duration; the attempt takes
// out every object it wrote, so the next attempt writes only what is still missing.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_provider.h"
#include "supertable/manifest/manifest_snapshot.h"
#include "supertable/manifest/term_index/build.h"
#include "supertable/table_error.h"
#include "utils/bytes.h"

namespace korvel::supertable::writer {

// (object key, bytes) of objects a commit must store before its manifest names them.
using UploadList = std::vector<std::pair<std::string, Bytes>>;
using Contributions = std::vector<manifest::term_index::build::Contribution>;

// A check run after every artifact is written and before the manifest write.
class CommitFence {
 public:
  virtual ~CommitFence() = default;
  virtual Result<void, error::CommitError> check() const = 0;
};

struct AttemptInputs {
  const CommitFence* fence = nullptr;
  std::shared_ptr<storage::StorageProvider> storage;
  const manifest::EntryList* added = nullptr;
  const manifest::EntryList* removed = nullptr;
  const Contributions* contributions = nullptr;
  manifest::OptionsPtr options;
  manifest::SnapshotPtr target;
  UploadList* new_uploads = nullptr;          // written second, under fresh keys
  UploadList* replacement_uploads = nullptr;  // written first, replacing what is there
  std::optional<manifest::SuperfileId> tombstone_registration;
  bool keep_birth_versions = false;
};

// The published snapshot (not installed), or the failure. Blocking; runs on korvel-io.
Result<manifest::SnapshotPtr, error::CommitError> try_commit_attempt(const AttemptInputs& in);

// The uploads of at most `limit` objects at once; every item is tried, the written ones
// leave the list, and the failure reported last is returned.
Result<void, error::CommitError> upload_pending(const std::shared_ptr<storage::StorageProvider>& storage,
                                                UploadList& list, bool replace, uint64_t single_put_limit,
                                                size_t limit);

}  // namespace korvel::supertable::writer
