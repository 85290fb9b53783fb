// Merging statistics: the column merge per type, map merges, folds over many children
// and part aggregates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "stats_util.h"
#include "supertable/manifest/aggregates.h"
#include "superfile/stats/column_stats.h"
#include "superfile/stats/stats_merge.h"
#include "supertable/manifest/legacy_names.h"
#include "utils/int128.h"

using namespace korvel::supertable::manifest;
using namespace korvel::superfile::stats;
using namespace stats_test;
using list::ScalarStatsAgg;
using list::ScalarStatsMap;

namespace {
// Builds tiny Arrow arrays, wraps them as statistics records and checks what survives when records
// are combined. The checks climb from bare min/max arrays to whole records, to maps keyed by field
// id, to a fold over several children, and last to the aggregate of a part. One rule runs through
// them: a merged statistic covers the rows of both sides or is absent. Here rec fills in bounds
// alone, while col derives a full record from a column's values.
ScalarStatsAgg rec(const std::shared_ptr<arrow::Array>& mn, const std::shared_ptr<arrow::Array>& mx) {
  ScalarStatsAgg s;
  s.min = mn;
  s.max = mx;
  return s;
}
// The result is dereferenced unchecked, so the column must have a type that from_column can
// describe.
ScalarStatsAgg col(const std::shared_ptr<arrow::Array>& a) { return *ScalarStatsAgg::from_column(*a); }
}  // namespace

// min/max merge by type: (left min, right min, left max, right max) -> (min, max) as text.
TEST(ManifestStatsMerge, MinMaxTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto ts_utc = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
  auto ts_naive = arrow::timestamp(arrow::TimeUnit::MILLI);
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> lmin, rmin, lmax, rmax;
    std::string want_min, want_max;
  };
  auto i = [](const char* j) { return arr(arrow::int64(), j); };
  auto s = [](const char* j) { return arr(arrow::utf8(), j); };
  auto d10 = arrow::decimal128(10, 2);
  // NaN ranks above every number, so it never wins the minimum against 1 but takes the maximum.
  // Strings compare by content before length, which puts "b" above "abc". Decimals compare by
  // their stored integers whatever the scale: 1.00 is 100 and 0.0150 is 150, so the minimum stays
  // 1.00, and a right maximum of 300 reads as 3.00 at the left scale.
  std::vector<Case> cases = {
      {"ints", i("[5]"), i("[-3]"), i("[9]"), i("[12]"), "-3", "12"},
      {"null left", i("[null]"), i("[7]"), i("[null]"), i("[7]"), "7", "7"},
      {"both null", i("[null]"), i("[null]"), i("[null]"), i("[null]"), "null", "null"},
      {"nan left", f64s({nan}), f64s({1.0}), f64s({nan}), f64s({1.0}), "1", "nan"},
      {"nan right", f64s({1.0}), f64s({nan}), f64s({1.0}), f64s({nan}), "1", "nan"},
      {"signed zeros", f64s({-0.0}), f64s({0.0}), f64s({-0.0}), f64s({0.0}), "-0", "0"},
      {"strings", s(R"(["a"])"), s(R"(["ab"])"), s(R"(["b"])"), s(R"(["abc"])"), "a", "b"},
      {"decimal unscaled", arr(d10, R"(["1.00"])"), arr(arrow::decimal128(12, 4), R"(["0.0150"])"),
       arr(d10, R"(["2.00"])"), arr(arrow::decimal128(12, 4), R"(["0.0300"])"), "1.00", "3.00"},
      {"timestamps keep left zone", arr(ts_utc, "[5]"), arr(ts_naive, "[2]"), arr(ts_utc, "[6]"),
       arr(ts_naive, "[9]"), "1970-01-01 00:00:00.002Z", "1970-01-01 00:00:00.009Z"},
  };
  // NaN is handled before the cast to int, which is undefined for it. The sign comes from signbit
  // because -0.0 < 0 is false, and the signed zeros case must tell "-0" from "0". Fractions are
  // cut off, so double cases need whole expected values.
  auto text = [](const std::shared_ptr<arrow::Array>& a) -> std::string {
    if (a->IsNull(0)) return "null";
    if (a->type_id() == arrow::Type::DOUBLE) {
      double v = f64_at(a);
      if (std::isnan(v)) return "nan";
      return std::signbit(v) ? "-" + std::to_string(static_cast<int>(-v)) : std::to_string(static_cast<int>(v));
    }
    return a->GetScalar(0).ValueOrDie()->ToString();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = merge_min_max_arrays(c.lmin, c.rmin, c.lmax, c.rmax);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text(r->first), c.want_min);
    EXPECT_EQ(text(r->second), c.want_max);
    // Both results carry the left side's type, also where the right side has another decimal scale
    // or no time zone.
    EXPECT_TRUE(r->first->type()->Equals(*c.lmin->type()));
    EXPECT_TRUE(r->second->type()->Equals(*c.lmin->type()));
  }
}

TEST(ManifestStatsMerge, MismatchedTypesFailAndLeaveRecordUnchanged) {
  struct Case {
    std::shared_ptr<arrow::Array> left, right;
  };
  auto nul = [](std::shared_ptr<arrow::DataType> t) { return arrow::MakeArrayOfNull(t, 1).ValueOrDie(); };
  // A different width or time unit fails, and so do float16 and binary even when both sides agree
  // on the type. The last pair has equal types too, but its left array is empty and has no value
  // to compare.
  for (const auto& c : std::vector<Case>{
           {arr(arrow::int64(), "[1]"), arr(arrow::int32(), "[1]")},
           {arr(arrow::time32(arrow::TimeUnit::MILLI), "[1]"), arr(arrow::time32(arrow::TimeUnit::SECOND), "[1]")},
           {nul(arrow::float16()), nul(arrow::float16())},
           {nul(arrow::binary()), nul(arrow::binary())},
           {arr(arrow::int64(), "[]"), arr(arrow::int64(), "[1]")}}) {
    // The right record has no null count, so a merge that combined counts before it noticed the
    // type failure would lose the 3 and break the final comparison.
    auto left = rec(c.left, c.left);
    left.null_count = 3;
    auto before = left;
    auto r = left.merge_with(rec(c.right, c.right));
    ASSERT_FALSE(r.has_value()) << c.left->type()->ToString();
    EXPECT_TRUE(r.error().left->Equals(*c.left->type()));
    EXPECT_TRUE(r.error().right->Equals(*c.right->type()));
    EXPECT_EQ(left, before);
  }
}

TEST(ManifestStatsMerge, OtherFieldsCombineExactlyOrVanish) {
  // Nulls add up as 1 + 3 = 4 and the sum is 1 + 2 + 3 = 6. The nulls get no entry among the value
  // counts, which leaves the three values 1, 2 and 3.
  auto a = col(arr(arrow::int64(), "[1, 2, null]"));
  auto b = col(arr(arrow::int64(), "[3, null, null, null]"));
  ASSERT_TRUE(a.merge_with(b).has_value());
  EXPECT_EQ(a.null_count, 4u);
  EXPECT_EQ(i64_at(a.sum), 6);
  ASSERT_TRUE(a.value_counts.has_value());
  EXPECT_EQ(a.value_counts->entries().size(), 3u);

  // The bounds are equal and mergeable, so only the two counts decide the outcome.
  auto nc = [](std::optional<uint64_t> x, std::optional<uint64_t> y) {
    auto l = rec(arr(arrow::int64(), "[1]"), arr(arrow::int64(), "[1]"));
    auto r = l;
    l.null_count = x;
    r.null_count = y;
    (void)l.merge_with(r);
    return l.null_count;
  };
  EXPECT_EQ(nc(3, 4), 7u);
  // An overflowing count becomes unknown; wrapped round to 0 it would claim that there are no
  // nulls.
  EXPECT_EQ(nc(UINT64_MAX, 1), std::nullopt);
  EXPECT_EQ(nc(std::nullopt, 4), std::nullopt);

  auto sum = [](std::shared_ptr<arrow::Array> x, std::shared_ptr<arrow::Array> y) { return add_sum_arrays(x, y); };
  // Integer sums that overflow, or whose types differ, give a null pointer instead of a wrapped
  // value.
  EXPECT_EQ(sum(arr(arrow::int64(), "[9223372036854775807]"), arr(arrow::int64(), "[1]")), nullptr);
  EXPECT_EQ(sum(arr(arrow::uint64(), "[18446744073709551615]"), arr(arrow::uint64(), "[1]")), nullptr);
  EXPECT_EQ(sum(arr(arrow::int64(), "[1]"), arr(arrow::uint64(), "[1]")), nullptr);
  // Floating-point overflow is not an error: the sum is kept as infinity.
  EXPECT_TRUE(std::isinf(f64_at(sum(f64s({1e308}), f64s({1e308})))));
  EXPECT_EQ(u64_at(sum(arr(arrow::uint64(), "[2]"), arr(arrow::uint64(), "[3]"))), 5u);

  // Registers: element-wise maximum of two 1024-register sketches, else absent.
  auto h = [](std::optional<std::vector<uint8_t>> x, std::optional<std::vector<uint8_t>> y) {
    auto l = rec(arr(arrow::int64(), "[1]"), arr(arrow::int64(), "[1]"));
    auto r = l;
    l.hll = x;
    r.hll = y;
    (void)l.merge_with(r);
    return l.hll;
  };
  std::vector<uint8_t> r1(1024, 0), r2(1024, 0);
  // The larger value sits on the left in register 0 and on the right in register 1, so neither
  // copying one side nor adding (5 + 3 = 8) would pass.
  r1[0] = 5;
  r2[0] = 3;
  r2[1] = 9;
  auto m = h(r1, r2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0], 5);
  EXPECT_EQ((*m)[1], 9);
  EXPECT_FALSE(h(r1, std::nullopt).has_value());
  EXPECT_FALSE(h(r1, std::vector<uint8_t>(512, 0)).has_value());

  // Value counts: combined while the two sides hold at most 256 pairs together.
  auto vc = col(arr(arrow::utf8(), R"(["a", "b", "b", "c"])"));
  ASSERT_TRUE(vc.merge_with(col(arr(arrow::utf8(), R"(["b", "b", "b", "b", "b", "d"])"))).has_value());
  ASSERT_TRUE(vc.value_counts.has_value());
  std::vector<std::pair<std::string, uint64_t>> got;
  // The pairs are compared in sequence, so the merged entries must also stay ordered by value. "b"
  // holds 2 + 5 = 7.
  for (const auto& [v, c] : vc.value_counts->entries()) got.emplace_back(v->ToString(), c);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"b", 7}, {"c", 1}, {"d", 1}}));
  arrow::Int64Builder b200, b100;
  for (int i = 0; i < 200; ++i) (void)b200.Append(i);
  for (int i = 0; i < 100; ++i) (void)b100.Append(i);
  auto big = col(b200.Finish().ValueOrDie());
  // The limit counts pairs before equal values are joined: 200 + 100 = 300 exceeds 256, although
  // only 200 distinct values exist. The merge itself still succeeds and drops just the value
  // counts.
  ASSERT_TRUE(big.merge_with(col(b100.Finish().ValueOrDie())).has_value());
  EXPECT_FALSE(big.value_counts.has_value());
}

TEST(ManifestStatsMerge, MapMergeKeepsAndCopiesFields) {
  ScalarStatsMap acc{{1, col(arr(arrow::int64(), "[1]"))}, {2, col(arr(arrow::int64(), "[5]"))}};
  ScalarStatsMap in{{2, col(arr(arrow::int32(), "[5]"))}, {3, col(arr(arrow::utf8(), R"(["x"])"))}};
  auto keep1 = acc.at(1);
  // A field found on one side only is kept or copied as it is, and a field that fails to merge is
  // erased. This merge therefore cannot tell a field that was never seen from one already dropped;
  // the fold has to remember that.
  ScalarStatsAgg::merge(acc, in);
  EXPECT_EQ(acc.at(1), keep1);
  EXPECT_FALSE(acc.contains(2));  // Int64 against Int32
  EXPECT_EQ(acc.at(3), in.at(3));
}

// Folding children: three or more children, a child without a record, a mismatch in
// the middle. The result must describe every child's rows or say nothing.
TEST(ManifestStatsMerge, FoldCoversEveryChild) {
  auto ints = [](const char* j) { return col(arr(arrow::int64(), j)); };
  {
    StatsFold f;
    f.add({{1, ints("[4, 8]")}});
    f.add({{1, ints("[-2]")}});
    f.add({{1, ints("[30, null]")}});
    // finish is called on an rvalue, so a fold is spent once its result is taken.
    auto m = std::move(f).finish();
    EXPECT_EQ(i64_at(m.at(1).min), -2);
    EXPECT_EQ(i64_at(m.at(1).max), 30);
    EXPECT_EQ(m.at(1).null_count, 1u);
    EXPECT_EQ(i64_at(m.at(1).sum), 40);
  }
  {  // the second child has no record for field 1 (its rows were not described)
    // Skipping the second child would give field 1 the bounds 4 to 5 and hide that child's
    // undescribed rows.
    StatsFold f;
    f.add({{1, ints("[4]")}, {2, ints("[1]")}});
    f.add({{2, ints("[2]")}});
    f.add({{1, ints("[5]")}, {2, ints("[3]")}});
    auto m = std::move(f).finish();
    EXPECT_FALSE(m.contains(1));
    EXPECT_EQ(i64_at(m.at(2).max), 3);
  }
  {  // a failed merge stays failed: a later child must not bring the field back
    // With map merges alone, the second child would erase field 1 and the third would copy it in
    // again as 5 to 5, losing the rows of the first two.
    StatsFold f;
    f.add({{1, ints("[4]")}});
    f.add({{1, col(arr(arrow::int32(), "[100]"))}});
    f.add({{1, ints("[5]")}});
    EXPECT_FALSE(std::move(f).finish().contains(1));
  }
  {  // a field only later children have
    StatsFold f;
    // A child with an empty map still counts as a child, so field 1 is already incomplete when the
    // second one arrives.
    f.add({});
    f.add({{1, ints("[5]")}});
    EXPECT_TRUE(std::move(f).finish().empty());
  }
  {  // floats with NaN and signed zeros across children
    StatsFold f;
    f.add({{1, col(f64s({std::numeric_limits<double>::quiet_NaN()}))}});
    f.add({{1, col(f64s({-0.0, 2.0}))}});
    f.add({{1, col(f64s({0.0, -1.0}))}});
    auto m = std::move(f).finish();
    EXPECT_EQ(f64_at(m.at(1).min), -1.0);
    EXPECT_TRUE(std::isnan(f64_at(m.at(1).max)));
  }
}

namespace {
std::shared_ptr<const SuperfileEntry> entry(korvel::StableId lo,
                                            korvel::StableId hi, uint64_t birth,
                                            ScalarStatsMap stats = {}, list::FtsSummaryMap fts = {}) {
  auto e = std::make_shared<SuperfileEntry>();
  e->id_min = lo;
  e->id_max = hi;
  e->birth_version = birth;
  e->scalar_stats = std::move(stats);
  e->fts_summary = std::move(fts);
  return e;
}
// The birth record carries unsigned bounds and no null count; at() throws if the aggregate lacks
// the field.
std::pair<uint64_t, uint64_t> birth_of(const ScalarStatsMap& m) {
  const auto& r = m.at(kBirthVersionFieldId);
  EXPECT_EQ(r.min->type_id(), arrow::Type::UINT64);
  EXPECT_FALSE(r.null_count.has_value());
  return {u64_at(r.min), u64_at(r.max)};
}
}  // namespace

TEST(ManifestStatsAggregates, RangesAndBase) {
  auto none = aggregates::compute({}, nullptr);
  EXPECT_TRUE(none.scalar_stats_agg.empty());
  EXPECT_TRUE(none.fts_summary_agg.empty());
  EXPECT_EQ(none.id_range.first, 0);
  EXPECT_EQ(none.id_range.second, 0);

  auto i = [](const char* j) { return col(arr(arrow::int64(), j)); };
  // The entries are in no order of id or birth version, so the extremes must come from comparing
  // them all: ids span -5 to 20 and births 3 to 9.
  std::vector<std::shared_ptr<const SuperfileEntry>> es{entry(10, 20, 7, {{1, i("[1]")}, {2, i("[2]")}}),
                                                        entry(-5, 3, 3, {{1, i("[9]")}, {2, i("[0]")}}),
                                                        entry(0, 1, 9, {{1, i("[4]")}, {2, i("[3]")}})};
  auto a = aggregates::compute(es, nullptr);
  EXPECT_EQ(a.id_range.first, -5);
  EXPECT_EQ(a.id_range.second, 20);
  EXPECT_EQ(birth_of(a.scalar_stats_agg), (std::pair<uint64_t, uint64_t>{3, 9}));
  EXPECT_EQ(i64_at(a.scalar_stats_agg.at(1).max), 9);

  list::ManifestPartEntry base;
  // Each end of the range comes from a different side: -100 from the base and 20 from the new
  // superfiles.
  base.id_range = {-100, 15};
  base.scalar_stats_agg = {{1, i("[-50]")}};  // no record for field 2
  list::ScalarStatsAgg birth;
  birth.min = arr(arrow::uint64(), "[1]");
  birth.max = arr(arrow::uint64(), "[4]");
  base.scalar_stats_agg[kBirthVersionFieldId] = birth;
  // The base joins the fold like one more child, so its births 1 to 4 widen 3 to 9 into 1 to 9.
  auto with_base = aggregates::compute(es, &base);
  EXPECT_EQ(birth_of(with_base.scalar_stats_agg), (std::pair<uint64_t, uint64_t>{1, 9}));
  EXPECT_EQ(with_base.id_range.first, -100);
  EXPECT_EQ(with_base.id_range.second, 20);
  EXPECT_EQ(i64_at(with_base.scalar_stats_agg.at(1).min), -50);
  // Field 2 covers only the new superfiles, so the part must not claim it.
  EXPECT_FALSE(with_base.scalar_stats_agg.contains(2));

  // With no new superfiles the base's statistics and id range come back unchanged, not the empty
  // result and zero range given without a base.
  auto copy = aggregates::compute({}, &base);
  EXPECT_EQ(copy.scalar_stats_agg, base.scalar_stats_agg);
  EXPECT_EQ(copy.id_range, base.id_range);
}
