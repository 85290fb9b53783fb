// Statistics skip tests: comparisons across types, nulls and NaN bounds, null tests and
// statistics recorded under another column type.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <limits>

#include "query_support.h"
#include "supertable/query/skip.h"
#include "supertable/schema/change.h"
#include "supertable/schema/physical.h"
#include "supertable/schema/table_schema.h"

namespace korvel::querytest {
namespace {

namespace sk = supertable::query::skip;

// The physical schema a superfile with these Arrow fields records.
std::shared_ptr<const supertable::schema::PhysicalSchema> physical_of(const std::shared_ptr<arrow::Schema>& s) {
  namespace ss = supertable::schema;
  auto out = std::make_shared<ss::PhysicalSchema>();
  for (const auto& f : s->fields()) {
    std::string kind = f->metadata() ? f->metadata()->Get(std::string(ss::kPhysicalKey)).ValueOr("") : "";
    out->columns.push_back(ss::PhysicalColumn{f->name(), ss::field_id_of(*f), f->type(),
                                              kind == "vector" ? ss::PhysicalKind::Vector
                                              : kind == "fts"  ? ss::PhysicalKind::FtsIndexOnly
                                                               : ss::PhysicalKind::Stored});
  }
  return out;
}
using sk::ScalarOp;
using sk::ScalarPtr;

ScalarPtr i64(int64_t v) { return std::make_shared<arrow::Int64Scalar>(v); }
ScalarPtr f64(double v) { return std::make_shared<arrow::DoubleScalar>(v); }
ScalarPtr utf8(std::string v) { return std::make_shared<arrow::StringScalar>(std::move(v)); }
ScalarPtr large_utf8(std::string v) { return std::make_shared<arrow::LargeStringScalar>(std::move(v)); }
ScalarPtr null_of(std::shared_ptr<arrow::DataType> t) { return arrow::MakeNullScalar(std::move(t)); }
ScalarPtr decimal(int64_t unscaled, int32_t precision, int32_t scale) {
  return std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(unscaled), arrow::decimal128(precision, scale));
}
ScalarPtr ts(int64_t v, arrow::TimeUnit::type unit) {
  return std::make_shared<arrow::TimestampScalar>(v, arrow::timestamp(unit));
}

TEST(QuerySkip, ScalarValueMayMatch) {
  struct Case {
    const char* what;
    ScalarPtr min, max, value;
    ScalarOp op;
    bool may;
  };
  const auto u64max = std::make_shared<arrow::UInt64Scalar>(std::numeric_limits<uint64_t>::max());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"int stats, float literal inside", i64(1), i64(3), f64(2.5), ScalarOp::Eq, true},
      {"int stats, float literal below", i64(3), i64(5), f64(2.5), ScalarOp::Eq, false},
      {"literal without an exact Int64 form", i64(3), i64(5), u64max, ScalarOp::Eq, true},
      {"literal without an exact Int64 form, Lt", i64(3), i64(5), u64max, ScalarOp::Gt, true},
      {"utf8 stats, large literal, Gt", utf8("b"), utf8("d"), large_utf8("a"), ScalarOp::Gt, true},
      {"utf8 stats, large literal, Lt", utf8("b"), utf8("d"), large_utf8("a"), ScalarOp::Lt, false},
      {"decimal stats, int literal", decimal(100, 10, 2), decimal(200, 10, 2),
       std::make_shared<arrow::Int32Scalar>(3), ScalarOp::GtEq, false},
      {"decimal stats, int literal inside", decimal(100, 10, 2), decimal(200, 10, 2),
       std::make_shared<arrow::Int32Scalar>(2), ScalarOp::LtEq, true},
      {"timestamps of different units", ts(5, arrow::TimeUnit::MILLI), ts(5, arrow::TimeUnit::MILLI),
       ts(999999, arrow::TimeUnit::MICRO), ScalarOp::Eq, true},
      {"boolean, same type", std::make_shared<arrow::BooleanScalar>(false), std::make_shared<arrow::BooleanScalar>(false),
       std::make_shared<arrow::BooleanScalar>(true), ScalarOp::Eq, false},
      {"NotEq, all equal", i64(4), i64(4), i64(4), ScalarOp::NotEq, false},
      {"NotEq, range wider", i64(4), i64(5), i64(4), ScalarOp::NotEq, true},
      {"min bound, Lt", i64(4), i64(9), i64(4), ScalarOp::Lt, false},
      {"above min, Lt", i64(4), i64(9), i64(5), ScalarOp::Lt, true},
      {"min bound, LtEq", i64(4), i64(9), i64(4), ScalarOp::LtEq, true},
      {"max bound, Gt", i64(4), i64(9), i64(9), ScalarOp::Gt, false},
      {"max bound, GtEq", i64(4), i64(9), i64(9), ScalarOp::GtEq, true},
      {"above max, Eq", i64(4), i64(9), i64(10), ScalarOp::Eq, false},
      {"null literal", i64(4), i64(9), null_of(arrow::int64()), ScalarOp::Eq, true},
      {"null minimum", null_of(arrow::int64()), i64(9), i64(100), ScalarOp::Eq, true},
      {"null maximum", i64(4), null_of(arrow::int64()), i64(0), ScalarOp::Eq, true},
      {"NaN bound does not compare", f64(nan), f64(nan), f64(1), ScalarOp::Eq, true},
      {"NaN maximum", f64(0), f64(nan), f64(-1), ScalarOp::Eq, true},
      {"NaN literal", f64(0), f64(1), f64(nan), ScalarOp::Gt, true},
      {"float stats, below", f64(0.5), f64(1.5), f64(0.25), ScalarOp::LtEq, false},
      {"string vs int has no common type", utf8("a"), utf8("b"), i64(1), ScalarOp::Eq, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sk::scalar_value_may_match(c.min, c.max, c.op, c.value), c.may) << c.what;
}

TEST(QuerySkip, NullChecks) {
  sk::ScalarStatsAgg rec;
  rec.min = *arrow::MakeArrayFromScalar(arrow::Int64Scalar(1), 1);
  EXPECT_TRUE(sk::null_check_may_match(rec, true)) << "unknown null count";
  rec.null_count = 0;
  EXPECT_FALSE(sk::null_check_may_match(rec, true));
  EXPECT_TRUE(sk::null_check_may_match(rec, false));
  rec.min = *arrow::MakeArrayOfNull(arrow::int64(), 1);
  EXPECT_FALSE(sk::null_check_may_match(rec, false)) << "a null minimum: no non-null value";
  rec.min = nullptr;
  EXPECT_TRUE(sk::null_check_may_match(rec, false)) << "unreadable minimum";
}

TEST(QuerySkip, ExactCastRefusesLoss) {
  EXPECT_NE(sk::exact_cast(f64(2.0), arrow::int64()), nullptr);
  EXPECT_EQ(sk::exact_cast(f64(2.5), arrow::int64()), nullptr);
  EXPECT_EQ(sk::exact_cast(i64((int64_t{1} << 53) + 1), arrow::float64()), nullptr);
  EXPECT_EQ(sk::exact_cast(null_of(arrow::int64()), arrow::float64()), nullptr);
}

// Statistics recorded under another column type are never used.
TEST(QuerySkip, StaleStatisticsAreNotUsed) {
  Table table;
  auto entry = table.add(dense_rows(0, 8));  // n: Int64 from 0 to 6
  const uint32_t n_id = *table.snapshot()->field_id("n");
  sk::ScalarPredicate above{i64(100), "n", ScalarOp::Gt};
  const sk::PredicateRef preds[] = {{n_id, &above}};
  const mf::EntryPtr plain[] = {entry};
  EXPECT_EQ(sk::scalar_skip(*table.snapshot(), plain, preds), std::vector<uint8_t>{0});

  // The physical schema records n as Int32 while the table says Int64: stale.
  auto physical = table.snapshot()->stored_schema();
  auto retyped = arrow::schema({physical->field(0), physical->field(1),
                                physical->field(2)->WithType(arrow::int32()), physical->field(3)});
  auto stale = std::make_shared<mf::SuperfileEntry>(*entry);
  stale->physical_schema = physical_of(retyped);
  const mf::EntryPtr stale_list[] = {stale};
  EXPECT_EQ(sk::scalar_skip(*table.snapshot(), stale_list, preds), std::vector<uint8_t>{1});
  auto same = std::make_shared<mf::SuperfileEntry>(*entry);
  same->physical_schema = physical_of(physical);
  const mf::EntryPtr same_list[] = {same};
  EXPECT_EQ(sk::scalar_skip(*table.snapshot(), same_list, preds), std::vector<uint8_t>{0});

  // The id column (field 0) is never stale and uses the entries' own statistics.
  sk::ScalarPredicate low_id{std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(-5), arrow::decimal128(38, 0)),
                             "_id", ScalarOp::Lt};
  const sk::PredicateRef id_pred[] = {{0u, &low_id}};
  EXPECT_EQ(sk::scalar_skip(*table.snapshot(), stale_list, id_pred), std::vector<uint8_t>{0});

  // No predicates, or an empty IN list, keep everything.
  EXPECT_EQ(sk::scalar_skip(*table.snapshot(), plain, {}), std::vector<uint8_t>{1});
  EXPECT_EQ(sk::scalar_value_set_skip(*table.snapshot(), plain, n_id, {}), std::vector<uint8_t>{1});
  const ScalarPtr in_list[] = {i64(-1), i64(3)};
  EXPECT_EQ(sk::scalar_value_set_skip(*table.snapshot(), plain, n_id, in_list), std::vector<uint8_t>{1});
  const ScalarPtr out_list[] = {i64(-1), i64(300)};
  EXPECT_EQ(sk::scalar_value_set_skip(*table.snapshot(), plain, n_id, out_list), std::vector<uint8_t>{0});
}

TEST(QuerySkip, TypeGuardComparesVectorListSizesAndPendingConversions) {
  Table table;
  auto base = table.snapshot();
  // Give the table a vector column "emb" of 256 values.
  auto schema = std::make_shared<supertable::schema::TableSchema>(*base->table_schema());
  supertable::schema::FieldDef emb;
  emb.id = supertable::schema::FieldId{schema->last_field_id + 1};
  emb.name = "emb";
  emb.data_type = arrow::fixed_size_list(arrow::field("item", arrow::float32()), 256);
  emb.index = supertable::schema::FieldIndex{supertable::schema::FieldIndex::Vector{}};
  schema->fields.push_back(emb);
  schema->last_field_id = emb.id.value;
  auto snap = table.snapshot(schema);
  auto md = arrow::key_value_metadata({"PARQUET:field_id", "korvel:physical"}, {std::to_string(emb.id.value), "vector"});
  auto entry_with = [&](int32_t size, const char* item) {
    auto e = std::make_shared<mf::SuperfileEntry>();
    e->physical_schema = physical_of(
        arrow::schema({arrow::field("emb", arrow::fixed_size_list(arrow::field(item, arrow::float32()), size), true, md)}));
    return e;
  };
  sk::ColumnTypeGuard guard(*snap, emb.id.value);
  EXPECT_TRUE(guard.stats_are_stale(*entry_with(128, "item")));
  EXPECT_FALSE(guard.stats_are_stale(*entry_with(256, "element")));
  EXPECT_FALSE(guard.stats_are_stale(mf::SuperfileEntry{})) << "no physical schema, no pending conversion";

  // With a type change pending, an entry without a physical schema cannot vouch for its
  // statistics.
  auto converting = std::make_shared<supertable::schema::TableSchema>(*schema);
  for (auto& f : converting->fields)
    if (f.name == "n") f.converting_from = arrow::int32();
  sk::ColumnTypeGuard pending(*table.snapshot(converting), *base->field_id("n"));
  EXPECT_TRUE(pending.stats_are_stale(mf::SuperfileEntry{}));
}

}  // namespace
}  // namespace korvel::querytest
