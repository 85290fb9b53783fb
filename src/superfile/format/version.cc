/*
 * Turns dotted version text into three numbers and decides from the major alone whether a file can
 * be read. Parsing is strict and reports a bad input as none, through the same decimal reader for
 * each part.
 */
#include "superfile/format/version.h"

#include <fmt/format.h>

namespace korvel::superfile::format {

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without overflowing. With max 255 and v 25, digit 5 passes (250 / 10
    // = 25), digit 6 fails (249 / 10 = 24).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<Version> Version::parse(std::string_view text) {
  uint32_t parts[3];
  size_t n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A fourth part is refused before it could be written past parts. "1.2." fails through its
    // empty third part.
    if (n == 3) return std::nullopt;
    auto v = parse_decimal(part, UINT32_MAX);
    if (!v) return std::nullopt;
    parts[n++] = static_cast<uint32_t>(*v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

bool Version::is_compatible_with_current(const Version& v) {
  static const Version current = *parse(FORMAT_VERSION);
  return v.major == current.major;
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace korvel::superfile::format
