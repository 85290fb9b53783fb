// Arrow arrays from the leaves of a column: lists, vectors, structs and scalars.
#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "dynamic/rows.h"
#include "supertable/schema/type_display.h"

namespace korvel::dynamic {

using supertable::schema::type_display;

namespace {

// The leaf of each row (null when the row has none).
std::vector<const Leaf*> by_row(const Column& c, int64_t rows) {
  std::vector<const Leaf*> out(static_cast<size_t>(rows), nullptr);
  // Rows at or past `rows` are dropped, and if a row appears twice the later leaf wins. The
  // pointers borrow from `c.leaves`, so the column must stay alive and unchanged while they are
  // used.
  for (const auto& [row, leaf] : c.leaves)
    if (row < static_cast<uint64_t>(rows)) out[row] = &leaf;
  return out;
}

// Packs one bit per row, lowest bit first: {true, false, true} sets bits 0 and 2, giving the byte
// 5. The bitmap starts zeroed, so only valid rows need a write.
Result<std::shared_ptr<arrow::Buffer>, SchemaError> validity_bitmap(const std::vector<bool>& valid) {
  auto buf = arrow::AllocateEmptyBitmap(static_cast<int64_t>(valid.size()));
  if (!buf.ok()) return unexpected(SchemaError::invalid_row(0, buf.status().message()));
  for (size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) arrow::bit_util::SetBit((*buf)->mutable_data(), static_cast<int64_t>(i));
  return std::shared_ptr<arrow::Buffer>(std::move(*buf));
}

// The row is fixed at 0 because an Arrow status carries no row number; the column path in the
// message is what locates the failure.
SchemaError arrow_refusal(const std::string& path, const arrow::Status& st) {
  return SchemaError::invalid_row(0, fmt::format("column `{}`: {}", path, st.message()));
}

// Reads the value through the signedness it is stored with. 18446744073709551615 read as int64_t
// would print as -1 in the error.
std::string int_text(const Json& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
}

// Two outcomes for a value that does not fit the column: one that is not an integer becomes null,
// while an integer outside the range of T fails the whole column. For int8_t, "x" gives null and
// 300 gives value_out_of_range.
template <class Builder, class T>
Result<void, SchemaError> append_ints(Builder& b, const std::string& path, const std::vector<const Json*>& values,
                                      const arrow::DataType& type) {
  for (const Json* v : values) {
    // A float such as 1.0 is not stored as an integer, so it lands here as null too.
    if (!v || !v->is_number_integer()) {
      (void)b.AppendNull();
      continue;
    }
    bool fits;
    T out{};
    // Unsigned is tested first because is_number_integer is true for unsigned values as well, and
    // one above the int64_t maximum would turn negative if read by the other branch.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      fits = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      out = static_cast<T>(u);
    } else {
      int64_t i = v->get<int64_t>();
      // Both arms compile for every T, hence the casts. For an unsigned T the sign must be tested
      // before the cast: -1 becomes 18446744073709551615 as uint64_t and would pass the upper
      // bound of a uint64_t column.
      fits = std::is_signed_v<T> ? (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                    i <= static_cast<int64_t>(std::numeric_limits<T>::max()))
                                 : (i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
      out = static_cast<T>(i);
    }
    // `out` may already hold a truncated value at this point; this check must stay ahead of the
    // append so that it is discarded.
    if (!fits) return unexpected(SchemaError::value_out_of_range(path, int_text(*v), type_display(type)));
    (void)b.Append(out);
  }
  return {};
}

// Takes care of missing values so that `fn` gets a real one. `fn` has to append exactly one slot,
// value or null, or later rows shift against their neighbours.
template <class Builder, class Fn>
void append_each(Builder& b, const std::vector<const Json*>& values, Fn fn) {
  for (const Json* v : values) {
    if (!v) {
      (void)b.AppendNull();
      continue;
    }
    fn(*v);
  }
}

}  // namespace

// Yields one slot per entry of `values`, in order, with a null pointer becoming a null slot.
// build_list and build_vector rely on that count when they lay offsets or fixed strides over the
// result. Outside the decimals, a value of the wrong JSON kind turns into null instead of an
// error.
Result<std::shared_ptr<arrow::Array>, SchemaError> build_scalar_array(const std::string& path,
                                                                      const std::vector<const Json*>& values,
                                                                      const DataTypePtr& type) {
  std::unique_ptr<arrow::ArrayBuilder> base;
  auto unsupported = [&] {
    return unexpected(SchemaError::invalid_row(0, fmt::format("values cannot be mapped to `{}`", type_display(type))));
  };
  using T = arrow::Type;
  // Settles which types are convertible before a builder exists, since Arrow can make builders for
  // types that have no conversion here. A type added to this list also needs a case in the second
  // switch, whose static_casts depend on the builder matching the type id.
  switch (type->id()) {
    case T::BOOL: case T::INT8: case T::INT16: case T::INT32: case T::INT64: case T::UINT8: case T::UINT16:
    case T::UINT32: case T::UINT64: case T::FLOAT: case T::DOUBLE: case T::TIMESTAMP: case T::DATE32:
    case T::DATE64: case T::STRING: case T::LARGE_STRING: case T::STRING_VIEW: case T::DECIMAL128:
    case T::DECIMAL256:
      break;
    default: return unsupported();
  }
  if (auto st = arrow::MakeBuilder(arrow::default_memory_pool(), type, &base); !st.ok())
    return unexpected(arrow_refusal(path, st));
  (void)base->Reserve(static_cast<int64_t>(values.size()));
  switch (type->id()) {
    case T::BOOL: {
      auto& b = static_cast<arrow::BooleanBuilder&>(*base);
      append_each(b, values, [&](const Json& v) { v.is_boolean() ? (void)b.Append(v.get<bool>()) : (void)b.AppendNull(); });
      break;
    }
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // argument in two.
    case T::INT8: KORVEL_TRY((append_ints<arrow::Int8Builder, int8_t>(static_cast<arrow::Int8Builder&>(*base), path, values, *type))); break;
    case T::INT16: KORVEL_TRY((append_ints<arrow::Int16Builder, int16_t>(static_cast<arrow::Int16Builder&>(*base), path, values, *type))); break;
    case T::INT32: KORVEL_TRY((append_ints<arrow::Int32Builder, int32_t>(static_cast<arrow::Int32Builder&>(*base), path, values, *type))); break;
    case T::INT64: KORVEL_TRY((append_ints<arrow::Int64Builder, int64_t>(static_cast<arrow::Int64Builder&>(*base), path, values, *type))); break;
    case T::UINT8: KORVEL_TRY((append_ints<arrow::UInt8Builder, uint8_t>(static_cast<arrow::UInt8Builder&>(*base), path, values, *type))); break;
    case T::UINT16: KORVEL_TRY((append_ints<arrow::UInt16Builder, uint16_t>(static_cast<arrow::UInt16Builder&>(*base), path, values, *type))); break;
    case T::UINT32: KORVEL_TRY((append_ints<arrow::UInt32Builder, uint32_t>(static_cast<arrow::UInt32Builder&>(*base), path, values, *type))); break;
    case T::UINT64: KORVEL_TRY((append_ints<arrow::UInt64Builder, uint64_t>(static_cast<arrow::UInt64Builder&>(*base), path, values, *type))); break;
    case T::FLOAT: {
      auto& b = static_cast<arrow::FloatBuilder&>(*base);
      append_each(b, values, [&](const Json& v) {
        v.is_number() ? (void)b.Append(static_cast<float>(v.get<double>())) : (void)b.AppendNull();
      });
      break;
    }
    case T::DOUBLE: {
      auto& b = static_cast<arrow::DoubleBuilder&>(*base);
      append_each(b, values, [&](const Json& v) {
        if (!v.is_number()) return (void)b.AppendNull();
        // Integers beyond 2^53 round here: 9007199254740993 is stored as 9007199254740992. Nothing
        // in this function reports that; build_struct runs check_float_exactness on its fields
        // before coming here.
        double d = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                   : v.is_number_integer() ? static_cast<double>(v.get<int64_t>())
                                           : v.get<double>();
        (void)b.Append(d);
      });
      break;
    }
    case T::TIMESTAMP: {
      auto& b = static_cast<arrow::TimestampBuilder&>(*base);
      append_each(b, values, [&](const Json& v) {
        // The column type goes along because an Arrow timestamp's unit is part of its type, and
        // the appended number is counted in that unit.
        auto ts = timestamp_value(v, *type);
        ts ? (void)b.Append(*ts) : (void)b.AppendNull();
      });
      break;
    }
    case T::DATE32: {
      auto& b = static_cast<arrow::Date32Builder&>(*base);
      append_each(b, values, [&](const Json& v) {
        auto d = date_value(v);
        d ? (void)b.Append(*d) : (void)b.AppendNull();
      });
      break;
    }
    case T::DATE64: {
      auto& b = static_cast<arrow::Date64Builder&>(*base);
      append_each(b, values, [&](const Json& v) {
        auto d = date_value(v);
        // Date64 counts milliseconds, so days are multiplied by 86400000: day 19723 becomes
        // 1704067200000. Widening to int64_t comes first, as 25 days already exceed a 32-bit
        // integer.
        d ? (void)b.Append(static_cast<int64_t>(*d) * 86400000) : (void)b.AppendNull();
      });
      break;
    }
    case T::STRING: case T::LARGE_STRING: case T::STRING_VIEW: {
      for (const Json* v : values) {
        // Other JSON kinds are not turned into text: the number 5 in a string column becomes null.
        if (!v || !v->is_string()) {
          (void)base->AppendNull();
          continue;
        }
        const std::string& s = v->get_ref<const std::string&>();
        if (type->id() == T::STRING) {
          // A String column has 32-bit offsets and runs out of room near 2 GiB of text, so a
          // refused append is reported with the column's path.
          if (auto st = static_cast<arrow::StringBuilder&>(*base).Append(s); !st.ok())
            return unexpected(arrow_refusal(path, st));
        } else if (type->id() == T::LARGE_STRING) {
          (void)static_cast<arrow::LargeStringBuilder&>(*base).Append(s);
        } else {
          (void)static_cast<arrow::StringViewBuilder&>(*base).Append(s);
        }
      }
      break;
    }
    case T::DECIMAL128: case T::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(*type);
      const bool narrow = type->id() == T::DECIMAL128;
      for (const Json* v : values) {
        if (!v) {
          (void)base->AppendNull();
          continue;
        }
        // 38 and 76 are the most decimal digits the 128-bit and 256-bit types hold. Unlike the
        // scalar cases above, a present value that cannot be converted is an error here, not a
        // null.
        auto u = decimal_unscaled(*v, static_cast<uint8_t>(d.precision()), static_cast<int8_t>(d.scale()), narrow ? 38 : 76);
        if (!u) return unexpected(SchemaError::value_out_of_range(path, v->dump(), type_display(type)));
        if (narrow) {
          // Keeps the low two of the four 64-bit words, least significant first. A value of at
          // most 38 digits fits in them, and the signed cast of the upper word preserves the sign:
          // for -1 every word is all ones, which gives -1 again.
          const auto& w = u->little_endian_array();
          (void)static_cast<arrow::Decimal128Builder&>(*base).Append(
              arrow::Decimal128(static_cast<int64_t>(w[1]), w[0]));
        } else {
          (void)static_cast<arrow::Decimal256Builder&>(*base).Append(*u);
        }
      }
      break;
    }
    default: return unsupported();
  }
  std::shared_ptr<arrow::Array> out;
  if (auto st = base->Finish(&out); !st.ok()) return unexpected(SchemaError::invalid_row(0, st.message()));
  // Appending does not compare a decimal with the declared precision; full validation does so
  // value by value.
  if (type->id() == T::DECIMAL128 || type->id() == T::DECIMAL256) {
    if (auto st = out->ValidateFull(); !st.ok()) return unexpected(SchemaError::invalid_row(0, st.message()));
  }
  return out;
}

namespace {

// Flattens all rows into one child array and marks each row's end by an offset. Rows [1,2],
// missing, [], [3] give elements 1,2,3, offsets 0,2,2,2,3 and validity 1,0,1,1: a missing row and
// an empty list span the same zero elements, and only the bitmap tells them apart.
Result<std::shared_ptr<arrow::Array>, SchemaError> build_list(const Column& c, int64_t rows, const DataTypePtr& type) {
  const bool large = type->id() == arrow::Type::LARGE_LIST;
  std::vector<const Json*> elements;
  std::vector<int64_t> offsets{0};
  std::vector<bool> valid;
  for (const Leaf* leaf : by_row(c, rows)) {
    const auto* a = leaf ? std::get_if<Leaf::Array>(&leaf->v) : nullptr;
    valid.push_back(a != nullptr);
    if (a) elements.insert(elements.end(), a->values.begin(), a->values.end());
    offsets.push_back(static_cast<int64_t>(elements.size()));
  }
  // The last offset equals the element count and is the largest, so this single check makes the
  // narrowing to int32_t below lossless for all of them.
  if (!large && elements.size() > static_cast<size_t>(INT32_MAX))
    return unexpected(SchemaError::invalid_row(
        0, fmt::format("column `{}`: {} list elements exceed the 2147483647 a List column holds; "
                       "declare it as a LargeList",
                       c.path, elements.size())));
  KORVEL_TRY_ASSIGN(auto values, build_scalar_array(c.path, elements, type->field(0)->type()));
  KORVEL_TRY_ASSIGN(auto bitmap, validity_bitmap(valid));
  std::shared_ptr<arrow::Buffer> off_buf;
  if (large) {
    off_buf = arrow::Buffer::FromVector(offsets);
  } else {
    std::vector<int32_t> o32(offsets.begin(), offsets.end());
    off_buf = arrow::Buffer::FromVector(std::move(o32));
  }
  int64_t nulls = std::count(valid.begin(), valid.end(), false);
  auto data = arrow::ArrayData::Make(type, rows, {bitmap, off_buf}, {values->data()}, nulls);
  auto array = arrow::MakeArray(data);
  if (auto st = array->Validate(); !st.ok()) return unexpected(arrow_refusal(c.path, st));
  return array;
}

// A fixed-size list has no offsets: row r owns child slots r*d up to (r+1)*d. With d = 3, the rows
// [1,2,3] and missing need six child slots. An empty array counts as a null row here, whereas
// build_list keeps it as an empty list.
Result<std::shared_ptr<arrow::Array>, SchemaError> build_vector(const Column& c, int64_t rows, const DataTypePtr& type) {
  const auto& fsl = static_cast<const arrow::FixedSizeListType&>(*type);
  const int32_t d = fsl.list_size();
  std::vector<const Json*> elements;
  std::vector<bool> valid;
  auto leaves = by_row(c, rows);
  for (size_t r = 0; r < leaves.size(); ++r) {
    const auto* a = leaves[r] ? std::get_if<Leaf::Array>(&leaves[r]->v) : nullptr;
    if (a && !a->values.empty()) {
      for (const Json* e : a->values)
        if (!e)
          return unexpected(SchemaError::invalid_row(
              r, fmt::format("column `{}` is a vector of {} values and cannot hold a null among them", c.path, d)));
      // One row of another length would shift the values of every row after it.
      if (a->values.size() != static_cast<size_t>(d))
        return unexpected(arrow_refusal(c.path, arrow::Status::Invalid("a vector of ", a->values.size(),
                                                                       " values in a column of ", d)));
      elements.insert(elements.end(), a->values.begin(), a->values.end());
      valid.push_back(true);
    } else {
      // A null row still takes up its d child slots, filled with nulls.
      elements.insert(elements.end(), static_cast<size_t>(d), nullptr);
      valid.push_back(false);
    }
  }
  KORVEL_TRY_ASSIGN(auto values, build_scalar_array(c.path, elements, fsl.value_type()));
  KORVEL_TRY_ASSIGN(auto bitmap, validity_bitmap(valid));
  int64_t nulls = std::count(valid.begin(), valid.end(), false);
  auto data = arrow::ArrayData::Make(type, rows, {bitmap}, {values->data()}, nulls);
  auto array = arrow::MakeArray(data);
  if (auto st = array->Validate(); !st.ok()) return unexpected(arrow_refusal(c.path, st));
  return array;
}

// Splits the objects into one temporary column per declared field and sends each through
// build_array, so nested structs recurse. The temporary leaves point into the original JSON, which
// must outlive the call.
Result<std::shared_ptr<arrow::Array>, SchemaError> build_struct(const Column& c, int64_t rows, const DataTypePtr& type) {
  auto leaves = by_row(c, rows);
  std::vector<const Json*> objects(leaves.size(), nullptr);
  std::vector<bool> valid(leaves.size(), false);
  for (size_t r = 0; r < leaves.size(); ++r) {
    if (const auto* s = leaves[r] ? std::get_if<Leaf::Struct>(&leaves[r]->v) : nullptr) {
      objects[r] = s->object;
      valid[r] = true;
    }
  }
  // Undeclared keys are refused before any child is built, even when their value is null, so no
  // input is dropped unnoticed.
  for (const Json* o : objects) {
    if (!o) continue;
    for (const auto& [key, value] : o->items()) {
      if (std::none_of(type->fields().begin(), type->fields().end(), [&](const auto& f) { return f->name() == key; }))
        return unexpected(SchemaError::unknown_struct_field(c.path, key));
    }
  }
  arrow::ArrayVector children;
  for (const auto& field : type->fields()) {
    Column sub{fmt::format("{}.{}", c.path, field->name()), {}, {}, false};
    for (size_t r = 0; r < objects.size(); ++r) {
      const Json* value = nullptr;
      if (objects[r]) {
        auto it = objects[r]->find(field->name());
        // An explicit null and an absent key are treated alike.
        if (it != objects[r]->end() && !it->is_null()) value = &*it;
      }
      if (!value) {
        // A non-nullable field may lack a value where the whole struct is null; it is an error
        // only inside a struct that is present.
        if (valid[r] && !field->nullable())
          return unexpected(SchemaError::null_in_non_nullable(fmt::format("{} (row {})", sub.path, r)));
        continue;
      }
      Leaf leaf;
      if (value->is_array()) {
        Leaf::Array arr;
        for (const Json& e : *value) {
          if (e.is_null()) arr.values.push_back(nullptr);
          else if (e.is_array()) return unexpected(SchemaError::mixed_array(sub.path, {"array"}));
          else if (e.is_object()) return unexpected(SchemaError::mixed_array(sub.path, {"object"}));
          else arr.values.push_back(&e);
        }
        leaf.v = std::move(arr);
      } else if (value->is_object()) {
        leaf.v = Leaf::Struct{value};
      } else {
        leaf.v = Leaf::Scalar{value};
      }
      // Must run before the leaf is moved into `sub`, as the move empties it.
      KORVEL_TRY(observe(sub, leaf));
      sub.leaves.emplace_back(r, std::move(leaf));
    }
    std::shared_ptr<arrow::Array> child;
    // With no value in any row there is nothing to infer a kind from, so the declared type is used
    // directly and the child comes out all null.
    if (sub.leaves.empty()) {
      KORVEL_TRY_ASSIGN(child, build_array(sub, rows, field->type()));
    } else if (sub.kinds.empty() && (field->type()->id() == arrow::Type::LIST ||
                                     field->type()->id() == arrow::Type::LARGE_LIST)) {
      // Only empty or all-null arrays in a list field: nothing to settle, the declared
      // list type holds them as it does for a top-level list column.
      KORVEL_TRY_ASSIGN(child, build_array(sub, rows, field->type()));
    } else {
      KORVEL_TRY_ASSIGN(Kind kind, sub.settle_kind(field->type()));
      DataTypePtr chosen = resolve_type(sub, kind, field->type());
      // The type the values lead to must equal the declared one, field metadata included. Refusing
      // a mismatch here matters because build_scalar_array would quietly write nulls for values of
      // the wrong kind.
      if (!chosen->Equals(*field->type(), true))
        return unexpected(SchemaError::type_mismatch(sub.path, field->type(), chosen));
      // Integers past 2^53 in a float field meet the same check as in top-level columns
      // instead of being rounded silently.
      KORVEL_TRY(check_float_exactness(sub, *chosen));
      KORVEL_TRY_ASSIGN(child, build_array(sub, rows, field->type()));
    }
    children.push_back(std::move(child));
  }
  KORVEL_TRY_ASSIGN(auto bitmap, validity_bitmap(valid));
  int64_t nulls = std::count(valid.begin(), valid.end(), false);
  std::vector<std::shared_ptr<arrow::ArrayData>> child_data;
  // Each child has `rows` slots, including those under null structs, because struct children are
  // addressed by the parent's row number.
  for (const auto& ch : children) child_data.push_back(ch->data());
  auto data = arrow::ArrayData::Make(type, rows, {bitmap}, std::move(child_data), nulls);
  auto array = arrow::MakeArray(data);
  if (auto st = array->Validate(); !st.ok()) return unexpected(arrow_refusal(c.path, st));
  return array;
}

}  // namespace

// Dispatches on the declared type, not on what the leaves hold, and is re-entered by build_struct
// for each field. Whichever path is taken, a leaf whose shape does not match the type is treated
// as a missing row.
Result<std::shared_ptr<arrow::Array>, SchemaError> build_array(const Column& c, int64_t rows, const DataTypePtr& type) {
  switch (type->id()) {
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST: return build_list(c, rows, type);
    case arrow::Type::FIXED_SIZE_LIST: return build_vector(c, rows, type);
    case arrow::Type::STRUCT: return build_struct(c, rows, type);
    default: {
      std::vector<const Json*> values;
      values.reserve(static_cast<size_t>(rows));
      for (const Leaf* leaf : by_row(c, rows)) {
        const auto* s = leaf ? std::get_if<Leaf::Scalar>(&leaf->v) : nullptr;
        values.push_back(s ? s->value : nullptr);
      }
      return build_scalar_array(c.path, values, type);
    }
  }
}

}  // namespace korvel::dynamic
