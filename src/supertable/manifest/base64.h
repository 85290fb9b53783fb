// Standard base64 (A-Z a-z 0-9 + /, "=" padding) for binary values inside the manifest
// list document. The reader is strict: canonical padding only, no whitespace, and the
// unused trailing bits of the last group must be zero, so every byte string has exactly
// one text.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace korvel::supertable::manifest::base64 {

std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The decoded bytes, or a text naming the first offence and its position.
Result<std::vector<uint8_t>, std::string> decode(std::string_view text);

}  // namespace korvel::supertable::manifest::base64
