// BLAKE3-256 digests: content-addressed object names, options hashes and local etags.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel::utils {

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3(std::span<const uint8_t> data);
inline Blake3Digest blake3(std::string_view s) {
  return blake3(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// 64 lower-case hex digits.
std::string to_hex(const Blake3Digest& d);
std::string to_hex(std::span<const uint8_t> bytes);

// Incremental hasher for data that arrives in pieces.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(std::span<const uint8_t> data);
  Blake3Digest finalize() const;

 private:
  alignas(16) std::array<uint8_t, 1920> state_;  // holds a blake3_hasher (checked in the .cc)
};

}  // namespace korvel::utils
