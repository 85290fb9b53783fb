/*
 * Parses Avro schema JSON into a tree of Schema nodes and walks that tree to turn bytes into
 * Values and Values back into bytes. While parsing, each node's min_encoded is worked out from its
 * children, and the decoder uses it to refuse block counts before looping over them.
 * Decoder::value and encode_value handle the same types case by case and meet in read_long and
 * write_long, so a layout change on one side needs its twin on the other. Failures travel up as
 * error texts that gain the path of the field on the way.
 */
#include "supertable/manifest/part/avro.h"

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "supertable/manifest/encoding/fts_summary_codec.h"
#include "utils/utf8.h"

namespace korvel::supertable::manifest::part::avro {

namespace {

using json = nlohmann::json;
using Names = std::map<std::string, SchemaPtr>;

Result<SchemaPtr, std::string> parse_node(const json& j, Names& names);

// Built-in names are tried first, so a named type called "long" could be defined but not referred
// to. Any other name must already be in the table, and the reference then shares the node that was
// defined there.
Result<SchemaPtr, std::string> primitive(std::string_view n, Names& names) {
  auto s = std::make_shared<Schema>();
  if (n == "null") { s->type = Type::Null; s->min_encoded = 0; }
  else if (n == "boolean") { s->type = Type::Boolean; s->min_encoded = 1; }
  else if (n == "int") { s->type = Type::Int; s->min_encoded = 1; }
  else if (n == "long") { s->type = Type::Long; s->min_encoded = 1; }
  else if (n == "float") { s->type = Type::Float; s->min_encoded = 4; }
  else if (n == "double") { s->type = Type::Double; s->min_encoded = 8; }
  else if (n == "bytes") { s->type = Type::Bytes; s->min_encoded = 1; }
  else if (n == "string") { s->type = Type::String; s->min_encoded = 1; }
  else {
    auto it = names.find(std::string(n));
    if (it == names.end()) return unexpected(fmt::format("unknown type {:?}", std::string(n)));
    return it->second;
  }
  return SchemaPtr(s);
}

// A node has one of three shapes: a string is a type name, an array is a union, and an object
// carries a "type" string. An object such as {"type":"long"} matches none of the complex types and
// ends in primitive, like the bare string.
Result<SchemaPtr, std::string> parse_node(const json& j, Names& names) {
  if (j.is_string()) return primitive(j.get<std::string>(), names);
  if (j.is_array()) {
    auto s = std::make_shared<Schema>();
    s->type = Type::Union;
    // Even a null branch costs one byte, because the branch index comes first.
    s->min_encoded = 1;
    for (const auto& b : j) {
      KORVEL_TRY_ASSIGN(auto bs, parse_node(b, names));
      if (bs->type == Type::Union) return unexpected(std::string("union inside a union"));
      s->branches.push_back(std::move(bs));
    }
    if (s->branches.empty()) return unexpected(std::string("empty union"));
    return SchemaPtr(s);
  }
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
    return unexpected(std::string("schema node without a type"));
  std::string t = j["type"].get<std::string>();
  auto s = std::make_shared<Schema>();
  if (t == "record") {
    s->type = Type::Record;
    if (!j.contains("name") || !j["name"].is_string()) return unexpected(std::string("record without a name"));
    s->name = j["name"].get<std::string>();
    if (!j.contains("fields") || !j["fields"].is_array()) return unexpected(std::string("record without fields"));
    for (const auto& f : j["fields"]) {
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("type"))
        return unexpected(fmt::format("malformed field in record {}", s->name));
      KORVEL_TRY_ASSIGN(auto ft, parse_node(f["type"], names));
      // A record is at least as long as its fields together: a long, a string and a fixed of 16
      // bytes give 1 + 1 + 16 = 18.
      s->min_encoded += ft->min_encoded;
      s->fields.push_back(Field{f["name"].get<std::string>(), std::move(ft)});
    }
    // Registered only after the fields are parsed, so a record that refers to itself fails as an
    // unknown type. That keeps the shared pointers free of cycles and means a node's min_encoded
    // is complete before others add it up.
    names[s->name] = s;
    return SchemaPtr(s);
  }
  if (t == "fixed") {
    s->type = Type::Fixed;
    // The unsigned test also refuses negative and fractional sizes, which get<size_t> would
    // otherwise convert silently.
    if (!j.contains("name") || !j["name"].is_string() || !j.contains("size") || !j["size"].is_number_unsigned())
      return unexpected(std::string("malformed fixed"));
    s->name = j["name"].get<std::string>();
    s->fixed_size = j["size"].get<size_t>();
    s->min_encoded = s->fixed_size;
    names[s->name] = s;
    return SchemaPtr(s);
  }
  if (t == "array" || t == "map") {
    s->type = t == "array" ? Type::Array : Type::Map;
    const char* key = t == "array" ? "items" : "values";
    if (!j.contains(key)) return unexpected(fmt::format("{} without {}", t, key));
    KORVEL_TRY_ASSIGN(s->items, parse_node(j[key], names));
    // An empty array or map is just its closing zero count, one byte, whatever the item type.
    s->min_encoded = 1;
    return SchemaPtr(s);
  }
  return primitive(t, names);
}

// A cursor over borrowed bytes. Reads check left() before they advance, so pos never passes
// b.size() and the subtraction in left() cannot wrap.
struct Decoder {
  std::span<const uint8_t> b;
  size_t pos = 0;

  size_t left() const { return b.size() - pos; }

  Result<int64_t, std::string> read_long_checked(const char* what) {
    int64_t v;
    if (!read_long(b, pos, v)) return unexpected(fmt::format("truncated or overlong varint reading {}", what));
    return v;
  }

  Result<std::string, std::string> read_len_bytes(const char* what) {
    KORVEL_TRY_ASSIGN(int64_t n, read_long_checked(what));
    if (n < 0) return unexpected(fmt::format("negative length {} for {}", n, what));
    // Compares the length with the bytes left instead of adding it to pos, so a huge length cannot
    // overflow the sum. The sign test has to come first, since the cast would turn a negative
    // length into a huge one.
    if (static_cast<uint64_t>(n) > left())
      return unexpected(fmt::format("{} of {} bytes runs past the end ({} left)", what, n, left()));
    std::string s(reinterpret_cast<const char*>(b.data() + pos), static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return s;
  }

  // Count of items of the next block; 0 ends the list. Refuses counts that the bytes
  // left cannot hold.
  Result<uint64_t, std::string> block_count(const Schema& item, const char* what) {
    KORVEL_TRY_ASSIGN(int64_t n, read_long_checked(what));
    // This value has no positive counterpart in 64 bits, so it must be refused before the negation
    // below.
    if (n == INT64_MIN) return unexpected(fmt::format("invalid block count for {}", what));
    if (n < 0) {
      // A negative count announces a byte size: -3 followed by 54 means three items. The size must
      // be read to move past it, but only its sign is checked; the items are decoded one by one
      // all the same.
      KORVEL_TRY_ASSIGN(int64_t size, read_long_checked(what));
      if (size < 0) return unexpected(fmt::format("negative block size for {}", what));
      n = -n;
    }
    uint64_t count = static_cast<uint64_t>(n);
    uint64_t min = item.min_encoded;
    // Dividing avoids the overflow that count * min could have: with 40 bytes left and items of at
    // least 18 bytes, a count of 3 is refused because 40 / 18 is 2. Items that may take no bytes
    // give no such bound, so their blocks are capped at 1,048,576. For a map, min covers the value
    // alone and not the key.
    if (min > 0 ? count > left() / min : count > (uint64_t{1} << 20))
      return unexpected(fmt::format("{} block of {} items cannot fit in {} bytes", what, count, left()));
    return count;
  }

  Result<Value, std::string> value(const Schema& s, int depth) {
    // Bounds the recursion and with it the stack. Record fields, array and map items and union
    // branches each add one level, starting from 0 in decode.
    if (depth > 64) return unexpected(std::string("nesting too deep"));
    Value v;
    v.type = s.type;
    switch (s.type) {
      case Type::Null:
        return v;
      case Type::Boolean:
        if (left() < 1) return unexpected(std::string("truncated boolean"));
        if (b[pos] > 1) return unexpected(fmt::format("invalid boolean byte {}", b[pos]));
        v.boolean = b[pos++] == 1;
        return v;
      case Type::Int: {
        KORVEL_TRY_ASSIGN(v.number, read_long_checked("int"));
        // An int uses the same varint as a long, so its narrower range can only be checked after
        // reading.
        if (v.number < INT32_MIN || v.number > INT32_MAX) return unexpected(fmt::format("int out of range: {}", v.number));
        return v;
      }
      case Type::Long: {
        KORVEL_TRY_ASSIGN(v.number, read_long_checked("long"));
        return v;
      }
      case Type::Float: {
        if (left() < 4) return unexpected(std::string("truncated float"));
        // Read through a float of the right width and then widened, because real holds both
        // floating types as a double.
        float f;
        std::memcpy(&f, b.data() + pos, 4);
        pos += 4;
        v.real = f;
        return v;
      }
      case Type::Double: {
        if (left() < 8) return unexpected(std::string("truncated double"));
        std::memcpy(&v.real, b.data() + pos, 8);
        pos += 8;
        return v;
      }
      case Type::Bytes: {
        KORVEL_TRY_ASSIGN(v.bytes, read_len_bytes("bytes"));
        return v;
      }
      case Type::String: {
        KORVEL_TRY_ASSIGN(v.bytes, read_len_bytes("string"));
        if (auto bad = utils::utf8_problem(v.bytes)) return unexpected("string is not UTF-8: " + bad->to_string());
        return v;
      }
      case Type::Fixed: {
        if (left() < s.fixed_size)
          return unexpected(fmt::format("fixed {} of {} bytes runs past the end", s.name, s.fixed_size));
        // No length is stored for a fixed; the size comes from the schema alone.
        v.bytes.assign(reinterpret_cast<const char*>(b.data() + pos), s.fixed_size);
        pos += s.fixed_size;
        return v;
      }
      case Type::Record: {
        for (const auto& f : s.fields) {
          // The error is handled by hand to put the record and field name in front, so nested
          // failures read as a path from the outermost record inwards.
          auto fv = value(*f.type, depth + 1);
          if (!fv) return unexpected(fmt::format("{}.{}: {}", s.name, f.name, fv.error()));
          v.fields.emplace_back(f.name, std::move(*fv));
        }
        return v;
      }
      case Type::Array:
      case Type::Map: {
        const Schema& item = *s.items;
        // The items may be split over several blocks, which are joined into one list; only a zero
        // count ends it.
        while (true) {
          KORVEL_TRY_ASSIGN(uint64_t n, block_count(item, s.type == Type::Array ? "array" : "map"));
          if (n == 0) break;
          for (uint64_t i = 0; i < n; ++i) {
            std::string key;
            if (s.type == Type::Map) {
              KORVEL_TRY_ASSIGN(key, read_len_bytes("map key"));
            }
            KORVEL_TRY_ASSIGN(auto iv, value(item, depth + 1));
            // Map entries keep their stored order, and duplicate keys are kept as well;
            // Value::field then finds the first.
            if (s.type == Type::Array) v.items.push_back(std::move(iv));
            else v.fields.emplace_back(std::move(key), std::move(iv));
          }
        }
        return v;
      }
      case Type::Union: {
        KORVEL_TRY_ASSIGN(int64_t idx, read_long_checked("union index"));
        if (idx < 0 || static_cast<uint64_t>(idx) >= s.branches.size())
          return unexpected(fmt::format("union index {} out of range ({} branches)", idx, s.branches.size()));
        // The index is kept beside the single branch value, so encoding the Value again picks the
        // same branch.
        v.number = idx;
        KORVEL_TRY_ASSIGN(auto bv, value(*s.branches[static_cast<size_t>(idx)], depth + 1));
        v.items.push_back(std::move(bv));
        return v;
      }
    }
    return unexpected(std::string("invariant: unknown schema type"));
  }
};

const char* type_name(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Boolean: return "boolean";
    case Type::Int: return "int";
    case Type::Long: return "long";
    case Type::Float: return "float";
    case Type::Double: return "double";
    case Type::Bytes: return "bytes";
    case Type::String: return "string";
    case Type::Record: return "record";
    case Type::Fixed: return "fixed";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::Union: return "union";
  }
  return "?";
}

// Appends to out as it goes, so after an error out holds a partial encoding, which encode drops.
// The path grows with each level, for example "ManifestPart.superfiles[2].uri", and appears only
// in error texts.
Result<void, std::string> encode_value(const Schema& s, const Value& v, std::string& out, const std::string& path) {
  if (v.type != s.type)
    return unexpected(fmt::format("{}: value is {}, schema wants {}", path, type_name(v.type), type_name(s.type)));
  switch (s.type) {
    case Type::Null:
      return {};
    case Type::Boolean:
      out.push_back(v.boolean ? 1 : 0);
      return {};
    case Type::Int:
      if (v.number < INT32_MIN || v.number > INT32_MAX) return unexpected(fmt::format("{}: int out of range", path));
      write_long(out, v.number);
      return {};
    case Type::Long:
      write_long(out, v.number);
      return {};
    case Type::Float: {
      // Narrowing may round. A value that came from a decoded float converts back exactly.
      float f = static_cast<float>(v.real);
      char b[4];
      std::memcpy(b, &f, 4);
      out.append(b, 4);
      return {};
    }
    case Type::Double: {
      char b[8];
      std::memcpy(b, &v.real, 8);
      out.append(b, 8);
      return {};
    }
    case Type::Bytes:
    case Type::String:
      write_long(out, static_cast<int64_t>(v.bytes.size()));
      out += v.bytes;
      return {};
    case Type::Fixed:
      if (v.bytes.size() != s.fixed_size)
        return unexpected(fmt::format("{}: fixed of {} bytes, schema wants {}", path, v.bytes.size(), s.fixed_size));
      out += v.bytes;
      return {};
    case Type::Record: {
      if (v.fields.size() != s.fields.size())
        return unexpected(fmt::format("{}: record has {} fields, schema {} has {}", path, v.fields.size(), s.name, s.fields.size()));
      // The bytes carry no field names, so position alone tells the reader which field is which.
      // Comparing names by index catches fields that were swapped even when their types agree.
      for (size_t i = 0; i < s.fields.size(); ++i) {
        if (v.fields[i].first != s.fields[i].name)
          return unexpected(fmt::format("{}: field {} is {:?}, schema wants {:?}", path, i, v.fields[i].first, s.fields[i].name));
        KORVEL_TRY(encode_value(*s.fields[i].type, v.fields[i].second, out, path + "." + s.fields[i].name));
      }
      return {};
    }
    case Type::Array:
      // All items go into one block. An empty array must skip the block, since its count of 0
      // would already be the end mark and the 0 below would then be read as the next datum. Two
      // items give the byte 4 (zig-zag of 2), the items and a 0.
      if (!v.items.empty()) {
        write_long(out, static_cast<int64_t>(v.items.size()));
        for (size_t i = 0; i < v.items.size(); ++i)
          KORVEL_TRY(encode_value(*s.items, v.items[i], out, fmt::format("{}[{}]", path, i)));
      }
      write_long(out, 0);
      return {};
    case Type::Map:
      if (!v.fields.empty()) {
        write_long(out, static_cast<int64_t>(v.fields.size()));
        for (const auto& [k, iv] : v.fields) {
          write_long(out, static_cast<int64_t>(k.size()));
          out += k;
          KORVEL_TRY(encode_value(*s.items, iv, out, path + "[" + k + "]"));
        }
      }
      write_long(out, 0);
      return {};
    case Type::Union:
      // A union value must hold exactly one item, and its index is checked before it selects a
      // branch.
      if (v.items.size() != 1 || v.number < 0 || static_cast<uint64_t>(v.number) >= s.branches.size())
        return unexpected(fmt::format("{}: union branch {} out of range", path, v.number));
      write_long(out, v.number);
      return encode_value(*s.branches[static_cast<size_t>(v.number)], v.items[0], out, path);
  }
  return unexpected(std::string("invariant: unknown schema type"));
}

}  // namespace

bool read_long(std::span<const uint8_t> b, size_t& pos, int64_t& out) {
  uint64_t raw = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= b.size()) return false;
    uint8_t byte = b[pos++];
    // Nine bytes supply 63 bits, so the tenth may add only the last one; a larger value, or a
    // continuation bit, would not fit in 64 bits.
    if (i == 9 && byte > 1) return false;
    raw |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // Undoes the zig-zag: the second operand is all ones when the low bit is set and zero
      // otherwise. The bytes AC 02 give raw 44 + (2 << 7) = 300 and so 150, while raw 3 gives -2.
      out = static_cast<int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
      return true;
    }
  }
  return false;
}

void write_long(std::string& out, int64_t v) {
  // Zig-zag maps small negative numbers to small codes: -2 becomes 3 and 64 becomes 128, which is
  // written as 80 01. The shift is done unsigned so that large values do not overflow a signed
  // type.
  uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  while (z >= 0x80) {
    out.push_back(static_cast<char>((z & 0x7F) | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<char>(z));
}

// Searches in order and returns the first match. The pointer refers into this Value and lasts only
// as long as its fields are left unchanged.
const Value* Value::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

Result<SchemaPtr, std::string> parse_schema(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return unexpected(std::string("schema text is not JSON"));
  // The name table lives for this one parse; the nodes outlast it through the shared pointers in
  // the tree.
  Names names;
  return parse_node(j, names);
}

Result<Value, std::string> decode(const Schema& schema, std::span<const uint8_t> bytes, size_t* consumed) {
  Decoder d{bytes};
  auto v = d.value(schema, 0);
  // Set only on success; after an error the caller's variable keeps its old value.
  if (v && consumed) *consumed = d.pos;
  return v;
}

Result<std::string, std::string> encode(const Schema& schema, const Value& value) {
  std::string out;
  KORVEL_TRY(encode_value(schema, value, out, schema.name.empty() ? "value" : schema.name));
  return out;
}

}  // namespace korvel::supertable::manifest::part::avro
