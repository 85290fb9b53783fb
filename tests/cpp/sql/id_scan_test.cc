// The id scan of deletes and updates over a real table with deleted rows, and the
// predicates that must not escape the WHERE they are spliced into.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fanout/fanout_support.h"
#include "supertable/query/sql/id_scan.h"
#include "utils/int128.h"

namespace {

namespace sql = korvel::supertable::query::sql;
using fanouttest::Row;

class SqlIdScan : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> titles = {"red fox", "blue whale", "green turtle"};
    for (int s = 0; s < 2; ++s) {
      std::vector<Row> rows;
      for (int i = 0; i < 20; ++i)
        rows.push_back(Row{static_cast<korvel::StableId>(100 * (s + 1) + i), titles[static_cast<size_t>(i) % 3], 10 * s + i});
      entries.push_back(t.add(rows, std::nullopt, true));
    }
    t.remove(entries[0], {0, 3});
    t.remove(entries[1], {19});
  }
  fanouttest::Table t;
  std::vector<fanouttest::mf::EntryPtr> entries;
};

TEST_F(SqlIdScan, FindsTheLiveRowsThePredicateSelects) {
  struct Case {
    const char* predicate;
    std::vector<korvel::StableId> ids;
  };
  const std::vector<Case> cases = {
      {"n < 5", {101, 102, 104}},
      {"title LIKE '%whale%' AND n >= 20", {210, 213, 216}},
      {"n IN (0, 3, 29, 28)", {218}},
      {"title = ';' OR n = 2", {102}},
      {"n > 9999", {}},
      {"(n = 1) OR (n = (SELECT max(n) FROM supertable))", {101, 218}},
  };
  auto reader = t.reader();
  for (const auto& c : cases) {
    auto ids = sql::scan_ids_matching(reader, c.predicate);
    ASSERT_TRUE(ids.has_value()) << c.predicate << ": " << ids.error().to_string();
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, c.ids) << c.predicate;
  }
  auto unknown = sql::scan_ids_matching(reader, "missing_column = 1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().to_string().find("missing_column"), std::string::npos) << unknown.error().to_string();
}

TEST_F(SqlIdScan, PredicatesCannotEscapeTheirWhere) {
  struct Case {
    const char* predicate;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"1) UNION SELECT _id FROM supertable WHERE (1", "did not open"},
      {"n < 5; DELETE FROM supertable", "statement separator"},
      {"n < 5); DELETE FROM supertable; --", "did not open"},
      {"n < 5) --", "did not open"},
      {"n < 5 -- and the rest", "comment"},
      {"n < 5 /* hidden", "comment"},
      {"(n < 5", "parenthesis open"},
      {"title = 'open", "not closed"},
      {"\"n < 5", "not closed"},
      {"", "empty"},
      {"   ", "empty"},
      {"n < 5 UNION SELECT 1", "invalid statement"},
      {"n IN (SELECT load_extension('x'))", ""},
  };
  auto reader = t.reader();
  for (const auto& c : cases) {
    auto ids = sql::scan_ids_matching(reader, c.predicate);
    ASSERT_FALSE(ids.has_value()) << c.predicate;
    EXPECT_NE(ids.error().to_string().find(c.message), std::string::npos) << c.predicate << ": " << ids.error().to_string();
  }
}

TEST(SqlIdScanColumn, ExtractsNonNullDecimalIds) {
  arrow::Decimal128Builder b(arrow::decimal128(38, 0));
  ASSERT_TRUE(b.Append(arrow::Decimal128(5)).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  ASSERT_TRUE(b.Append(arrow::Decimal128(-1, 0)).ok());  // -2^64: high bits matter
  std::shared_ptr<arrow::Array> ids;
  ASSERT_TRUE(b.Finish(&ids).ok());
  auto one = arrow::RecordBatch::Make(arrow::schema({arrow::field("_id", ids->type())}), 3, {ids});
  auto got = sql::extract_id_column({one});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<korvel::StableId>{5, -(static_cast<korvel::StableId>(1) << 64)}));

  auto ints = std::make_shared<arrow::Int64Array>(0, nullptr);
  auto wrong_type = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", arrow::int64())}), 0, {ints});
  EXPECT_EQ(sql::extract_id_column({wrong_type}).error().to_string().find("_id column not Decimal128") == std::string::npos,
            false);
  auto two = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("_id", ids->type()), arrow::field("y", ids->type())}), 3, {ids, ids});
  auto r = sql::extract_id_column({two});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("expected 1-column batch, got 2"), std::string::npos);
  EXPECT_TRUE(sql::extract_id_column({}).value().empty());
}

}  // namespace
