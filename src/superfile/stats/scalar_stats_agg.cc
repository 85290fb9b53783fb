/*
 * Turns raw value and count pairs into one canonical list and compares statistics records by
 * value. from_entries rejects bad entries, adds up repeated values and sorts what is left, so the
 * same counts given in a different order end up as the same sequence. The equality operator of the
 * counts depends on that, since it walks both lists position by position. The record's operator
 * builds on it and treats an absent array as equal only to another absent one.
 */
#include "superfile/stats/scalar_stats_agg.h"

#include <arrow/api.h>

#include <algorithm>

namespace korvel::superfile::stats {

namespace {

// Must name the same types as the switch in compare. A type listed only here would pass the first
// check of from_entries and then be refused as soon as two distinct values had to be ordered.
// FLOAT and DOUBLE are in neither list.
bool admitted(arrow::Type::type t) {
  switch (t) {
    case arrow::Type::BOOL:
    case arrow::Type::INT8:
    case arrow::Type::INT16:
    case arrow::Type::INT32:
    case arrow::Type::INT64:
    case arrow::Type::UINT8:
    case arrow::Type::UINT16:
    case arrow::Type::UINT32:
    case arrow::Type::UINT64:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::DECIMAL128:
      return true;
    default:
      return false;
  }
}

template <class S>
int cmp_primitive(const arrow::Scalar& a, const arrow::Scalar& b) {
  auto x = static_cast<const S&>(a).value;
  auto y = static_cast<const S&>(b).value;
  return x < y ? -1 : (y < x ? 1 : 0);
}

// The partial order of two values: none when they are not comparable (different types,
// a null, or a type without an order here).
std::optional<int> compare(const arrow::Scalar& a, const arrow::Scalar& b) {
  // Type equality, not just an equal id, is required because decimals are compared by their stored
  // integer: 1.0 at scale 1 is stored as 10 and 1.00 at scale 2 as 100.
  if (!a.is_valid || !b.is_valid || !a.type->Equals(*b.type)) return std::nullopt;
  switch (a.type->id()) {
    case arrow::Type::BOOL: return cmp_primitive<arrow::BooleanScalar>(a, b);
    case arrow::Type::INT8: return cmp_primitive<arrow::Int8Scalar>(a, b);
    case arrow::Type::INT16: return cmp_primitive<arrow::Int16Scalar>(a, b);
    case arrow::Type::INT32: return cmp_primitive<arrow::Int32Scalar>(a, b);
    case arrow::Type::INT64: return cmp_primitive<arrow::Int64Scalar>(a, b);
    case arrow::Type::UINT8: return cmp_primitive<arrow::UInt8Scalar>(a, b);
    case arrow::Type::UINT16: return cmp_primitive<arrow::UInt16Scalar>(a, b);
    case arrow::Type::UINT32: return cmp_primitive<arrow::UInt32Scalar>(a, b);
    case arrow::Type::UINT64: return cmp_primitive<arrow::UInt64Scalar>(a, b);
    case arrow::Type::DECIMAL128: return cmp_primitive<arrow::Decimal128Scalar>(a, b);
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING: {
      auto x = static_cast<const arrow::BaseBinaryScalar&>(a).view();
      auto y = static_cast<const arrow::BaseBinaryScalar&>(b).view();
      int c = x.compare(y);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<ScalarValueCounts> ScalarValueCounts::from_entries(std::vector<Entry> entries) {
  if (entries.empty() || entries.size() > 256) return std::nullopt;
  if (!entries[0].first || !admitted(entries[0].first->type->id())) return std::nullopt;
  std::vector<Entry> folded;
  for (auto& [v, c] : entries) {
    if (!v || !v->is_valid || c == 0) return std::nullopt;
    auto it = std::find_if(folded.begin(), folded.end(), [&](const Entry& e) { return e.first->Equals(*v); });
    if (it != folded.end()) {
      // Tests for room before adding, because an unsigned sum would wrap silently: with UINT64_MAX
      // - 1 already counted, adding 1 fits and adding 2 rejects the whole list.
      if (it->second > UINT64_MAX - c) return std::nullopt;
      it->second += c;
    } else {
      folded.emplace_back(std::move(v), c);
    }
  }
  // Only the first entry was checked against the admitted types, so this extends the check to the
  // others. It has to run before the sort, whose predicate reads incomparable values as equal.
  const auto& type = *folded[0].first->type;
  for (const auto& e : folded)
    if (!e.first->type->Equals(type)) return std::nullopt;
  std::stable_sort(folded.begin(), folded.end(), [](const Entry& a, const Entry& b) {
    auto c = compare(*a.first, *b.first);
    return c && *c < 0;
  });
  for (size_t i = 1; i < folded.size(); ++i)
    if (!compare(*folded[i - 1].first, *folded[i].first)) return std::nullopt;
  ScalarValueCounts out;
  out.entries_ = std::move(folded);
  return out;
}

bool ScalarValueCounts::operator==(const ScalarValueCounts& o) const {
  if (entries_.size() != o.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].second != o.entries_[i].second || !entries_[i].first->Equals(*o.entries_[i].first)) return false;
  return true;
}

namespace {
bool same_array(const std::shared_ptr<arrow::Array>& a, const std::shared_ptr<arrow::Array>& b) {
  if (!a || !b) return !a && !b;
  return a->Equals(*b);
}
}  // namespace

bool ScalarStatsAgg::operator==(const ScalarStatsAgg& o) const {
  return same_array(min, o.min) && same_array(max, o.max) && null_count == o.null_count && same_array(sum, o.sum) &&
         hll == o.hll && value_counts == o.value_counts;
}

}  // namespace korvel::superfile::stats
