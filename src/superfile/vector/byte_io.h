// Little-endian writing and bounds-checked reading for the resident-index formats of
// this directory (internal). A Reader never reads past its span: every take returns
// false (and reads nothing) when the bytes are not there.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::superfile::vector::detail {

using u128 = unsigned __int128;

inline void put_u8(std::vector<uint8_t>& o, uint8_t v) { o.push_back(v); }
inline void put_u16(std::vector<uint8_t>& o, uint16_t v) { o.push_back(uint8_t(v)); o.push_back(uint8_t(v >> 8)); }
inline void put_u32(std::vector<uint8_t>& o, uint32_t v) { for (int i = 0; i < 4; ++i) o.push_back(uint8_t(v >> (8 * i))); }
inline void put_u64(std::vector<uint8_t>& o, uint64_t v) { for (int i = 0; i < 8; ++i) o.push_back(uint8_t(v >> (8 * i))); }
// Writes the low half first, so the sixteen bytes are little-endian as a whole and u128v can
// rebuild them from two u64 reads.
inline void put_u128(std::vector<uint8_t>& o, u128 v) { put_u64(o, uint64_t(v)); put_u64(o, uint64_t(v >> 64)); }
// Copies the bit pattern instead of converting the value, so negative zero is kept; 1.0f is
// 0x3F800000 and is stored as 00 00 80 3F.
inline void put_f32(std::vector<uint8_t>& o, float f) { uint32_t u; std::memcpy(&u, &f, 4); put_u32(o, u); }
inline void put_bytes(std::vector<uint8_t>& o, std::span<const uint8_t> b) { o.insert(o.end(), b.begin(), b.end()); }
// Adds neither a length nor a terminator, so whoever reads the bytes back has to know their count
// from elsewhere.
inline void put_str(std::vector<uint8_t>& o, std::string_view s) {
  for (char c : s) o.push_back(uint8_t(c));
}

// Keeps a view and a cursor, not the bytes: the buffer must outlive the Reader. Sizes are checked
// before the cursor moves, so a failed read leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b, uint64_t pos = 0) : b_(b), pos_(pos) {}
  uint64_t pos() const { return pos_; }
  // A position beyond the end counts as nothing left; a plain unsigned subtraction would wrap to a
  // huge number and let has() pass.
  uint64_t remaining() const { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
  bool has(uint64_t n) const { return remaining() >= n; }
  bool u8(uint8_t& v) { if (!has(1)) return false; v = b_[pos_]; pos_ += 1; return true; }
  bool u16(uint16_t& v) { if (!has(2)) return false; v = uint16_t(b_[pos_] | b_[pos_ + 1] << 8); pos_ += 2; return true; }
  bool u32(uint32_t& v) {
    if (!has(4)) return false;
    v = uint32_t(b_[pos_]) | uint32_t(b_[pos_ + 1]) << 8 | uint32_t(b_[pos_ + 2]) << 16 | uint32_t(b_[pos_ + 3]) << 24;
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t& v) {
    uint32_t lo = 0, hi = 0;
    // Checking all eight bytes first means a short buffer cannot lose its low half to a failed
    // read, and the two u32 results can be ignored.
    if (!has(8)) return false;
    u32(lo);
    u32(hi);
    v = uint64_t(lo) | uint64_t(hi) << 32;
    return true;
  }
  bool u128v(u128& v) {
    uint64_t lo = 0, hi = 0;
    if (!has(16)) return false;
    u64(lo);
    u64(hi);
    v = u128(lo) | u128(hi) << 64;
    return true;
  }
  bool f32s(uint64_t n, std::vector<float>& out) {
    // Dividing what remains avoids overflow: for n = 2^62, 4 * n would wrap to 0 and pass. It also
    // bounds the resize by the bytes present.
    if (n > remaining() / 4) return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t u = 0;
      u32(u);
      std::memcpy(&out[i], &u, 4);
    }
    return true;
  }
  // Skips n bytes, reporting their start.
  bool take(uint64_t n, uint64_t& start) { if (!has(n)) return false; start = pos_; pos_ += n; return true; }

 private:
  std::span<const uint8_t> b_;
  uint64_t pos_;
};

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above
// U+10FFFF).
inline bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) { ++i; continue; }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (size_t j = 1; j < len; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    // A value must need its length: C0 80 decodes to 0 in two bytes and is refused, being below
    // 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace korvel::superfile::vector::detail
