// SharedBytes: an immutable, reference-counted byte buffer with zero-copy sub-slices.
// A loaded resident-index blob is held as one; the planes decoded from it are slices
// that keep the whole buffer alive for as long as any of them lives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvel::superfile::vector {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes ownership of `bytes`.
  explicit SharedBytes(std::vector<uint8_t> bytes)
      : SharedBytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  // Wraps memory kept alive by `owner` (a memory map of a stored blob).
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // Bytes [off, off + len) of this slice; the caller has checked the range.
  SharedBytes slice(size_t off, size_t len) const {
    SharedBytes s;
    s.owner_ = owner_;
    s.data_ = data_ + off;
    s.size_ = len;
    return s;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // True when both slices share one underlying buffer.
  bool shares_with(const SharedBytes& o) const { return owner_ && owner_ == o.owner_; }

 private:
  explicit SharedBytes(std::shared_ptr<const std::vector<uint8_t>> v) : owner_(v), data_(v->data()), size_(v->size()) {}
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvel::superfile::vector
