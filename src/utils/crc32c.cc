/*
 * Computes CRC-32C with the SSE4.2 instruction where the CPU has it, otherwise with lookup tables;
 * both take 8 bytes per step and then single bytes. The update functions work on the raw register,
 * and the public functions invert it before and after. Appending undoes the last inversion first,
 * so a CRC built in pieces equals that of the joined bytes.
 */
#include "utils/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <nmmintrin.h>
#endif

namespace korvel::utils::checksum {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;  // Castagnoli, reflected

struct Tables {
  // Slicing-by-8 tables for the portable path.
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][i] = c;
    }
    // t[s][i] is the effect of byte i followed by s zero bytes.
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Tables kTables;

// Raw register update (no pre/post inversion).
uint32_t update_portable(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w ^= crc;
    // The first of the 8 bytes has seven after it and uses t[7]; the last uses t[0]. This relies
    // on a little-endian load.
    crc = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
          t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// The attribute enables the instruction for this function alone, so it may run only after
// has_sse42() returned true.
__attribute__((target("sse4.2"))) uint32_t update_sse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool has_sse42() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_SSE4_2) != 0;
}
#endif

using UpdateFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

UpdateFn pick() {
#if defined(__x86_64__)
  if (has_sse42()) return update_sse42;
#endif
  return update_portable;
}

// Chosen once during static initialization; static initializers elsewhere must not rely on it
// being set yet.
const UpdateFn kUpdate = pick();

}  // namespace

// Empty input gives 0, and appending to a CRC of 0 equals starting afresh.
uint32_t crc32c(std::span<const uint8_t> data) {
  return ~kUpdate(~0u, data.data(), data.size());
}

uint32_t crc32c_append(uint32_t crc, std::span<const uint8_t> data) {
  // Continuing the register from the finished value is the same as combining the CRC
  // of the new bytes with the old one over their length.
  return ~kUpdate(~crc, data.data(), data.size());
}

}  // namespace korvel::utils::checksum
