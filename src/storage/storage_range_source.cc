/*
 * Serves byte ranges of one object by asking the provider again from where the last answer
 * stopped, until the range is filled or the request limit ends it. A tail read also updates the
 * size that later range calls check against.
 */
#include "storage/storage_range_source.h"

#include <vector>

namespace korvel::storage {

Result<Bytes, LazyByteSourceError> StorageRangeSource::range(uint64_t start, uint64_t len) const {
  const uint64_t known = size();
  // Checked before the empty-length case, so a zero-length read starting past a known end still
  // fails.
  if (known != 0 && sat_end(start, len) > known) {
    return unexpected(LazyByteSourceError::out_of_bounds(start, len, known));
  }
  if (len == 0) return Bytes();
  const uint64_t end = sat_end(start, len);
  const uint64_t want = end - start;
  uint64_t cursor = start;
  uint64_t received = 0;
  std::vector<Bytes> pieces;
  for (int partial = 0; received < want;) {
    auto r = provider_->get_range(key_, cursor, end);
    if (!r) return unexpected(LazyByteSourceError::storage(std::move(r).error()));
    if (r->empty()) return unexpected(LazyByteSourceError::short_read(start, len, received));
    // Surplus bytes are cut off, so received cannot pass want.
    const uint64_t take = std::min<uint64_t>(r->size(), want - received);
    pieces.push_back(r->slice(0, take));
    cursor += take;
    received += take;
    // Only answers that leave the range unfinished count; a fifth request that completes it still
    // succeeds.
    if (received < want && ++partial >= kMaxRequests) {
      return unexpected(LazyByteSourceError::short_read(start, len, received));
    }
  }
  // A read answered in one piece skips the joining copy.
  if (pieces.size() == 1) return std::move(pieces[0]);
  std::vector<uint8_t> out;
  out.reserve(want);
  for (const auto& p : pieces) out.insert(out.end(), p.data(), p.data() + p.size());
  return Bytes::from_vector(std::move(out));
}

Result<TailResult, LazyByteSourceError> StorageRangeSource::tail(uint64_t n) const {
  auto r = provider_->tail(key_, n);
  if (!r) return unexpected(LazyByteSourceError::storage(std::move(r).error()));
  size_.store(r->size, std::memory_order_relaxed);
  return TailResult{std::move(r->bytes), r->size};
}

}  // namespace korvel::storage
