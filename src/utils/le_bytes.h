// Little-endian bytes: loads and stores at a pointer, appends to a growing buffer, and a
// bounds-checked Reader. Every binary format of the engine reads and writes its integers
// through these, so byte order and bounds are handled in one place.
// load_*/store_* touch exactly the bytes they name and check nothing: the caller has
// checked the range. A Reader never reads past its span: every take returns false and
// leaves the position unchanged when the bytes are not there.
#pragma once
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/int128.h"

namespace korvel::utils::le {

inline uint16_t load_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_u64(const uint8_t* p) { return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32; }
inline UInt128 load_u128(const uint8_t* p) { return UInt128(load_u64(p)) | UInt128(load_u64(p + 8)) << 64; }
inline float load_f32(const uint8_t* p) {
  const uint32_t u = load_u32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The value at byte `at` of `b` (the caller has checked at + width <= b.size()).
inline uint16_t u16_at(std::span<const uint8_t> b, uint64_t at = 0) { return load_u16(b.data() + at); }
inline uint32_t u32_at(std::span<const uint8_t> b, uint64_t at = 0) { return load_u32(b.data() + at); }
inline uint64_t u64_at(std::span<const uint8_t> b, uint64_t at = 0) { return load_u64(b.data() + at); }

inline void store_u16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
  store_u32(p, uint32_t(v));
  store_u32(p + 4, uint32_t(v >> 32));
}
inline void store_u128(uint8_t* p, UInt128 v) {
  store_u64(p, uint64_t(v));
  store_u64(p + 8, uint64_t(v >> 64));
}
inline void store_f32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  store_u32(p, u);
}

// Appends to a std::vector<uint8_t> or a std::string.
template <class Out>
inline uint8_t* grow(Out& o, size_t n) {
  const size_t at = o.size();
  o.resize(at + n);
  return reinterpret_cast<uint8_t*>(o.data()) + at;
}
template <class Out>
inline void put_u8(Out& o, uint8_t v) { *grow(o, 1) = v; }
template <class Out>
inline void put_u16(Out& o, uint16_t v) { store_u16(grow(o, 2), v); }
template <class Out>
inline void put_u32(Out& o, uint32_t v) { store_u32(grow(o, 4), v); }
template <class Out>
inline void put_u64(Out& o, uint64_t v) { store_u64(grow(o, 8), v); }
template <class Out>
inline void put_u128(Out& o, UInt128 v) { put_u64(o, uint64_t(v)); put_u64(o, uint64_t(v >> 64)); }
template <class Out>
inline void put_f32(Out& o, float f) { store_f32(grow(o, 4), f); }
template <class Out>
inline void put_bytes(Out& o, std::span<const uint8_t> b) {
  if (!b.empty()) std::memcpy(grow(o, b.size()), b.data(), b.size());
}
template <class Out>
inline void put_bytes(Out& o, std::string_view s) {
  if (!s.empty()) std::memcpy(grow(o, s.size()), s.data(), s.size());
}

// Sequential bounds-checked reading of a span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b, uint64_t pos = 0) : b_(b), pos_(pos) {}
  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return pos_ <= b_.size() ? b_.size() - pos_ : 0; }
  bool has(uint64_t n) const { return remaining() >= n; }

  bool u8(uint8_t& v) { return fixed(1, v, [](const uint8_t* p) { return *p; }); }
  bool u16(uint16_t& v) { return fixed(2, v, load_u16); }
  bool u32(uint32_t& v) { return fixed(4, v, load_u32); }
  bool u64(uint64_t& v) { return fixed(8, v, load_u64); }
  bool u128v(UInt128& v) { return fixed(16, v, load_u128); }
  bool f32(float& v) { return fixed(4, v, load_f32); }
  // Reads `n` floats into `out` (resized to n).
  bool f32s(uint64_t n, std::vector<float>& out) {
    if (n > remaining() / 4) return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = load_f32(b_.data() + pos_ + 4 * i);
    pos_ += 4 * n;
    return true;
  }
  // Skips n bytes, reporting their start.
  bool take(uint64_t n, uint64_t& start) {
    if (!has(n)) return false;
    start = pos_;
    pos_ += n;
    return true;
  }
  // The next n bytes as a span.
  bool bytes(uint64_t n, std::span<const uint8_t>& out) {
    uint64_t at = 0;
    if (!take(n, at)) return false;
    out = b_.subspan(at, n);
    return true;
  }

 private:
  template <class T, class Load>
  bool fixed(uint64_t n, T& v, Load load) {
    if (!has(n)) return false;
    v = load(b_.data() + pos_);
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> b_;
  uint64_t pos_;
};

}  // namespace korvel::utils::le
