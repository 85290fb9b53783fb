// A 32-byte BLAKE3-256 digest naming a content-addressed object, with its text form of
// 64 lower-case hexadecimal digits (documents add the "blake3:" prefix themselves).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::supertable::manifest::part {

struct ContentHash {
  std::array<uint8_t, 32> bytes{};

  static ContentHash of(std::span<const uint8_t> data);
  static ContentHash of(std::string_view data) {
    return of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  std::string to_hex() const;
  // Exactly 64 hexadecimal digits (either case); none otherwise.
  static std::optional<ContentHash> from_hex(std::string_view text);
  bool is_zero() const { return *this == ContentHash{}; }
  bool operator==(const ContentHash&) const = default;
};

}  // namespace korvel::supertable::manifest::part
