#include "supertable/schema/schema_error.h"

#include <arrow/type.h>
#include <fmt/args.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>

#include "utils/kind_formats.h"
#include "utils/korvel_error.h"
#include "supertable/schema/type_display.h"
#include "utils/int128.h"

namespace korvel::supertable::schema {

std::string int128_to_string(Int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  UInt128 u = neg ? -static_cast<UInt128>(v) : static_cast<UInt128>(v);
  std::string digits;
  while (u) {
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

const char* kind_name(SchemaError::Kind k) {
  using K = SchemaError::Kind;
  switch (k) {
    case K::TypeMismatch: return "TypeMismatch";
    case K::MissingColumn: return "MissingColumn";
    case K::NullInNonNullable: return "NullInNonNullable";
    case K::ValueOutOfRange: return "ValueOutOfRange";
    case K::IntegerNotExactInFloat: return "IntegerNotExactInFloat";
    case K::MixedArray: return "MixedArray";
    case K::FieldCapExceeded: return "FieldCapExceeded";
    case K::DepthExceeded: return "DepthExceeded";
    case K::CapExceeded: return "CapExceeded";
    case K::InvalidType: return "InvalidType";
    case K::TypeRequired: return "TypeRequired";
    case K::PathShadowsColumn: return "PathShadowsColumn";
    case K::UnknownStructField: return "UnknownStructField";
    case K::NestedArray: return "NestedArray";
    case K::DuplicateColumn: return "DuplicateColumn";
    case K::Invalid: return "Invalid";
    case K::NameTaken: return "NameTaken";
    case K::UnknownFieldId: return "UnknownFieldId";
    case K::NotEmpty: return "NotEmpty";
    case K::IdentityChange: return "IdentityChange";
    case K::BacksGlobalVectorIndex: return "BacksGlobalVectorIndex";
    case K::ConversionInProgress: return "ConversionInProgress";
    case K::SchemaConflict: return "SchemaConflict";
    case K::InvalidIndex: return "InvalidIndex";
    case K::InvalidRow: return "InvalidRow";
    case K::TableExists: return "TableExists";
  }
  return "Invalid";
}

using K = SchemaError::Kind;

SchemaError SchemaError::type_mismatch(std::string column, TypePtr frozen, TypePtr offered) {
  return SchemaError(K::TypeMismatch, TypeChange{std::move(column), std::move(frozen), std::move(offered)});
}
SchemaError SchemaError::missing_column(std::string c) { return SchemaError(K::MissingColumn, Column{std::move(c)}); }
SchemaError SchemaError::null_in_non_nullable(std::string c) {
  return SchemaError(K::NullInNonNullable, Column{std::move(c)});
}
SchemaError SchemaError::value_out_of_range(std::string column, std::string value, std::string data_type) {
  return SchemaError(K::ValueOutOfRange, OutOfRange{std::move(column), std::move(value), std::move(data_type)});
}
SchemaError SchemaError::integer_not_exact_in_float(std::string column, Int128 value, double stored) {
  return SchemaError(K::IntegerNotExactInFloat, InexactInteger{std::move(column), value, stored});
}
SchemaError SchemaError::mixed_array(std::string column, std::vector<std::string> types) {
  return SchemaError(K::MixedArray, MixedTypes{std::move(column), std::move(types)});
}
SchemaError SchemaError::field_cap_exceeded(std::vector<std::string> fields, uint32_t cap, uint32_t current) {
  return SchemaError(K::FieldCapExceeded, FieldCap{std::move(fields), cap, current});
}
SchemaError SchemaError::depth_exceeded(std::string path, uint32_t cap) {
  return SchemaError(K::DepthExceeded, Depth{std::move(path), cap});
}
SchemaError SchemaError::cap_exceeded(std::string setting, uint32_t value, uint32_t cap) {
  return SchemaError(K::CapExceeded, Cap{std::move(setting), value, cap});
}
SchemaError SchemaError::invalid_type(std::string column, std::string reason) {
  return SchemaError(K::InvalidType, ColumnReason{std::move(column), std::move(reason)});
}
SchemaError SchemaError::type_required(std::string c) { return SchemaError(K::TypeRequired, Column{std::move(c)}); }
SchemaError SchemaError::path_shadows_column(std::string path, std::string column) {
  return SchemaError(K::PathShadowsColumn, PathUnder{std::move(path), std::move(column)});
}
SchemaError SchemaError::unknown_struct_field(std::string column, std::string field) {
  return SchemaError(K::UnknownStructField, StructField{std::move(column), std::move(field)});
}
SchemaError SchemaError::nested_array(std::string path) { return SchemaError(K::NestedArray, Path{std::move(path)}); }
SchemaError SchemaError::duplicate_column(std::string n) { return SchemaError(K::DuplicateColumn, Name{std::move(n)}); }
SchemaError SchemaError::invalid(std::string reason) { return SchemaError(K::Invalid, Reason{std::move(reason)}); }
SchemaError SchemaError::name_taken(std::string n) { return SchemaError(K::NameTaken, Name{std::move(n)}); }
SchemaError SchemaError::unknown_field_id(uint32_t id) { return SchemaError(K::UnknownFieldId, FieldIdNumber{id}); }
SchemaError SchemaError::not_empty(std::string c) { return SchemaError(K::NotEmpty, Column{std::move(c)}); }
SchemaError SchemaError::identity_change(std::string a) {
  return SchemaError(K::IdentityChange, Attribute{std::move(a)});
}
SchemaError SchemaError::backs_global_vector_index(std::string c) {
  return SchemaError(K::BacksGlobalVectorIndex, Column{std::move(c)});
}
SchemaError SchemaError::conversion_in_progress(std::string c) {
  return SchemaError(K::ConversionInProgress, Column{std::move(c)});
}
SchemaError SchemaError::schema_conflict(uint32_t expected, uint32_t current) {
  return SchemaError(K::SchemaConflict, Versions{expected, current});
}
SchemaError SchemaError::invalid_index(std::string column, std::string reason) {
  return SchemaError(K::InvalidIndex, ColumnReason{std::move(column), std::move(reason)});
}
SchemaError SchemaError::invalid_row(uint64_t row, std::string reason) {
  return SchemaError(K::InvalidRow, RowReason{row, std::move(reason)});
}
SchemaError SchemaError::table_exists(std::string n) { return SchemaError(K::TableExists, Name{std::move(n)}); }

bool SchemaError::TypeChange::operator==(const TypeChange& o) const {
  auto same_type = [](const TypePtr& a, const TypePtr& b) {
    if (!a || !b) return a == b;
    return a->Equals(*b, true);
  };
  return column == o.column && same_type(frozen, o.frozen) && same_type(offered, o.offered);
}

bool SchemaError::InexactInteger::operator==(const InexactInteger& o) const {
  return column == o.column && value == o.value && (stored == o.stored || (stored != stored && o.stored != o.stored));
}

namespace {

// The templates of the kinds, in kind order; each names its payload's fields.
constexpr ::korvel::error::KindFormats<SchemaError::Kind, 26> kFormats({
    "column `{column}` is `{frozen}` but the batch carries `{offered}`; apply the schema with the column's "
    "type changed to store it",                                                            // TypeMismatch
    "column `{column}` is not nullable and the batch does not carry it",                   // MissingColumn
    "column `{column}` is not nullable and the batch carries a null in it",                // NullInNonNullable
    "field `{column}` cannot hold {value} as `{data_type}`",                               // ValueOutOfRange
    "field `{column}` holds the integer {value}, which a float column cannot hold exactly: it would read "
    "back as {stored}",                                                                    // IntegerNotExactInFloat
    "field `{column}` is an array of more than one type ({types})",                        // MixedArray
    "adding {fields} would take the table over its cap of {cap} fields (it has {current}); raise "
    "`max_fields` in the schema or fix the producer",                                      // FieldCapExceeded
    "field `{path}` nests deeper than the table's cap of {cap} levels",                    // DepthExceeded
    "`{setting}` cannot be {value}; the most this engine admits is {cap}",                 // CapExceeded
    "column `{column}` has an unusable type: {reason}",                                    // InvalidType
    "column `{column}` is new and needs a type",                                           // TypeRequired
    "field `{path}` nests under live column `{column}`; a document cannot add a column beneath one the "
    "table already has",                                                                   // PathShadowsColumn
    "column `{column}` has no field `{field}`; a struct column's fields are the ones it was declared with, "
    "so add it with a schema change first",                                                // UnknownStructField
    "field `{path}` is an array inside an array of objects, which has no single position per element to "
    "hold it",                                                                             // NestedArray
    "duplicate column name: {name}",                                                       // DuplicateColumn
    "{reason}",                                                                            // Invalid
    "the name `{name}` is taken by a live column",                                         // NameTaken
    "no live column has id {id}",                                                          // UnknownFieldId
    "column `{column}` cannot become non-nullable while the table holds rows",             // NotEmpty
    "`{attribute}` is part of the table's identity and cannot change; create a new table",  // IdentityChange
    "column `{column}` backs the table's vector index and cannot be dropped or retyped",   // BacksGlobalVectorIndex
    "column `{column}` is still converting; run optimize before changing its type again",  // ConversionInProgress
    "the schema is at version {current}, not {expected}; re-read it and resubmit",         // SchemaConflict
    "column `{column}` cannot carry that index: {reason}",                                 // InvalidIndex
    "row {row} cannot be mapped: {reason}",                                                // InvalidRow
    "table `{name}` already exists",                                                       // TableExists
});

// One payload field: its name, its display text, and whether the debug form quotes it.
struct Field {
  const char* name;
  std::string text;
  bool quoted = true;
};
using Fields = std::vector<Field>;

std::string num(uint64_t v) { return std::to_string(v); }

Fields fields(const SchemaError::Column& p) { return {{"column", p.column}}; }
Fields fields(const SchemaError::TypeChange& p) {
  return {{"column", p.column}, {"frozen", type_display(p.frozen), false}, {"offered", type_display(p.offered), false}};
}
Fields fields(const SchemaError::OutOfRange& p) {
  return {{"column", p.column}, {"value", p.value}, {"data_type", p.data_type}};
}
Fields fields(const SchemaError::InexactInteger& p) {
  return {{"column", p.column}, {"value", int128_to_string(p.value), false}, {"stored", plain_double(p.stored), false}};
}
Fields fields(const SchemaError::MixedTypes& p) { return {{"column", p.column}, {"types", quoted_list(p.types), false}}; }
Fields fields(const SchemaError::FieldCap& p) {
  return {{"fields", quoted_list(p.fields), false}, {"cap", num(p.cap), false}, {"current", num(p.current), false}};
}
Fields fields(const SchemaError::Depth& p) { return {{"path", p.path}, {"cap", num(p.cap), false}}; }
Fields fields(const SchemaError::Cap& p) {
  return {{"setting", p.setting}, {"value", num(p.value), false}, {"cap", num(p.cap), false}};
}
Fields fields(const SchemaError::ColumnReason& p) { return {{"column", p.column}, {"reason", p.reason}}; }
Fields fields(const SchemaError::PathUnder& p) { return {{"path", p.path}, {"column", p.column}}; }
Fields fields(const SchemaError::StructField& p) { return {{"column", p.column}, {"field", p.field}}; }
Fields fields(const SchemaError::Path& p) { return {{"path", p.path}}; }
Fields fields(const SchemaError::Name& p) { return {{"name", p.name}}; }
Fields fields(const SchemaError::Reason& p) { return {{"reason", p.reason}}; }
Fields fields(const SchemaError::Attribute& p) { return {{"attribute", p.attribute}}; }
Fields fields(const SchemaError::FieldIdNumber& p) { return {{"id", num(p.id), false}}; }
Fields fields(const SchemaError::Versions& p) {
  return {{"expected", num(p.expected), false}, {"current", num(p.current), false}};
}
Fields fields(const SchemaError::RowReason& p) { return {{"row", num(p.row), false}, {"reason", p.reason}}; }

Fields fields_of(const SchemaError::Payload& p) {
  return std::visit([](const auto& v) { return fields(v); }, p);
}

const std::string kNoText;

}  // namespace

const std::string& SchemaError::text() const {
  return std::visit(
      [](const auto& v) -> const std::string& {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Path> || std::is_same_v<V, Depth> || std::is_same_v<V, PathUnder>)
          return v.path;
        else if constexpr (std::is_same_v<V, Name>) return v.name;
        else if constexpr (std::is_same_v<V, Cap>) return v.setting;
        else if constexpr (std::is_same_v<V, Attribute>) return v.attribute;
        else if constexpr (std::is_same_v<V, Reason>) return v.reason;
        else if constexpr (requires { v.column; }) return v.column;
        else return kNoText;
      },
      payload_);
}

std::string SchemaError::to_string() const {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (auto& f : fields_of(payload_)) args.push_back(fmt::arg(f.name, std::move(f.text)));
  return fmt::vformat(kFormats[kind_], args);
}

std::string SchemaError::debug_string() const {
  std::vector<std::string> shown;
  for (const auto& f : fields_of(payload_))
    shown.push_back(fmt::format("{}: {}", f.name, f.quoted ? quoted(f.text) : f.text));
  return fmt::format("{} {{ {} }}", kind_name(kind_), fmt::join(shown, ", "));
}

}  // namespace korvel::supertable::schema

namespace korvel::error {

KorvelError to_korvel(supertable::schema::SchemaError e) {
  std::string message = e.to_string();
  return KorvelError::with_detail(KorvelError::Kind::Schema, std::move(message), std::move(e));
}

const supertable::schema::SchemaError* schema_error_of(const KorvelError& e) {
  return e.detail<supertable::schema::SchemaError>();
}

}  // namespace korvel::error
