/*
 * Turns the statistics kept for each superfile into aggregate results and planner figures, and
 * declines with an empty optional as soon as one needed record is absent or unusable. A column
 * name goes through `resolve` to a field id and type, `record_of` picks the matching record out of
 * an entry, and `fold` adds those records up over a list of entries. `covered_from_statistics`
 * needs the statistics to settle the whole request, while `covered_range` may split the entries,
 * fold one part and leave the other to a scan whose row `finish` later combines with the folded
 * part. `column_statistics` reads the same records for bounds, nulls and distinct estimates.
 */
#include "supertable/query/sql/covered_aggregate.h"

#include <arrow/api.h>

#include <cmath>
#include <cstdlib>

#include "superfile/stats/column_stats.h"

namespace korvel::supertable::query::sql {

namespace {

using Kind = AggregateCall::Kind;
using superfile::stats::ScalarStatsAgg;

// Doubles hold every integer below this exactly, so a running sum that stays below it
// is the same whichever order the engine adds in.
constexpr double kExactDoubles = 9007199254740992.0;  // 2^53

// Integers that fit the engine's 64-bit integers whatever their value.
bool small_integer(const arrow::DataType& t) { return arrow::is_integer(t.id()) && t.id() != arrow::Type::UINT64; }

// Types whose value counts may stand for groups: strings are allowed here, though not in
// `small_integer`, because grouping only compares values and never adds them.
bool groupable(const arrow::DataType& t) {
  return small_integer(t) || t.id() == arrow::Type::STRING || t.id() == arrow::Type::LARGE_STRING;
}

// One column of the request, resolved.
struct Column {
  // Key into each entry's `scalar_stats`; `resolve` treats 0 as no id, so a resolved column never
  // carries it.
  uint32_t field_id = 0;
  std::shared_ptr<arrow::DataType> type;
};

// Needs the name in both the stored schema, for the type, and the snapshot, for the id. Either one
// missing gives none, and the callers then decline.
std::optional<Column> resolve(const manifest::ManifestSnapshot& snapshot, const arrow::Schema& stored,
                              const std::string& name) {
  auto field = stored.GetFieldByName(name);
  auto id = snapshot.field_id(name);
  if (!field || !id || *id == 0) return std::nullopt;
  return Column{*id, field->type()};
}

// The entry's record of the column, when it has one of the column's current type.
const ScalarStatsAgg* record_of(const manifest::SuperfileEntry& e, const Column& c) {
  auto it = e.scalar_stats.find(c.field_id);
  if (it == e.scalar_stats.end()) return nullptr;
  const auto& r = it->second;
  // Both bounds must have exactly the column's present type. Later code compares bounds from
  // different superfiles with each other, which means something only when they share one type.
  if (!r.min || !r.max || !r.min->type()->Equals(*c.type) || !r.max->type()->Equals(*c.type)) return nullptr;
  return &r;
}

// Reads a one-element array as a 64-bit integer. An absent array, another length, a null element
// or a failed cast all give none, so a caller can't take a missing figure for zero.
std::optional<int64_t> int_at(const std::shared_ptr<arrow::Array>& a) {
  if (!a || a->length() != 1 || a->null_count() != 0) return std::nullopt;
  auto s = a->GetScalar(0);
  if (!s.ok()) return std::nullopt;
  auto cast = (*s)->CastTo(arrow::int64());
  if (!cast.ok()) return std::nullopt;
  return std::static_pointer_cast<arrow::Int64Scalar>(*cast)->value;
}

// Non-null values, sum, smallest and largest over every entry; none when a record, its
// null count or its sum is missing, or the sum leaves the 64-bit range.
struct Folded {
  // When this is 0, `min` and `max` are empty; when it is above 0, `fold` has set both. Callers
  // test `values` before they read the bounds.
  uint64_t values = 0;
  int64_t sum = 0;
  double abs_bound = 0;  // at least the sum of the values' magnitudes
  std::optional<int64_t> min, max;
};

std::optional<Folded> fold(const manifest::EntryList& entries, const Column& c, bool need_sum) {
  Folded f;
  for (const auto& e : entries) {
    const auto* r = record_of(*e, c);
    // The comparison with `n_docs` must come before the subtraction below, which is unsigned and
    // would wrap to a huge count if the nulls exceeded the rows.
    if (!r || !r->null_count || *r->null_count > e->n_docs) return std::nullopt;
    const uint64_t values = e->n_docs - *r->null_count;
    f.values += values;
    // A superfile whose rows are all null in this column adds nothing, so its empty bounds and sum
    // are not read and don't make the fold decline.
    if (values == 0) continue;
    auto lo = int_at(r->min), hi = int_at(r->max);
    if (!lo || !hi) return std::nullopt;
    f.min = f.min ? std::min(*f.min, *lo) : *lo;
    f.max = f.max ? std::max(*f.max, *hi) : *hi;
    // Count times the larger magnitude of the two bounds: 1000 values between -5 and 3 give 1000 *
    // 5 = 5000, whatever the signs of the single values. The plain sum would not do, since
    // positives and negatives cancel in it.
    f.abs_bound += static_cast<double>(values) *
                   std::max(std::fabs(static_cast<double>(*lo)), std::fabs(static_cast<double>(*hi)));
    // Minima and maxima leave here, so they can still be answered where no sum was recorded.
    if (!need_sum) continue;
    auto s = int_at(r->sum);
    // Each running total is checked, so the fold declines once a partial sum leaves the range,
    // even if later entries would bring it back.
    if (!s || __builtin_add_overflow(f.sum, *s, &f.sum)) return std::nullopt;
  }
  return f;
}

// Gives a minimum or maximum the column's own type again after the 64-bit arithmetic. A failed
// cast gives a null pointer, which callers must test for.
std::shared_ptr<arrow::Scalar> typed(int64_t v, const std::shared_ptr<arrow::DataType>& type) {
  auto cast = arrow::Int64Scalar(v).CastTo(type);
  return cast.ok() ? *cast : nullptr;
}

// Settles one aggregate over all entries. The result has two ways to say no: an empty optional, or
// an optional holding the null pointer `typed` returned.
std::optional<std::shared_ptr<arrow::Scalar>> answer(const manifest::ManifestSnapshot& snapshot,
                                                     const manifest::EntryList& entries, const arrow::Schema& stored,
                                                     const AggregateCall& call) {
  // Counting rows needs no column record, so this comes before `resolve`. With no entries the
  // answer is 0 rather than none.
  if (call.kind == Kind::Count) {
    uint64_t rows = 0;
    for (const auto& e : entries) rows += e->n_docs;
    if (rows > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return std::make_shared<arrow::Int64Scalar>(static_cast<int64_t>(rows));
  }
  auto column = resolve(snapshot, stored, call.column);
  if (!column || !small_integer(*column->type)) return std::nullopt;
  // Only a sum and an average read the recorded sums; asking for them elsewhere would decline
  // minima and maxima without need.
  auto f = fold(entries, *column, call.kind == Kind::Sum || call.kind == Kind::Avg);
  // With no value at all the engine's answer is NULL: leave it to the engine.
  if (!f || f->values == 0) return std::nullopt;
  switch (call.kind) {
    case Kind::Sum: return std::make_shared<arrow::Int64Scalar>(f->sum);
    case Kind::Min: return typed(*f->min, column->type);
    case Kind::Max: return typed(*f->max, column->type);
    case Kind::Avg:
      // The engine averages a running double sum: equal to this only while exact.
      if (f->abs_bound >= kExactDoubles) return std::nullopt;
      // The integer sum is converted once and divided once. Below the bound tested above, that
      // conversion loses nothing.
      return std::make_shared<arrow::DoubleScalar>(static_cast<double>(f->sum) / static_cast<double>(f->values));
    case Kind::Count: break;
  }
  // Reached by a kind without a result above, such as `CountValues`, which is therefore left to
  // the scan.
  return std::nullopt;
}

// Builds one row per distinct value, holding the value and its count, by merging the value counts
// of all entries.
std::optional<CoveredRows> grouped(const manifest::ManifestSnapshot& snapshot, const manifest::EntryList& entries,
                                   const arrow::Schema& stored, const std::string& name) {
  auto column = resolve(snapshot, stored, name);
  if (!column || !groupable(*column->type)) return std::nullopt;
  // Merged one superfile at a time: each list holds at most 256 values, and so must
  // the table's.
  std::optional<superfile::stats::ScalarValueCounts> merged;
  for (const auto& e : entries) {
    auto it = e->scalar_stats.find(column->field_id);
    if (it == e->scalar_stats.end()) return std::nullopt;
    const auto& r = it->second;
    // A null group is not in the counts: only columns without nulls are settled.
    if (!r.value_counts || !r.null_count || *r.null_count != 0) return std::nullopt;
    // Starts from what is merged so far, so the list can name a value twice: {a:2, b:1} followed
    // by {a:3} gives a, b, a. `from_entries` is relied on to join the repeats.
    auto both = merged ? merged->entries() : std::vector<superfile::stats::ScalarValueCounts::Entry>{};
    for (const auto& [value, count] : r.value_counts->entries()) {
      // The type is compared value by value, because this path does not go through `record_of` and
      // its check of the bounds.
      if (!value || !value->type->Equals(*column->type)) return std::nullopt;
      both.emplace_back(value, count);
    }
    merged = superfile::stats::ScalarValueCounts::from_entries(std::move(both));
    // Stopping at the first failed merge is enough: adding further superfiles can't lower the
    // number of distinct values.
    if (!merged) return std::nullopt;
  }
  CoveredRows rows;
  if (!merged) return rows;  // no superfile: no group
  for (const auto& [value, count] : merged->entries()) {
    if (count > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    rows.push_back({value, std::make_shared<arrow::Int64Scalar>(static_cast<int64_t>(count))});
  }
  return rows;
}

// Where a superfile's values of the range column lie relative to the range.
enum class Coverage { Disjoint, Contained, Overlapping };

// For 10 <= n < 20, a superfile spanning 3 to 9 is Disjoint, one spanning 20 to 30 is Disjoint
// because the upper end is exclusive, 10 to 19 is Contained, and 5 to 12 is Overlapping.
Coverage classify(const manifest::SuperfileEntry& e, const Column& c, const CoveredRange& r) {
  const auto* rec = record_of(e, c);
  auto lo = rec ? int_at(rec->min) : std::nullopt;
  auto hi = rec ? int_at(rec->max) : std::nullopt;
  // Unknown bounds count as overlapping, which sends the superfile to the scan instead of dropping
  // or folding it. Past this line `rec` is not null, since `lo` can only come from it.
  if (!lo || !hi) return Coverage::Overlapping;
  // Nulls don't matter for Disjoint: a null row fails the range as well, so the superfile can be
  // left out whether or not it holds any.
  if (r.lower && (*hi < *r.lower || (*hi == *r.lower && !r.lower_inclusive))) return Coverage::Disjoint;
  if (r.upper && (*lo > *r.upper || (*lo == *r.upper && !r.upper_inclusive))) return Coverage::Disjoint;
  // An absent end of the range is met by every value. At equality the inclusive flag decides, so a
  // smallest value of 10 is inside n >= 10 but not inside n > 10.
  const bool above = !r.lower || *lo > *r.lower || (*lo == *r.lower && r.lower_inclusive);
  const bool below = !r.upper || *hi < *r.upper || (*hi == *r.upper && r.upper_inclusive);
  // A row whose value is null passes no range: only null-free superfiles are inside.
  const bool null_free = rec->null_count && *rec->null_count == 0;
  return above && below && null_free ? Coverage::Contained : Coverage::Overlapping;
}

// Applies the same rules for ends and inclusive flags as `classify`, but to one value. The two
// must change together, or the count from value counts would differ from the split.
bool in_range(int64_t v, const CoveredRange& r) {
  if (r.lower && (v < *r.lower || (v == *r.lower && !r.lower_inclusive))) return false;
  if (r.upper && (v > *r.upper || (v == *r.upper && !r.upper_inclusive))) return false;
  return true;
}

// count(*) under the range from the value counts of the range column in every superfile.
std::optional<int64_t> count_from_value_counts(const manifest::EntryList& entries, const Column& c,
                                               const CoveredRange& r) {
  // The null count is not consulted: nulls are not among the counted values, and they would fail
  // the range anyway. Every superfile must have counts, including those outside the range.
  uint64_t n = 0;
  for (const auto& e : entries) {
    const auto* rec = record_of(*e, c);
    if (!rec || !rec->value_counts) return std::nullopt;
    for (const auto& [value, count] : rec->value_counts->entries()) {
      auto cast = value->CastTo(arrow::int64());
      if (!cast.ok()) return std::nullopt;
      if (in_range(std::static_pointer_cast<arrow::Int64Scalar>(*cast)->value, r) &&
          __builtin_add_overflow(n, count, &n))
        return std::nullopt;
    }
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(n);
}

// An absent or null scalar gives none. `finish` uses that to tell a residual without values from a
// residual whose sum is 0.
std::optional<int64_t> int_of(const std::shared_ptr<arrow::Scalar>& s) {
  if (!s || !s->is_valid) return std::nullopt;
  auto cast = s->CastTo(arrow::int64());
  if (!cast.ok()) return std::nullopt;
  return std::static_pointer_cast<arrow::Int64Scalar>(*cast)->value;
}

// What the statistics of the covered superfiles say for one aggregate.
struct Partial {
  // Kept with its figures because the combining happens later, in `finish`, once the scan has run.
  AggregateCall call;
  // Stays null for Count, which has no column; `finish` needs it only for Min and Max.
  std::shared_ptr<arrow::DataType> type;  // of the column
  uint64_t rows = 0;                      // Count
  Folded folded;
};

// Folds the residual scan's row (in the order residual_calls gave) into the partials;
// none when a sum leaves the 64-bit range or an average would not be exact.
std::optional<CoveredRows> finish(const std::vector<Partial>& partials, double residual_bound, const ScalarRow& r) {
  std::vector<std::shared_ptr<arrow::Scalar>> row;
  // Position in the residual row. It moves by two for an average and by one for the other kinds,
  // matching what `residual_calls` emitted; changing one side alone would shift every later
  // figure.
  size_t at = 0;
  for (const auto& p : partials) {
    const auto& f = p.folded;
    switch (p.call.kind) {
      case Kind::Count: {
        auto n = int_of(r.at(at++));
        int64_t total = 0;
        // A missing count declines, unlike a missing sum or bound: a count over no rows is 0, not
        // null.
        if (!n || __builtin_add_overflow(static_cast<int64_t>(p.rows), *n, &total)) return std::nullopt;
        row.push_back(std::make_shared<arrow::Int64Scalar>(total));
        break;
      }
      case Kind::Sum: {
        auto s = int_of(r.at(at++));
        int64_t total = f.sum;
        if (s && __builtin_add_overflow(total, *s, &total)) return std::nullopt;
        // NULL only when neither side had a value. Three covered values adding up to 0 with a null
        // residual give 0.
        row.push_back(f.values == 0 && !s ? arrow::MakeNullScalar(arrow::int64())
                                          : std::make_shared<arrow::Int64Scalar>(total));
        break;
      }
      case Kind::Min:
      case Kind::Max: {
        auto s = int_of(r.at(at++));
        // Covered bounds count only where there were values. If just one side has a value, that
        // one wins; a covered maximum of 7 with a residual of 9 gives 9.
        std::optional<int64_t> best = f.values ? (p.call.kind == Kind::Min ? f.min : f.max) : std::nullopt;
        if (s) best = !best ? *s : p.call.kind == Kind::Min ? std::min(*best, *s) : std::max(*best, *s);
        row.push_back(best ? typed(*best, p.type) : arrow::MakeNullScalar(p.type));
        // Catches a failed cast in `typed`. The NULL result for no values is a real scalar object
        // and passes.
        if (!row.back()) return std::nullopt;
        break;
      }
      case Kind::Avg: {
        auto s = int_of(r.at(at++));
        auto n = int_of(r.at(at++));
        if (!n || *n < 0) return std::nullopt;
        int64_t total = f.sum;
        if (s && __builtin_add_overflow(total, *s, &total)) return std::nullopt;
        // Sums and counts are added first and divided last, since averages of parts can't be
        // combined: 10 over 4 and 5 over 1 make 15 / 5 = 3, while averaging 2.5 and 5 would give
        // 3.75.
        const uint64_t count = f.values + static_cast<uint64_t>(*n);
        // Both bounds count together, because the running sum being matched would go over the
        // covered and the residual values alike.
        if (f.abs_bound + residual_bound >= kExactDoubles) return std::nullopt;
        row.push_back(count == 0 ? arrow::MakeNullScalar(arrow::float64())
                                 : std::make_shared<arrow::DoubleScalar>(static_cast<double>(total) /
                                                                         static_cast<double>(count)));
        break;
      }
      case Kind::CountValues: return std::nullopt;
    }
  }
  return CoveredRows{std::move(row)};
}

// The residual scan's aggregates for each partial, in order.
std::vector<AggregateCall> residual_calls(const std::vector<Partial>& partials) {
  std::vector<AggregateCall> out;
  for (const auto& p : partials) {
    if (p.call.kind == Kind::Avg) {
      out.push_back({Kind::Sum, p.call.column});
      out.push_back({Kind::CountValues, p.call.column});
    } else {
      out.push_back(p.call);
    }
  }
  return out;
}

}  // namespace

std::optional<CoveredAnswer> covered_range(const manifest::ManifestSnapshot& snapshot,
                                           const manifest::EntryList& entries,
                                           const std::set<manifest::SuperfileId>& unclean,
                                           const arrow::Schema& stored, const CoveredRequest& request,
                                           const RestrictTo& restrict) {
  // The caller must have set `request.range`; it is dereferenced without a test.
  const auto& range = *request.range;
  auto column = resolve(snapshot, stored, range.column);
  if (!column || !small_integer(*column->type) || request.group_by) return std::nullopt;
  // Value counts settle even superfiles that straddle an end of the range, so this is tried before
  // the split. It needs `unclean` to be empty, since the counts still include deleted rows. If
  // some superfile has no counts, control goes on to the split below.
  if (request.aggregates.size() == 1 && request.aggregates[0].kind == Kind::Count && unclean.empty()) {
    if (auto n = count_from_value_counts(entries, *column, range))
      return CoveredAnswer{{{std::make_shared<arrow::Int64Scalar>(*n)}}, nullptr, {}, {}};
  }
  manifest::EntryList covered, residual;
  for (const auto& e : entries) {
    const auto where = classify(*e, *column, range);
    // Dropped even when it has deleted rows, as deleting can't bring a row into the range. A
    // Contained superfile with deletions goes to the residual instead, because its statistics
    // still describe the deleted rows.
    if (where == Coverage::Disjoint) continue;
    (where == Coverage::Contained && !unclean.count(e->superfile_id) ? covered : residual).push_back(e);
  }
  // Nothing to fold, so the request is declined. That includes the case where every superfile is
  // disjoint.
  if (covered.empty()) return std::nullopt;
  std::vector<Partial> partials;
  double residual_bound = 0;
  for (const auto& call : request.aggregates) {
    Partial p{call, nullptr, 0, {}};
    if (call.kind == Kind::Count) {
      for (const auto& e : covered) p.rows += e->n_docs;
    } else {
      auto c = resolve(snapshot, stored, call.column);
      if (!c || !small_integer(*c->type)) return std::nullopt;
      p.type = c->type;
      // Every row of a covered superfile passes the range, so its records hold for any aggregated
      // column, not just the range column. Finding no values is fine here, unlike in `answer`:
      // `finish` produces the NULL.
      auto f = fold(covered, *c, call.kind == Kind::Sum || call.kind == Kind::Avg);
      if (!f) return std::nullopt;
      p.folded = *f;
      if (call.kind == Kind::Avg) {
        // Uses whole superfiles although the scan will keep only some of their rows, so the bound
        // can be too high but not too low for that reason.
        auto rest = fold(residual, *c, false);  // bounds the residual's running sum
        if (!rest) return std::nullopt;
        // One bound serves all averages, so the largest is kept. A column with small values may be
        // declined because of another one, but none is accepted on too low a bound.
        residual_bound = std::max(residual_bound, rest->abs_bound);
      }
    }
    partials.push_back(std::move(p));
  }
  CoveredAnswer answer;
  answer.residual_calls = residual_calls(partials);
  // Captures copies, because the function is called after this one has returned and its locals are
  // gone.
  answer.finish = [partials, residual_bound](const ScalarRow& r) { return finish(partials, residual_bound, r); };
  if (residual.empty()) {
    // Nothing left to scan: an empty residual row (no rows, no values).
    ScalarRow none;
    for (const auto& c : answer.residual_calls)
      none.push_back(c.kind == Kind::Count || c.kind == Kind::CountValues
                         ? std::static_pointer_cast<arrow::Scalar>(std::make_shared<arrow::Int64Scalar>(0))
                         : arrow::MakeNullScalar(arrow::int64()));
    // Goes through the same `finish` as a scanned row, so overflow, NULL and exactness are decided
    // by one set of rules.
    auto rows = answer.finish(none);
    if (!rows) return std::nullopt;
    // A null `residual` marks an answer that is already complete, with its rows filled in.
    return CoveredAnswer{std::move(*rows), nullptr, {}, {}};
  }
  answer.residual = restrict(std::move(residual));
  if (!answer.residual) return std::nullopt;
  return answer;
}

// All or nothing: one aggregate that can't be settled declines the request, even if the others
// could be. `request.range` is not read here, so a request with a range belongs to
// `covered_range`.
std::optional<CoveredRows> covered_from_statistics(const manifest::ManifestSnapshot& snapshot,
                                                   const manifest::EntryList& entries, const arrow::Schema& stored,
                                                   const CoveredRequest& request) {
  if (request.group_by) {
    // Value counts give the size of each group and nothing else, so a lone row count is the only
    // aggregate that can be grouped.
    if (request.aggregates.size() != 1 || request.aggregates[0].kind != Kind::Count) return std::nullopt;
    return grouped(snapshot, entries, stored, *request.group_by);
  }
  std::vector<std::shared_ptr<arrow::Scalar>> row;
  for (const auto& call : request.aggregates) {
    auto value = answer(snapshot, entries, stored, call);
    // Tests both refusals of `answer`: no result, and a result whose cast failed.
    if (!value || !*value) return std::nullopt;
    row.push_back(std::move(*value));
  }
  return CoveredRows{std::move(row)};
}

namespace {

// Wider than `small_integer`, since bounds are only compared here and need no 64-bit arithmetic.
bool bounded_type(const arrow::DataType& t) {
  return small_integer(t) || t.id() == arrow::Type::DATE32 || t.id() == arrow::Type::DECIMAL128;
}

// The single value of a bound record as a scalar; null when it is not one valid value.
std::shared_ptr<arrow::Scalar> scalar_at(const std::shared_ptr<arrow::Array>& a) {
  if (!a || a->length() != 1 || a->null_count() != 0) return nullptr;
  auto s = a->GetScalar(0);
  return s.ok() ? *s : nullptr;
}

// a < b for two valid scalars of one bounded type.
bool less(const arrow::Scalar& a, const arrow::Scalar& b) {
  // Comparing the raw decimal values is right only at equal scale, which holds because `record_of`
  // lets through just the column's exact type.
  if (a.type->id() == arrow::Type::DECIMAL128)
    return static_cast<const arrow::Decimal128Scalar&>(a).value < static_cast<const arrow::Decimal128Scalar&>(b).value;
  if (a.type->id() == arrow::Type::DATE32)
    return static_cast<const arrow::Date32Scalar&>(a).value < static_cast<const arrow::Date32Scalar&>(b).value;
  auto x = a.CastTo(arrow::int64()), y = b.CastTo(arrow::int64());
  return x.ok() && y.ok() &&
         std::static_pointer_cast<arrow::Int64Scalar>(*x)->value < std::static_pointer_cast<arrow::Int64Scalar>(*y)->value;
}

// The id column: ids are unique, so its distinct count is the row count.
std::optional<ColumnStatistics> id_statistics(const manifest::EntryList& entries) {
  ColumnStatistics out;
  out.may_hold_null = false;
  uint64_t rows = 0;
  std::optional<StableId> lo, hi;
  for (const auto& e : entries) {
    // An empty superfile has no ids, so its id range must not widen the span.
    if (e->n_docs == 0) continue;
    rows += e->n_docs;
    if (!lo || e->id_min < *lo) lo = e->id_min;
    if (!hi || *hi < e->id_max) hi = e->id_max;
  }
  out.distinct = rows;
  if (!lo) return out;
  const auto type = arrow::decimal128(38, 0);
  // The 128-bit id is split into its high and low 64 bits, the two halves `Decimal128` is built
  // from.
  auto as_decimal = [&](StableId v) {
    return std::make_shared<arrow::Decimal128Scalar>(
        arrow::Decimal128(static_cast<int64_t>(v >> 64), static_cast<uint64_t>(v)), type);
  };
  out.min = as_decimal(*lo);
  out.max = as_decimal(*hi);
  return out;
}

// Bounds and nulls of a bounded column; false when some superfile does not record them.
bool fold_bounds(const manifest::EntryList& entries, const Column& c, ColumnStatistics& out) {
  out.may_hold_null = false;
  for (const auto& e : entries) {
    if (e->n_docs == 0) continue;
    const auto* r = record_of(*e, c);
    if (!r || !r->null_count || *r->null_count > e->n_docs) return false;
    out.may_hold_null = out.may_hold_null || *r->null_count > 0;
    // All null: there are no bounds to fold, but the line above has already noted the nulls.
    if (*r->null_count == e->n_docs) continue;
    auto lo = scalar_at(r->min), hi = scalar_at(r->max);
    // A failure here can leave `out` half filled, so the caller must throw it away when this
    // returns false.
    if (!lo || !hi) return false;
    if (!out.min || less(*lo, *out.min)) out.min = lo;
    if (!out.max || less(*out.max, *hi)) out.max = hi;
  }
  return out.min != nullptr;  // no value anywhere: nothing to bound
}

}  // namespace

// Merges the sketches by keeping the larger value of each register, which gives the sketch of all
// entries together, so a value held by several superfiles is not counted twice.
std::optional<uint64_t> scalar_distinct(const manifest::EntryList& entries, uint32_t field_id) {
  constexpr size_t m = superfile::stats::kHllRegisters;
  if (entries.empty()) return std::nullopt;
  std::vector<uint8_t> registers(m, 0);
  for (const auto& e : entries) {
    auto it = e->scalar_stats.find(field_id);
    // The size test also keeps the indexing in the next line within bounds.
    if (it == e->scalar_stats.end() || !it->second.hll || it->second.hll->size() != m) return std::nullopt;
    for (size_t i = 0; i < m; ++i) registers[i] = std::max(registers[i], (*it->second.hll)[i]);
  }
  double sum = 0;
  size_t zeros = 0;
  for (uint8_t r : registers) {
    // Each register r adds 2^-r, so a register still at 0 adds 1 and higher ones add less, which
    // raises the estimate.
    sum += std::ldexp(1.0, -static_cast<int>(r));
    zeros += r == 0;
  }
  double estimate = 755541.746198293 / sum;  // alpha * m^2 for m = 1024
  // Small counts are estimated from the share of untouched registers. With all 1024 at zero the
  // first formula gives about 738, but this one gives 1024 * ln(1) = 0; with 512 at zero it gives
  // about 710.
  if (estimate <= 2.5 * m && zeros != 0) estimate = m * std::log(static_cast<double>(m) / zeros);
  estimate = std::round(estimate);
  if (!(estimate > 0)) return 0;
  // Tested before the cast, because converting a double beyond the integer's range is undefined.
  if (estimate >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(estimate);
}

std::optional<ColumnStatistics> column_statistics(const manifest::ManifestSnapshot& snapshot,
                                                  const arrow::Schema& stored, int column, bool distinct) {
  if (column < 0 || column >= stored.num_fields()) return std::nullopt;
  const auto& entries = snapshot.superfile_list().superfiles;
  const auto& name = stored.field(column)->name();
  // The id column is answered from the entries' own id ranges and row counts, before any scalar
  // record or sketch is looked up.
  if (const auto& options = snapshot.superfile_list().options; options && name == options->id_column)
    return id_statistics(entries);
  auto c = resolve(snapshot, stored, name);
  if (!c) return std::nullopt;
  ColumnStatistics out;
  // Starts afresh when the bounds fail, so no partial bound or null flag gets out. The distinct
  // estimate can still be filled in, as for a string column.
  if (!bounded_type(*c->type) || !fold_bounds(entries, *c, out)) out = ColumnStatistics{};
  if (distinct) out.distinct = scalar_distinct(entries, c->field_id);
  if (!out.min && !out.distinct) return std::nullopt;
  return out;
}

}  // namespace korvel::supertable::query::sql
