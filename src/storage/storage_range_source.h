// StorageRangeSource: a byte source over one object of a storage provider, read by
// ranged GETs. The provider meters and (for cloud stores) retries every request; this
// source only stitches partial answers together: at most five requests per read, an
// empty answer or a fifth short answer ends the read as ShortRead. The object size is
// known from construction (0 = unknown) or learnt from a tail read; with a known size
// an out-of-range read fails without a request.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "storage/lazy_byte_source.h"
#include "storage/storage_provider.h"

namespace korvel::storage {

class StorageRangeSource final : public LazyByteSource {
 public:
  // Requests per read before a short answer is final.
  static constexpr int kMaxRequests = 5;

  StorageRangeSource(std::shared_ptr<StorageProvider> provider, std::string key, uint64_t size)
      : provider_(std::move(provider)), key_(std::move(key)), size_(size) {}

  const std::string& key() const { return key_; }
  uint64_t size() const override { return size_.load(std::memory_order_relaxed); }
  Result<Bytes, LazyByteSourceError> range(uint64_t start, uint64_t len) const override;
  // One provider tail; the total size it reports becomes the source's size.
  Result<TailResult, LazyByteSourceError> tail(uint64_t n) const override;

 private:
  std::shared_ptr<StorageProvider> provider_;
  std::string key_;
  mutable std::atomic<uint64_t> size_;  // 0 = not known; the last successful tail wins
};

}  // namespace korvel::storage
