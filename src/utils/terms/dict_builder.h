// A finite-state-transducer map from byte-string keys to u64 values: the term
// dictionary of the term statistics sidecar. DictBuilder writes it from keys in
// ascending order; FstMap looks keys up in place over the bytes.
//
// Layout of D (n bytes, little-endian):
//   [0, 8) version u64 (3 written; 1, 2, 3 read) | [8, 16) map type u64 = 0
//   [16, n - 20) nodes; a node's address is the offset of its last (state) byte and
//     every transition points to a lower address; address 0 is the empty final node
//     (final, no transitions, output 0), never written
//   [n - 20, n - 12) key count u64 | [n - 12, n - 4) root address u64 |
//   [n - 4, n) masked CRC-32C of D[0, n - 4): rotr(crc, 15) + 0xA282EAD8
//   (versions 1 and 2 end with the key count and root address, no checksum)
// Packed integers take the fewest bytes (1..8, at least 1); outputs may take 0 bytes
// where a node has only zero outputs. Target delta = node start - target address (0:
// the empty final node). The 63 most common input bytes are coded in the state byte
// (position in kCommonInputs, from 1); others take a byte of their own below it.
// Node kinds, low to high address:
//   one transition to the node written just before, output 0, not final:
//     [input?] [state 11cccccc]
//   one transition, not final:
//     [output, osize bytes] [delta, tsize bytes] [sizes tsize<<4|osize] [input?]
//     [state 10cccccc]
//   any other: [final output, osize, if final] [outputs, osize each] [deltas, tsize
//     each] [inputs] (transitions in descending input order) [256-byte index when more
//     than 32 transitions: position by input, 255 = none] [sizes] [count byte unless
//     1..63 transitions; 256 written as 1] [state 0Fnnnnnn: F final, n the count if
//     1..63 else 0]
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace korvel::utils::terms {

inline constexpr std::string_view kCommonInputs = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";

class DictBuilder {
 public:
  // The dictionary bytes of the whole map (keys ascending by the map's order, which is
  // bytewise for std::string).
  static std::vector<uint8_t> finish(const std::map<std::string, uint64_t>& entries);
};

// A read view over dictionary bytes (which must outlive it).
class FstMap {
 public:
  // Checks the header and footer; the error text says what is wrong.
  static Result<FstMap, std::string> open(std::span<const uint8_t> bytes);
  // The key's value, or none when absent. Damaged nodes read as absent; the lookup
  // never reads outside the bytes.
  std::optional<uint64_t> get(std::span<const uint8_t> key) const;
  std::optional<uint64_t> get(std::string_view key) const {
    return get(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  }
  uint64_t len() const { return n_keys_; }
  uint64_t version() const { return version_; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t version_ = 0;
  uint64_t n_keys_ = 0;
  uint64_t root_ = 0;
  bool empty_ = false;
};

}  // namespace korvel::utils::terms
