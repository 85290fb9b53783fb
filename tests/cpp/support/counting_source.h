// A byte source that counts the reads it serves (and their bytes). It never serves
// synchronously, so every read the code under test makes goes through `range`.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "superfile/byte_source.h"

namespace korvel::testing {

class CountingSource final : public storage::LazyByteSource {
 public:
  // The other constructors all end up here: a vector is viewed as a span, the span goes through
  // copy_of into Bytes, and the Bytes are wrapped in a BytesLazyByteSource.
  explicit CountingSource(std::shared_ptr<const storage::LazyByteSource> inner) : inner_(std::move(inner)) {}
  explicit CountingSource(utils::Bytes bytes)
      : CountingSource(std::make_shared<superfile::lazy_source::BytesLazyByteSource>(std::move(bytes))) {}
  explicit CountingSource(std::span<const uint8_t> bytes) : CountingSource(utils::Bytes::copy_of(bytes)) {}
  explicit CountingSource(const std::vector<uint8_t>& bytes) : CountingSource(std::span<const uint8_t>(bytes)) {}

  uint64_t size() const override { return inner_->size(); }
  Result<utils::Bytes, storage::LazyByteSourceError> range(uint64_t start, uint64_t len) const override {
    // Counted before forwarding and with the length asked for, so a read that fails still adds one
    // read and len bytes.
    reads_.fetch_add(1);
    bytes_.fetch_add(len);
    return inner_->range(start, len);
  }
  Result<storage::TailResult, storage::LazyByteSourceError> tail(uint64_t n) const override {
    reads_.fetch_add(1);
    auto r = inner_->tail(n);
    // The served size is known only from the answer, so a failed tail counts as a read but adds no
    // bytes.
    if (r) bytes_.fetch_add(r->bytes.size());
    return r;
  }

  uint64_t reads() const { return reads_.load(); }
  uint64_t bytes() const { return bytes_.load(); }
  void reset() {
    // Two separate stores: call this while no reads run, or the two counters may cover different
    // reads.
    reads_ = 0;
    bytes_ = 0;
  }

 private:
  std::shared_ptr<const storage::LazyByteSource> inner_;
  mutable std::atomic<uint64_t> reads_{0}, bytes_{0};
};

}  // namespace korvel::testing
