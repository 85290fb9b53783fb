// A strict reader of stored JSON records (the drain's local and remote checkpoints, the
// pending slot's "schema" probe). Each record is an object whose listed keys are all
// required and given once (unlisted keys are skipped, whatever their value), or, equally,
// an array of its values in key order. Numbers must be non-negative integers of the
// field's width. Errors read like "missing field `built_cells` at line 1 column 88":
// the reason, then where in the text it was found.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace korvel::utils::json_record {

// One parsed JSON value with the place of its last character (1-based line and column).
struct Member;

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // a number's digits or a string's decoded content; "true"/"false"
  std::vector<Value> items;                          // Array
  std::vector<Member> members;  // Object, in text order
  size_t line = 1, column = 0;
  // Where each member's key ends (for a repeated key).
  std::vector<std::pair<size_t, size_t>> key_ends;
};

// A pair in spirit; a struct of its own, since a pair of an incomplete Value cannot be
// named inside Value.
struct Member {
  std::string first;  // the key
  Value second;
};

// Parses a whole document; whitespace may surround it, nothing else.
Result<Value, std::string> parse(std::string_view text);

// A refusal at a value: its reason with that value's place.
struct Refusal {
  std::string text;
};
[[noreturn]] void refuse(const Value& at, std::string_view reason);

// The listed fields of a record named `name` ("DrainLocalSpill" ...), in `keys` order.
std::vector<const Value*> record(const Value& v, std::string_view name, std::span<const std::string_view> keys);

uint64_t as_unsigned(const Value& v, uint64_t max, std::string_view width);  // width: "u8", "u32", "u64"
inline uint8_t as_u8(const Value& v) { return static_cast<uint8_t>(as_unsigned(v, UINT8_MAX, "u8")); }
inline uint32_t as_u32(const Value& v) { return static_cast<uint32_t>(as_unsigned(v, UINT32_MAX, "u32")); }
inline uint64_t as_u64(const Value& v) { return as_unsigned(v, UINT64_MAX, "u64"); }
std::string as_string(const Value& v);
const std::vector<Value>& as_sequence(const Value& v);
// A two-element array [a, b] of u32.
std::pair<uint32_t, uint32_t> as_u32_pair(const Value& v);
// A map keyed by u32 decimal strings; a repeated key keeps its last value.
std::map<uint32_t, const Value*> as_cell_map(const Value& v);

// Runs `read` over the parsed `text`, turning a refusal into its text.
template <class T>
Result<T, std::string> decode(std::string_view text, const std::function<T(const Value&)>& read) {
  auto parsed = parse(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  try {
    return read(*parsed);
  } catch (const Refusal& r) {
    return unexpected(r.text);
  }
}

}  // namespace korvel::utils::json_record
