/*
 * Formats the read errors of a byte source and supplies the tail and try_get_range_sync behaviour
 * that a source inherits unless it overrides them.
 */
#include "storage/lazy_byte_source.h"

#include <algorithm>

#include <fmt/format.h>

namespace korvel::storage {

std::string LazyByteSourceError::to_string() const {
  switch (kind_) {
    case Kind::Storage: return fmt::format("lazy source storage: {}", storage_->to_string());
    // The three numbers change meaning with the kind: b_ and c_ are len and size here, but
    // requested and got for ShortRead.
    case Kind::OutOfBounds: return fmt::format("range out of bounds: start={} len={} size={}", a_, b_, c_);
    case Kind::ShortRead: return fmt::format("short read: start={} requested={} got={}", a_, b_, c_);
  }
  return {};
}

std::string LazyByteSourceError::debug_string() const {
  switch (kind_) {
    case Kind::Storage: return fmt::format("Storage({})", storage_->debug_string());
    case Kind::OutOfBounds: return fmt::format("OutOfBounds {{ start: {}, len: {}, size: {} }}", a_, b_, c_);
    case Kind::ShortRead: return fmt::format("ShortRead {{ start: {}, requested: {}, got: {} }}", a_, b_, c_);
  }
  return {};
}

std::optional<Bytes> LazyByteSource::try_get_range_sync(uint64_t, uint64_t) const { return std::nullopt; }

Result<TailResult, LazyByteSourceError> LazyByteSource::tail(uint64_t n) const {
  // Read once, so the range and the reported size agree even if a source learns its length
  // meanwhile.
  const uint64_t s = size();
  if (s == 0) return unexpected(LazyByteSourceError::out_of_bounds(0, n, 0));
  // Clamping keeps s - k from wrapping below 0: with s = 30, n = 100 reads range(0, 30) and n = 10
  // reads range(20, 10).
  const uint64_t k = std::min(n, s);
  KORVEL_TRY_ASSIGN(Bytes b, range(s - k, k));
  return TailResult{std::move(b), s};
}

}  // namespace korvel::storage
