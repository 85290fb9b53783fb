/*
 * Turns parsed JSON rows into one Arrow record batch in two passes. The first goes row by row:
 * flatten yields (path, leaf) pairs, and observe notes each leaf's kind in its Column before the
 * leaf is stored there. The second goes column by column: settle_kind picks one kind, resolve_type
 * picks the Arrow type, check_float_exactness may still refuse it, and build_array makes the
 * array. The second pass needs every row read first, because a single value can change the type of
 * its whole column.
 */
#include "dynamic/rows.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cmath>
#include <unordered_map>

#include "supertable/schema/type_display.h"
#include "utils/int128.h"

namespace korvel::dynamic {

using supertable::schema::type_display;

namespace {

// Up to these magnitudes every integer has an exact double (2^53) or float (2^24).
// 9007199254740993 and 16777217 are the first that do not.
constexpr uint64_t k2p53 = 9007199254740992ull;
constexpr uint64_t k2p24 = 16777216ull;

const supertable::schema::FieldDef* schema_field(const TableSchema& s, const std::string& path) {
  return s.find(path);
}

// Null means the schema has no such path; callers take that as no type to aim for.
DataTypePtr schema_type_of(const TableSchema& s, const std::string& path) {
  const auto* f = schema_field(s, path);
  return f ? f->data_type : nullptr;
}

bool is_int(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

// Magnitude of an integer JSON value (unsigned or signed).
UInt128 magnitude(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  int64_t i = v.get<int64_t>();
  // Widening comes before negating, because -INT64_MIN does not fit in int64_t.
  return i < 0 ? static_cast<UInt128>(-static_cast<Int128>(i)) : static_cast<UInt128>(i);
}

Int128 as_i128(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<Int128>(v.get<uint64_t>());
  return v.get<int64_t>();
}

// Comparing in 128 bits lets signed and unsigned values share one test: 2^63 fails INT64 and
// passes UINT64, and -1 fails every unsigned type.
bool int_fits(const Json& v, arrow::Type::type t) {
  Int128 x = as_i128(v);
  switch (t) {
    case arrow::Type::INT8: return x >= INT8_MIN && x <= INT8_MAX;
    case arrow::Type::INT16: return x >= INT16_MIN && x <= INT16_MAX;
    case arrow::Type::INT32: return x >= INT32_MIN && x <= INT32_MAX;
    case arrow::Type::INT64: return x >= INT64_MIN && x <= INT64_MAX;
    case arrow::Type::UINT8: return x >= 0 && x <= UINT8_MAX;
    case arrow::Type::UINT16: return x >= 0 && x <= UINT16_MAX;
    case arrow::Type::UINT32: return x >= 0 && x <= UINT32_MAX;
    case arrow::Type::UINT64: return x >= 0 && x <= static_cast<Int128>(UINT64_MAX);
    default: return false;
  }
}

// Rounding is accepted, loss of the value is not: 0.1 passes, 1e39 turns infinite and fails, and
// 1e-50 turns into zero and fails.
bool float32_ok(const Json& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  float f = static_cast<float>(d);
  if (!std::isfinite(f)) return false;
  return !(d != 0.0 && f == 0.0f);
}

// Accepts a null type and answers false, so callers need no check of their own.
bool is_decimal(const DataTypePtr& t) {
  return t && (t->id() == arrow::Type::DECIMAL128 || t->id() == arrow::Type::DECIMAL256);
}

bool decimal_reads(const Json& v, const arrow::DataType& t) {
  const auto& d = static_cast<const arrow::DecimalType&>(t);
  return decimal_unscaled(v, static_cast<uint8_t>(d.precision()), static_cast<int8_t>(d.scale()),
                          t.id() == arrow::Type::DECIMAL128 ? 38 : 76)
      .has_value();
}

// True for a column without values. Null array elements never reach the predicate, since values()
// leaves them out.
template <class Pred>
bool all_values(const Column& c, Pred p) {
  for (const Json* v : c.values())
    if (!p(*v)) return false;
  return true;
}

bool kinds_subset(const std::vector<Kind>& kinds, std::initializer_list<Kind> allowed) {
  for (Kind k : kinds)
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return false;
  return true;
}

}  // namespace

DataTypePtr default_type(Kind k) {
  switch (k) {
    case Kind::Bool: return arrow::boolean();
    case Kind::Int: return arrow::int64();
    case Kind::Float: return arrow::float64();
    case Kind::String: return arrow::large_utf8();
    case Kind::Object: return arrow::struct_({});
  }
  return arrow::null();
}

// Struct leaves contribute their whole object. The pointers are borrowed from the input rows.
std::vector<const Json*> Column::values() const {
  std::vector<const Json*> out;
  for (const auto& [row, leaf] : leaves) {
    if (const auto* s = std::get_if<Leaf::Scalar>(&leaf.v)) out.push_back(s->value);
    else if (const auto* a = std::get_if<Leaf::Array>(&leaf.v)) {
      for (const Json* e : a->values)
        if (e) out.push_back(e);
    } else if (const auto* st = std::get_if<Leaf::Struct>(&leaf.v)) {
      out.push_back(st->object);
    }
  }
  return out;
}

// ---------------------------------------------------------------- flatten

Result<void, SchemaError> flatten(const Json& object, const std::string& prefix, uint32_t depth,
                                  uint32_t cap, std::vector<std::pair<std::string, Leaf>>& out,
                                  const TableSchema& schema, uint64_t row) {
  for (const auto& [key, value] : object.items()) {
    // Dots inside keys are not escaped, so {"a.b": 1, "a": {"b": 2}} yields the path a.b twice;
    // rows_to_batch refuses such a row.
    std::string path = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
    // An explicit null leaves no trace, exactly like a missing key.
    if (value.is_null()) continue;
    if (value.is_boolean() || value.is_number() || value.is_string()) {
      out.emplace_back(std::move(path), Leaf{Leaf::Scalar{&value}});
      continue;
    }
    if (value.is_object()) {
      // An object stays whole only where the schema has a struct at its path; otherwise its keys
      // become paths of their own.
      auto st = schema_type_of(schema, path);
      if (st && st->id() == arrow::Type::STRUCT) {
        out.emplace_back(std::move(path), Leaf{Leaf::Struct{&value}});
        continue;
      }
      // Top-level keys have depth 1. With a cap of 2, {"a": {"b": 1}} passes, while {"a": {"b":
      // {"c": 1}}} fails at a.b. The test comes before the recursion, so the cap also bounds the
      // stack.
      if (depth + 1 > cap) return unexpected(SchemaError::depth_exceeded(path, cap));
      KORVEL_TRY(flatten(value, path, depth + 1, cap, out, schema, row));
      continue;
    }
    if (!value.is_array()) continue;  // binary values do not occur in parsed JSON
    // An empty array is kept as a leaf, since it differs from a missing value. It must be handled
    // before the all_of test below, which is true for an empty range.
    if (value.empty()) {
      out.emplace_back(std::move(path), Leaf{Leaf::Array{}});
      continue;
    }
    // One null among objects makes this false, and the first object then ends the call as a mixed
    // array.
    bool all_objects = std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); });
    if (!all_objects) {
      Leaf::Array arr;
      for (const Json& e : value) {
        if (e.is_null()) arr.values.push_back(nullptr);
        else if (e.is_array()) return unexpected(SchemaError::mixed_array(path, {"array"}));
        else if (e.is_object()) return unexpected(SchemaError::mixed_array(path, {"object"}));
        else arr.values.push_back(&e);
      }
      out.emplace_back(std::move(path), Leaf{std::move(arr)});
      continue;
    }
    if (depth + 1 > cap) return unexpected(SchemaError::depth_exceeded(path, cap));
    // An array of objects is turned into one list per path, aligned by element. [{"a": 1}, {"b":
    // 2}, {"a": 3}] under x gives x.a = [1, null, 3] and x.b = [null, 2, null].
    std::vector<std::pair<std::string, std::vector<const Json*>>> lists;
    std::unordered_map<std::string, size_t> index;
    size_t element = 0;
    for (const Json& e : value) {
      std::vector<std::pair<std::string, Leaf>> sub;
      KORVEL_TRY(flatten(e, path, depth + 1, cap, sub, schema, row));
      std::vector<size_t> filled;
      for (auto& [sub_path, leaf] : sub) {
        const auto* scalar = std::get_if<Leaf::Scalar>(&leaf.v);
        // An element may hold only scalars once flattened: an inner array, even an empty one, or
        // an object kept whole as a struct is refused.
        if (!scalar) return unexpected(SchemaError::nested_array(sub_path));
        auto it = index.find(sub_path);
        size_t slot;
        if (it == index.end()) {
          slot = lists.size();
          index.emplace(sub_path, slot);
          // A path first met at a later element starts with one null for each element before it.
          lists.emplace_back(sub_path, std::vector<const Json*>(element, nullptr));
        } else {
          slot = it->second;
          // Before an element writes, its list holds exactly element entries; a longer one was
          // already written by this same element.
          if (lists[slot].second.size() > element)
            return unexpected(SchemaError::invalid_row(
                row, fmt::format("two keys flatten to the same path `{}`", sub_path)));
        }
        lists[slot].second.push_back(scalar->value);
      }
      ++element;
      // Pads the paths this element lacked, which restores equal lengths before the next element.
      for (auto& [p, l] : lists)
        if (l.size() < element) l.push_back(nullptr);
    }
    for (auto& [p, l] : lists) out.emplace_back(std::move(p), Leaf{Leaf::Array{std::move(l)}});
  }
  return {};
}

// ---------------------------------------------------------------- observe

Result<void, SchemaError> observe(Column& c, const Leaf& leaf) {
  // Keeps kinds free of duplicates and in order of first appearance; settle_kind counts them and
  // names the first two in its mismatch error.
  auto add_kind = [&](Kind k) {
    if (std::find(c.kinds.begin(), c.kinds.end(), k) == c.kinds.end()) c.kinds.push_back(k);
  };
  auto kind_of = [&](const Json& v) -> Result<void, SchemaError> {
    if (v.is_boolean()) add_kind(Kind::Bool);
    else if (v.is_number_integer()) add_kind(Kind::Int);
    else if (v.is_number_float()) add_kind(Kind::Float);
    else if (v.is_string()) add_kind(Kind::String);
    else return unexpected(SchemaError::mixed_array(c.path, {v.type_name()}));
    return {};
  };
  const bool has_object = std::find(c.kinds.begin(), c.kinds.end(), Kind::Object) != c.kinds.end();
  if (std::holds_alternative<Leaf::Struct>(leaf.v)) {
    // A struct is accepted only by a column that has seen nothing yet or only structs. An earlier
    // empty array leaves no kind behind, hence the separate is_array test.
    if (!c.is_array && (c.kinds.empty() || (c.kinds.size() == 1 && has_object))) {
      add_kind(Kind::Object);
      return {};
    }
    return unexpected(SchemaError::mixed_array(c.path, {"object", "scalar"}));
  }
  if (has_object) return unexpected(SchemaError::mixed_array(c.path, {"object", "scalar"}));
  if (const auto* a = std::get_if<Leaf::Array>(&leaf.v)) {
    // Kinds without is_array mean that an earlier row held a scalar. Null elements add no kind, so
    // a column of empty or all-null arrays ends with is_array set and kinds empty.
    if (!c.is_array && !c.kinds.empty()) return unexpected(SchemaError::mixed_array(c.path, {"array", "scalar"}));
    c.is_array = true;
    for (const Json* e : a->values)
      if (e) KORVEL_TRY(kind_of(*e));
    return {};
  }
  if (c.is_array) return unexpected(SchemaError::mixed_array(c.path, {"array", "scalar"}));
  return kind_of(*std::get<Leaf::Scalar>(leaf.v).value);
}

// ---------------------------------------------------------------- settle and type

Result<Kind, SchemaError> Column::settle_kind(const DataTypePtr& s) const {
  // rows_to_batch handles columns without kinds before it calls this.
  if (kinds.empty()) return unexpected(SchemaError::invalid_row(0, fmt::format("path `{}` has no values", path)));
  if (kinds.size() == 1) return kinds[0];
  // Integers beside floats are accepted here without looking at their size; check_float_exactness
  // tests them once the type is known.
  if (kinds.size() == 2 && kinds_subset(kinds, {Kind::Int, Kind::Float})) return Kind::Float;
  // Mixed integers and strings are allowed only if the schema's timestamp type reads every value.
  // String is then the kind under which resolve_type repeats that reading and picks the timestamp
  // type.
  if (s && s->id() == arrow::Type::TIMESTAMP && kinds_subset(kinds, {Kind::Int, Kind::String}) &&
      all_values(*this, [&](const Json& v) { return timestamp_value(v, *s).has_value(); }))
    return Kind::String;
  // The pair of Int and Float has already returned above, so strings are among the kinds here.
  if (is_decimal(s) && kinds_subset(kinds, {Kind::Int, Kind::Float, Kind::String}) &&
      all_values(*this, [&](const Json& v) { return decimal_reads(v, *s); }))
    return Kind::String;
  if (is_array) {
    std::vector<std::string> names;
    for (Kind k : kinds) names.push_back(type_display(default_type(k)));
    return unexpected(SchemaError::mixed_array(path, std::move(names)));
  }
  return unexpected(SchemaError::type_mismatch(path, default_type(kinds[0]), default_type(kinds[1])));
}

// The schema's type is used only if all values of the column fit it; one misfit moves the whole
// column to the kind's default type. e is the schema type a single value is compared with: the
// element type for array columns, null if the shapes do not match.
DataTypePtr resolve_type(const Column& c, Kind kind, const DataTypePtr& s) {
  DataTypePtr e;
  if (s) {
    switch (s->id()) {
      case arrow::Type::LIST:
      case arrow::Type::LARGE_LIST: e = c.is_array ? s->field(0)->type() : s; break;
      case arrow::Type::FIXED_SIZE_LIST: {
        if (!c.is_array) {
          e = s;
          break;
        }
        // A fixed-size list is kept whole or not at all. With a list size of 3, rows [1, 2, 3] and
        // [] keep it, but one row [1, 2] turns the column into an ordinary list of the default
        // type. Null elements count toward the length.
        const auto& fsl = static_cast<const arrow::FixedSizeListType&>(*s);
        bool vector_ok = (kind == Kind::Int || kind == Kind::Float) &&
                         fsl.value_type()->id() == arrow::Type::FLOAT;
        if (vector_ok) {
          for (const auto& [row, leaf] : c.leaves) {
            const auto* a = std::get_if<Leaf::Array>(&leaf.v);
            if (!a || (!a->values.empty() && a->values.size() != static_cast<size_t>(fsl.list_size()))) {
              vector_ok = false;
              break;
            }
          }
        }
        // Tested after the lengths; float32_ok accepts integers as well as doubles.
        if (vector_ok) vector_ok = all_values(c, float32_ok);
        if (vector_ok) return s;
        break;
      }
      default: e = c.is_array ? nullptr : s;
    }
  }
  // A null e becomes NA, which matches no case below, so the default type is chosen.
  const auto eid = e ? e->id() : arrow::Type::NA;
  DataTypePtr t;
  switch (kind) {
    case Kind::Object: t = (e && eid == arrow::Type::STRUCT) ? e : arrow::struct_({}); break;
    case Kind::Bool: t = arrow::boolean(); break;
    case Kind::Int:
      switch (eid) {
        case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
        case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
          // A single 300 in an INT8 column makes the whole column int64.
          t = all_values(c, [&](const Json& v) { return is_int(v) && int_fits(v, eid); }) ? e : nullptr;
          break;
        case arrow::Type::FLOAT:
          // The limit keeps integers exact in a float: 16777216 passes, and 16777217 moves the
          // column to int64.
          t = all_values(c, [](const Json& v) { return is_int(v) && magnitude(v) <= k2p24; }) ? e : nullptr;
          break;
        case arrow::Type::DOUBLE:
          t = all_values(c, [](const Json& v) { return is_int(v) && magnitude(v) <= k2p53; }) ? e : nullptr;
          break;
        case arrow::Type::TIMESTAMP:
          t = all_values(c, [&](const Json& v) { return timestamp_value(v, *e).has_value(); }) ? e : nullptr;
          break;
        case arrow::Type::DECIMAL128: case arrow::Type::DECIMAL256:
          t = all_values(c, [&](const Json& v) { return decimal_reads(v, *e); }) ? e : nullptr;
          break;
        default: break;
      }
      if (!t) t = arrow::int64();
      break;
    case Kind::Float:
      // Here float accepts rounded values, including integers mixed in with doubles; only overflow
      // and collapse to zero lead to float64.
      if (eid == arrow::Type::FLOAT && all_values(c, float32_ok)) t = e;
      else if (is_decimal(e) && all_values(c, [&](const Json& v) { return decimal_reads(v, *e); })) t = e;
      else t = arrow::float64();
      break;
    case Kind::String:
      switch (eid) {
        case arrow::Type::STRING: case arrow::Type::LARGE_STRING: case arrow::Type::STRING_VIEW: t = e; break;
        case arrow::Type::TIMESTAMP:
          t = all_values(c, [&](const Json& v) { return timestamp_value(v, *e).has_value(); }) ? e : nullptr;
          break;
        case arrow::Type::DECIMAL128: case arrow::Type::DECIMAL256:
          t = all_values(c, [&](const Json& v) { return decimal_reads(v, *e); }) ? e : nullptr;
          break;
        case arrow::Type::DATE32: case arrow::Type::DATE64:
          t = all_values(c, [](const Json& v) { return date_value(v).has_value(); }) ? e : nullptr;
          break;
        default: break;
      }
      // Text that does not read as the schema's type is kept as text, so the column then differs
      // from the schema.
      if (!t) t = arrow::large_utf8();
      break;
  }
  // Up to here t is the type of one element. The list flavour follows the schema only for
  // LARGE_LIST; everything else becomes a plain list.
  if (c.is_array) {
    auto item = arrow::field("item", t, true);
    return (s && s->id() == arrow::Type::LARGE_LIST) ? arrow::large_list(item) : arrow::list(item);
  }
  return t;
}

// Matters for columns that mix integers and doubles, because resolve_type already limits pure
// integer columns to 2^53. [0.5, 9007199254740993] is refused rather than rounded.
Result<void, SchemaError> check_float_exactness(const Column& c, const arrow::DataType& type) {
  bool f64 = type.id() == arrow::Type::DOUBLE;
  if (!f64 && (type.id() == arrow::Type::LIST || type.id() == arrow::Type::LARGE_LIST ||
               type.id() == arrow::Type::FIXED_SIZE_LIST))
    f64 = type.field(0)->type()->id() == arrow::Type::DOUBLE;
  if (!f64) return {};
  for (const Json* v : c.values()) {
    // The test goes by size alone, so 2^60 is refused too, although a double can hold it.
    if (!is_int(*v) || magnitude(*v) <= k2p53) continue;
    Int128 i = as_i128(*v);
    return unexpected(SchemaError::integer_not_exact_in_float(c.path, i, static_cast<double>(i)));
  }
  return {};
}

// ---------------------------------------------------------------- rows_to_batch

Result<std::shared_ptr<arrow::RecordBatch>, SchemaError> rows_to_batch(const std::vector<Json>& rows,
                                                                       const TableSchema& schema) {
  // Columns stand in order of first appearance and index maps a path to its position. Positions
  // are used because the vector moves its elements as it grows.
  std::vector<Column> columns;
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> new_names;
  for (uint64_t r = 0; r < rows.size(); ++r) {
    const Json& row = rows[r];
    if (!row.is_object()) return unexpected(SchemaError::invalid_row(r, "a row is a JSON object"));
    std::vector<std::pair<std::string, Leaf>> pairs;
    KORVEL_TRY(flatten(row, "", 1, schema.max_depth, pairs, schema, r));
    for (auto& [path, leaf] : pairs) {
      size_t ci;
      auto it = index.find(path);
      if (it != index.end()) {
        ci = it->second;
      } else {
        if (!schema.find(path)) {
          // Checks each proper prefix of a new path: for a.b.c first a, then a.b. A schema column
          // there would have to hold a value and also act as a parent.
          for (size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1)) {
            std::string head = path.substr(0, dot);
            if (schema.find(head)) return unexpected(SchemaError::path_shadows_column(path, head));
          }
          new_names.push_back(path);
          // The cap counts the schema's fields plus the new paths of this call, and it is tested
          // as each new path appears.
          if (static_cast<uint64_t>(schema.fields.size()) + new_names.size() > schema.max_fields)
            return unexpected(SchemaError::field_cap_exceeded(new_names, schema.max_fields,
                                                              static_cast<uint32_t>(schema.fields.size())));
        }
        ci = columns.size();
        columns.push_back(Column{path, {}, {}, false});
        index.emplace(path, ci);
      }
      Column& c = columns[ci];
      // Rows are read in order, so a second leaf for the same row can only follow the last one
      // stored.
      if (!c.leaves.empty() && c.leaves.back().first == r)
        return unexpected(SchemaError::invalid_row(r, fmt::format("two keys flatten to the same path `{}`", path)));
      // observe must run before the next line moves the leaf away.
      KORVEL_TRY(observe(c, leaf));
      c.leaves.emplace_back(r, std::move(leaf));
    }
  }

  const int64_t n = static_cast<int64_t>(rows.size());
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const Column& c : columns) {
    DataTypePtr s = schema_type_of(schema, c.path);
    DataTypePtr type;
    // Only empty or all-null arrays were seen. Without a list type in the schema there is no
    // element type to give them, so the column is left out of the batch.
    if (c.kinds.empty()) {
      if (!s || (s->id() != arrow::Type::LIST && s->id() != arrow::Type::LARGE_LIST)) continue;
      type = s;
    } else {
      KORVEL_TRY_ASSIGN(Kind kind, c.settle_kind(s));
      type = resolve_type(c, kind, s);
      KORVEL_TRY(check_float_exactness(c, *type));
    }
    // Leaves exist only for rows that carry the path, so the row count is passed along to size the
    // array.
    KORVEL_TRY_ASSIGN(auto array, build_array(c, n, type));
    fields.push_back(arrow::field(c.path, type, true));
    arrays.push_back(std::move(array));
  }
  // The row count is given explicitly, so rows without any values still count, even in a batch
  // with no columns.
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), n, std::move(arrays));
  // The 0 in this error does not point at a row; the failure concerns the batch as a whole.
  if (auto st = batch->Validate(); !st.ok()) return unexpected(SchemaError::invalid_row(0, st.message()));
  return batch;
}

}  // namespace korvel::dynamic
