// Unsigned LEB128 varints, as used by postings, positions, dictionary cursors and
// spilled runs. Decoding reads the caller's buffer in place and never reads past its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::utils::varint {

namespace detail {
// The bytes after a first byte with its high bit set: the loop of read_u64_varint.
[[gnu::noinline]] inline std::optional<uint64_t> read_u64_varint_long(std::span<const uint8_t> buf, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= buf.size()) return std::nullopt;
    uint8_t b = buf[pos++];
    if (i == 9) {
      if (b > 0x01) return std::nullopt;
      return value | (static_cast<uint64_t>(b) << 63);
    }
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) return value;
  }
  return std::nullopt;
}
}  // namespace detail

// Decodes one value at `pos`, advancing `pos` past it. Returns nullopt at the end of
// the buffer, on a truncated value, or on a value longer than 64 bits (a tenth byte
// other than 0x00 or 0x01); `pos` is then unspecified. Most values are one byte: that
// case is inlined at every caller, the rest is one call.
[[gnu::always_inline]] inline std::optional<uint64_t> read_u64_varint(std::span<const uint8_t> buf, size_t& pos) {
  if (pos >= buf.size()) return std::nullopt;
  if (buf[pos] < 0x80) return buf[pos++];
  return detail::read_u64_varint_long(buf, pos);
}

// Appends the encoding of `v` (1 to 10 bytes).
inline void write_u64_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

inline size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) { v >>= 7; ++n; }
  return n;
}

}  // namespace korvel::utils::varint
