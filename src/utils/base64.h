// Standard base64 (A-Z a-z 0-9 + /, "=" padding): the one encoder and decoder the
// manifest, the schema and the cloud clients share. The decoder takes no whitespace and
// padding only in the last group; with `canonical` it also refuses non-zero unused bits
// in the last group, so that every byte string has exactly one text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace korvel::utils {

std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Why a text is not base64; each caller words its own message.
struct Base64Error {
  enum class Kind { Length, Symbol, TrailingBits };
  Kind kind;
  size_t offset = 0;  // Symbol: the offending character; TrailingBits: the last data character
  char symbol = 0;    // Symbol only
};

Result<std::string, Base64Error> base64_decode(std::string_view text, bool canonical);

}  // namespace korvel::utils
