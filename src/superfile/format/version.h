// Version: the three-number format version a superfile records under
// "krv.format_version". A superfile is readable when its major number equals the major
// of FORMAT_VERSION; minor and patch never stop a read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::superfile::format {

// The version this build writes.
inline constexpr std::string_view FORMAT_VERSION = "1.1.0";

struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  // Exactly three dot-separated unsigned 32-bit decimals (an optional leading "+"
  // each, nothing trimmed); none otherwise.
  static std::optional<Version> parse(std::string_view text);
  // Whether a superfile of this version can be read by this build.
  static bool is_compatible_with_current(const Version& v);
  // "major.minor.patch".
  std::string to_string() const;
  bool operator==(const Version&) const = default;
};

// A decimal as the footer writes numbers: one or more ASCII digits, optionally after
// one "+", with a value not above `max`; none for anything else (empty, lone sign,
// "-", blanks, overflow).
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max = UINT64_MAX);

}  // namespace korvel::superfile::format
