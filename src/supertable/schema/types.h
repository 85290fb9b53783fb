// Type keys: Arrow data types spelled as small JSON objects ({"type": "i64"},
// {"type": "vector", "dim": 768}, ...). They stand in every field object of the schema
// document and in schema patches. The writer produces one canonical spelling per type;
// the reader also accepts alias names. A type without a spelling of its own travels as
// {"type": "arrow", "ipc": <Base64 of a one-field Arrow IPC schema stream>}.
// Readers return the first failure as a message text; writers do not fail.
#pragma once
#include <arrow/type_fwd.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace korvel::supertable::schema::types {

using Json = nlohmann::json;
using DataTypePtr = std::shared_ptr<arrow::DataType>;
using FieldPtr = std::shared_ptr<arrow::Field>;

// The canonical type keys of a type (keys in byte order).
Json type_keys(const arrow::DataType& type);
// The type keys of a nested field's type plus "name" and "nullable".
Json field_keys(const arrow::Field& field);
// Adds "precision" and "scale" to a type-keys object.
void decimal_keys(Json& map, uint8_t precision, int8_t scale);

// Reads the type named by "type" and its extra keys.
Result<DataTypePtr, std::string> data_type_from_keys(const Json& object);
// Reads a nested field: "name", "nullable" (true unless a boolean says otherwise), type.
Result<FieldPtr, std::string> field_from_keys(const Json& object);
// Reads the elements of a "fields" array, in order.
Result<std::vector<FieldPtr>, std::string> fields_from_value(const Json& array);
// Reads "precision" (0..255) and "scale" (-128..127).
Result<std::pair<uint8_t, int8_t>, std::string> decimal_from_keys(const Json& object);
// The type of the single field of an Arrow IPC schema stream.
Result<DataTypePtr, std::string> one_field_from_ipc(std::string_view bytes);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::string_view bytes);
// Strict decoding: padding required, no whitespace; the error names the reason.
Result<std::string, std::string> base64_decode(std::string_view text);

// The Arrow IPC stream (schema message and end-of-stream marker) of a schema with one
// nullable field named "item" of the type.
std::string type_to_ipc(const DataTypePtr& type);

}  // namespace korvel::supertable::schema::types
