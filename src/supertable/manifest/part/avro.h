// A small Avro binary encoder and decoder for the schemas the manifest parts use: one
// bare datum, no container header, sync markers or fingerprints. Schemas are parsed
// from their JSON texts (primitives, record, fixed, array, map, union, and references
// to named types defined earlier in the same schema). The decoder checks every length,
// count and varint against the bytes left, so corrupt input gives an error text, never
// undefined behaviour; the encoder checks the value against the schema first.
//
// Binary encoding: int and long are zig-zag varints; float and double are little-endian
// IEEE bits; string and bytes are a long length then the bytes (strings UTF-8); fixed
// is its bytes; a record is its fields in order; arrays and maps are blocks of a long
// count (negative: absolute count followed by a long byte size) ending with count 0; a
// union is the long branch index then the branch's value.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace korvel::supertable::manifest::part::avro {

enum class Type { Null, Boolean, Int, Long, Float, Double, Bytes, String, Record, Fixed, Array, Map, Union };

struct Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

struct Field {
  std::string name;
  SchemaPtr type;
};

struct Schema {
  Type type = Type::Null;
  std::string name;             // record and fixed
  std::vector<Field> fields;    // record
  SchemaPtr items;              // array items, map values
  std::vector<SchemaPtr> branches;  // union
  size_t fixed_size = 0;        // fixed
  size_t min_encoded = 0;       // smallest encoding of a value, in bytes
};

// Parses a schema JSON text; the error names what is unsupported or malformed.
Result<SchemaPtr, std::string> parse_schema(std::string_view json_text);

// A decoded (or to-be-encoded) value. `type` says which members are meaningful.
struct Value {
  Type type = Type::Null;
  bool boolean = false;
  int64_t number = 0;   // Int, Long; Union: the branch index
  double real = 0;      // Float, Double
  std::string bytes;    // Bytes, String, Fixed
  std::vector<Value> items;  // Array items; Union: exactly one, the branch value
  std::vector<std::pair<std::string, Value>> fields;  // Record fields, Map entries

  // Special members and factories are defined after the struct, where a Value holding
  // vectors of itself is complete; defined inline here, some standard libraries
  // instantiate the vectors' destructors while Value is still incomplete.
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value null();
  static Value long_(int64_t v);
  static Value int_(int32_t v);
  static Value string(std::string s);
  static Value bytes_(std::string s);
  static Value fixed(std::string s);
  static Value union_(int64_t branch, Value v);
  static Value array(std::vector<Value> items);
  static Value record(std::vector<std::pair<std::string, Value>> f);

  // Record: the field named `name`, or null when absent.
  const Value* field(std::string_view name) const;
  // Union: the branch value; any other value: itself.
  const Value& unwrapped() const { return type == Type::Union && !items.empty() ? items[0] : *this; }
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value Value::null() { return Value(); }
inline Value Value::long_(int64_t v) { Value x; x.type = Type::Long; x.number = v; return x; }
inline Value Value::int_(int32_t v) { Value x; x.type = Type::Int; x.number = v; return x; }
inline Value Value::string(std::string s) { Value x; x.type = Type::String; x.bytes = std::move(s); return x; }
inline Value Value::bytes_(std::string s) { Value x; x.type = Type::Bytes; x.bytes = std::move(s); return x; }
inline Value Value::fixed(std::string s) { Value x; x.type = Type::Fixed; x.bytes = std::move(s); return x; }
inline Value Value::union_(int64_t branch, Value v) {
  Value x; x.type = Type::Union; x.number = branch; x.items.push_back(std::move(v)); return x;
}
inline Value Value::array(std::vector<Value> items) { Value x; x.type = Type::Array; x.items = std::move(items); return x; }
inline Value Value::record(std::vector<std::pair<std::string, Value>> f) {
  Value x; x.type = Type::Record; x.fields = std::move(f); return x;
}

// Decodes one datum from the start of `bytes`; `consumed` receives its length. Bytes
// after the datum are not examined.
Result<Value, std::string> decode(const Schema& schema, std::span<const uint8_t> bytes, size_t* consumed = nullptr);
// Encodes `value`, which must match `schema` exactly (else an error names the path).
Result<std::string, std::string> encode(const Schema& schema, const Value& value);

// Reads one zig-zag varint long at `pos` (advancing it); none when truncated or longer
// than 64 bits.
bool read_long(std::span<const uint8_t> bytes, size_t& pos, int64_t& out);
void write_long(std::string& out, int64_t v);

}  // namespace korvel::supertable::manifest::part::avro
