// A minimal walker of Parquet's top-level FileMetaData in the Thrift compact protocol.
//
// The Parquet library decodes a footer into objects that have no public way to swap the
// key/value list, and re-serialising them would drop any field it does not know. This
// walker never interprets the fields it keeps: it finds where each top-level field
// starts and ends, so a footer can be re-emitted with every field other than field 5
// (key_value_metadata, list<KeyValue>) copied byte for byte and field 5 replaced.
//
// A KeyValue's value is optional in the format: an entry whose value is absent is kept
// distinct from one whose value is the empty text, on decode and on encode.
//
// Every length, count and nesting depth is checked against the input before use:
// corrupt bytes give an error text, never a read past the end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "utils/result.h"

namespace korvel::superfile::format::footer::thrift {

// One key/value entry of a Parquet footer.
struct KeyValueEntry {
  std::string key;
  std::optional<std::string> value;  // absent is not the same as empty
  bool operator==(const KeyValueEntry&) const = default;
};
using KeyValueList = std::vector<KeyValueEntry>;

// Where one top-level field sits in the encoded struct.
struct FieldSpan {
  int16_t id = 0;
  uint8_t type = 0;          // compact-protocol type nibble
  size_t header_begin = 0;   // first byte of the field header
  size_t value_begin = 0;    // first byte after the header
  size_t end = 0;            // one past the last byte of the value
};

// The top-level fields of an encoded struct, in encoded order, and the offset one past
// its STOP byte.
struct StructSpans {
  std::vector<FieldSpan> fields;
  size_t end = 0;
};

// Walks the top-level struct at the start of `bytes`.
Result<StructSpans, std::string> walk_struct(std::span<const uint8_t> bytes);

// The key/value list (field 5) of an encoded FileMetaData; none when the field is
// absent.
Result<std::optional<KeyValueList>, std::string> decode_key_values(std::span<const uint8_t> bytes);

// The encoded FileMetaData with field 5 replaced by `entries` (removed when none, an
// empty list kept as an empty list). Every other field, and every byte after the
// struct's STOP, is copied unchanged; a field header is re-encoded only where the
// previous field id changed.
Result<std::vector<uint8_t>, std::string> replace_key_values(std::span<const uint8_t> bytes,
                                                             const std::optional<KeyValueList>& entries);

}  // namespace korvel::superfile::format::footer::thrift
