// Content-addressed uploads of the table-wide artifacts maintenance publishes (term
// statistics sidecars, centroid-router sections, resident-index blobs): each object is
// named by the BLAKE3 digest of its bytes, so storing the same bytes twice is harmless
// and an object never changes once written. Nothing is committed here; callers hand the
// returned reference to a manifest stamp.
//
// Blocking; safe from any thread.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "storage/storage_error.h"
#include "supertable/manifest/list/manifest.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::stamp {

using manifest::list::RoutingRef;

// Objects of this size or more are uploaded in parts.
inline constexpr uint64_t kContentMultipartThreshold = 104857600;

// Maps the 64 lower-case hex digits of a digest to an object key.
using PathFn = std::function<std::string(const std::string& hex)>;

// "term-stats/stats-<hex>.bin".
std::string term_stats_path(const std::string& hex);
// "slow-vector-state/state-<hex>.bin".
std::string slow_state_path(const std::string& hex);

// Stores `bytes` under path(hex of their digest); an object already under that key
// holds the same bytes and counts as stored.
Result<RoutingRef, storage::StorageError> put_content_addressed(const std::shared_ptr<storage::StorageProvider>& store,
                                                                const Bytes& bytes, const PathFn& path);

}  // namespace korvel::supertable::stamp
