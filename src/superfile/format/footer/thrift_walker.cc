/*
 * Reads and edits the Thrift compact encoding of a Parquet footer without a full decoder.
 * walk_struct notes where each top-level field begins and ends, using skip_value to step over
 * contents it need not understand. decode_key_values then parses only the key/value field, and
 * replace_key_values copies the other fields' values untouched while putting a new list in its
 * place. Field headers store the distance from the previous field id, so removing or inserting a
 * field can change the header of the next one; much of the rewriting logic deals with that.
 */
#include "superfile/format/footer/thrift_walker.h"

#include <fmt/format.h>

namespace korvel::superfile::format::footer::thrift {
namespace {

// Compact-protocol type nibbles.
constexpr uint8_t kStop = 0, kTrue = 1, kFalse = 2, kByte = 3, kI16 = 4, kI32 = 5, kI64 = 6, kDouble = 7,
                  kBinary = 8, kList = 9, kSet = 10, kMap = 11, kStruct = 12, kUuid = 13;
constexpr int16_t kKeyValueField = 5;
// Bounds the recursion between skip_value and skip_struct, so that nested input cannot exhaust the
// stack. A nested struct uses two levels: starting from walk_struct, the fields of the 32nd struct
// down would be at depth 65 and are refused.
constexpr int kMaxDepth = 64;

// A bounds-checked reader over borrowed bytes, which must outlive it. Each method checks before it
// moves, so pos_ never passes the end and remaining() cannot wrap below zero.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t remaining() const { return b_.size() - pos_; }

  Result<uint8_t, std::string> byte() {
    if (pos_ >= b_.size()) return unexpected(std::string("unexpected end of footer"));
    return b_[pos_++];
  }
  // Reads seven bits per byte, lowest group first, until a byte has its top bit clear: 0xAC 0x02
  // gives 44 + (2 << 7) = 300.
  Result<uint64_t, std::string> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      KORVEL_TRY_ASSIGN(uint8_t c, byte());
      // The tenth byte lands at shift 63, where a single bit of the result is left; higher bits
      // would be lost without notice, so they are an error.
      if (shift == 63 && (c & 0x7e)) return unexpected(std::string("varint overflows 64 bits"));
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return unexpected(std::string("varint longer than 10 bytes"));
  }
  Result<void, std::string> skip(uint64_t n) {
    // Comparing with the bytes left, not adding `n` to the position, keeps a huge length from
    // wrapping around and passing the check.
    if (n > remaining()) return unexpected(std::string("length runs past the footer"));
    pos_ += static_cast<size_t>(n);
    return {};
  }
  Result<std::string, std::string> binary() {
    KORVEL_TRY_ASSIGN(uint64_t n, varint());
    if (n > remaining()) return unexpected(std::string("string runs past the footer"));
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Maps the unsigned wire form back to signed, the sign being in the lowest bit: 0, 1, 2, 10 become
// 0, -1, 1, 5.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

Result<void, std::string> skip_value(Cursor& c, uint8_t type, int depth);

Result<void, std::string> skip_struct(Cursor& c, int depth) {
  if (depth > kMaxDepth) return unexpected(std::string("structs nested too deeply"));
  int16_t last = 0;
  while (true) {
    KORVEL_TRY_ASSIGN(uint8_t h, c.byte());
    if (h == kStop) return {};
    uint8_t type = h & 0x0f;
    uint8_t delta = h >> 4;
    // The high nibble is the step from the previous id: header 0x25 after field 3 means field 5 of
    // type 5. A step of zero means that the full id follows as a zigzag varint.
    if (delta == 0) {
      KORVEL_TRY_ASSIGN(uint64_t id, c.varint());
      last = static_cast<int16_t>(unzigzag(id));
    } else {
      last = static_cast<int16_t>(last + delta);
    }
    KORVEL_TRY(skip_value(c, type, depth + 1));
  }
}

// The size of a list/set from its header; each element takes at least one byte, so a
// size beyond the remaining bytes is refused before any loop runs.
Result<std::pair<uint64_t, uint8_t>, std::string> list_header(Cursor& c) {
  KORVEL_TRY_ASSIGN(uint8_t h, c.byte());
  uint64_t n = h >> 4;
  uint8_t elem = h & 0x0f;
  // Sizes up to 14 fit in the nibble, so 0x3C is three structs; 15 says that the real size follows
  // as a varint.
  if (n == 15) {
    KORVEL_TRY_ASSIGN(n, c.varint());
  }
  if (n > c.remaining()) return unexpected(std::string("list size runs past the footer"));
  return std::pair{n, elem};
}

Result<void, std::string> skip_value(Cursor& c, uint8_t type, int depth) {
  if (depth > kMaxDepth) return unexpected(std::string("values nested too deeply"));
  switch (type) {
    case kTrue:
    case kFalse:
      // A boolean field has its value in the type nibble of the header, so there are no bytes to
      // skip.
      return {};
    case kByte:
      return c.skip(1);
    case kI16:
    case kI32:
    case kI64: {
      KORVEL_TRY(c.varint());
      return {};
    }
    case kDouble:
      return c.skip(8);
    case kUuid:
      return c.skip(16);
    case kBinary: {
      KORVEL_TRY_ASSIGN(uint64_t n, c.varint());
      return c.skip(n);
    }
    case kList:
    case kSet: {
      KORVEL_TRY_ASSIGN(auto hdr, list_header(c));
      for (uint64_t i = 0; i < hdr.first; ++i) {
        if (hdr.second == kTrue || hdr.second == kFalse) {
          KORVEL_TRY(c.skip(1));  // booleans in containers take one byte each
        } else {
          KORVEL_TRY(skip_value(c, hdr.second, depth + 1));
        }
      }
      return {};
    }
    case kMap: {
      KORVEL_TRY_ASSIGN(uint64_t n, c.varint());
      // An empty map has no type byte. Reading one here would swallow the header of the next
      // field.
      if (n == 0) return {};
      if (n > c.remaining()) return unexpected(std::string("map size runs past the footer"));
      KORVEL_TRY_ASSIGN(uint8_t kv, c.byte());
      for (uint64_t i = 0; i < n; ++i) {
        // The single type byte holds the key type in the high nibble and the value type in the low
        // one, and each entry stores its key first.
        for (uint8_t t : {static_cast<uint8_t>(kv >> 4), static_cast<uint8_t>(kv & 0x0f)}) {
          if (t == kTrue || t == kFalse) {
            KORVEL_TRY(c.skip(1));
          } else {
            KORVEL_TRY(skip_value(c, t, depth + 1));
          }
        }
      }
      return {};
    }
    case kStruct:
      return skip_struct(c, depth + 1);
    default:
      return unexpected(fmt::format("unknown compact type {}", type));
  }
}

// The inverse of Cursor::varint. The cast keeps the low eight bits with the top one set as the
// "more follows" mark: 300 is written as 0xAC, then 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_field_header(std::vector<uint8_t>& out, int16_t last, int16_t id, uint8_t type) {
  int delta = static_cast<int>(id) - static_cast<int>(last);
  // The short form holds steps of 1 to 15: a list (type 9) as field 5 after field 3 is the byte
  // 0x29. A larger step, or an id that does not increase, needs the long form with the id in
  // zigzag, where 20 is written as 40.
  if (delta > 0 && delta <= 15) {
    out.push_back(static_cast<uint8_t>((delta << 4) | type));
  } else {
    out.push_back(type);
    int64_t v = id;
    put_varint(out, static_cast<uint64_t>((v << 1) ^ (v >> 63)));
  }
}

void put_binary(std::vector<uint8_t>& out, const std::string& s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Field 5 as the Parquet writer would encode it: a list of KeyValue structs, each with
// field 1 (key) and, when present, field 2 (value).
void put_key_values(std::vector<uint8_t>& out, const KeyValueList& entries) {
  // A nibble of 15 is the long-form mark, so the short form ends at 14: two entries give 0x2C,
  // fifteen give 0xFC followed by 0x0F.
  if (entries.size() < 15) {
    out.push_back(static_cast<uint8_t>((entries.size() << 4) | kStruct));
  } else {
    out.push_back(static_cast<uint8_t>(0xf0 | kStruct));
    put_varint(out, entries.size());
  }
  for (const auto& e : entries) {
    out.push_back(static_cast<uint8_t>((1 << 4) | kBinary));
    put_binary(out, e.key);
    // A missing value writes no field at all, while an empty one writes a header and a zero
    // length, so the two stay distinct when read back.
    if (e.value) {
      // The same header byte as for the key, because the step from field 1 to field 2 is again 1.
      out.push_back(static_cast<uint8_t>((1 << 4) | kBinary));
      put_binary(out, *e.value);
    }
    out.push_back(kStop);
  }
}

Result<KeyValueList, std::string> read_key_values(Cursor& c) {
  KORVEL_TRY_ASSIGN(auto hdr, list_header(c));
  if (hdr.second != kStruct) return unexpected(std::string("key_value_metadata is not a list of structs"));
  KeyValueList out;
  for (uint64_t i = 0; i < hdr.first; ++i) {
    KeyValueEntry e;
    bool have_key = false;
    int16_t last = 0;
    while (true) {
      KORVEL_TRY_ASSIGN(uint8_t h, c.byte());
      if (h == kStop) break;
      uint8_t type = h & 0x0f;
      uint8_t delta = h >> 4;
      if (delta == 0) {
        KORVEL_TRY_ASSIGN(uint64_t id, c.varint());
        last = static_cast<int16_t>(unzigzag(id));
      } else {
        last = static_cast<int16_t>(last + delta);
      }
      if ((last == 1 || last == 2) && type == kBinary) {
        KORVEL_TRY_ASSIGN(std::string s, c.binary());
        if (last == 1) {
          e.key = std::move(s);
          have_key = true;
        } else {
          e.value = std::move(s);
        }
      } else {
        // Unknown fields are stepped over, and so is a key or value of the wrong type; a key
        // skipped this way makes the entry fail below as having none.
        KORVEL_TRY(skip_value(c, type, 2));
      }
    }
    if (!have_key) return unexpected(std::string("key/value entry without a key"));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<StructSpans, std::string> walk_struct(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  StructSpans out;
  int16_t last = 0;
  while (true) {
    // The position before the header is kept as well as the one after it, so that
    // replace_key_values can copy a field with or without its header.
    size_t header_begin = c.pos();
    KORVEL_TRY_ASSIGN(uint8_t h, c.byte());
    if (h == kStop) break;
    uint8_t type = h & 0x0f;
    uint8_t delta = h >> 4;
    if (delta == 0) {
      KORVEL_TRY_ASSIGN(uint64_t id, c.varint());
      last = static_cast<int16_t>(unzigzag(id));
    } else {
      last = static_cast<int16_t>(last + delta);
    }
    size_t value_begin = c.pos();
    KORVEL_TRY(skip_value(c, type, 1));
    out.fields.push_back(FieldSpan{last, type, header_begin, value_begin, c.pos()});
  }
  out.end = c.pos();
  return out;
}

Result<std::optional<KeyValueList>, std::string> decode_key_values(std::span<const uint8_t> bytes) {
  KORVEL_TRY_ASSIGN(StructSpans spans, walk_struct(bytes));
  // Stays empty when the footer has no such field, which differs from a list that is present with
  // no entries.
  std::optional<KeyValueList> result;
  for (const auto& f : spans.fields) {
    if (f.id != kKeyValueField) continue;
    if (f.type != kList) return unexpected(std::string("key_value_metadata is not a list"));
    Cursor c(bytes.subspan(f.value_begin, f.end - f.value_begin));
    KORVEL_TRY_ASSIGN(KeyValueList list, read_key_values(c));
    result = std::move(list);  // a repeated field: the last one wins, as decoders do
  }
  return result;
}

Result<std::vector<uint8_t>, std::string> replace_key_values(std::span<const uint8_t> bytes,
                                                             const std::optional<KeyValueList>& entries) {
  KORVEL_TRY_ASSIGN(StructSpans spans, walk_struct(bytes));
  std::vector<uint8_t> out;
  out.reserve(bytes.size() + 256);
  int16_t orig_last = 0;  // id before the field in the input
  int16_t out_last = 0;   // id before the field in the output
  // With no entries given the list counts as placed from the start, so an existing one is dropped
  // and none is written.
  bool placed = !entries.has_value();
  auto place = [&] {
    put_field_header(out, out_last, kKeyValueField, kList);
    put_key_values(out, *entries);
    out_last = kKeyValueField;
    placed = true;
  };
  for (const auto& f : spans.fields) {
    if (f.id == kKeyValueField) {
      // Only the input side advances: the field is left out of the output, so out_last must still
      // name the last field written.
      orig_last = f.id;
      continue;
    }
    // The new list goes in front of the first field with a higher id, which keeps ascending ids
    // ascending.
    if (!placed && f.id > kKeyValueField) place();
    // An original header is valid only if the field before it has the same id in input and output.
    // For fields 4, 5, 6 with a new list both ids are 5 at field 6, and it is copied whole. For
    // fields 4 and 6 the inserted list makes them 4 and 5, so the step in the header changes from
    // 2 to 1.
    if (orig_last == out_last) {
      out.insert(out.end(), bytes.begin() + f.header_begin, bytes.begin() + f.end);
    } else {
      put_field_header(out, out_last, f.id, f.type);
      out.insert(out.end(), bytes.begin() + f.value_begin, bytes.begin() + f.end);
    }
    orig_last = f.id;
    out_last = f.id;
  }
  // No field had a higher id, so the list becomes the last field before the stop byte.
  if (!placed) place();
  out.push_back(kStop);
  // Anything after the struct (none in footers this system writes) stays as it was.
  out.insert(out.end(), bytes.begin() + spans.end, bytes.end());
  return out;
}

}  // namespace korvel::superfile::format::footer::thrift
