// Result columns: a table column keeps its own type (view strings leave as plain ones),
// expressions get the type their values suggest.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "supertable/query/sql/sqlite/sqlite_values.h"

namespace {

namespace sq = korvel::supertable::query::sql::sqlite;

// SQLite's storage classes.
constexpr int kInt = 1, kReal = 2, kText = 3, kBlob = 4, kNull = 5;

// The type alone decides which field counts: integers sit in `i`, reals in `d`, text and blobs
// share the string, and `cell(kNull)` needs none of them.
sq::Cell cell(int type, int64_t i = 0, double d = 0, std::string s = {}) { return sq::Cell{type, i, d, std::move(s)}; }

TEST(SqlResultColumns, TypesFollowTheTableOrTheValues) {
  struct Case {
    const char* what;
    std::vector<sq::Cell> cells;
    // Null when the result column is an expression with no table column behind it; the type then
    // comes from the cells alone.
    std::shared_ptr<arrow::DataType> target;
    std::shared_ptr<arrow::DataType> want;
  };
  // A target holds only while the cells fit it: 1 and "x" under int64 come out as utf8, while an
  // empty or all-null column keeps its target. The blob's length is explicit because a plain
  // literal would end at its leading zero byte.
  const std::vector<Case> cases = {
      {"view string leaves as utf8", {cell(kText, 0, 0, "a"), cell(kNull)}, arrow::utf8_view(), arrow::utf8()},
      {"large string kept", {cell(kText, 0, 0, "a")}, arrow::large_utf8(), arrow::large_utf8()},
      {"int32 narrowed back", {cell(kInt, 7), cell(kNull)}, arrow::int32(), arrow::int32()},
      {"float from an integral real", {cell(kInt, 2), cell(kReal, 0, 2.5)}, arrow::float32(), arrow::float32()},
      {"bool from 0/1", {cell(kInt, 1), cell(kInt, 0)}, arrow::boolean(), arrow::boolean()},
      {"decimal id from text", {cell(kText, 0, 0, "12345678901234567890123")}, arrow::decimal128(38, 0),
       arrow::decimal128(38, 0)},
      {"all nulls keep the column type", {cell(kNull), cell(kNull)}, arrow::int64(), arrow::int64()},
      {"no rows keep the column type", {}, arrow::decimal128(38, 0), arrow::decimal128(38, 0)},
      {"text in an integer column is inferred", {cell(kInt, 1), cell(kText, 0, 0, "x")}, arrow::int64(),
       arrow::utf8()},
      {"integers", {cell(kInt, 1), cell(kNull)}, nullptr, arrow::int64()},
      {"integers and reals", {cell(kInt, 1), cell(kReal, 0, 0.5)}, nullptr, arrow::float64()},
      {"blobs", {cell(kBlob, 0, 0, std::string("\0\1", 2))}, nullptr, arrow::binary()},
      {"only nulls", {cell(kNull)}, nullptr, arrow::null()},
  };
  for (const auto& c : cases) {
    auto got = sq::build_column(c.cells, c.target);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    EXPECT_TRUE((*got)->type()->Equals(*c.want)) << c.what << ": " << (*got)->type()->ToString();
    // Nulls must keep their slots, so {7, null} gives length 2 and the case without cells gives 0.
    EXPECT_EQ((*got)->length(), static_cast<int64_t>(c.cells.size())) << c.what;
  }
  // This is -2^127, the lowest 128-bit integer. It has 39 digits, one more than the declared
  // precision of 38, so a conversion that enforced the precision would reject it.
  auto dec = sq::build_column({cell(kText, 0, 0, "-170141183460469231731687303715884105728")}, arrow::decimal128(38, 0));
  ASSERT_TRUE(dec.has_value());
  // With scale 0 the text has no decimal point, so the comparison covers each digit and the sign.
  EXPECT_EQ(std::static_pointer_cast<arrow::Decimal128Array>(*dec)->FormatValue(0),
            "-170141183460469231731687303715884105728");
}

}  // namespace
