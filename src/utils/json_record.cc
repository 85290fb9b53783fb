/*
 * Turns JSON text into a tree of Values, then lets callers pull typed fields out of that tree. The
 * parser descends recursively, one call per nested value, and stamps each value with the place
 * where it ended. Syntax errors and, later, wrong shapes or ranges both travel as a thrown Refusal
 * whose text already holds the place. parse catches its own refusals and returns them as an error;
 * the field readers let theirs escape, so they must run under decode or a handler of the caller's.
 * Pointers and references they return point into the tree, which has to outlive them.
 */
#include "utils/json_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvel::utils::json_record {

namespace {

// Reads one document, keeping the line and column of the last character taken.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // One value must fill the text. The first leftover character is taken before failing, so the
  // reported column is that character's and not the one before it; other refusals here do the
  // same.
  Value document() {
    Value v = value();
    skip_ws();
    if (i_ < s_.size()) {
      take();
      fail("trailing characters");
    }
    return v;
  }

 private:
  std::string_view s_;
  // Column 0 means nothing taken on this line yet, so a line's first character is column 1.
  // Columns count bytes: a two-byte UTF-8 character advances them by two.
  size_t i_ = 0, line_ = 1, col_ = 0;
  // Arrays and objects open around the value being read. The parser recurses once per
  // level, so a document nested without bound (a damaged or hostile pending slot) would
  // overflow the stack; no record read here nests more than a few levels.
  size_t depth_ = 0;
  // The 128th nested bracket is still accepted and the 129th refused.
  static constexpr size_t kMaxDepth = 128;

  [[noreturn]] void fail(std::string_view what) const {
    throw Refusal{fmt::format("{} at line {} column {}", what, line_, col_)};
  }
  bool done() const { return i_ >= s_.size(); }
  // Needs !done(), as take does; neither checks the end of the text.
  char peek() const { return s_[i_]; }
  char take() {
    const char c = s_[i_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
    return c;
  }
  void skip_ws() {
    while (!done() && (peek() == ' ' || peek() == '\n' || peek() == '\t' || peek() == '\r')) take();
  }
  // Must run before the whitespace after a value is skipped, or refusals about that value would
  // point past it.
  void mark(Value& v) const {
    v.line = line_;
    v.column = col_;
  }

  Value value() {
    skip_ws();
    if (done()) fail("EOF while parsing a value");
    Value v;
    switch (peek()) {
      case '{':
      case '[': {
        // Counts only brackets still open, since the matching decrement follows the closing one:
        // siblings in a long array do not add up. A refusal leaves the count raised, which is
        // harmless because the parser is abandoned with it.
        if (++depth_ > kMaxDepth) {
          take();
          fail("recursion limit exceeded");
        }
        if (peek() == '{') object(v);
        else array(v);
        --depth_;
        break;
      }
      case '"':
        take();
        v.kind = Value::Kind::String;
        v.text = string_body();
        break;
      case 't': literal(v, "true", Value::Kind::Bool); break;
      case 'f': literal(v, "false", Value::Kind::Bool); break;
      case 'n': literal(v, "null", Value::Kind::Null); break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number(v);
          break;
        }
        take();
        fail("expected value");
    }
    mark(v);
    return v;
  }

  // Stops at the word's last letter without looking further. In `truex` the word is accepted and
  // the `x` is refused by whoever reads next, as trailing characters or a missing comma.
  void literal(Value& v, std::string_view word, Value::Kind kind) {
    for (char c : word) {
      if (done()) fail("EOF while parsing a value");
      if (take() != c) fail("expected ident");
    }
    v.kind = kind;
    v.text = std::string(word);
  }

  // Takes one or more digits, so `-`, `1.` and `1e` are all refused for lacking the digits that
  // must follow.
  void digits(std::string& out) {
    if (done() || peek() < '0' || peek() > '9') {
      if (!done()) take();
      fail("invalid number");
    }
    while (!done() && peek() >= '0' && peek() <= '9') out += take();
  }

  // Checks the grammar and keeps the number as written; conversion waits for as_unsigned, which
  // knows the field's width. Nothing is rounded or overflows here, however long the number.
  void number(Value& v) {
    v.kind = Value::Kind::Number;
    if (peek() == '-') v.text += take();
    if (!done() && peek() == '0') {
      v.text += take();
      // JSON allows no leading zeros: `0` and `0.5` pass, `07` and `-07` do not.
      if (!done() && peek() >= '0' && peek() <= '9') {
        take();
        fail("invalid number");
      }
    } else {
      digits(v.text);
    }
    if (!done() && peek() == '.') {
      v.text += take();
      digits(v.text);
    }
    if (!done() && (peek() == 'e' || peek() == 'E')) {
      v.text += take();
      if (!done() && (peek() == '+' || peek() == '-')) v.text += take();
      digits(v.text);
    }
  }

  // Encodes one code point in one to four bytes: 0xE9 becomes C3 A9, its top bits 0x03 in the lead
  // byte and its low six, 0x29, in the next. The caller has already joined or refused surrogates,
  // so none arrives here and the largest value is 0x10FFFF.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  // Reads exactly four hex digits of either case, highest first, so the result is at most 0xFFFF.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (done()) fail("EOF while parsing a string");
      const char c = take();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else fail("invalid escape");
    }
    return v;
  }

  // Starts after the opening quote and takes the closing one. The same routine reads keys and
  // values, so keys are compared in decoded form and an escaped spelling of a key still matches.
  std::string string_body() {
    std::string out;
    for (;;) {
      if (done()) fail("EOF while parsing a string");
      const char c = take();
      if (c == '"') return out;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and all
      // non-ASCII text would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (done()) fail("EOF while parsing a string");
      switch (take()) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (done() || take() != '\\' || done() || take() != 'u') fail("unexpected end of hex escape");
            const uint32_t low = hex4();
            if (low < 0xDC00 || low >= 0xE000) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            fail("lone leading surrogate in hex escape");
          }
          put_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  // Keeps members in text order, repeats included; whether a repeat matters is left to the reader
  // of the object.
  void object(Value& v) {
    v.kind = Value::Kind::Object;
    take();
    skip_ws();
    if (!done() && peek() == '}') {
      take();
      return;
    }
    for (;;) {
      skip_ws();
      if (done()) fail("EOF while parsing an object");
      if (take() != '"') fail("key must be a string");
      std::string key = string_body();
      // Pushed once per member, so key_ends[m] belongs to members[m]; both readers of objects
      // index them together.
      v.key_ends.emplace_back(line_, col_);
      skip_ws();
      if (done()) fail("EOF while parsing an object");
      if (take() != ':') fail("expected `:`");
      v.members.push_back(Member{std::move(key), value()});
      skip_ws();
      if (done()) fail("EOF while parsing an object");
      const char c = take();
      if (c == '}') return;
      if (c != ',') fail("expected `,` or `}`");
      // Looks for a closing brace here so that `{"a":1,}` is named a trailing comma instead of a
      // key that is not a string.
      skip_ws();
      if (!done() && peek() == '}') {
        take();
        fail("trailing comma");
      }
    }
  }

  // The empty array is handled first because the loop begins by demanding a value.
  void array(Value& v) {
    v.kind = Value::Kind::Array;
    take();
    skip_ws();
    if (!done() && peek() == ']') {
      take();
      return;
    }
    for (;;) {
      v.items.push_back(value());
      skip_ws();
      if (done()) fail("EOF while parsing a list");
      const char c = take();
      if (c == ']') return;
      if (c != ',') fail("expected `,` or `]`");
      skip_ws();
      if (!done() && peek() == ']') {
        take();
        fail("trailing comma");
      }
    }
  }
};

// Judges by spelling, not by value: `1e2` and `1.0` count as floating point, so integer fields
// refuse them.
bool is_float(const std::string& text) { return text.find_first_of(".eE") != std::string::npos; }

// What a value is, as a refusal names it.
std::string unexpected_of(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.text);
    case Value::Kind::Number: return fmt::format("{} `{}`", is_float(v.text) ? "floating point" : "integer", v.text);
    case Value::Kind::String: return fmt::format("string \"{}\"", v.text);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// Takes a bare place, for refusals about a key, which has no Value of its own.
[[noreturn]] void refuse_at(size_t line, size_t column, std::string_view reason) {
  throw Refusal{fmt::format("{} at line {} column {}", reason, line, column)};
}

[[noreturn]] void wrong_type(const Value& v, std::string_view expected) {
  refuse(v, fmt::format("invalid type: {}, expected {}", unexpected_of(v), expected));
}

}  // namespace

// Only a Refusal becomes an error result; other exceptions, such as a failed allocation, pass
// through.
Result<Value, std::string> parse(std::string_view text) {
  try {
    return Parser(text).document();
  } catch (const Refusal& r) {
    return unexpected(r.text);
  }
}

void refuse(const Value& at, std::string_view reason) { refuse_at(at.line, at.column, reason); }

// Returns one non-null pointer per key, in the order of `keys` whatever the order in the text:
// keys {a, b} over `{"b":1,"x":2,"a":3}` give the values 3 and 1.
std::vector<const Value*> record(const Value& v, std::string_view name, std::span<const std::string_view> keys) {
  std::vector<const Value*> out(keys.size(), nullptr);
  if (v.kind == Value::Kind::Array) {
    // The array form has no names to match, so its length must be exact; types are checked later,
    // by the reader of each field.
    if (v.items.size() != keys.size())
      refuse(v, fmt::format("invalid length {}, expected struct {} with {} elements", v.items.size(), name, keys.size()));
    for (size_t k = 0; k < keys.size(); ++k) out[k] = &v.items[k];
    return out;
  }
  if (v.kind != Value::Kind::Object) wrong_type(v, fmt::format("struct {}", name));
  for (size_t m = 0; m < v.members.size(); ++m) {
    const auto at = std::find(keys.begin(), keys.end(), v.members[m].first);
    if (at == keys.end()) continue;
    auto& slot = out[size_t(at - keys.begin())];
    // The slot is already filled when a listed key repeats; the place given is the end of the
    // second key, not of the object.
    if (slot) refuse_at(v.key_ends[m].first, v.key_ends[m].second, fmt::format("duplicate field `{}`", *at));
    slot = &v.members[m].second;
  }
  for (size_t k = 0; k < keys.size(); ++k)
    if (!out[k]) refuse(v, fmt::format("missing field `{}`", keys[k]));
  return out;
}

// Accepts plain digits up to `max`, which is what makes the narrowing casts in as_u8 and as_u32
// lossless. With max 255, `255` passes and `256` is refused; `-0` is refused for its sign, and a
// number beyond 64 bits fails in from_chars.
uint64_t as_unsigned(const Value& v, uint64_t max, std::string_view width) {
  if (v.kind != Value::Kind::Number || is_float(v.text)) wrong_type(v, width);
  if (v.text.front() == '-') refuse(v, fmt::format("invalid value: integer `{}`, expected {}", v.text, width));
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size() || n > max)
    refuse(v, fmt::format("invalid value: integer `{}`, expected {}", v.text, width));
  return n;
}

std::string as_string(const Value& v) {
  if (v.kind != Value::Kind::String) wrong_type(v, "a string");
  return v.text;
}

const std::vector<Value>& as_sequence(const Value& v) {
  if (v.kind != Value::Kind::Array) wrong_type(v, "a sequence");
  return v.items;
}

// Each element is checked by itself, so a bad one is reported at its own place rather than the
// pair's.
std::pair<uint32_t, uint32_t> as_u32_pair(const Value& v) {
  if (v.kind != Value::Kind::Array) wrong_type(v, "a tuple of size 2");
  if (v.items.size() != 2) refuse(v, fmt::format("invalid length {}, expected a tuple of size 2", v.items.size()));
  return {as_u32(v.items[0]), as_u32(v.items[1])};
}

std::map<uint32_t, const Value*> as_cell_map(const Value& v) {
  if (v.kind != Value::Kind::Object) wrong_type(v, "a map");
  std::map<uint32_t, const Value*> out;
  for (size_t m = 0; m < v.members.size(); ++m) {
    const std::string& key = v.members[m].first;
    uint32_t cell = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), cell);
    const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || ec != std::errc() || end != key.data() + key.size())
      refuse_at(v.key_ends[m].first, v.key_ends[m].second, fmt::format("invalid type: string \"{}\", expected u32", key));
    // Leading zeros are accepted, so "7" and "07" name the same cell and the later member wins.
    out[cell] = &v.members[m].second;
  }
  return out;
}

}  // namespace korvel::utils::json_record
