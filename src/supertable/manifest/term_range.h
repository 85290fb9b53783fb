// Prefix questions over byte-ordered terms. Terms compare bytewise (unsigned), a proper
// prefix first. The terms starting with p are exactly those t with p <= t < succ(p),
// where succ(p) drops p's trailing 0xFF bytes and increments the last remaining byte;
// an empty or all-0xFF prefix has no successor (the range is unbounded above).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::supertable::manifest::term_range {

// Bytewise three-way comparison (negative, zero, positive).
int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b);
// The prefix successor, or none.
std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> prefix);
// Whether some byte string starting with `prefix` lies in [min, max].
bool prefix_overlaps_range(std::span<const uint8_t> prefix, std::span<const uint8_t> min,
                           std::span<const uint8_t> max);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace korvel::supertable::manifest::term_range
