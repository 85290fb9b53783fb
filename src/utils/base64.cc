/*
 * Converts between bytes and padded base64 text, in groups of three bytes and four symbols that
 * pass through a 24-bit value. Decoding rejects bad input with the kind of error and, for symbols
 * and trailing bits, its position; empty input gives empty output both ways.
 */
#include "utils/base64.h"

namespace korvel::utils {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' as well, so padding anywhere but at the very end is reported as a bad symbol.
int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const uint8_t> b) {
  std::string out;
  // The exact output length: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = b.size() - i;
  if (rest == 1) {
    // A single byte 0x41 becomes 0x410000, whose top two 6-bit values are both 16, so the result
    // is "QQ==".
    uint32_t v = uint32_t{b[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string, Base64Error> base64_decode(std::string_view t, bool canonical) {
  if (t.size() % 4 != 0) return unexpected(Base64Error{Base64Error::Kind::Length});
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    size_t pad = 0;
    // Padding counts only in the last group, and at most two symbols of it.
    if (i + 4 == t.size() && t[i + 3] == '=') pad = t[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      if (j >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const int d = value_of(t[i + j]);
      if (d < 0) return unexpected(Base64Error{Base64Error::Kind::Symbol, i + j, t[i + j]});
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
    // Bits below the last output byte must be zero in canonical text. "QQ==" leaves 0x410000 and
    // passes; "QR==" leaves 0x411000, decodes to the same byte and is refused at position 1, the
    // last symbol before the padding.
    if (canonical && ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))) {
      return unexpected(Base64Error{Base64Error::Kind::TrailingBits, i + 3 - pad});
    }
  }
  return out;
}

}  // namespace korvel::utils
