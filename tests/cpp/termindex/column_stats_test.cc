// Statistics of one superfile's rows: the column kernels and from_batches.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <bit>
#include <cmath>
#include <limits>

#include "stats_util.h"
#include "superfile/stats/column_stats.h"
#include "superfile/stats/scalar_stats_agg.h"

using namespace korvel::superfile::stats;
using namespace stats_test;

namespace {
// EXPECT_TRUE records a missing result and lets the test run on with a default aggregate; ASSERT_*
// is no choice here because it can only be used in functions that return void.
ScalarStatsAgg stats_of(const std::shared_ptr<arrow::Array>& a) {
  auto s = ScalarStatsAgg::from_column(*a);
  EXPECT_TRUE(s.has_value());
  return s.value_or(ScalarStatsAgg{});
}
// An empty vector also passes, so callers check the register count before they rely on this.
bool all_zero(const std::vector<uint8_t>& r) {
  for (auto b : r)
    if (b) return false;
  return true;
}
}  // namespace

// A column without values still yields min and max: arrays of length 1 holding a null of the
// column's own type, not null pointers. Five nulls in an int32 column change only null_count; the
// sum stays 0 and the sketch stays at zero.
TEST(ManifestStatsColumn, EmptyAndAllNullColumns) {
  struct Case {
    std::shared_ptr<arrow::DataType> type;
    std::string json;
    uint64_t nulls;
    bool float_sum;
  };
  for (const auto& c : std::vector<Case>{{arrow::int32(), "[]", 0, false},
                                         {arrow::int32(), "[null,null,null,null,null]", 5, false},
                                         {arrow::float64(), "[]", 0, true},
                                         {arrow::utf8(), "[null]", 1, false}}) {
    // Adds the row's type and JSON to each failure message, since all rows share the same
    // assertions.
    SCOPED_TRACE(c.type->ToString() + c.json);
    auto s = stats_of(arr(c.type, c.json));
    // The checks below read slot 0, so a wrong length has to end the test here.
    ASSERT_EQ(s.min->length(), 1);
    EXPECT_TRUE(s.min->IsNull(0));
    EXPECT_TRUE(s.max->IsNull(0));
    EXPECT_TRUE(s.min->type()->Equals(*c.type));
    EXPECT_EQ(s.null_count, c.nulls);
    ASSERT_TRUE(s.hll.has_value());
    EXPECT_EQ(s.hll->size(), 1024u);
    EXPECT_TRUE(all_zero(*s.hll));
    EXPECT_FALSE(s.value_counts.has_value());
    // The sum has three outcomes: a null pointer for strings, a double for float64, and an int64
    // zero for int32.
    if (c.type->id() == arrow::Type::STRING) {
      EXPECT_EQ(s.sum, nullptr);
    } else if (c.float_sum) {
      ASSERT_NE(s.sum, nullptr);
      // The bits are compared because -0.0 == 0.0 holds for doubles. Negative zero is the neutral
      // start of a float sum: -0.0 + -0.0 stays -0.0, while 0.0 + -0.0 would turn into 0.0.
      EXPECT_EQ(bits(f64_at(s.sum)), bits(-0.0));
    } else {
      ASSERT_NE(s.sum, nullptr);
      EXPECT_EQ(s.sum->type_id(), arrow::Type::INT64);
      EXPECT_EQ(i64_at(s.sum), 0);
    }
  }
}

TEST(ManifestStatsColumn, FloatsUseTotalOrderAndKeepNaN) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  auto s = stats_of(f64s({1.0, nan, -2.5}));
  // In the total order a positive NaN sorts above the numbers, so it becomes the max and leaves
  // the min at -2.5. The sum is NaN because adding NaN to anything gives NaN.
  EXPECT_EQ(f64_at(s.min), -2.5);
  EXPECT_TRUE(std::isnan(f64_at(s.max)));
  EXPECT_TRUE(std::isnan(f64_at(s.sum)));
  EXPECT_FALSE(s.value_counts.has_value());

  auto z = stats_of(f64s({0.0, -0.0}));
  // Negative zero sorts before positive zero, which only a comparison of bits can show.
  EXPECT_EQ(bits(f64_at(z.min)), bits(-0.0));
  EXPECT_EQ(bits(f64_at(z.max)), bits(0.0));
  int touched = 0;
  for (auto r : *z.hll) touched += r != 0;
  EXPECT_GE(touched, 1);  // two distinct bit patterns (almost surely two registers)

  auto n = stats_of(f64s({nan, nan}));
  EXPECT_TRUE(std::isnan(f64_at(n.min)));
  EXPECT_TRUE(std::isnan(f64_at(n.max)));

  auto f = stats_of(f32s({0.1f, 0.2f}));
  EXPECT_EQ(s.sum->type_id(), arrow::Type::DOUBLE);
  // Each float is widened before the addition. Adding in float first would round the result to a
  // float and give a different double.
  EXPECT_EQ(f64_at(f.sum), static_cast<double>(0.1f) + static_cast<double>(0.2f));
  EXPECT_TRUE(f.min->type()->Equals(*arrow::float32()));
}

TEST(ManifestStatsColumn, IntegerSumsOverflowToAbsent) {
  // The int64 maximum plus 1 does not fit, so the sum becomes a null pointer rather than a wrapped
  // number. Only the sum is lost: min, sketch and value counts survive the overflow.
  auto s = stats_of(arr(arrow::int64(), "[9223372036854775807, 1]"));
  EXPECT_EQ(s.sum, nullptr);
  EXPECT_NE(s.min, nullptr);
  EXPECT_TRUE(s.hll.has_value());
  EXPECT_TRUE(s.value_counts.has_value());

  // Unsigned sums follow the same rule; wrapping would have given 0 here.
  EXPECT_EQ(stats_of(arr(arrow::uint64(), "[18446744073709551615, 1]")).sum, nullptr);
  // Small integers are summed in 64 bits of the same signedness: 255 + 255 = 510 exceeds uint8,
  // and below -128 - 128 + 5 = -251 exceeds int8, yet neither counts as an overflow.
  auto u8 = stats_of(arr(arrow::uint8(), "[255, 255]"));
  ASSERT_NE(u8.sum, nullptr);
  EXPECT_EQ(u8.sum->type_id(), arrow::Type::UINT64);
  EXPECT_EQ(u64_at(u8.sum), 510u);
  auto neg = stats_of(arr(arrow::int8(), "[-128, -128, 5]"));
  EXPECT_EQ(i64_at(neg.sum), -251);
}

TEST(ManifestStatsColumn, StringsAndValueCountCap) {
  // Strings compare bytewise, so "a" < "ab" < "b". The null adds to null_count but gets no entry
  // among the value counts.
  auto s = stats_of(arr(arrow::utf8(), R"(["b", "ab", "a", null])"));
  EXPECT_EQ(str_at(s.min), "a");
  EXPECT_EQ(str_at(s.max), "b");
  EXPECT_EQ(s.null_count, 1u);
  ASSERT_TRUE(s.value_counts.has_value());
  EXPECT_EQ(s.value_counts->entries().size(), 3u);

  // The max comes back with all 5000 bytes; long strings are not cut.
  std::string long_value(5000, 'z');
  EXPECT_EQ(str_at(stats_of(arr(arrow::utf8(), "[\"" + long_value + "\"]")).max), long_value);

  arrow::StringBuilder b;
  // The values v0 to v255 reach the cap of 256 distinct values exactly. The cap is on distinct
  // values, not on rows, of which there are 556.
  for (int i = 0; i < 256; ++i) (void)b.Append("v" + std::to_string(i));
  for (int i = 0; i < 300; ++i) (void)b.Append("v7");  // repeats never count
  // Finish also resets the builder, so b starts empty when it is filled again below.
  auto a256 = b.Finish().ValueOrDie();
  auto s256 = stats_of(a256);
  ASSERT_TRUE(s256.value_counts.has_value());
  EXPECT_EQ(s256.value_counts->entries().size(), 256u);
  (void)b.AppendValues(std::vector<std::string>{"v0", "other"});
  // "v0" is a repeat and "other" is distinct value number 257. Passing the cap drops the value
  // counts altogether instead of keeping the first 256.
  auto a257 = arrow::Concatenate({a256, b.Finish().ValueOrDie()}).ValueOrDie();
  EXPECT_FALSE(stats_of(a257).value_counts.has_value());
}

TEST(ManifestStatsColumn, TypedColumnsKeepTheirTypes) {
  auto ts = arrow::timestamp(arrow::TimeUnit::MILLI, "UTC");
  // Timestamps get min and max in their full type, unit and time zone included, but no sum, sketch
  // or value counts.
  auto t = stats_of(arr(ts, "[3000, 1000, null]"));
  EXPECT_TRUE(t.min->type()->Equals(*ts));
  EXPECT_TRUE(t.max->type()->Equals(*ts));
  EXPECT_EQ(static_cast<const arrow::TimestampArray&>(*t.min).Value(0), 1000);
  EXPECT_EQ(t.sum, nullptr);
  EXPECT_FALSE(t.hll.has_value());
  EXPECT_FALSE(t.value_counts.has_value());

  auto dt = arrow::decimal128(10, 2);
  auto d = stats_of(arr(dt, R"(["1.50", "-3.25", "1.50"])"));
  EXPECT_TRUE(d.min->type()->Equals(*dt));
  EXPECT_EQ(d.min->ToString(), arr(dt, R"(["-3.25"])")->ToString());
  EXPECT_EQ(d.max->ToString(), arr(dt, R"(["1.50"])")->ToString());
  ASSERT_TRUE(d.value_counts.has_value());
  EXPECT_EQ(d.value_counts->entries().size(), 2u);
  EXPECT_TRUE(d.value_counts->entries()[0].first->type->Equals(*dt));
  // 1.50 comes first in the column but is entry 1 with count 2, so the entries do not follow row
  // order.
  EXPECT_EQ(d.value_counts->entries()[1].second, 2u);
  EXPECT_EQ(d.sum, nullptr);
  EXPECT_FALSE(d.hll.has_value());

  auto bo = stats_of(arr(arrow::boolean(), "[true, null, true]"));
  EXPECT_TRUE(static_cast<const arrow::BooleanArray&>(*bo.min).Value(0));
  ASSERT_TRUE(bo.value_counts.has_value());
  ASSERT_EQ(bo.value_counts->entries().size(), 1u);
  // The two true rows share one entry, and the null between them is not counted.
  EXPECT_EQ(bo.value_counts->entries()[0].second, 2u);
  EXPECT_EQ(bo.sum, nullptr);
  EXPECT_FALSE(bo.hll.has_value());

  for (auto type : {arrow::binary(), arrow::float16(), arrow::list(arrow::int32()),
                    arrow::dictionary(arrow::int32(), arrow::utf8())}) {
    // These types are refused for what they are, not for their nulls: an int32 column of nulls
    // does get statistics.
    auto null_arr = arrow::MakeArrayOfNull(type, 2).ValueOrDie();
    EXPECT_FALSE(ScalarStatsAgg::from_column(*null_arr).has_value()) << type->ToString();
  }
}

TEST(ManifestStatsColumn, SketchMatchesReferenceHash) {
  // One Int64 value: the register chosen by the top 10 bits of XXH3-64(seed 0) of its
  // 8 little-endian bytes holds 1 + the leading zeros of the rest.
  auto s = stats_of(arr(arrow::int64(), "[42]"));
  int touched = 0;
  for (auto r : *s.hll) {
    if (r) {
      ++touched;
      EXPECT_GE(r, 1);
      // Ten of the 64 hash bits pick the register, which leaves 54. The stored rank is therefore
      // at least 1, and at most 55 when all 54 are zero.
      EXPECT_LE(r, 55);
    }
  }
  EXPECT_EQ(touched, 1);
  int64_t v = 42;
  uint64_t h = XXH3_64bits(&v, 8);
  // h >> 54 is an index from 0 to 1023. h << 10 pushes those index bits out, so the count of zeros
  // starts at the first bit after them.
  EXPECT_EQ((*s.hll)[h >> 54], 1 + std::countl_zero(h << 10));
  // Same bytes give the same registers whatever column they come from.
  EXPECT_EQ(*stats_of(arr(arrow::int64(), "[42, 42]")).hll, *s.hll);
}

TEST(ManifestStatsColumn, FromBatchesSkipsWhatItCannotDescribe) {
  auto schema = arrow::schema({fid("a", arrow::int64(), 1), arrow::field("no_id", arrow::int64()),
                               fid("b", arrow::utf8(), 2), fid("c", arrow::binary(), 3)});
  auto b1 = arrow::RecordBatch::Make(schema, 2,
                                     {arr(arrow::int64(), "[5, 1]"), arr(arrow::int64(), "[1, 2]"),
                                      arr(arrow::utf8(), R"(["x", "y"])"), arr(arrow::binary(), R"(["q", "r"])")});
  auto schema2 = arrow::schema({fid("a", arrow::int64(), 1), arrow::field("no_id", arrow::int64())});
  // The second batch lacks b and c, so a is the only field with an id that both batches hold.
  auto b2 = arrow::RecordBatch::Make(schema2, 1, {arr(arrow::int64(), "[-7]"), arr(arrow::int64(), "[3]")});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches{b1, b2};
  auto m = ScalarStatsAgg::from_batches(*schema, batches);
  ASSERT_EQ(m.size(), 1u);  // b is missing from the second batch, c has no statistics
  // The batches are folded into one aggregate under field id 1: the values 5, 1 and -7 give min
  // -7, max 5 and sum -1.
  EXPECT_EQ(i64_at(m.at(1).min), -7);
  EXPECT_EQ(i64_at(m.at(1).max), 5);
  EXPECT_EQ(i64_at(m.at(1).sum), -1);
  EXPECT_TRUE(ScalarStatsAgg::from_batches(*schema, {}).empty());
}
