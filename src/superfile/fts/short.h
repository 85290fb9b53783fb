// The short-form postings codec: one compact body for a term of 1..128 postings.
//
// Body layout:
//   count n            varint, 1..128
//   tf bitmap          (n + 7) / 8 bytes; bit i (bit i%8 of byte i/8) set when tf[i] == 1
//   doc gaps           group varint: per group of up to 4 values a control byte (bits
//                      2k..2k+1 = byte length - 1 of value k) then each value in 1..4 LE
//                      bytes; gap0 = first doc, gap i = doc[i] - doc[i-1]
//   tfs                varint of every tf whose bitmap bit is clear (>= 2), in order
//   positions tail     positional columns only: the term's positions group, to the end
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace korvel::superfile::fts::short_form {

inline constexpr uint32_t kMaxShortPostings = 128;

// Appends the body of `docs` / `tfs` (equally long, 1..128, docs ascending) and the
// optional positions tail. A count outside 1..128 is a programming fault.
Result<void, std::string> encode_short(std::vector<uint8_t>& out, std::span<const uint32_t> docs,
                                       std::span<const uint32_t> tfs,
                                       std::span<const uint8_t> positions_tail = {});

struct ShortPostings {
  uint32_t count = 0;
  std::optional<size_t> positions_offset;  // where the tail starts (positional columns)
};

// Decodes a whole body into the caller's buffers; none when the body is malformed.
std::optional<ShortPostings> decode_short(std::span<const uint8_t> body, bool positional,
                                          std::span<uint32_t> docs, std::span<uint32_t> tfs);

}  // namespace korvel::superfile::fts::short_form
