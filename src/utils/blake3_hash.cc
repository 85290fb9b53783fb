/*
 * Wraps the BLAKE3 C library in two ways: a one-shot digest of a single span, and a hasher that
 * builds the C state in place inside its own byte array. Finalizing reads the state without
 * changing it, so a digest may be taken midway and more data added afterwards.
 */
#include "utils/blake3_hash.h"

#include <new>

#include "blake3.h"

namespace korvel::utils {

// A blake3_hasher that outgrew state_ stops the build here instead of being constructed past the
// array's end.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher state too small");

Blake3Digest blake3(std::span<const uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Blake3Digest out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: byte 0x3A becomes "3a".
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return s;
}

std::string to_hex(const Blake3Digest& d) { return to_hex(std::span<const uint8_t>(d)); }

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_.data()) blake3_hasher); }
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const uint8_t> data) {
  blake3_hasher_update(reinterpret_cast<blake3_hasher*>(state_.data()), data.data(), data.size());
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(reinterpret_cast<const blake3_hasher*>(state_.data()), out.data(), out.size());
  return out;
}

}  // namespace korvel::utils
