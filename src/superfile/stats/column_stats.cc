/*
 * Computes per-column statistics from Arrow arrays: minimum and maximum, null count, sum, a
 * distinct-value sketch and exact value counts. ScalarStatsAgg::from_batches joins a field's
 * chunks and hands the whole array to from_column, which runs the helpers in turn. The minimum and
 * maximum act as the gate: a type without them gets no statistics, while a missing sum, sketch or
 * count leaves just that part empty. The supported types differ per statistic, so each keeps its
 * own type list. The sketch and the counts both read values through value_bytes, so equal bytes
 * mean the same value to both.
 */
#include "superfile/stats/column_stats.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <xxhash.h>

#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>

#include "superfile/stats/scalar_stats_agg.h"
#include "supertable/schema/table_schema.h"
#include "utils/int128.h"

namespace korvel::superfile::stats {

namespace {

template <class F>
int64_t order_key64(F v) {
  if constexpr (sizeof(F) == 8) {
    int64_t k = std::bit_cast<int64_t>(v);
    return k < 0 ? (k ^ INT64_MAX) : k;
  } else {
    int32_t k = std::bit_cast<int32_t>(v);
    return k < 0 ? (k ^ INT32_MAX) : k;
  }
}

// One-element array of `type` holding the scalar `s` (a fresh allocation).
std::shared_ptr<arrow::Array> one(const std::shared_ptr<arrow::Scalar>& s) {
  auto r = arrow::MakeArrayFromScalar(*s, 1);
  return r.ok() ? *r : nullptr;
}

std::shared_ptr<arrow::Array> one_null(const std::shared_ptr<arrow::DataType>& type) {
  auto r = arrow::MakeArrayOfNull(type, 1);
  return r.ok() ? *r : nullptr;
}

using MinMax = std::optional<std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Array>>>;

// Positions of the least and greatest non-null values under `le`, or none.
template <class Get, class Le>
std::optional<std::pair<int64_t, int64_t>> extremes(const arrow::Array& a, Get get, Le le) {
  std::optional<std::pair<int64_t, int64_t>> out;
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.IsNull(i)) continue;
    if (!out) {
      out = std::pair{i, i};
      continue;
    }
    // A position moves only when the new value is strictly smaller or strictly greater, so among
    // equal values the first row is kept.
    if (!le(get(out->first), get(i))) out->first = i;
    if (!le(get(i), get(out->second))) out->second = i;
  }
  return out;
}

// Builds the pair from the extreme positions, copying the values into new arrays.
MinMax pair_at(const arrow::Array& a, std::optional<std::pair<int64_t, int64_t>> at) {
  // An empty or all-null column still gives a pair, holding typed nulls, so from_column goes on to
  // record its null count. No pair at all means that an array or scalar could not be made.
  if (!at) {
    auto n = one_null(a.type());
    if (!n) return std::nullopt;
    return std::pair{n, one_null(a.type())};
  }
  auto lo = a.GetScalar(at->first);
  auto hi = a.GetScalar(at->second);
  if (!lo.ok() || !hi.ok()) return std::nullopt;
  auto l = one(*lo), h = one(*hi);
  if (!l || !h) return std::nullopt;
  return std::pair{l, h};
}

template <class ArrayT>
MinMax numeric_min_max(const arrow::Array& col) {
  const auto& a = static_cast<const ArrayT&>(col);
  auto get = [&](int64_t i) { return a.Value(i); };
  using V = decltype(a.Value(0));
  // Plain <= is false whenever a NaN is involved, which would make extremes replace both positions
  // at a NaN and again at the next value, so the result would depend on row order. The total order
  // avoids that.
  if constexpr (std::is_floating_point_v<V>) {
    return pair_at(col, extremes(col, get, [](V x, V y) { return order_key64(x) <= order_key64(y); }));
  } else {
    return pair_at(col, extremes(col, get, [](V x, V y) { return x <= y; }));
  }
}

template <class ArrayT>
MinMax string_min_max(const arrow::Array& col) {
  const auto& a = static_cast<const ArrayT&>(col);
  // Strings compare byte by byte as unsigned values, with a prefix before its extensions: "10"
  // sorts before "9", and "Z" before "a".
  auto at = extremes(col, [&](int64_t i) { return a.GetView(i); },
                     [](std::string_view x, std::string_view y) { return x.compare(y) <= 0; });
  if (!at) return pair_at(col, at);
  auto mk = [&](int64_t i) -> std::shared_ptr<arrow::Array> {
    std::shared_ptr<arrow::Scalar> s;
    if constexpr (std::is_same_v<ArrayT, arrow::StringArray>)
      s = std::make_shared<arrow::StringScalar>(std::string(a.GetView(i)));
    else
      s = std::make_shared<arrow::LargeStringScalar>(std::string(a.GetView(i)));
    return one(s);
  };
  auto l = mk(at->first), h = mk(at->second);
  if (!l || !h) return std::nullopt;
  return std::pair{l, h};
}

MinMax decimal_min_max(const arrow::Array& col) {
  const auto& a = static_cast<const arrow::Decimal128Array&>(col);
  // The stored bytes are decoded to a signed 128-bit number first, since comparing them as raw
  // little-endian bytes would not follow numeric order. The scale can be ignored because one
  // column has one scale.
  auto get = [&](int64_t i) { return arrow::Decimal128(a.GetValue(i)); };
  return pair_at(col, extremes(col, get, [](const arrow::Decimal128& x, const arrow::Decimal128& y) { return x <= y; }));
}

// Types that column_hll sketches. Any type added here must also be one that value_bytes can read,
// as its last branch casts to a fixed-width primitive array without checking.
bool hashable(arrow::Type::type t) {
  switch (t) {
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
    case arrow::Type::FLOAT: case arrow::Type::DOUBLE: case arrow::Type::STRING: case arrow::Type::LARGE_STRING:
      return true;
    default:
      return false;
  }
}

// Types that count_values counts. Unlike the sketch, this takes booleans and decimals but not
// floating-point values.
bool counted(arrow::Type::type t) {
  switch (t) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32: case arrow::Type::UINT64:
    case arrow::Type::STRING: case arrow::Type::LARGE_STRING: case arrow::Type::DECIMAL128:
      return true;
    default:
      return false;
  }
}

// The bytes a value contributes to the sketch and to value counting: fixed-width values
// little-endian as stored (booleans as one byte 0/1), strings as their bytes.
std::string_view value_bytes(const arrow::Array& a, int64_t i, uint8_t& bool_scratch) {
  const auto t = a.type_id();
  if (t == arrow::Type::BOOL) {
    // Arrow packs booleans as bits, so there is no byte to point at. The view refers to the
    // caller's scratch byte and holds its value only until the next call with the same scratch.
    bool_scratch = static_cast<const arrow::BooleanArray&>(a).Value(i) ? 1 : 0;
    return {reinterpret_cast<const char*>(&bool_scratch), 1};
  }
  if (t == arrow::Type::STRING) return static_cast<const arrow::StringArray&>(a).GetView(i);
  if (t == arrow::Type::LARGE_STRING) return static_cast<const arrow::LargeStringArray&>(a).GetView(i);
  if (t == arrow::Type::DECIMAL128) return static_cast<const arrow::FixedSizeBinaryArray&>(a).GetView(i);
  const auto& p = static_cast<const arrow::PrimitiveArray&>(a);
  int width = static_cast<const arrow::FixedWidthType&>(*a.type()).bit_width() / 8;
  // The values buffer is shared by slices and starts before the slice, so the array's offset is
  // added to the row. For an int32 slice at offset 3, row 2 starts at byte 20.
  const uint8_t* base = p.values()->data() + (p.offset() + i) * width;
  return {reinterpret_cast<const char*>(base), static_cast<size_t>(width)};
}

// Counts how often each non-null value occurs, keyed by a copy of its bytes. Gives none for an
// uncounted type or for more than 256 distinct values; an empty or all-null column passes an empty
// list on.
std::optional<ScalarValueCounts> count_values(const arrow::Array& col) {
  if (!counted(col.type_id())) return std::nullopt;
  struct Seen {
    uint64_t count;
    int64_t first;
  };
  std::unordered_map<std::string, Seen> seen;
  uint8_t scratch = 0;
  for (int64_t i = 0; i < col.length(); ++i) {
    if (col.IsNull(i)) continue;
    std::string key(value_bytes(col, i, scratch));
    auto it = seen.find(key);
    if (it != seen.end()) {
      ++it->second.count;
      continue;
    }
    // Reached only for a value not seen before, so a column with exactly 256 distinct values is
    // still counted and the 257th ends the work.
    if (seen.size() == 256) return std::nullopt;
    seen.emplace(std::move(key), Seen{1, i});
  }
  std::vector<ScalarValueCounts::Entry> entries;
  entries.reserve(seen.size());
  for (const auto& [bytes, s] : seen) {
    std::shared_ptr<arrow::Scalar> v;
    if (col.type_id() == arrow::Type::STRING) {
      v = std::make_shared<arrow::StringScalar>(bytes);
    } else if (col.type_id() == arrow::Type::LARGE_STRING) {
      v = std::make_shared<arrow::LargeStringScalar>(bytes);
    } else {
      // The key bytes carry no type, so the scalar is read back from the first row that held the
      // value. Strings are rebuilt from the key directly.
      auto r = col.GetScalar(s.first);
      if (!r.ok()) return std::nullopt;
      v = *r;
    }
    entries.emplace_back(std::move(v), s.count);
  }
  return ScalarValueCounts::from_entries(std::move(entries));
}

}  // namespace

bool total_order_le(double a, double b) { return order_key64(a) <= order_key64(b); }
bool total_order_le(float a, float b) { return order_key64(a) <= order_key64(b); }

MinMax column_min_max(const arrow::Array& col) {
  switch (col.type_id()) {
    case arrow::Type::BOOL: return numeric_min_max<arrow::BooleanArray>(col);
    case arrow::Type::INT8: return numeric_min_max<arrow::Int8Array>(col);
    case arrow::Type::INT16: return numeric_min_max<arrow::Int16Array>(col);
    case arrow::Type::INT32: return numeric_min_max<arrow::Int32Array>(col);
    case arrow::Type::INT64: return numeric_min_max<arrow::Int64Array>(col);
    case arrow::Type::UINT8: return numeric_min_max<arrow::UInt8Array>(col);
    case arrow::Type::UINT16: return numeric_min_max<arrow::UInt16Array>(col);
    case arrow::Type::UINT32: return numeric_min_max<arrow::UInt32Array>(col);
    case arrow::Type::UINT64: return numeric_min_max<arrow::UInt64Array>(col);
    case arrow::Type::FLOAT: return numeric_min_max<arrow::FloatArray>(col);
    case arrow::Type::DOUBLE: return numeric_min_max<arrow::DoubleArray>(col);
    case arrow::Type::DATE32: return numeric_min_max<arrow::Date32Array>(col);
    case arrow::Type::DATE64: return numeric_min_max<arrow::Date64Array>(col);
    case arrow::Type::TIME32: return numeric_min_max<arrow::Time32Array>(col);
    case arrow::Type::TIME64: return numeric_min_max<arrow::Time64Array>(col);
    case arrow::Type::TIMESTAMP: return numeric_min_max<arrow::TimestampArray>(col);
    case arrow::Type::DECIMAL128: return decimal_min_max(col);
    case arrow::Type::STRING: return string_min_max<arrow::StringArray>(col);
    case arrow::Type::LARGE_STRING: return string_min_max<arrow::LargeStringArray>(col);
    default: return std::nullopt;
  }
}

std::shared_ptr<arrow::Array> column_sum(const arrow::Array& col) {
  auto t = col.type_id();
  auto signed_sum = [&](auto* tag) -> std::shared_ptr<arrow::Array> {
    using ArrayT = std::remove_pointer_t<decltype(tag)>;
    const auto& a = static_cast<const ArrayT&>(col);
    // Summing in 128 bits lets the running total leave the 64-bit range and come back: INT64_MAX,
    // 1 and -1 still sum to INT64_MAX. Only the final total is range checked, and one that does
    // not fit gives null instead of a wrapped number.
    Int128 total = 0;
    for (int64_t i = 0; i < a.length(); ++i)
      if (!a.IsNull(i)) total += static_cast<Int128>(a.Value(i));
    if (total < static_cast<Int128>(INT64_MIN) || total > static_cast<Int128>(INT64_MAX)) return nullptr;
    return one(std::make_shared<arrow::Int64Scalar>(static_cast<int64_t>(total)));
  };
  auto unsigned_sum = [&](auto* tag) -> std::shared_ptr<arrow::Array> {
    using ArrayT = std::remove_pointer_t<decltype(tag)>;
    const auto& a = static_cast<const ArrayT&>(col);
    UInt128 total = 0;
    for (int64_t i = 0; i < a.length(); ++i)
      if (!a.IsNull(i)) total += static_cast<UInt128>(a.Value(i));
    if (total > static_cast<UInt128>(UINT64_MAX)) return nullptr;
    return one(std::make_shared<arrow::UInt64Scalar>(static_cast<uint64_t>(total)));
  };
  auto float_sum = [&](auto* tag) -> std::shared_ptr<arrow::Array> {
    using ArrayT = std::remove_pointer_t<decltype(tag)>;
    const auto& a = static_cast<const ArrayT&>(col);
    // Negative zero is the neutral start for addition: a column of only -0.0 keeps its sign,
    // whereas starting from +0.0 would lose it. A column without non-null values therefore sums to
    // -0.0.
    double total = -0.0;
    for (int64_t i = 0; i < a.length(); ++i)
      if (!a.IsNull(i)) total += static_cast<double>(a.Value(i));
    return one(std::make_shared<arrow::DoubleScalar>(total));
  };
  // The null pointers only carry the array type into the generic lambdas and are never
  // dereferenced.
  switch (t) {
    case arrow::Type::INT8: return signed_sum(static_cast<arrow::Int8Array*>(nullptr));
    case arrow::Type::INT16: return signed_sum(static_cast<arrow::Int16Array*>(nullptr));
    case arrow::Type::INT32: return signed_sum(static_cast<arrow::Int32Array*>(nullptr));
    case arrow::Type::INT64: return signed_sum(static_cast<arrow::Int64Array*>(nullptr));
    case arrow::Type::UINT8: return unsigned_sum(static_cast<arrow::UInt8Array*>(nullptr));
    case arrow::Type::UINT16: return unsigned_sum(static_cast<arrow::UInt16Array*>(nullptr));
    case arrow::Type::UINT32: return unsigned_sum(static_cast<arrow::UInt32Array*>(nullptr));
    case arrow::Type::UINT64: return unsigned_sum(static_cast<arrow::UInt64Array*>(nullptr));
    case arrow::Type::FLOAT: return float_sum(static_cast<arrow::FloatArray*>(nullptr));
    case arrow::Type::DOUBLE: return float_sum(static_cast<arrow::DoubleArray*>(nullptr));
    default: return nullptr;
  }
}

std::optional<std::vector<uint8_t>> column_hll(const arrow::Array& col) {
  if (!hashable(col.type_id())) return std::nullopt;
  std::vector<uint8_t> regs(kHllRegisters, 0);
  uint8_t scratch = 0;
  for (int64_t i = 0; i < col.length(); ++i) {
    if (col.IsNull(i)) continue;
    auto b = value_bytes(col, i, scratch);
    uint64_t h = XXH3_64bits(b.data(), b.size());
    // The top 10 bits of the hash choose a register, 0 to 1023, and the other 54 bits, shifted to
    // the top, supply the rank.
    size_t idx = static_cast<size_t>(h >> 54);
    uint64_t w = h << 10;
    // The rank is one more than the number of leading zeros: remaining bits starting 001 give 3.
    // If all 54 are zero the rank is 55, one above the 54 reached when only the last bit is set.
    // Each register keeps its highest rank, so repeated values change nothing.
    uint8_t rho = w == 0 ? 55 : static_cast<uint8_t>(1 + std::countl_zero(w));
    if (regs[idx] < rho) regs[idx] = rho;
  }
  return regs;
}


std::optional<ScalarStatsAgg> ScalarStatsAgg::from_column(const arrow::Array& column) {
  // Runs first because it decides whether the type is supported. Dates, times and timestamps pass
  // this gate but end up without a sum, sketch or value counts.
  auto mm = column_min_max(column);
  if (!mm) return std::nullopt;
  ScalarStatsAgg s;
  s.min = std::move(mm->first);
  s.max = std::move(mm->second);
  s.null_count = static_cast<uint64_t>(column.null_count());
  s.sum = column_sum(column);
  s.hll = column_hll(column);
  s.value_counts = count_values(column);
  return s;
}

ScalarStatsMap ScalarStatsAgg::from_batches(const arrow::Schema& schema,
                                            std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  ScalarStatsMap out;
  if (batches.empty()) return out;
  for (const auto& field : schema.fields()) {
    auto id = supertable::schema::field_id_of(*field);
    if (!id) continue;
    arrow::ArrayVector cols;
    bool missing = false;
    for (const auto& b : batches) {
      auto c = b ? b->GetColumnByName(field->name()) : nullptr;
      // A field absent from even one batch, or a null batch, drops the field altogether, as
      // statistics over part of the rows could exclude values that are present.
      if (!c) {
        missing = true;
        break;
      }
      cols.push_back(std::move(c));
    }
    if (missing) continue;
    std::shared_ptr<arrow::Array> whole;
    if (cols.size() == 1) {
      whole = cols[0];
    } else {
      // Joined before computing, so that the distinct limit and the sum's range check apply to all
      // rows together. A failed join leaves out this field only.
      auto cat = arrow::Concatenate(cols);
      if (!cat.ok()) continue;
      whole = *cat;
    }
    auto rec = from_column(*whole);
    if (!rec) continue;
    // Keyed by field id and not by name; if two fields carry the same id, the later one in the
    // schema replaces the earlier.
    out.insert_or_assign(id->value, std::move(*rec));
  }
  return out;
}

}  // namespace korvel::superfile::stats
