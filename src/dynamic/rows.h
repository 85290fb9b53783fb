// JSON rows to Arrow record batches. Rows handed over as lists of dictionaries or data
// frames arrive as JSON values, one per row; rows_to_batch flattens nested objects into
// dot-path columns, observes each column's value kinds, settles one kind per column,
// types it by the table schema where every value fits the schema's type (by the kind's
// default type otherwise) and builds its array. The batch holds only the columns the
// rows carry, in order of first appearance; checking it against the schema and adding
// new columns is the conforming step's work. Every refusal is a SchemaError that ends
// the whole call. Leaves point into the input rows, which must outlive the call.
//
// Object keys are visited in byte order of their text (nlohmann::json keeps objects in
// a std::map). Numbers keep their exact kind: unsigned 64-bit, signed 64-bit, or double.
#pragma once
#include <arrow/type_fwd.h>
#include <arrow/util/decimal.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "supertable/schema/schema_error.h"
#include "supertable/schema/table_schema.h"
#include "utils/result.h"

namespace korvel::dynamic {

using Json = nlohmann::json;
using supertable::schema::SchemaError;
using supertable::schema::TableSchema;
using DataTypePtr = std::shared_ptr<arrow::DataType>;

// The kind of one leaf value.
enum class Kind { Bool, Int, Float, String, Object };

// The Arrow type a kind gets when no schema type applies.
DataTypePtr default_type(Kind k);

// One value found while flattening a row; points into the input.
struct Leaf {
  struct Scalar {
    const Json* value;
  };
  // Elements in order; a null pointer is an absent element.
  struct Array {
    std::vector<const Json*> values;
  };
  struct Struct {
    const Json* object;
  };
  std::variant<Scalar, Array, Struct> v;
};

// One output column while rows are read.
struct Column {
  std::string path;                                   // dot path, the field name
  std::vector<std::pair<uint64_t, Leaf>> leaves;      // (row, leaf), row order, <= 1 per row
  std::vector<Kind> kinds;                            // in order of first appearance
  bool is_array = false;                              // the first leaf was an array

  // The one kind the column's values settle to.
  Result<Kind, SchemaError> settle_kind(const DataTypePtr& schema_type) const;
  // Scalar values and the present elements of array leaves, in leaf order.
  std::vector<const Json*> values() const;
};

// The whole conversion.
Result<std::shared_ptr<arrow::RecordBatch>, SchemaError> rows_to_batch(const std::vector<Json>& rows,
                                                                       const TableSchema& schema);

// Appends the (path, leaf) pairs of one object; depth is that of its keys.
Result<void, SchemaError> flatten(const Json& object, const std::string& prefix, uint32_t depth,
                                  uint32_t depth_cap, std::vector<std::pair<std::string, Leaf>>& out,
                                  const TableSchema& schema, uint64_t row);
// Records the leaf's kinds in the column.
Result<void, SchemaError> observe(Column& column, const Leaf& leaf);
// The Arrow type of a settled column.
DataTypePtr resolve_type(const Column& column, Kind kind, const DataTypePtr& schema_type);
// The timestamp reading: a count of the type's unit since the epoch, or none.
std::optional<int64_t> timestamp_value(const Json& value, const arrow::DataType& timestamp_type);
// The decimal reading: the unscaled value, or none. digit_cap is 38 or 76.
std::optional<arrow::Decimal256> decimal_unscaled(const Json& value, uint8_t precision, int8_t scale,
                                                  int digit_cap);
// The date reading: days since 1970-01-01, or none.
std::optional<int32_t> date_value(const Json& value);
// Checks that every integer of a float column reads back exactly.
Result<void, SchemaError> check_float_exactness(const Column& column, const arrow::DataType& type);

// Builds a column's array (lists, vectors, structs, scalars).
Result<std::shared_ptr<arrow::Array>, SchemaError> build_array(const Column& column, int64_t rows,
                                                               const DataTypePtr& type);
// Builds a scalar array from optional values (null pointer: a null slot).
Result<std::shared_ptr<arrow::Array>, SchemaError> build_scalar_array(const std::string& path,
                                                                      const std::vector<const Json*>& values,
                                                                      const DataTypePtr& type);

}  // namespace korvel::dynamic
