// Bytes: an immutable, reference-counted byte buffer. Slices share the storage of the
// buffer they come from, so passing bytes on or cutting them never copies. Storage
// reads, byte sources and uploads hand bytes around in this form.
// The owner keeps the memory alive; a Bytes must not outlive nothing: every Bytes
// holds its own reference, so any copy may be kept as long as needed.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::utils {

class Bytes {
 public:
  // Empty bytes.
  Bytes() = default;
  // Takes ownership of the vector's memory (no copy).
  static Bytes from_vector(std::vector<uint8_t>&& v) {
    auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(v));
    const uint8_t* d = owner->data();
    size_t n = owner->size();
    return Bytes(std::move(owner), d, n);
  }
  // Copies the given bytes into a new buffer.
  static Bytes copy_of(std::span<const uint8_t> s) {
    return from_vector(std::vector<uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_of(std::string_view s) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // Wraps memory kept alive by `owner` (a memory map, a foreign buffer).
  Bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }

  // The bytes [offset, offset + len), sharing this buffer's storage. The caller
  // guarantees offset + len <= size(); out-of-range requests are clamped to the end.
  Bytes slice(size_t offset, size_t len) const {
    if (offset > size_) offset = size_;
    if (len > size_ - offset) len = size_ - offset;
    return Bytes(owner_, data_ + offset, len);
  }

  // Byte-for-byte equality of the contents.
  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace korvel::utils

namespace korvel {
using utils::Bytes;
}
