// UTF-8 validation: well-formed means no overlong forms, no surrogates and nothing above
// U+10FFFF. Every decoder that accepts text from stored bytes checks it here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::utils {

// Where and how the first ill-formed sequence goes wrong.
struct Utf8Problem {
  size_t index = 0;         // start of the sequence
  size_t valid_len = 0;     // how many of its bytes were acceptable
  bool incomplete = false;  // the text ends inside an otherwise acceptable sequence
  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
};

std::optional<Utf8Problem> utf8_problem(std::span<const uint8_t> s);
inline std::optional<Utf8Problem> utf8_problem(std::string_view s) {
  return utf8_problem(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
inline bool valid_utf8(std::span<const uint8_t> s) { return !utf8_problem(s); }
inline bool valid_utf8(std::string_view s) { return !utf8_problem(s); }

// The number of characters of well-formed text; nullopt when it is not UTF-8.
std::optional<size_t> utf8_chars(std::string_view s);

}  // namespace korvel::utils
