// A 16-byte UUID as the manifest stores it: written hyphenated lower-case, read in any
// of the four usual text forms (hyphenated in either case, 32 bare digits, braced,
// "urn:uuid:" prefixed). Also the strong id types of a superfile, kept distinct so that
// an identity and a data-object locator cannot be swapped by accident.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace korvel::supertable::manifest {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // The nil UUID (all zero).
  static Uuid nil() { return Uuid{}; }
  // A random version-4 UUID.
  static Uuid new_v4();
  // Parses any of the accepted text forms; the error text names what is wrong.
  static Result<Uuid, std::string> parse(std::string_view text);
  // 36 characters, hyphenated lower-case.
  std::string to_string() const;
  bool is_nil() const { return *this == Uuid{}; }

  auto operator<=>(const Uuid&) const = default;
  // As two words: ids are compared once per hit and per map probe, where the array's own
  // comparison is a call to memcmp.
  bool operator==(const Uuid& o) const {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes.data(), 16);
    std::memcpy(b, o.bytes.data(), 16);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
};

// Identifies a superfile in its table: tombstones, manifest lookups and hits use it.
struct SuperfileId {
  Uuid value;
  std::string to_string() const { return value.to_string(); }
  auto operator<=>(const SuperfileId&) const = default;
  bool operator==(const SuperfileId&) const = default;
};

// Locates a superfile's bytes: the data object key and the caches use it.
struct SuperfileUri {
  Uuid value;
  std::string to_string() const { return value.to_string(); }
  auto operator<=>(const SuperfileUri&) const = default;
  bool operator==(const SuperfileUri&) const = default;
};

}  // namespace korvel::supertable::manifest
