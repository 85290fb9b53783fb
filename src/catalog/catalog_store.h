// Reading and changing the catalog document through the catalog's storage provider.
// No copy of the document is kept: every operation reads it afresh, and every change
// is an optimistic compare-and-set on the document's etag (a create-only put for the
// first document), so processes sharing a catalog coordinate through storage alone.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "catalog/catalog_document.h"
#include "storage/storage_provider.h"
#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::catalog::manifest {

struct CatalogRead {
  CatalogBody body;
  std::optional<std::string> etag;  // none: no document yet
};

// How hard a commit tries. A lost race waits a random time in [0, min(cap, base * 2^n)]
// before attempt n + 1, so contending writers spread out instead of re-colliding.
struct CommitPolicy {
  uint32_t attempts = 16;
  std::chrono::microseconds base_backoff{2000};
  std::chrono::microseconds max_backoff{200000};
};

// The current document and its etag; an empty body and no etag when there is none.
// Storage failures convert by kind; unreadable bytes are Backend "corrupt catalog: {}".
Result<CatalogRead, KorvelError> read_catalog(storage::StorageProvider& provider);

// Reads, mutates, raises catalog_id and writes conditionally, up to policy.attempts
// times. `mutate` runs once per attempt on that attempt's body; its error ends the
// commit with nothing written. Exhausting the attempts is Conflict "catalog commit
// exceeded its retry budget under contention".
using Mutation = std::function<Result<void, KorvelError>(CatalogBody&)>;
Result<void, KorvelError> commit_catalog(storage::StorageProvider& provider, const Mutation& mutate,
                                         const CommitPolicy& policy = {});

}  // namespace korvel::catalog::manifest
