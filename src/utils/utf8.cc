#include "utils/utf8.h"

#include <fmt/format.h>

namespace korvel::utils {

namespace {

// Length of the sequence a lead byte opens (0 for a byte that opens none).
size_t sequence_len(uint8_t c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// The second byte carries the checks that make overlong forms, surrogates and values
// past U+10FFFF fail as early as a standard decoder does.
bool second_ok(uint8_t lead, uint8_t d) {
  if ((d & 0xC0) != 0x80) return false;
  if (lead == 0xE0) return d >= 0xA0;
  if (lead == 0xED) return d <= 0x9F;
  if (lead == 0xF0) return d >= 0x90;
  if (lead == 0xF4) return d <= 0x8F;
  return true;
}

}  // namespace

std::string Utf8Problem::to_string() const {
  if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid_len, index);
}

std::optional<Utf8Problem> utf8_problem(std::span<const uint8_t> s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    const size_t len = sequence_len(c);
    if (len == 0) return Utf8Problem{i, 1, false};
    size_t good = 1;
    while (good < len && i + good < s.size()) {
      const uint8_t d = s[i + good];
      if (good == 1 ? !second_ok(c, d) : (d & 0xC0) != 0x80) break;
      ++good;
    }
    if (good == len) {
      i += len;
      continue;
    }
    return Utf8Problem{i, good, i + good >= s.size()};
  }
  return std::nullopt;
}

std::optional<size_t> utf8_chars(std::string_view s) {
  if (!valid_utf8(s)) return std::nullopt;
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace korvel::utils
