// SchemaError: the one error of every judgement against a table schema: conforming
// incoming batches, turning JSON rows into batches, merging and applying schema patches,
// checking types and index declarations, and the compare-and-set of schema changes.
// Its display text is what the user finally sees (KorvelError::Schema carries it
// unchanged), so every template below is fixed. A plain value: copying is deep, Arrow
// types are immutable and shared.
#pragma once
#include "utils/plain_number.h"
#include "utils/quoted.h"
#include "utils/int128.h"
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korvel::supertable::schema {

class SchemaError {
 public:
  // The variant; the order is the variant index.
  enum class Kind {
    TypeMismatch,
    MissingColumn,
    NullInNonNullable,
    ValueOutOfRange,
    IntegerNotExactInFloat,
    MixedArray,
    FieldCapExceeded,
    DepthExceeded,
    CapExceeded,
    InvalidType,
    TypeRequired,
    PathShadowsColumn,
    UnknownStructField,
    NestedArray,
    DuplicateColumn,
    Invalid,
    NameTaken,
    UnknownFieldId,
    NotEmpty,
    IdentityChange,
    BacksGlobalVectorIndex,
    ConversionInProgress,
    SchemaConflict,
    InvalidIndex,
    InvalidRow,
    TableExists,
  };
  using TypePtr = std::shared_ptr<arrow::DataType>;

  static SchemaError type_mismatch(std::string column, TypePtr frozen, TypePtr offered);
  static SchemaError missing_column(std::string column);
  static SchemaError null_in_non_nullable(std::string column);
  static SchemaError value_out_of_range(std::string column, std::string value, std::string data_type);
  static SchemaError integer_not_exact_in_float(std::string column, Int128 value, double stored);
  static SchemaError mixed_array(std::string column, std::vector<std::string> types);
  static SchemaError field_cap_exceeded(std::vector<std::string> fields, uint32_t cap, uint32_t current);
  static SchemaError depth_exceeded(std::string path, uint32_t cap);
  static SchemaError cap_exceeded(std::string setting, uint32_t value, uint32_t cap);
  static SchemaError invalid_type(std::string column, std::string reason);
  static SchemaError type_required(std::string column);
  static SchemaError path_shadows_column(std::string path, std::string column);
  static SchemaError unknown_struct_field(std::string column, std::string field);
  static SchemaError nested_array(std::string path);
  static SchemaError duplicate_column(std::string name);
  static SchemaError invalid(std::string reason);
  static SchemaError name_taken(std::string name);
  static SchemaError unknown_field_id(uint32_t id);
  static SchemaError not_empty(std::string column);
  static SchemaError identity_change(std::string attribute);
  static SchemaError backs_global_vector_index(std::string column);
  static SchemaError conversion_in_progress(std::string column);
  static SchemaError schema_conflict(uint32_t expected, uint32_t current);
  static SchemaError invalid_index(std::string column, std::string reason);
  static SchemaError invalid_row(uint64_t row, std::string reason);
  static SchemaError table_exists(std::string name);

  Kind kind() const { return kind_; }
  // The first text field of the variant (column, path, name, setting, attribute or the
  // reason of Invalid); empty for variants without one.
  const std::string& text() const { return text_; }
  // The second text field (value of ValueOutOfRange, reason of InvalidType/InvalidIndex/
  // InvalidRow, column of PathShadowsColumn, field of UnknownStructField).
  const std::string& text2() const { return text2_; }
  // Frozen and offered types of TypeMismatch.
  const TypePtr& frozen() const { return frozen_; }
  const TypePtr& offered() const { return offered_; }
  // The names of MixedArray (types) and FieldCapExceeded (fields).
  const std::vector<std::string>& names() const { return names_; }
  // First and second number: cap/current, value/cap, id, row, expected/current.
  uint64_t number() const { return n1_; }
  uint64_t number2() const { return n2_; }
  Int128 integer() const { return i128_; }
  double stored() const { return f64_; }

  // The display text.
  std::string to_string() const;
  // The variant name followed by its named fields.
  std::string debug_string() const;

  bool operator==(const SchemaError& o) const;

 private:
  explicit SchemaError(Kind k) : kind_(k) {}
  Kind kind_;
  std::string text_;
  std::string text2_;
  TypePtr frozen_;
  TypePtr offered_;
  std::vector<std::string> names_;
  uint64_t n1_ = 0;
  uint64_t n2_ = 0;
  Int128 i128_ = 0;
  double f64_ = 0;
};

// The name of a variant ("TypeMismatch", ...).
const char* kind_name(SchemaError::Kind k);

using utils::quoted;
using utils::quoted_list;
using utils::plain_double;
// Decimal text of a signed 128-bit integer.
std::string int128_to_string(Int128 v);

}  // namespace korvel::supertable::schema

namespace korvel::error {
class KorvelError;
// A Schema KorvelError whose message is the schema error's display text; the schema
// error stays attached (schema_error_of).
KorvelError to_korvel(supertable::schema::SchemaError e);
// The schema error a KorvelError carries, or null.
const supertable::schema::SchemaError* schema_error_of(const KorvelError& e);
}  // namespace korvel::error
