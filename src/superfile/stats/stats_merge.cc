/*
 * Combines two statistics records of one column into a record for the rows of both. merge_with
 * drives the work: it first merges minimum and maximum through a switch on the Arrow type, and
 * only when that succeeds goes on to null count, sum, sketch and value counts. A minimum or
 * maximum that cannot be merged fails the whole record, while the other parts just become absent.
 * The kernels read element 0 of their input arrays and build new one-element arrays, leaving the
 * inputs unchanged.
 */
#include "superfile/stats/stats_merge.h"

#include <arrow/api.h>

#include <algorithm>

#include "superfile/stats/column_stats.h"

namespace korvel::superfile::stats {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using MinMax = std::optional<std::pair<ArrayPtr, ArrayPtr>>;

// A missing value becomes a one-element null array of the given type, so it stays distinct from
// the nullptr that reports an Arrow failure. merge_typed turns such a nullptr into no result for
// the pair.
template <class V>
ArrayPtr build_one(const std::shared_ptr<arrow::DataType>& type, const std::optional<V>& v) {
  if (!v) {
    auto r = arrow::MakeArrayOfNull(type, 1);
    return r.ok() ? *r : nullptr;
  }
  auto s = arrow::MakeScalar(type, *v);
  if (!s.ok()) return nullptr;
  auto r = arrow::MakeArrayFromScalar(**s, 1);
  return r.ok() ? *r : nullptr;
}

// Minimum and maximum are chosen independently, and a missing value gives way to the present one.
// For example, left (3, 9) with right (none, none) stays (3, 9), and left (3, 9) with right (5,
// 12) gives (3, 12). Both sides missing leaves the result missing.
template <class V, class Le>
std::pair<std::optional<V>, std::optional<V>> pick(std::optional<V> lmin, std::optional<V> rmin,
                                                   std::optional<V> lmax, std::optional<V> rmax, Le le) {
  std::optional<V> mn, mx;
  if (!lmin) mn = rmin;
  else if (!rmin) mn = lmin;
  else mn = le(*lmin, *rmin) ? lmin : rmin;
  if (!lmax) mx = rmax;
  else if (!rmax) mx = lmax;
  else mx = le(*lmax, *rmax) ? rmax : lmax;
  return {mn, mx};
}

template <class ArrayT, class Get, class Le>
MinMax merge_typed(const ArrayPtr& lmin, const ArrayPtr& rmin, const ArrayPtr& lmax, const ArrayPtr& rmax, Get get,
                   Le le) {
  using V = decltype(get(static_cast<const ArrayT&>(*lmin)));
  auto read = [&](const ArrayPtr& a) -> std::optional<V> {
    if (a->IsNull(0)) return std::nullopt;
    return get(static_cast<const ArrayT&>(*a));
  };
  auto [mn, mx] = pick<V>(read(lmin), read(rmin), read(lmax), read(rmax), le);
  // The results take the left minimum's type, including parameters that same_class does not
  // compare, such as a timestamp's time zone.
  const auto& type = lmin->type();
  auto a = build_one<V>(type, mn);
  auto b = build_one<V>(type, mx);
  if (!a || !b) return std::nullopt;
  return std::pair{a, b};
}

template <class ArrayT>
MinMax merge_numeric(const ArrayPtr& lmin, const ArrayPtr& rmin, const ArrayPtr& lmax, const ArrayPtr& rmax) {
  auto get = [](const ArrayT& a) { return a.Value(0); };
  using V = decltype(std::declval<const ArrayT&>().Value(0));
  // Plain <= is false whenever a NaN takes part, so pick would depend on the side: the minimum of
  // (NaN, 1) would be 1, but that of (1, NaN) would be NaN. The total order gives the same answer
  // both ways.
  if constexpr (std::is_floating_point_v<V>) {
    return merge_typed<ArrayT>(lmin, rmin, lmax, rmax, get, [](V x, V y) { return total_order_le(x, y); });
  } else {
    return merge_typed<ArrayT>(lmin, rmin, lmax, rmax, get, [](V x, V y) { return x <= y; });
  }
}

template <class ArrayT, class ScalarT>
MinMax merge_strings(const ArrayPtr& lmin, const ArrayPtr& rmin, const ArrayPtr& lmax, const ArrayPtr& rmax) {
  // The views point into the input arrays' buffers, so those arrays must stay alive until mk has
  // copied the chosen bytes into a string of its own.
  auto read = [](const ArrayPtr& a) -> std::optional<std::string_view> {
    if (a->IsNull(0)) return std::nullopt;
    return static_cast<const ArrayT&>(*a).GetView(0);
  };
  auto mn = merge_opt(read(lmin), read(rmin), true);
  auto mx = merge_opt(read(lmax), read(rmax), false);
  auto mk = [&](const std::optional<std::string_view>& v) -> ArrayPtr {
    if (!v) {
      auto r = arrow::MakeArrayOfNull(lmin->type(), 1);
      return r.ok() ? *r : nullptr;
    }
    auto r = arrow::MakeArrayFromScalar(ScalarT(std::string(*v)), 1);
    return r.ok() ? *r : nullptr;
  };
  auto a = mk(mn), b = mk(mx);
  if (!a || !b) return std::nullopt;
  return std::pair{a, b};
}

// An equal type id does not settle the unit of timestamps and times. The kernels compare stored
// integers, and 5 in seconds is later than 4000 in milliseconds although the integer is smaller.
bool same_class(const arrow::DataType& left, const arrow::DataType& other) {
  if (left.id() != other.id()) return false;
  switch (left.id()) {
    case arrow::Type::TIMESTAMP:
      return static_cast<const arrow::TimestampType&>(left).unit() ==
             static_cast<const arrow::TimestampType&>(other).unit();
    case arrow::Type::TIME32:
    case arrow::Type::TIME64:
      return static_cast<const arrow::TimeType&>(left).unit() == static_cast<const arrow::TimeType&>(other).unit();
    default:
      return true;
  }
}

}  // namespace

std::optional<std::string_view> merge_opt(std::optional<std::string_view> left, std::optional<std::string_view> right,
                                          bool want_min) {
  if (!left) return right;
  if (!right) return left;
  // The comparison is bytewise on unsigned values, with a proper prefix first: "ab" and "abc" give
  // "ab" as minimum and "abc" as maximum. An empty string is a present value and sorts before the
  // others, unlike nullopt.
  bool le = left->compare(*right) <= 0;
  if (want_min) return le ? left : right;
  return le ? right : left;
}

MinMax merge_min_max_arrays(const ArrayPtr& lmin, const ArrayPtr& rmin, const ArrayPtr& lmax, const ArrayPtr& rmax) {
  if (!lmin || !rmin || !lmax || !rmax) return std::nullopt;
  // A statistics array always holds one element; an empty one cannot be trusted.
  for (const auto* a : {&lmin, &rmin, &lmax, &rmax}) {
    if ((*a)->length() < 1) return std::nullopt;
    // Each array is checked against the left minimum because the switch below looks at that type
    // alone and the kernels then cast all four arrays to its class without a further check.
    if (!same_class(*lmin->type(), *(*a)->type())) return std::nullopt;
  }
  switch (lmin->type_id()) {
    case arrow::Type::BOOL: return merge_numeric<arrow::BooleanArray>(lmin, rmin, lmax, rmax);
    case arrow::Type::INT8: return merge_numeric<arrow::Int8Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::INT16: return merge_numeric<arrow::Int16Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::INT32: return merge_numeric<arrow::Int32Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::INT64: return merge_numeric<arrow::Int64Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::UINT8: return merge_numeric<arrow::UInt8Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::UINT16: return merge_numeric<arrow::UInt16Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::UINT32: return merge_numeric<arrow::UInt32Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::UINT64: return merge_numeric<arrow::UInt64Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::FLOAT: return merge_numeric<arrow::FloatArray>(lmin, rmin, lmax, rmax);
    case arrow::Type::DOUBLE: return merge_numeric<arrow::DoubleArray>(lmin, rmin, lmax, rmax);
    case arrow::Type::DATE32: return merge_numeric<arrow::Date32Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::DATE64: return merge_numeric<arrow::Date64Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::TIME32: return merge_numeric<arrow::Time32Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::TIME64: return merge_numeric<arrow::Time64Array>(lmin, rmin, lmax, rmax);
    case arrow::Type::TIMESTAMP: return merge_numeric<arrow::TimestampArray>(lmin, rmin, lmax, rmax);
    // GetValue returns a pointer to the 16 raw bytes, so the value is wrapped in a Decimal128 to
    // be compared as a signed number.
    case arrow::Type::DECIMAL128:
      return merge_typed<arrow::Decimal128Array>(
          lmin, rmin, lmax, rmax, [](const arrow::Decimal128Array& a) { return arrow::Decimal128(a.GetValue(0)); },
          [](const arrow::Decimal128& x, const arrow::Decimal128& y) { return x <= y; });
    case arrow::Type::STRING: return merge_strings<arrow::StringArray, arrow::StringScalar>(lmin, rmin, lmax, rmax);
    case arrow::Type::LARGE_STRING:
      return merge_strings<arrow::LargeStringArray, arrow::LargeStringScalar>(lmin, rmin, lmax, rmax);
    default: return std::nullopt;
  }
}

ArrayPtr add_sum_arrays(const ArrayPtr& left, const ArrayPtr& right) {
  if (!left || !right || left->length() < 1 || right->length() < 1) return nullptr;
  // The result type is that of the inputs, with no widening or conversion, so an Int64 sum and a
  // UInt64 sum do not combine even when both values are small.
  if (left->type_id() != right->type_id()) return nullptr;
  std::shared_ptr<arrow::Scalar> s;
  switch (left->type_id()) {
    case arrow::Type::DOUBLE: {
      double v = static_cast<const arrow::DoubleArray&>(*left).Value(0) +
                 static_cast<const arrow::DoubleArray&>(*right).Value(0);
      s = std::make_shared<arrow::DoubleScalar>(v);
      break;
    }
    case arrow::Type::UINT64: {
      uint64_t v;
      // A wrapped total would look like a valid sum, so overflow drops it: UINT64_MAX plus 1
      // returns nullptr instead of 0. The signed case below does the same in both directions.
      if (__builtin_add_overflow(static_cast<const arrow::UInt64Array&>(*left).Value(0),
                                 static_cast<const arrow::UInt64Array&>(*right).Value(0), &v))
        return nullptr;
      s = std::make_shared<arrow::UInt64Scalar>(v);
      break;
    }
    case arrow::Type::INT64: {
      int64_t v;
      if (__builtin_add_overflow(static_cast<const arrow::Int64Array&>(*left).Value(0),
                                 static_cast<const arrow::Int64Array&>(*right).Value(0), &v))
        return nullptr;
      s = std::make_shared<arrow::Int64Scalar>(v);
      break;
    }
    default: return nullptr;
  }
  auto r = arrow::MakeArrayFromScalar(*s, 1);
  return r.ok() ? *r : nullptr;
}

Result<void, StatsMergeMismatch> ScalarStatsAgg::merge_with(const ScalarStatsAgg& o) {
  // The fresh pair is held in a local and the error return comes before the first assignment,
  // which is what keeps this record unchanged on failure. A later step that can fail the whole
  // merge would have to move above the assignments.
  auto mm = merge_min_max_arrays(min, o.min, max, o.max);
  if (!mm) return unexpected(StatsMergeMismatch{min ? min->type() : nullptr, o.min ? o.min->type() : nullptr});
  min = std::move(mm->first);
  max = std::move(mm->second);
  // Two known counts are needed, since treating an unknown one as zero would understate the nulls.
  // The subtraction tests for overflow without causing it.
  if (null_count && o.null_count && *null_count <= UINT64_MAX - *o.null_count)
    null_count = *null_count + *o.null_count;
  else
    null_count.reset();
  sum = (sum && o.sum) ? add_sum_arrays(sum, o.sum) : nullptr;
  // The larger register on each side is what a sketch of both sides' values together would hold,
  // so values found on both sides are not counted twice. Registers holding 3 and 5 give 5. The
  // size test keeps the loop within both vectors.
  if (hll && o.hll && hll->size() == kHllRegisters && o.hll->size() == kHllRegisters) {
    std::vector<uint8_t> r(kHllRegisters);
    for (size_t i = 0; i < kHllRegisters; ++i) r[i] = std::max((*hll)[i], (*o.hll)[i]);
    hll = std::move(r);
  } else {
    hll.reset();
  }
  if (value_counts && o.value_counts) {
    // Works on a copy of the list and lets from_entries restore the invariants: {a: 2, b: 1} with
    // {a: 3} is joined to three entries and folded to {a: 5, b: 1}. If it refuses the joined list,
    // the counts become absent.
    std::vector<ScalarValueCounts::Entry> pairs = value_counts->entries();
    pairs.insert(pairs.end(), o.value_counts->entries().begin(), o.value_counts->entries().end());
    value_counts = ScalarValueCounts::from_entries(std::move(pairs));
  } else {
    value_counts.reset();
  }
  return {};
}

void ScalarStatsAgg::merge(ScalarStatsMap& acc, const ScalarStatsMap& incoming) {
  for (const auto& [id, rec] : incoming) {
    auto it = acc.find(id);
    // A removed field leaves no trace, so a later call whose incoming map has that id inserts it
    // again, and it then describes only that later map.
    if (it == acc.end()) {
      acc.emplace(id, rec);
    } else if (!it->second.merge_with(rec)) {
      acc.erase(it);
    }
  }
}

}  // namespace korvel::superfile::stats
