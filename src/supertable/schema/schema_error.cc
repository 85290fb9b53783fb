/*
 * Builds, compares and renders schema errors. Each factory fixes a kind and puts its arguments
 * into general slots: two texts, a list of names, two numbers, a 128-bit integer, a double and two
 * types. What a slot means depends on the kind, so a factory and both renderers must agree on it,
 * and a change to one needs the matching change in the others. to_string gives a sentence for
 * users, debug_string a compact form with labelled values. The functions at the end wrap an error
 * in the general KorvelError and get it back by type.
 */
#include "supertable/schema/schema_error.h"

#include <arrow/type.h>
#include <fmt/format.h>

#include <charconv>

#include "utils/korvel_error.h"
#include "supertable/schema/type_display.h"
#include "utils/int128.h"

namespace korvel::supertable::schema {

// Digits come out lowest first, so the sign is appended last and the string is reversed: -120
// gives `021`, then `021-`, then `-120`. Zero returns early because the loop would produce no
// digit for it.
std::string int128_to_string(Int128 v) {
  if (v == 0) return "0";
  bool neg = v < 0;
  // The cast comes before the negation for the sake of the minimum value: -2^127 has no positive
  // signed counterpart, so negating it as signed would overflow, whereas unsigned arithmetic wraps
  // modulo 2^128 to exactly 2^127.
  UInt128 u = neg ? -static_cast<UInt128>(v) : static_cast<UInt128>(v);
  std::string digits;
  while (u) {
    digits += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

// These strings open each debug_string rendering, so renaming one changes that output; to_string
// does not use them.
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
  // The switch has no default, so compilers that warn about unhandled enum values can point out a
  // kind added without a name. This return serves only values that no case lists.
  return "Invalid";
}

// Generates the factories that take a single text. The `field` parameter is replaced by a member
// name, so `e.field` becomes the slot given at each use.
#define KORVEL_TEXT_ERR(fn, K, field)          \
  SchemaError SchemaError::fn(std::string v) { \
    SchemaError e(Kind::K);                    \
    e.field = std::move(v);                    \
    return e;                                  \
  }
// The text is not a column name for every kind: nested_array holds a path, table_exists a table
// name, identity_change an attribute and invalid a whole message.
KORVEL_TEXT_ERR(missing_column, MissingColumn, text_)
KORVEL_TEXT_ERR(null_in_non_nullable, NullInNonNullable, text_)
KORVEL_TEXT_ERR(type_required, TypeRequired, text_)
KORVEL_TEXT_ERR(nested_array, NestedArray, text_)
KORVEL_TEXT_ERR(duplicate_column, DuplicateColumn, text_)
KORVEL_TEXT_ERR(invalid, Invalid, text_)
KORVEL_TEXT_ERR(name_taken, NameTaken, text_)
KORVEL_TEXT_ERR(not_empty, NotEmpty, text_)
KORVEL_TEXT_ERR(identity_change, IdentityChange, text_)
KORVEL_TEXT_ERR(backs_global_vector_index, BacksGlobalVectorIndex, text_)
KORVEL_TEXT_ERR(conversion_in_progress, ConversionInProgress, text_)
KORVEL_TEXT_ERR(table_exists, TableExists, text_)
#undef KORVEL_TEXT_ERR

#define KORVEL_TEXT2_ERR(fn, K)                               \
  SchemaError SchemaError::fn(std::string a, std::string b) { \
    SchemaError e(Kind::K);                                   \
    e.text_ = std::move(a);                                   \
    e.text2_ = std::move(b);                                  \
    return e;                                                 \
  }
KORVEL_TEXT2_ERR(invalid_type, InvalidType)
KORVEL_TEXT2_ERR(path_shadows_column, PathShadowsColumn)
KORVEL_TEXT2_ERR(unknown_struct_field, UnknownStructField)
KORVEL_TEXT2_ERR(invalid_index, InvalidIndex)
#undef KORVEL_TEXT2_ERR

SchemaError SchemaError::type_mismatch(std::string column, TypePtr frozen, TypePtr offered) {
  // `frozen` is the table's type and `offered` the batch's. Both parameters have the same C++
  // type, so swapped arguments would compile and reverse the message. They are kept as types, not
  // text, which lets operator== compare their structure.
  SchemaError e(Kind::TypeMismatch);
  e.text_ = std::move(column);
  e.frozen_ = std::move(frozen);
  e.offered_ = std::move(offered);
  return e;
}

SchemaError SchemaError::value_out_of_range(std::string column, std::string value,
                                            std::string data_type) {
  // The column and the value take both text slots, so the type's name goes in as the sole entry of
  // names_, and the renderers read it back as names_[0].
  SchemaError e(Kind::ValueOutOfRange);
  e.text_ = std::move(column);
  e.text2_ = std::move(value);
  e.names_ = {std::move(data_type)};
  return e;
}

SchemaError SchemaError::integer_not_exact_in_float(std::string column, Int128 value,
                                                    double stored) {
  // Both numbers are kept so the message can show the difference. For example, 9007199254740993
  // (2^53 + 1) lies between two doubles, and the nearest one by the usual rounding is
  // 9007199254740992.
  SchemaError e(Kind::IntegerNotExactInFloat);
  e.text_ = std::move(column);
  e.i128_ = value;
  e.f64_ = stored;
  return e;
}

SchemaError SchemaError::mixed_array(std::string column, std::vector<std::string> types) {
  SchemaError e(Kind::MixedArray);
  e.text_ = std::move(column);
  e.names_ = std::move(types);
  return e;
}

SchemaError SchemaError::field_cap_exceeded(std::vector<std::string> fields, uint32_t cap,
                                            uint32_t current) {
  // The current count excludes the listed fields, as resolve_batch passes the schema's size before
  // any addition.
  SchemaError e(Kind::FieldCapExceeded);
  e.names_ = std::move(fields);
  e.n1_ = cap;
  e.n2_ = current;
  return e;
}

SchemaError SchemaError::depth_exceeded(std::string path, uint32_t cap) {
  SchemaError e(Kind::DepthExceeded);
  e.text_ = std::move(path);
  e.n1_ = cap;
  return e;
}

SchemaError SchemaError::cap_exceeded(std::string setting, uint32_t value, uint32_t cap) {
  // Here n1_ is the refused value and n2_ the cap, whereas field_cap_exceeded and depth_exceeded
  // keep their cap in n1_. A format call copied between these kinds would compile and print the
  // wrong number as the cap.
  SchemaError e(Kind::CapExceeded);
  e.text_ = std::move(setting);
  e.n1_ = value;
  e.n2_ = cap;
  return e;
}

SchemaError SchemaError::unknown_field_id(uint32_t id) {
  SchemaError e(Kind::UnknownFieldId);
  e.n1_ = id;
  return e;
}

SchemaError SchemaError::schema_conflict(uint32_t expected, uint32_t current) {
  SchemaError e(Kind::SchemaConflict);
  e.n1_ = expected;
  e.n2_ = current;
  return e;
}

SchemaError SchemaError::invalid_row(uint64_t row, std::string reason) {
  // The row number is 64 bits wide, unlike the 32-bit caps, ids and versions, so n1_ must stay
  // wide enough for it. The reason goes into text2_, as it does for invalid_type and
  // invalid_index, and text_ is left unset.
  SchemaError e(Kind::InvalidRow);
  e.n1_ = row;
  e.text2_ = std::move(reason);
  return e;
}

// Single texts are inserted as they are, while debug_string passes them through quoted(); lists of
// names go through quoted_list in both.
std::string SchemaError::to_string() const {
  switch (kind_) {
    case Kind::TypeMismatch:
      return fmt::format(
          "column `{}` is `{}` but the batch carries `{}`; apply the schema with the column's "
          "type changed to store it",
          text_, type_display(frozen_), type_display(offered_));
    case Kind::MissingColumn:
      return fmt::format("column `{}` is not nullable and the batch does not carry it", text_);
    case Kind::NullInNonNullable:
      return fmt::format("column `{}` is not nullable and the batch carries a null in it", text_);
    case Kind::ValueOutOfRange:
      // Reading names_[0] from an empty vector would be undefined behaviour, so an error without a
      // type name shows an empty one instead.
      return fmt::format("field `{}` cannot hold {} as `{}`", text_, text2_,
                         names_.empty() ? std::string() : names_[0]);
    case Kind::IntegerNotExactInFloat:
      return fmt::format(
          "field `{}` holds the integer {}, which a float column cannot hold exactly: it would "
          "read back as {}",
          text_, int128_to_string(i128_), plain_double(f64_));
    case Kind::MixedArray:
      return fmt::format("field `{}` is an array of more than one type ({})", text_,
                         quoted_list(names_));
    case Kind::FieldCapExceeded:
      return fmt::format(
          "adding {} would take the table over its cap of {} fields (it has {}); raise "
          "`max_fields` in the schema or fix the producer",
          quoted_list(names_), n1_, n2_);
    case Kind::DepthExceeded:
      return fmt::format("field `{}` nests deeper than the table's cap of {} levels", text_, n1_);
    case Kind::CapExceeded:
      return fmt::format("`{}` cannot be {}; the most this engine admits is {}", text_, n1_, n2_);
    case Kind::InvalidType:
      return fmt::format("column `{}` has an unusable type: {}", text_, text2_);
    case Kind::TypeRequired:
      return fmt::format("column `{}` is new and needs a type", text_);
    case Kind::PathShadowsColumn:
      return fmt::format(
          "field `{}` nests under live column `{}`; a document cannot add a column beneath one "
          "the table already has",
          text_, text2_);
    case Kind::UnknownStructField:
      return fmt::format(
          "column `{}` has no field `{}`; a struct column's fields are the ones it was declared "
          "with, so add it with a schema change first",
          text_, text2_);
    case Kind::NestedArray:
      return fmt::format(
          "field `{}` is an array inside an array of objects, which has no single position per "
          "element to hold it",
          text_);
    case Kind::DuplicateColumn: return fmt::format("duplicate column name: {}", text_);
    // The caller supplied the complete message, such as the case collision text from
    // resolve_batch, so nothing is added around it.
    case Kind::Invalid: return text_;
    case Kind::NameTaken: return fmt::format("the name `{}` is taken by a live column", text_);
    case Kind::UnknownFieldId: return fmt::format("no live column has id {}", n1_);
    case Kind::NotEmpty:
      return fmt::format("column `{}` cannot become non-nullable while the table holds rows",
                         text_);
    case Kind::IdentityChange:
      return fmt::format(
          "`{}` is part of the table's identity and cannot change; create a new table", text_);
    case Kind::BacksGlobalVectorIndex:
      return fmt::format(
          "column `{}` backs the table's vector index and cannot be dropped or retyped", text_);
    case Kind::ConversionInProgress:
      return fmt::format(
          "column `{}` is still converting; run optimize before changing its type again", text_);
    case Kind::SchemaConflict:
      // The slots are printed in reverse: with expected 3 and current 5, the text says the schema
      // is at version 5, not 3.
      return fmt::format("the schema is at version {}, not {}; re-read it and resubmit", n2_, n1_);
    case Kind::InvalidIndex:
      return fmt::format("column `{}` cannot carry that index: {}", text_, text2_);
    case Kind::InvalidRow: return fmt::format("row {} cannot be mapped: {}", n1_, text2_);
    case Kind::TableExists: return fmt::format("table `{}` already exists", text_);
  }
  return text_;
}

// Doubled braces in the format strings print as single ones, so an unknown field id 7 reads
// `UnknownFieldId { id: 7 }`.
std::string SchemaError::debug_string() const {
  const char* n = kind_name(kind_);
  auto q = [](const std::string& s) { return quoted(s); };
  switch (kind_) {
    case Kind::TypeMismatch:
      return fmt::format("{} {{ column: {}, frozen: {}, offered: {} }}", n, q(text_),
                         type_display(frozen_), type_display(offered_));
    case Kind::ValueOutOfRange:
      return fmt::format("{} {{ column: {}, value: {}, data_type: {} }}", n, q(text_), q(text2_),
                         q(names_.empty() ? std::string() : names_[0]));
    case Kind::IntegerNotExactInFloat:
      return fmt::format("{} {{ column: {}, value: {}, stored: {} }}", n, q(text_),
                         int128_to_string(i128_), plain_double(f64_));
    case Kind::MixedArray:
      return fmt::format("{} {{ column: {}, types: {} }}", n, q(text_), quoted_list(names_));
    case Kind::FieldCapExceeded:
      return fmt::format("{} {{ fields: {}, cap: {}, current: {} }}", n, quoted_list(names_), n1_,
                         n2_);
    case Kind::DepthExceeded:
      return fmt::format("{} {{ path: {}, cap: {} }}", n, q(text_), n1_);
    case Kind::CapExceeded:
      return fmt::format("{} {{ setting: {}, value: {}, cap: {} }}", n, q(text_), n1_, n2_);
    // These two kinds can share a case because both keep the column in text_ and the reason in
    // text2_.
    case Kind::InvalidType:
    case Kind::InvalidIndex:
      return fmt::format("{} {{ column: {}, reason: {} }}", n, q(text_), q(text2_));
    case Kind::PathShadowsColumn:
      return fmt::format("{} {{ path: {}, column: {} }}", n, q(text_), q(text2_));
    case Kind::UnknownStructField:
      return fmt::format("{} {{ column: {}, field: {} }}", n, q(text_), q(text2_));
    case Kind::NestedArray: return fmt::format("{} {{ path: {} }}", n, q(text_));
    case Kind::DuplicateColumn:
    case Kind::NameTaken:
    case Kind::TableExists: return fmt::format("{} {{ name: {} }}", n, q(text_));
    case Kind::Invalid: return fmt::format("{} {{ reason: {} }}", n, q(text_));
    case Kind::IdentityChange: return fmt::format("{} {{ attribute: {} }}", n, q(text_));
    case Kind::UnknownFieldId: return fmt::format("{} {{ id: {} }}", n, n1_);
    case Kind::SchemaConflict:
      return fmt::format("{} {{ expected: {}, current: {} }}", n, n1_, n2_);
    case Kind::InvalidRow: return fmt::format("{} {{ row: {}, reason: {} }}", n, n1_, q(text2_));
    // Handles the kinds whose only content is a column name in text_, such as MissingColumn and
    // NotEmpty. A new kind that fills other slots needs its own case, or their values are left
    // out, and the default keeps the usual missing-case warning from showing it.
    default: return fmt::format("{} {{ column: {} }}", n, q(text_));
  }
}

bool SchemaError::operator==(const SchemaError& o) const {
  // Two absent types are equal, and an absent one never equals a present one. Present types are
  // compared by content, metadata included, so identical types built separately still match.
  auto same_type = [](const TypePtr& a, const TypePtr& b) {
    if (!a || !b) return a == b;
    return a->Equals(*b, true);
  };
  // Compares all slots whatever the kind uses. NaN is unequal even to itself, so `x != x` detects
  // it on both sides; without that test, an error storing NaN would differ from its own copy.
  return kind_ == o.kind_ && text_ == o.text_ && text2_ == o.text2_ && names_ == o.names_ &&
         n1_ == o.n1_ && n2_ == o.n2_ && i128_ == o.i128_ &&
         (f64_ == o.f64_ || (f64_ != f64_ && o.f64_ != o.f64_)) && same_type(frozen_, o.frozen_) &&
         same_type(offered_, o.offered_);
}

}  // namespace korvel::supertable::schema

namespace korvel::error {

KorvelError to_korvel(supertable::schema::SchemaError e) {
  // The message must be rendered before `e` is moved into the detail, since its texts and names
  // cannot be relied on afterwards.
  std::string message = e.to_string();
  return KorvelError::with_detail(KorvelError::Kind::Schema, std::move(message), std::move(e));
}

// The counterpart of to_korvel: it asks for the detail under the same type that was stored, which
// gives callers the structured error and not just its message.
const supertable::schema::SchemaError* schema_error_of(const KorvelError& e) {
  return e.detail<supertable::schema::SchemaError>();
}

}  // namespace korvel::error
