// Content-addressed blobs of the persisted vector state: every object lives under
// "slow-vector-state/state-<BLAKE3 hex>.bin" relative to the table's own provider, so
// identical bytes always get the same key and an object never changes once written.
// Reads of a whole blob go in 64 MiB stripes, at most 16 in flight; callers check the
// content hash of what they read before decoding any of it.
//
// Everything here is a blocking call, safe from any thread; nothing is cached.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "supertable/manifest/list/manifest.h"
#include "supertable/manifest/part/content_hash.h"
#include "supertable/slow_vector_state/state_error.h"
#include "utils/bytes.h"
#include "utils/result.h"

namespace korvel::storage {
class StorageProvider;
}

namespace korvel::supertable::slow_vector_state {

using manifest::list::RoutingRef;
using manifest::part::ContentHash;

// Stripe size and stripe reads in flight of a whole-blob download.
inline constexpr uint64_t BLOB_STRIPE_BYTES = 64ull * 1024 * 1024;
inline constexpr size_t BLOB_STRIPE_CONCURRENCY = 16;
// Blobs of this size or more are uploaded in parts.
inline constexpr uint64_t kStateMultipartThreshold = 104857600;

// "slow-vector-state/state-<64 lower-case hex>.bin".
std::string storage_path(const ContentHash& hash);

// A stored blob: its key and digest.
struct StoredBlob {
  std::string key;
  ContentHash hash;
};

// Uploads `bytes` under their content key (create-only; multipart from 100 MiB). An
// object already present holds the same bytes and counts as success.
Result<StoredBlob, SlowVectorStateError> write_bytes(const std::shared_ptr<storage::StorageProvider>& provider,
                                                     const Bytes& bytes);

// A half-open byte range [start, end).
struct StripeRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const StripeRange&) const = default;
};
// Consecutive ranges of `stripe` bytes (1 when 0) covering [0, len); the last one ends
// at len; none for len 0.
std::vector<StripeRange> striped_ranges(uint64_t len, uint64_t stripe);

// The whole object: one get when it fits one stripe, else one ranged read per stripe
// (at most BLOB_STRIPE_CONCURRENCY in flight) assembled in range order. A failed read
// is reported for the first failing range in range order.
Result<Bytes, SlowVectorStateError> fetch_blob_striped(storage::StorageProvider& provider, std::string_view key,
                                                       uint64_t stripe);

// Runs the ranged reads of `ranges` with at most BLOB_STRIPE_CONCURRENCY in flight and
// hands each piece to `consume` strictly in range order; stops at the first failure
// (of a read, in range order, or of `consume`).
Result<void, SlowVectorStateError> for_each_stripe(
    storage::StorageProvider& provider, std::string_view key, const std::vector<StripeRange>& ranges,
    const std::function<Result<void, SlowVectorStateError>(const StripeRange&, const Bytes&)>& consume);

// A verified resident index blob: the bytes, and whether they are a read-only map of
// the provider's local file (the map lives as long as any slice of the bytes).
struct ResidentBlob {
  Bytes bytes;
  bool mapped = false;
};
// The blob named by `ref`: mapped from the local file when the provider has one,
// otherwise (or when mapping fails for an ordinary reason) read in stripes; always
// checked against the reference's digest.
Result<ResidentBlob, SlowVectorStateError> fetch_resident_index_blob(storage::StorageProvider& provider,
                                                                     const RoutingRef& ref);

// True when `bytes` hash to `expected`.
bool digest_matches(std::span<const uint8_t> bytes, const ContentHash& expected);

}  // namespace korvel::supertable::slow_vector_state
