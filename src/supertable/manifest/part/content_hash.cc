/*
 * Computes content hashes with BLAKE3 and converts them to and from hexadecimal text, returning no
 * value for malformed text.
 */
#include "supertable/manifest/part/content_hash.h"

#include "utils/blake3_hash.h"

namespace korvel::supertable::manifest::part {

ContentHash ContentHash::of(std::span<const uint8_t> data) { return ContentHash{utils::blake3(data)}; }

std::string ContentHash::to_hex() const { return utils::to_hex(std::span<const uint8_t>(bytes)); }

std::optional<ContentHash> ContentHash::from_hex(std::string_view t) {
  if (t.size() != 64) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ContentHash h;
  for (size_t i = 0; i < 32; ++i) {
    // Two digits make one byte, high half first: "a3" gives 10 << 4 | 3 = 163. One bad digit
    // rejects the whole text.
    int hi = val(t[2 * i]), lo = val(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return h;
}

}  // namespace korvel::supertable::manifest::part
