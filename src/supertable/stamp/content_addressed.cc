/*
 * Names a buffer by its own digest, uploads it under that name and returns key and digest together
 * as one reference.
 */
#include "supertable/stamp/content_addressed.h"

#include "storage/upload.h"
#include "supertable/manifest/part/content_hash.h"

namespace korvel::supertable::stamp {

std::string term_stats_path(const std::string& hex) { return "term-stats/stats-" + hex + ".bin"; }

std::string slow_state_path(const std::string& hex) { return "slow-vector-state/state-" + hex + ".bin"; }

Result<RoutingRef, storage::StorageError> put_content_addressed(const std::shared_ptr<storage::StorageProvider>& store,
                                                                const Bytes& bytes, const PathFn& path) {
  const auto digest = manifest::part::ContentHash::of(bytes.span());
  std::string key = path(digest.to_hex());
  auto put = storage::put_content_addressed_bytes(store, key, bytes, kContentMultipartThreshold);
  // The reference is built only after the upload succeeded, so a caller never gets one for an
  // object that failed to store.
  if (!put) return unexpected(std::move(put).error());
  return RoutingRef{std::move(key), digest};
}

}  // namespace korvel::supertable::stamp
