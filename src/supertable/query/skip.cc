/*
 * Turns recorded minimum, maximum and null-count statistics into keep flags, one byte per entry.
 * The two mask functions start with every entry kept, ask ColumnTypeGuard whether the entry's
 * statistics still fit the column's type, read the bounds, and hand them to
 * scalar_value_may_match. That function compares bounds and literal directly when their types are
 * equal and otherwise first moves all three to a common type through exact_cast. Uncertainty
 * travels upwards as a null pointer or an empty optional, and at the end becomes "keep". The only
 * shared state is the one-time setup of Arrow's compute library, which has to precede the casts.
 */
#include "supertable/query/skip.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/util/decimal.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>

#include "supertable/schema/table_schema.h"

namespace korvel::supertable::query::skip {

namespace {

using arrow::Type;

// Runs once per process, whichever thread gets here first. The status is dropped because
// exact_cast already turns a cast that fails into null, which keeps the entry.
void ensure_compute() {
  static std::once_flag once;
  std::call_once(once, [] { (void)arrow::compute::Initialize(); });
}

// Uses only operator<, so two values that are unordered would come out as equal (0). NaN must
// therefore be filtered out first, which is what compare_floats does.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The cast is unchecked: the caller must have matched the scalar's type id to S.
template <class S>
auto value_of(const arrow::Scalar& s) {
  return static_cast<const S&>(s).value;
}

// Float columns come through here too; widening to double is exact, so their order is unchanged.
std::optional<int> compare_floats(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  return three_way(a, b);
}

// The view borrows the scalar's buffer and must not outlive it. A scalar without a buffer reads as
// empty. Comparing such views orders by unsigned byte values, so strings follow their encoded
// bytes and no collation.
std::string_view bytes_of(const arrow::Scalar& s) {
  const auto& buf = static_cast<const arrow::BaseBinaryScalar&>(s).value;
  if (!buf) return {};
  return std::string_view(reinterpret_cast<const char*>(buf->data()), static_cast<size_t>(buf->size()));
}

// The type classes that have a common comparison type.
enum class Class { None, Integer, Float, Decimal, String, Binary };

// Types left in None, such as booleans, dates and timestamps, are still compared when both sides
// have the same type, because that path never asks for a class. They only lose the comparison
// across different types.
Class class_of(const arrow::DataType& t) {
  switch (t.id()) {
    case Type::INT8: case Type::INT16: case Type::INT32: case Type::INT64:
    case Type::UINT8: case Type::UINT16: case Type::UINT32: case Type::UINT64:
      return Class::Integer;
    case Type::HALF_FLOAT: case Type::FLOAT: case Type::DOUBLE:
      return Class::Float;
    case Type::DECIMAL128: case Type::DECIMAL256:
      return Class::Decimal;
    case Type::STRING: case Type::LARGE_STRING: case Type::STRING_VIEW:
      return Class::String;
    case Type::BINARY: case Type::LARGE_BINARY: case Type::BINARY_VIEW:
      return Class::Binary;
    default:
      return Class::None;
  }
}

int32_t scale_of(const arrow::DataType& t) {
  if (t.id() == Type::DECIMAL128 || t.id() == Type::DECIMAL256) return static_cast<const arrow::DecimalType&>(t).scale();
  return 0;
}

// The type both sides are compared in, or null when they have none.
DataTypePtr common_type(const arrow::DataType& row, const arrow::DataType& column) {
  // The order of the tests matters. Strings and binaries pair only with their own class, then a
  // float on either side wins over integers and decimals, so the last line sees at least one
  // decimal. There the larger scale is taken to keep all fraction digits: a decimal of scale 2
  // against an integer (scale 0) is compared at scale 2.
  const Class a = class_of(row), b = class_of(column);
  if (a == Class::None || b == Class::None) return nullptr;
  if (a == Class::String || b == Class::String) return a == b ? arrow::large_utf8() : nullptr;
  if (a == Class::Binary || b == Class::Binary) return a == b ? arrow::large_binary() : nullptr;
  if (a == Class::Float || b == Class::Float) return arrow::float64();
  if (a == Class::Integer && b == Class::Integer) return arrow::int64();
  return arrow::decimal256(76, std::max(scale_of(row), scale_of(column)));
}

bool is_nan(const arrow::Scalar& s) {
  if (s.type->id() == Type::FLOAT) return std::isnan(value_of<arrow::FloatScalar>(s));
  if (s.type->id() == Type::DOUBLE) return std::isnan(value_of<arrow::DoubleScalar>(s));
  return false;
}

bool may_match_ordered(const arrow::Scalar& mn, const arrow::Scalar& mx, ScalarOp op, const arrow::Scalar& v) {
  // The statistics keep IEEE total order, where a negative NaN is the least value, but
  // the SQL engine orders every NaN above every number: a range with a NaN end may hold
  // a row above any value.
  if ((op == ScalarOp::Gt || op == ScalarOp::GtEq) && (is_nan(mn) || is_nan(mx))) return true;
  auto cmp = [](const arrow::Scalar& a, const arrow::Scalar& b) { return compare_scalars(a, b); };
  switch (op) {
    case ScalarOp::Eq: {
      // Kept when minimum <= value <= maximum. For bounds 10 and 20, the value 20 gives lo = 1 and
      // hi = 0 and is kept; 21 gives hi = 1 and is dropped.
      auto lo = cmp(v, mn), hi = cmp(v, mx);
      return !lo || !hi || (*lo >= 0 && *hi <= 0);
    }
    case ScalarOp::NotEq: {
      // Inequality can be ruled out only when both bounds equal the value, meaning the column
      // holds that single value. Bounds 7 and 7 with value 7 drop; bounds 7 and 8 keep.
      auto a = cmp(v, mn), b = cmp(mn, mx);
      return !a || !b || !(*a == 0 && *b == 0);
    }
    case ScalarOp::Lt: {
      // The smallest value decides for Lt and LtEq, and the largest for Gt and GtEq. With a
      // minimum of 10, "< 10" compares as 0 and drops, while "<= 10" keeps.
      auto c = cmp(v, mn);
      return !c || *c > 0;
    }
    case ScalarOp::LtEq: {
      auto c = cmp(v, mn);
      return !c || *c >= 0;
    }
    case ScalarOp::Gt: {
      auto c = cmp(v, mx);
      return !c || *c < 0;
    }
    case ScalarOp::GtEq: {
      auto c = cmp(v, mx);
      return !c || *c <= 0;
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- ColumnTypeGuard

ColumnTypeGuard::ColumnTypeGuard(const manifest::ManifestSnapshot& snapshot, uint32_t field_id)
    : field_id_(field_id) {
  // When no schema is in force or it lacks the field, column_ stays empty and stats_are_stale then
  // answers false for every entry.
  if (auto schema = snapshot.table_schema())
    if (const auto* f = schema->find(schema::FieldId{field_id})) {
      column_.emplace(f->name, f->data_type);
      converting_ = f->converting_from != nullptr;
    }
  const auto& options = snapshot.superfile_list().options;
  in_options_schema_ = options && options->table_schema && options->table_schema->find(schema::FieldId{field_id});
}

bool ColumnTypeGuard::stats_are_stale(const SuperfileEntry& entry) const {
  if (!column_) return false;
  // Without a physical schema the stored type is unknown, so the statistics are distrusted exactly
  // while a type change is pending.
  if (!entry.physical_schema) return converting_;
  for (const auto& col : entry.physical_schema->columns) {
    if (!col.id || col.id->value != field_id_ || !col.data_type) continue;
    const auto& now = *column_->second;
    const auto& stored = *col.data_type;
    // For vectors only the dimension counts; a differing element type does not make the statistics
    // stale. If either side is not a fixed-size list, the dimensions cannot be compared and the
    // statistics are rejected.
    if (col.kind == schema::PhysicalKind::Vector) {
      if (stored.id() != Type::FIXED_SIZE_LIST || now.id() != Type::FIXED_SIZE_LIST) return true;
      return static_cast<const arrow::FixedSizeListType&>(stored).list_size() !=
             static_cast<const arrow::FixedSizeListType&>(now).list_size();
    }
    return !stored.Equals(now, /*check_metadata=*/true);
  }
  // The entry has no typed physical column with this id, so nothing contradicts the current type.
  return false;
}

// ---------------------------------------------------------------- values

std::optional<int> compare_scalars(const arrow::Scalar& a, const arrow::Scalar& b) {
  // The type equality test also protects the casts below, which read b through a's type id. Types
  // that differ only in a parameter, such as a timestamp's unit or a decimal's scale, do not
  // compare.
  if (!a.is_valid || !b.is_valid || !a.type->Equals(*b.type)) return std::nullopt;
  switch (a.type->id()) {
    case Type::BOOL: return three_way(value_of<arrow::BooleanScalar>(a), value_of<arrow::BooleanScalar>(b));
    case Type::INT8: return three_way(value_of<arrow::Int8Scalar>(a), value_of<arrow::Int8Scalar>(b));
    case Type::INT16: return three_way(value_of<arrow::Int16Scalar>(a), value_of<arrow::Int16Scalar>(b));
    case Type::INT32: return three_way(value_of<arrow::Int32Scalar>(a), value_of<arrow::Int32Scalar>(b));
    case Type::INT64: return three_way(value_of<arrow::Int64Scalar>(a), value_of<arrow::Int64Scalar>(b));
    case Type::UINT8: return three_way(value_of<arrow::UInt8Scalar>(a), value_of<arrow::UInt8Scalar>(b));
    case Type::UINT16: return three_way(value_of<arrow::UInt16Scalar>(a), value_of<arrow::UInt16Scalar>(b));
    case Type::UINT32: return three_way(value_of<arrow::UInt32Scalar>(a), value_of<arrow::UInt32Scalar>(b));
    case Type::UINT64: return three_way(value_of<arrow::UInt64Scalar>(a), value_of<arrow::UInt64Scalar>(b));
    case Type::FLOAT: return compare_floats(value_of<arrow::FloatScalar>(a), value_of<arrow::FloatScalar>(b));
    case Type::DOUBLE: return compare_floats(value_of<arrow::DoubleScalar>(a), value_of<arrow::DoubleScalar>(b));
    // Unscaled integers are compared, which is right only because equal types imply equal scales:
    // at scale 2, 1.50 is held as 150.
    case Type::DECIMAL128:
      return three_way(value_of<arrow::Decimal128Scalar>(a), value_of<arrow::Decimal128Scalar>(b));
    case Type::DECIMAL256:
      return three_way(value_of<arrow::Decimal256Scalar>(a), value_of<arrow::Decimal256Scalar>(b));
    case Type::STRING: case Type::LARGE_STRING: case Type::STRING_VIEW:
    case Type::BINARY: case Type::LARGE_BINARY: case Type::BINARY_VIEW:
    case Type::FIXED_SIZE_BINARY:
      return three_way(bytes_of(a), bytes_of(b));
    case Type::DATE32: return three_way(value_of<arrow::Date32Scalar>(a), value_of<arrow::Date32Scalar>(b));
    case Type::DATE64: return three_way(value_of<arrow::Date64Scalar>(a), value_of<arrow::Date64Scalar>(b));
    case Type::TIME32: return three_way(value_of<arrow::Time32Scalar>(a), value_of<arrow::Time32Scalar>(b));
    case Type::TIME64: return three_way(value_of<arrow::Time64Scalar>(a), value_of<arrow::Time64Scalar>(b));
    case Type::TIMESTAMP:
      return three_way(value_of<arrow::TimestampScalar>(a), value_of<arrow::TimestampScalar>(b));
    case Type::DURATION: return three_way(value_of<arrow::DurationScalar>(a), value_of<arrow::DurationScalar>(b));
    default: return std::nullopt;
  }
}

// A null pointer means unreadable, whereas a recorded null comes back as a scalar with is_valid
// false. null_check_may_match relies on that difference.
ScalarPtr stat_value(const std::shared_ptr<arrow::Array>& array) {
  if (!array || array->length() < 1) return nullptr;
  auto s = array->GetScalar(0);
  return s.ok() ? *s : nullptr;
}

// A null bound still yields a pair; scalar_value_may_match deals with it.
std::optional<std::pair<ScalarPtr, ScalarPtr>> record_minmax(const ScalarStatsAgg& record) {
  auto mn = stat_value(record.min), mx = stat_value(record.max);
  if (!mn || !mx) return std::nullopt;
  return std::make_pair(std::move(mn), std::move(mx));
}

std::optional<std::pair<ScalarPtr, ScalarPtr>> superfile_minmax(const SuperfileEntry& entry, uint32_t field_id) {
  auto it = entry.scalar_stats.find(field_id);
  if (it == entry.scalar_stats.end()) return std::nullopt;
  return record_minmax(it->second);
}

// IS NULL is ruled out only by a recorded null count of zero. IS NOT NULL is ruled out only by a
// minimum that is readable but null; an unreadable one keeps. Only the record is seen here, so
// staleness is not considered.
bool null_check_may_match(const ScalarStatsAgg& record, bool is_null) {
  if (is_null) return !(record.null_count && *record.null_count == 0);
  auto mn = stat_value(record.min);
  return !mn || mn->is_valid;
}

// A safe cast reports overflow as an error: a uint64 of 2^63 does not fit int64 and gives null, so
// the caller keeps the entry.
ScalarPtr exact_cast(const ScalarPtr& value, const DataTypePtr& type) {
  if (!value || !type) return nullptr;
  ensure_compute();
  auto there = arrow::compute::Cast(arrow::Datum(value), type, arrow::compute::CastOptions::Safe());
  if (!there.ok() || !there->is_scalar()) return nullptr;
  ScalarPtr out = there->scalar();
  if (!out->is_valid) return nullptr;
  // The round trip catches changes the first cast let through: the result must convert back to a
  // scalar equal to the original.
  auto back = arrow::compute::Cast(*there, value->type, arrow::compute::CastOptions::Safe());
  if (!back.ok() || !back->is_scalar() || !back->scalar()->Equals(*value)) return nullptr;
  return out;
}

bool scalar_value_may_match(const ScalarPtr& minimum, const ScalarPtr& maximum, ScalarOp op, const ScalarPtr& value) {
  if (!minimum || !maximum || !value || !minimum->is_valid || !maximum->is_valid || !value->is_valid) return true;
  if (minimum->type->Equals(*value->type)) return may_match_ordered(*minimum, *maximum, op, *value);
  auto common = common_type(*minimum->type, *value->type);
  if (!common) return true;
  // Both bounds must convert as well, even for operators that look at one of them. Example: int32
  // bounds 1 and 5 against the double 5.0 meet in float64, where "> 5.0" drops and ">= 5.0" keeps.
  auto v = exact_cast(value, common);
  if (!v) return true;
  auto mn = exact_cast(minimum, common);
  if (!mn) return true;
  auto mx = exact_cast(maximum, common);
  if (!mx) return true;
  return may_match_ordered(*mn, *mx, op, *v);
}

// ---------------------------------------------------------------- masks

std::vector<uint8_t> scalar_skip(const manifest::ManifestSnapshot& snapshot,
                                 std::span<const manifest::EntryPtr> entries,
                                 std::span<const PredicateRef> predicates) {
  std::vector<uint8_t> keep(entries.size(), 1);
  if (predicates.empty()) return keep;
  // Guards share the predicates' indexes; a predicate without a field id gets an empty slot, which
  // the loop below passes over.
  std::vector<std::optional<ColumnTypeGuard>> guards;
  guards.reserve(predicates.size());
  for (const auto& [field, _] : predicates) {
    if (field) guards.emplace_back(std::in_place, snapshot, *field);
    else guards.emplace_back();
  }
  for (size_t e = 0; e < entries.size(); ++e) {
    const SuperfileEntry& entry = *entries[e];
    for (size_t p = 0; p < predicates.size(); ++p) {
      // Skipping a predicate here leaves the entry to the remaining ones, any of which may still
      // drop it.
      if (!guards[p] || guards[p]->stats_are_stale(entry)) continue;
      auto mm = superfile_minmax(entry, guards[p]->field_id());
      if (!mm) continue;
      const ScalarPredicate& pred = *predicates[p].second;
      if (!scalar_value_may_match(mm->first, mm->second, pred.op, pred.value)) {
        // The predicates are joined by AND, so one that cannot match settles the entry.
        keep[e] = 0;
        break;
      }
    }
  }
  return keep;
}

std::vector<uint8_t> scalar_value_set_skip(const manifest::ManifestSnapshot& snapshot,
                                           std::span<const manifest::EntryPtr> entries, uint32_t field_id,
                                           std::span<const ScalarPtr> values) {
  std::vector<uint8_t> keep(entries.size(), 1);
  // Needed because any_of over no values is false and would drop every entry that has usable
  // statistics.
  if (values.empty()) return keep;
  ColumnTypeGuard guard(snapshot, field_id);
  for (size_t e = 0; e < entries.size(); ++e) {
    if (guard.stats_are_stale(*entries[e])) continue;
    auto mm = superfile_minmax(*entries[e], field_id);
    if (!mm) continue;
    // One value that may match is enough. Bounds 10 and 30 with IN (5, 40) drop the entry; adding
    // 20, or a null, keeps it.
    keep[e] = std::any_of(values.begin(), values.end(), [&](const ScalarPtr& v) {
      return scalar_value_may_match(mm->first, mm->second, ScalarOp::Eq, v);
    });
  }
  return keep;
}

}  // namespace korvel::supertable::query::skip
