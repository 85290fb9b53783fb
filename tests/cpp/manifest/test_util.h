// Small helpers shared by the manifest tests.
#pragma once
#include <arrow/api.h>
#include <arrow/json/from_string.h>

#include "supertable/schema/table_schema.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace manifest_test {

// A name resolver for name-keyed data: the id column and (name, field id) pairs.
inline korvel::supertable::schema::LegacyNames legacy_names(std::string id_column,
                                                            std::vector<std::pair<std::string, uint32_t>> fields) {
  // The id column is only passed along beside the schema and gets no field of its own. Fields keep
  // the order of the pairs, and each id is used as given, with no check for duplicates.
  auto ts = std::make_shared<korvel::supertable::schema::TableSchema>();
  for (auto& [name, id] : fields) {
    korvel::supertable::schema::FieldDef f;
    f.id = korvel::supertable::schema::FieldId{id};
    f.name = name;
    // Every field is given the same type, so a test that depends on column types can't use this
    // schema.
    f.data_type = arrow::utf8();
    ts->fields.push_back(std::move(f));
  }
  return {std::move(id_column), std::move(ts)};
}

// The span borrows the string's bytes. A temporary argument lives only to the end of the calling
// expression, so keep a named string when the span is stored.
inline std::span<const uint8_t> sp(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::span<const uint8_t> sp(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

inline std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char keeps the shifted value within 0..15: byte 0xAF gives indexes 10
  // and 15, hence "af". A negative char would index before the table.
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::shared_ptr<arrow::Array> i64(int64_t v) {
  arrow::Int64Builder b;
  (void)b.Append(v);
  return b.Finish().ValueOrDie();
}
inline std::shared_ptr<arrow::Array> u64(uint64_t v) {
  arrow::UInt64Builder b;
  (void)b.Append(v);
  return b.Finish().ValueOrDie();
}
inline std::shared_ptr<arrow::Array> utf8(const std::string& v) {
  arrow::StringBuilder b;
  (void)b.Append(v);
  return b.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> arr(const std::shared_ptr<arrow::DataType>& t, const std::string& json) {
  return arrow::json::ArrayFromJSONString(t, json).ValueOrDie();
}

}  // namespace manifest_test
