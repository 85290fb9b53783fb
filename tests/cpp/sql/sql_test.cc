// The read-only SQL path over a table of several superfiles made by the real builder,
// with deleted rows: every query must give what the same query gives over a plain
// in-memory copy of the live rows.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "supertable/pools.h"
#include "fanout/fanout_support.h"
#include "memory/connection_memory_budget.h"
#include "memory/resident.h"
#include "supertable/query/filter/filter_expr.h"
#include "supertable/query/sql/sql_engine.h"
#include "supertable/query/sql/sql_session.h"
#include "supertable/query/sql/exact_rows.h"
#include "supertable/query/sql/supertable_provider.h"
#include "utils/korvel_error.h"
#include "utils/int128.h"

namespace {

namespace sql = korvel::supertable::query::sql;
namespace flt = korvel::supertable::query::filter;
using fanouttest::Row;
using korvel::supertable::table::SupertableReader;

// The live rows as one batch, scanned whole: no pruning, no tombstones, no files.
class PlainSource final : public sql::SqlTableSource {
 public:
  PlainSource(std::shared_ptr<arrow::Schema> schema, std::shared_ptr<arrow::RecordBatch> rows)
      : schema_(std::move(schema)), rows_(std::move(rows)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  uint64_t row_estimate() const override { return static_cast<uint64_t>(rows_->num_rows()); }
  korvel::Result<std::vector<sql::ScanBatch>, sql::QueryError> scan(const sql::ScanRequest& r) const override {
    arrow::ArrayVector cols;
    arrow::FieldVector fields;
    for (int c : r.columns) {
      cols.push_back(rows_->column(c));
      fields.push_back(rows_->schema()->field(c));
    }
    sql::ScanBatch b{arrow::RecordBatch::Make(arrow::schema(fields), rows_->num_rows(), cols)};
    return std::vector<sql::ScanBatch>{std::move(b)};
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<arrow::RecordBatch> rows_;
};

const std::vector<std::string> kRowTitles = {"red fox", "Blue whale", "red panda", "green turtle", "RED kite", ""};

// The first cell of a result column holding a whole number: count() answers Int64, sum()
// of an integer column Decimal128(38, 0). Any other type, or a sum past int64, is none.
std::optional<int64_t> whole_number_at(const arrow::Table& result, int column) {
  const auto cell = result.column(column)->chunk(0);
  if (cell->type_id() == arrow::Type::INT64) return std::static_pointer_cast<arrow::Int64Array>(cell)->Value(0);
  if (cell->type_id() != arrow::Type::DECIMAL128) return std::nullopt;
  int64_t value = 0;
  if (!arrow::Decimal128(std::static_pointer_cast<arrow::Decimal128Array>(cell)->GetValue(0)).ToInteger(&value).ok())
    return std::nullopt;
  return value;
}

class SqlTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three superfiles whose n ranges do not overlap, and deletions in two of them.
    for (int s = 0; s < 3; ++s) {
      std::vector<Row> rows;
      for (int i = 0; i < 40; ++i) {
        Row r{static_cast<korvel::StableId>(1000 * (s + 1) + i), kRowTitles[static_cast<size_t>(i) % kRowTitles.size()],
              100 * s + i};
        if (i % 7 == 3) r.title.reset();
        rows.push_back(r);
      }
      entries.push_back(t.add(rows, std::nullopt, true));
    }
    // A fourth superfile written without a full-text index must still be searched
    // row by row, not fail the scan or lose its rows.
    t.build_without_fts = true;
    std::vector<Row> old;
    for (int i = 0; i < 12; ++i) old.push_back(Row{static_cast<korvel::StableId>(9000 + i), kRowTitles[static_cast<size_t>(i) % kRowTitles.size()], 900 + i});
    entries.push_back(t.add(old, std::nullopt, true));
    t.build_without_fts = false;
    t.remove(entries[0], {0, 5, 39});
    t.remove(entries[2], {10, 11, 12});
    t.remove(entries[3], {1});
  }

  // The rows no deletion removed, as a batch of the stored schema.
  std::shared_ptr<arrow::RecordBatch> live_rows() {
    std::vector<Row> live;
    for (const auto& e : entries) {
      const auto& rows = t.rows_of(e);
      for (uint32_t i = 0; i < rows.size(); ++i)
        if (!t.deleted(e, i)) live.push_back(rows[i]);
    }
    auto schema = t.snapshot()->stored_schema();
    return fanouttest::batch_of(schema, live);
  }

  // A session over the table with column `n` renamed `qty` (a new schema, same files).
  korvel::Result<std::unique_ptr<sql::SqlEngine>, sql::QueryError> renamed_session() {
    auto base = t.reader();
    auto renamed = std::make_shared<korvel::supertable::schema::TableSchema>(*base.snapshot()->table_schema());
    for (auto& f : renamed->fields)
      if (f.name == "n") f.name = "qty";
    renamed->schema_id += 1;
    auto snap = std::make_shared<const fanouttest::mf::ManifestSnapshot>(base.snapshot()->with_schema(renamed));
    return sql::build_session_context(std::make_shared<SupertableReader>(snap, base.handle(), base.tombstones()->cache(),
                                                                         base.tombstones()->view()));
  }

  std::unique_ptr<sql::SqlEngine> session(sql::SqlSessionOptions options = {}) {
    auto reader = std::make_shared<SupertableReader>(t.reader());
    auto s = sql::build_session_context(reader, options);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    auto oracle = live_rows();
    auto ok = (*s)->register_table("oracle", std::make_shared<PlainSource>(oracle->schema(), oracle));
    EXPECT_TRUE(ok.has_value());
    return std::move(*s);
  }

  fanouttest::Table t;
  std::vector<fanouttest::mf::EntryPtr> entries;
};

std::string with_table(std::string text, const std::string& table) {
  for (size_t at; (at = text.find("{t}")) != std::string::npos;) text.replace(at, 3, table);
  for (size_t at; (at = text.find("{u}")) != std::string::npos;) text.replace(at, 3, table == "supertable" ? "oracle" : "supertable");
  return text;
}

// `t` in one chunk per column, its rows sorted by every column unless the statement
// orders them: without ORDER BY, the engine's row order is its own.
std::shared_ptr<arrow::Table> canonical(const std::shared_ptr<arrow::Table>& t, const std::string& sql) {
  EXPECT_TRUE(arrow::compute::Initialize().ok());  // the sort kernels live in the compute library
  auto combined = t->CombineChunks();
  if (!combined.ok()) return t;
  std::string upper = sql;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("ORDER BY") != std::string::npos) return *combined;
  std::vector<arrow::compute::SortKey> keys;
  for (int i = 0; i < t->num_columns(); ++i) keys.emplace_back(arrow::FieldRef(i));
  auto order = arrow::compute::SortIndices(arrow::Datum(*combined), arrow::compute::SortOptions(keys));
  EXPECT_TRUE(order.ok()) << order.status().ToString();
  if (!order.ok()) return *combined;
  auto taken = arrow::compute::Take(arrow::Datum(*combined), arrow::Datum(*order));
  EXPECT_TRUE(taken.ok()) << taken.status().ToString();
  if (!taken.ok()) return *combined;
  auto sorted = taken->table()->CombineChunks();
  return sorted.ok() ? *sorted : *combined;
}

// Each case gives over `supertable` exactly what it gives over `oracle` ({t} and {u}
// name one and the other).
void expect_same_as_oracle(sql::SqlEngine& s, const std::vector<std::string>& cases) {
  for (const auto& c : cases) {
    auto ours = s.query(with_table(c, "supertable"));
    auto want = s.query(with_table(c, "oracle"));
    ASSERT_TRUE(ours.has_value()) << c << ": " << ours.error().to_string();
    ASSERT_TRUE(want.has_value()) << c << ": " << want.error().to_string();
    auto a = canonical(*ours, c), b = canonical(*want, c);
    EXPECT_TRUE(a->Equals(*b)) << c << "\nours:\n" << a->ToString() << "\nwant:\n" << b->ToString();
  }
}

TEST_F(SqlTable, QueriesMatchThePlainLiveRows) {
  const std::vector<std::string> cases = {
      "SELECT count(*) FROM {t}",
      "SELECT _id, title, n FROM {t} ORDER BY _id",
      "SELECT n FROM {t} WHERE n = 105",
      "SELECT n FROM {t} WHERE n > 130 AND n <= 210 ORDER BY n",
      "SELECT n FROM {t} WHERE n < 3 OR n >= 238 ORDER BY n",
      "SELECT n FROM {t} WHERE n <> 5 AND n < 10 ORDER BY n",
      "SELECT n FROM {t} WHERE n IN (0, 5, 39, 210, 211, 239, 999) ORDER BY n",
      "SELECT n FROM {t} WHERE n NOT IN (1, 2, 3) AND n < 8 ORDER BY n",
      "SELECT n, title FROM {t} WHERE title LIKE 'red%' ORDER BY n",
      "SELECT n FROM {t} WHERE lower(title) LIKE '%e%' ORDER BY n",
      "SELECT n FROM {t} WHERE title = 'red fox' ORDER BY n",
      "SELECT n FROM {t} WHERE title = 'green turtle' ORDER BY n",
      "SELECT n FROM {t} WHERE title IN ('Blue whale', 'nothing') ORDER BY n",
      "SELECT n FROM {t} WHERE title LIKE '%whale%' ORDER BY n",
      "SELECT n FROM {t} WHERE title LIKE '%HAL%' OR title LIKE 'gre%' ORDER BY n",
      "SELECT n FROM {t} WHERE title LIKE '%e_ t%' ORDER BY n",
      "SELECT n FROM {t} WHERE title LIKE 'blue whale' AND n > 100 ORDER BY n",
      "SELECT n FROM {t} WHERE title LIKE '' ORDER BY n",
      "SELECT n FROM {t} WHERE title LIKE 'RED%' ORDER BY n",
      "SELECT n FROM {t} WHERE title ILIKE '%RED%' ORDER BY n",
      "SELECT n FROM {t} WHERE title ILIKE '%whale' AND n > 100 ORDER BY n",
      "SELECT n FROM {t} WHERE title NOT ILIKE '%e%' ORDER BY n",
      "SELECT n FROM {t} WHERE title ILIKE 'red%' OR title ILIKE '%TURTLE%' ORDER BY n",
      "SELECT n FROM {t} WHERE title IS NULL ORDER BY n",
      "SELECT count(*) FROM {t} WHERE title IS NOT NULL",
      "SELECT n FROM {t} WHERE n > 99.5 AND n < 101.5",
      "SELECT title, count(*), sum(n), min(n), max(n) FROM {t} GROUP BY title ORDER BY title",
      "SELECT n, rank() OVER (PARTITION BY title ORDER BY n DESC) FROM {t} ORDER BY n",
      "SELECT n FROM {t} ORDER BY n DESC LIMIT 5",
      "SELECT a.n, b.n FROM {t} a JOIN {u} b ON a.n = b.n + 100 WHERE a.n < 150 ORDER BY a.n",
      "SELECT count(*) FROM {t} WHERE _id IN (SELECT _id FROM {u} WHERE n % 3 = 0)",
      "SELECT avg(n) FROM {t} WHERE n BETWEEN 20 AND 220",
      "SELECT n FROM {t} WHERE _id = '2005' OR _id IN ('3007', 9003, '1000')",
      "SELECT n FROM {t} WHERE _id = 2005",
      "SELECT count(*) FROM {t} WHERE _id > '2999' AND _id < '9'",
      "SELECT count(*), count(DISTINCT n) FROM (SELECT n FROM {t} LIMIT 50 OFFSET 30)",
      "SELECT count(*) FROM (SELECT n FROM {t} LIMIT 0)",
      "SELECT DISTINCT title IS NULL FROM {t} LIMIT 2",
      "SELECT max(n) FROM {t} LIMIT 1",
      "SELECT title, max(n) FROM {t} GROUP BY title ORDER BY title LIMIT 2",
  };
  expect_same_as_oracle(*session(), cases);
}

TEST_F(SqlTable, DeletedRowsNeverShowAndColumnsKeepTheirTypes) {
  auto s = session();
  auto r = s->query("SELECT _id, title, n, n * 2 AS twice, n / 2.0 AS half, count(*) OVER () AS total "
                    "FROM supertable ORDER BY _id");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  const auto& schema = *(*r)->schema();
  EXPECT_TRUE(schema.field(0)->type()->Equals(arrow::decimal128(38, 0))) << schema.ToString();
  EXPECT_TRUE(schema.field(1)->type()->Equals(arrow::large_utf8()));
  EXPECT_TRUE(schema.field(2)->type()->Equals(arrow::int64()));
  EXPECT_TRUE(schema.field(3)->type()->Equals(arrow::int64()));
  EXPECT_TRUE(schema.field(4)->type()->Equals(arrow::float64()));
  EXPECT_EQ((*r)->num_rows(), 132 - 7);
  auto ids = s->query("SELECT count(*) FROM supertable WHERE _id IN ('1000', '1005', '1039', '3010', '3012')");
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  auto n = std::static_pointer_cast<arrow::Int64Array>((*ids)->column(0)->chunk(0));
  EXPECT_EQ(n->Value(0), 0);
}

TEST_F(SqlTable, FiltersPruneSuperfilesBeforeOpening) {
  sql::SupertableProvider provider(t.reader());
  struct Case {
    flt::ExprPtr filter;
    size_t survivors;
  };
  const std::vector<Case> cases = {
      {flt::binary(flt::col("n"), flt::BinaryOp::Gt, flt::lit_i64(150)), 2},
      {flt::binary(flt::col("n"), flt::BinaryOp::GtEq, flt::lit_i64(139)), 3},
      {flt::binary(flt::col("n"), flt::BinaryOp::Lt, flt::lit_i64(240)), 3},
      {flt::binary(flt::col("n"), flt::BinaryOp::Lt, flt::lit_i64(40)), 1},
      {flt::in_list(flt::col("n"), {flt::lit_i64(5), flt::lit_i64(205)}), 2},
      {flt::binary(flt::col("n"), flt::BinaryOp::Gt, flt::lit_i64(1000)), 0},
      {flt::opaque("abs(n) > 1000"), 4},
      {flt::eq(flt::col("_id"), flt::lit(std::make_shared<arrow::Decimal128Scalar>(arrow::Decimal128(2005),
                                                                                   arrow::decimal128(38, 0)))), 1},
  };
  for (const auto& c : cases) {
    auto got = provider.select_survivors({c.filter});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->size(), c.survivors) << c.filter->to_string();
  }
  // A pruned scan still answers exactly: the engine re-checks every hint.
  auto s = session();
  auto r = s->query("SELECT count(*) FROM supertable WHERE n > 1000");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*r)->column(0)->chunk(0))->Value(0), 0);
}

// The planner is told each column's bounds over every superfile: a filter they rule out
// plans as an empty result, and filters at the bounds still answer as the plain rows do.
TEST_F(SqlTable, ColumnStatisticsSpanEverySuperfile) {
  const sql::SupertableProvider provider(t.reader());
  const int n = provider.schema()->GetFieldIndex("n");
  auto stats = provider.column_statistics(n);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->min->ToString(), "0");
  EXPECT_EQ(stats->max->ToString(), "911");  // the last superfile's
  EXPECT_FALSE(stats->may_hold_null);
  // Distinct values from the merged sketches (132 values of n; deleted rows still count).
  ASSERT_TRUE(stats->distinct.has_value());
  EXPECT_NEAR(static_cast<double>(*stats->distinct), 132.0, 4.0);
  // A string column has no bounds here, only its distinct estimate.
  auto title = provider.column_statistics(provider.schema()->GetFieldIndex("title"));
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(title->min, nullptr);
  ASSERT_TRUE(title->distinct.has_value());
  EXPECT_NEAR(static_cast<double>(*title->distinct), static_cast<double>(kRowTitles.size()), 1.0);
  // The id column spans the entries' id ranges and counts every row once.
  auto ids = provider.column_statistics(provider.schema()->GetFieldIndex("_id"));
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->min->ToString(), "1000");
  EXPECT_EQ(ids->max->ToString(), "9011");
  EXPECT_FALSE(ids->may_hold_null);
  EXPECT_EQ(ids->distinct, std::optional<uint64_t>(132));
  // What the planner is handed: the same bounds and nulls, no sketch merged.
  auto bounds = provider.column_bounds(n);
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->min->ToString(), "0");
  EXPECT_EQ(bounds->max->ToString(), "911");
  EXPECT_FALSE(bounds->may_hold_null);
  EXPECT_FALSE(bounds->distinct.has_value());
  EXPECT_FALSE(provider.column_bounds(provider.schema()->GetFieldIndex("title")).has_value());
  auto s = session();
  auto plan = s->query("EXPLAIN SELECT n FROM supertable WHERE n > 911");
  ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
  const auto text = std::static_pointer_cast<arrow::StringArray>((*plan)->column(1)->chunk(0))->GetString(0);
  EXPECT_NE(text.find("EMPTY_RESULT"), std::string::npos) << text;
  auto by_id = s->query("EXPLAIN SELECT n FROM supertable WHERE _id > 9011");
  ASSERT_TRUE(by_id.has_value()) << by_id.error().to_string();
  const auto id_plan = std::static_pointer_cast<arrow::StringArray>((*by_id)->column(1)->chunk(0))->GetString(0);
  EXPECT_NE(id_plan.find("EMPTY_RESULT"), std::string::npos) << id_plan;
  expect_same_as_oracle(*s, {"SELECT n FROM {t} WHERE _id >= 9011", "SELECT n FROM {t} WHERE _id < 1001 ORDER BY n",
                             "SELECT title, count(*) FROM {t} GROUP BY title ORDER BY title"});
  expect_same_as_oracle(*s, {"SELECT n FROM {t} WHERE n >= 911", "SELECT n FROM {t} WHERE n > 905 ORDER BY n",
                             "SELECT n FROM {t} WHERE n <= 0", "SELECT count(*) FROM {t} WHERE n IS NULL",
                             "SELECT n FROM {t} WHERE n BETWEEN 139 AND 200 ORDER BY n"});
}

// Sessions share opened engine instances one after another: a later session sees none
// of the tables or calls an earlier one registered, and its own answer as before.
TEST_F(SqlTable, ALaterSessionSeesNothingOfAnEarlierOne) {
  auto rows = live_rows();
  for (int round = 0; round < 3; ++round) {
    auto s = session();
    EXPECT_FALSE(s->query("SELECT count(*) FROM scratch").has_value()) << "round " << round;
    ASSERT_TRUE(s->register_table("scratch", std::make_shared<PlainSource>(rows->schema(), rows)).has_value());
    auto got = s->query("SELECT count(*) FROM scratch");
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*got)->column(0)->chunk(0))->Value(0), rows->num_rows());
    expect_same_as_oracle(*s, {"SELECT n FROM {t} WHERE n > 100 ORDER BY n"});
  }
}

// The engine works with as many threads as the reader pool, which counts the CPUs the
// process may run on, not the machine's.
TEST_F(SqlTable, TheEngineRunsAsManyThreadsAsTheReaderPool) {
  auto got = session()->query("SELECT current_setting('threads') AS n");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  auto n = arrow::compute::Cast(*(*got)->column(0)->chunk(0), arrow::int64());
  ASSERT_TRUE(n.ok()) << n.status().ToString();
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(*n)->Value(0),
            static_cast<int64_t>(korvel::supertable::options::shared_reader_pool().threads()));
}

// An engine instance kept between sessions belongs to one connection (its budget): the
// next session of that connection takes it, another connection's never does, and it
// goes once its connection has.
TEST_F(SqlTable, AKeptEngineServesOnlyItsOwnConnection) {
  auto run = [&](const std::shared_ptr<korvel::memory::ConnectionMemoryBudget>& budget) {
    auto got = session({.budget = budget})->query("SELECT count(*) FROM supertable WHERE n > 100");
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
  };
  auto first = korvel::memory::ConnectionMemoryBudget::from_budget_bytes(256 << 20);
  auto second = korvel::memory::ConnectionMemoryBudget::from_budget_bytes(256 << 20);
  run(first);
  const auto opened = sql::engine_instance_counts().opened;
  run(first);
  EXPECT_EQ(sql::engine_instance_counts().opened, opened) << "the connection's own engine is taken again";
  run(second);
  EXPECT_EQ(sql::engine_instance_counts().opened, opened + 1) << "another connection of the same limit opens its own";
  const auto idle = sql::engine_instance_counts().idle;
  first.reset();
  run(second);
  EXPECT_EQ(sql::engine_instance_counts().idle, idle - 1) << "a closed connection's engine is dropped";
}

TEST_F(SqlTable, RenamedColumnReadsFilesWrittenUnderTheOldName) {
  auto s = renamed_session();
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto r = (*s)->query("SELECT sum(qty), count(qty) FROM supertable WHERE qty >= 200");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  int64_t sum = 0, count = 0;
  for (int i = 0; i < 40; ++i)
    if (i < 10 || i > 12) sum += 200 + i, ++count;
  for (int i = 0; i < 12; ++i)
    if (i != 1) sum += 900 + i, ++count;
  EXPECT_EQ(whole_number_at(**r, 0), sum);
  EXPECT_EQ(whole_number_at(**r, 1), count);
  EXPECT_FALSE((*s)->query("SELECT n FROM supertable").has_value());
}

// Total rows of a scan's batches.
int64_t scanned_rows(const std::vector<sql::ScanBatch>& batches) {
  int64_t n = 0;
  for (const auto& b : batches) n += b.batch->num_rows();
  return n;
}

bool holds_ignoring_case(const std::optional<std::string>& text, const std::string& needle) {
  if (!text) return false;
  std::string lower = *text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(needle) != std::string::npos;
}

// A filter the full-text index answers exactly hands the engine only the rows that pass
// it, even when it is too broad for a candidate plan; a superfile without an index gives
// all its live rows. SQL answers as over the plain rows.
TEST_F(SqlTable, ExactFilterScansOnlyTheRowsThatPass) {
  const sql::SupertableProvider provider(t.reader());
  const int title = t.snapshot()->stored_schema()->GetFieldIndex("title");
  auto ilike = [](const char* pattern) { return flt::like(flt::col("title"), flt::lit_str(pattern), true); };
  struct Case {
    flt::ExprPtr filter;
    std::function<bool(const std::optional<std::string>&)> passes;
  };
  const std::vector<Case> cases = {
      {ilike("%E%"), [](const auto& x) { return holds_ignoring_case(x, "e"); }},
      {flt::or_(ilike("%fox%"), ilike("%WHAL%")),
       [](const auto& x) { return holds_ignoring_case(x, "fox") || holds_ignoring_case(x, "whal"); }},
      {flt::and_(ilike("%red%"), ilike("%kit%")),
       [](const auto& x) { return holds_ignoring_case(x, "red") && holds_ignoring_case(x, "kit"); }},
  };
  for (const auto& c : cases) {
    int64_t want = 0;
    for (size_t e = 0; e < entries.size(); ++e) {
      const auto& rows = t.rows_of(entries[e]);
      for (uint32_t i = 0; i < rows.size(); ++i)
        if (!t.deleted(entries[e], i) && (e == 3 || c.passes(rows[i].title))) ++want;
    }
    sql::ScanRequest request;
    request.filters = {c.filter};
    request.columns = {title};
    auto got = provider.scan(request);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(scanned_rows(*got), want) << c.filter->to_string();
  }
  auto s = session();
  expect_same_as_oracle(*s, {
                                "SELECT n, title FROM {t} WHERE title ILIKE '%e%' ORDER BY n",
                                "SELECT n FROM {t} WHERE title ILIKE '%fox%' OR title ILIKE '%whal%' ORDER BY n",
                                "SELECT n FROM {t} WHERE title ILIKE '%red%' AND title ILIKE '%kit%' ORDER BY n",
                                "SELECT count(*) FROM {t} WHERE title ILIKE '%e%' AND n > 100",
                            });
}

// Rows the index cannot decide (a word cut at 255 characters) are read and checked
// against their text; the rejected ones count as rows materialized for nothing.
TEST(SqlExactFilter, UndecidedRowsAreCheckedAgainstTheirText) {
  fanouttest::Table table;
  const std::string cut(254, 'a');
  table.add({Row{1, cut + "bcd", 1}, Row{2, cut + "b cd", 2}, Row{3, "xbcx", 3}, Row{4, "nothing here", 4}},
            std::nullopt, true);
  auto collector = std::make_shared<korvel::runtime_metrics::op_stats::OpStatsCollector>();
  korvel::runtime_metrics::op_stats::CollectionScope scope(collector);
  const sql::SupertableProvider provider(table.reader());
  sql::ScanRequest request;
  request.filters = {flt::like(flt::col("title"), flt::lit_str("%bc%"), true)};
  request.columns = {table.snapshot()->stored_schema()->GetFieldIndex("n")};
  auto got = provider.scan(request);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::set<int64_t> ns;
  for (const auto& b : *got)
    for (int64_t i = 0; i < b.batch->num_rows(); ++i)
      ns.insert(std::static_pointer_cast<arrow::Int64Array>(b.batch->column(0))->Value(i));
  EXPECT_EQ(ns, (std::set<int64_t>{1, 3}));
  // Rows 1 and 2 were read for the check; row 2 failed it.
  EXPECT_EQ(collector->rows_materialized.load(), 1u);
  provider.count_rows_checked(10, 12);
  EXPECT_EQ(collector->rows_materialized.load(), 1u);
}

// The text check's take of rows held in memory runs on the reader pool and its batch
// comes back to the scan; a take whose result never arrives fails with its own text.
TEST(SqlExactFilter, InMemoryRowTakesRunOnTheReaderPool) {
  auto& pool = korvel::supertable::options::shared_reader_pool();
  const korvel::runtime_bridge::CpuPool* ran_on = nullptr;
  auto taken = sql::take_on_pool(&pool, [&]() -> korvel::Result<sql::BatchPtr, sql::QueryError> {
    ran_on = korvel::runtime_bridge::current_pool();
    return arrow::RecordBatch::Make(arrow::schema({}), 3, arrow::ArrayVector{});
  });
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ((*taken)->num_rows(), 3);
  EXPECT_EQ(ran_on, &pool);
  auto dropped = sql::take_on_pool(&pool, []() -> korvel::Result<sql::BatchPtr, sql::QueryError> {
    throw std::runtime_error("the take never answers");
  });
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind(), sql::QueryError::Kind::Internal);
  EXPECT_NE(dropped.error().to_string().find("take rows: reader pool dropped result"), std::string::npos)
      << dropped.error().to_string();
}

// The engine lowers text one character at a time, so a dotted capital I (U+0130) is a
// plain i to its ILIKE, while the index holds it as i with a combining dot: such rows
// must still reach the engine, through the candidate rows and through the index alike.
TEST(SqlExactFilter, ADottedCapitalIMatchesAsTheEngineLowersIt) {
  fanouttest::Table table;
  table.add({Row{1, "\xC4\xB0STANBUL", 1}, Row{2, "S\xC4\xB0T", 2}, Row{3, "\xC4\xB0", 3}, Row{4, "plain istanbul", 4},
             Row{5, "nothing", 5}, Row{6, "sun", 6}, Row{7, "i\xCC\x87st", 7},
             // The dot falls at the end of a word cut at 255 characters, the i's after it.
             Row{8, std::string(253, 'd') + "\xC4\xB0ist", 8}},
            std::nullopt, true);
  auto s = sql::build_session_context(std::make_shared<SupertableReader>(table.reader()));
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  const std::vector<std::pair<std::string, std::set<int64_t>>> cases = {
      {"title ILIKE '%ist%'", {1, 4, 8}},
      {"title ILIKE '%it%'", {2}},
      {"title ILIKE '%si%'", {2}},
      {"title ILIKE '%ii%'", {8}},
      {"title ILIKE '%i%'", {1, 2, 3, 4, 5, 7, 8}},
      {"title ILIKE '%ist%' OR title ILIKE '%n%'", {1, 4, 5, 6, 8}},
      {"title ILIKE '%st%' AND title ILIKE '%ist%'", {1, 4, 8}},
  };
  for (const auto& [where, want] : cases) {
    auto r = (*s)->query("SELECT n FROM supertable WHERE " + where);
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().to_string();
    std::set<int64_t> got;
    for (const auto& chunk : (*r)->column(0)->chunks())
      for (int64_t i = 0; i < chunk->length(); ++i) got.insert(std::static_pointer_cast<arrow::Int64Array>(chunk)->Value(i));
    EXPECT_EQ(got, want) << where;
  }
}

// A column the files predate reads as nulls when it admits them; one that does not fails
// the scan, naming the column, rather than inventing values.
TEST_F(SqlTable, AColumnTheFilesLackIsNullOrFailsWhenNotNullable) {
  for (bool nullable : {true, false}) {
    auto base = t.reader();
    auto added = std::make_shared<korvel::supertable::schema::TableSchema>(*base.snapshot()->table_schema());
    korvel::supertable::schema::FieldDef f;
    f.id = korvel::supertable::schema::FieldId{++added->last_field_id};
    f.name = "added";
    f.data_type = arrow::int64();
    f.nullable = nullable;
    added->fields.push_back(f);
    added->schema_id += 1;
    auto snap = std::make_shared<const fanouttest::mf::ManifestSnapshot>(base.snapshot()->with_schema(added));
    auto s = sql::build_session_context(std::make_shared<SupertableReader>(snap, base.handle(), base.tombstones()->cache(),
                                                                           base.tombstones()->view()));
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    auto r = (*s)->query("SELECT count(*) FROM supertable WHERE added IS NULL");
    if (nullable) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(whole_number_at(**r, 0), live_rows()->num_rows());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("column `added` is not nullable but the file does not hold it"),
              std::string::npos)
        << r.error().to_string();
    EXPECT_EQ(korvel::supertable::error::to_korvel(r.error()).kind(), korvel::KorvelError::Kind::Backend)
        << r.error().to_string();
  }
}

// The case table's shapes over the renamed column: pruning, pushed filters and the
// deleted rows must all follow the column by its field id, not its name.
TEST_F(SqlTable, RenamedColumnAnswersLikeThePlainRows) {
  auto s = renamed_session();
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto live = live_rows();
  const int at = live->schema()->GetFieldIndex("n");
  auto plain = arrow::RecordBatch::Make(*live->schema()->SetField(at, live->schema()->field(at)->WithName("qty")),
                                        live->num_rows(), live->columns());
  ASSERT_TRUE((*s)->register_table("oracle", std::make_shared<PlainSource>(plain->schema(), plain)).has_value());
  const std::vector<std::string> cases = {
      "SELECT qty FROM {t} WHERE qty > 130 AND qty <= 210 ORDER BY qty",
      "SELECT qty FROM {t} WHERE qty IN (0, 5, 39, 210, 211, 239, 905) ORDER BY qty",
      "SELECT qty FROM {t} WHERE title ILIKE '%RED%' AND qty < 100 ORDER BY qty",
      "SELECT qty FROM {t} WHERE title IS NULL ORDER BY qty",
      "SELECT title, count(*), sum(qty) FROM {t} GROUP BY title ORDER BY title",
      "SELECT qty, rank() OVER (PARTITION BY title ORDER BY qty DESC) FROM {t} ORDER BY qty",
      "SELECT qty FROM {t} ORDER BY qty DESC LIMIT 5",
      "SELECT a.qty, b.qty FROM {t} a JOIN {u} b ON a.qty = b.qty + 100 WHERE a.qty < 150 ORDER BY a.qty",
  };
  expect_same_as_oracle(**s, cases);
}

TEST_F(SqlTable, ScanFailureKeepsItsKindAndCountsNeedNoBodies) {
  auto s = session();
  // Every superfile read is refused; the tombstone sidecars stay readable.
  t.storage->set_fail_rule([](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (r.key.find(".sf.parquet") == std::string_view::npos) return std::nullopt;
    return korvel::storage::StorageError::permission_denied(std::string(r.key));
  });
  auto r = s->query("SELECT sum(n) FROM supertable");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), sql::QueryError::Kind::SqlEngine) << r.error().to_string();
  ASSERT_TRUE(r.error().lower() && r.error().lower()->query);
  EXPECT_EQ(korvel::supertable::error::classify_sql_engine_error(*r.error().lower(), false).kind(),
            korvel::error::KorvelError::Kind::PermissionDenied)
      << r.error().to_string();
  // Counting rows reads only the manifest and the tombstones.
  auto count = s->query("SELECT count(*) FROM supertable");
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*count)->column(0)->chunk(0))->Value(0), 125);
}

TEST_F(SqlTable, LimitReadsOnlyTheLeadingSuperfiles) {
  auto s = session();
  const std::string last = entries[2]->storage_path();
  t.storage->set_fail_rule([last](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
    if (r.key != last) return std::nullopt;
    return korvel::storage::StorageError::permission_denied(std::string(r.key));
  });
  // The first two superfiles hold 37 + 40 live rows.
  for (int limit : {5, 60, 77}) {  // (the failing superfile is the third of four)
    auto r = s->query("SELECT n FROM supertable LIMIT " + std::to_string(limit));
    ASSERT_TRUE(r.has_value()) << limit << ": " << r.error().to_string();
    EXPECT_EQ((*r)->num_rows(), limit);
  }
  EXPECT_FALSE(s->query("SELECT n FROM supertable LIMIT 78").has_value());
  EXPECT_FALSE(s->query("SELECT n FROM supertable LIMIT 10 OFFSET 70").has_value());
}

TEST_F(SqlTable, ResolverRegistersOnlyTheTablesAStatementNames) {
  std::vector<std::string> asked;
  auto reader = t.reader();
  sql::SqlSessionOptions options;
  options.resolver = [&](const std::string& name)
      -> korvel::Result<std::shared_ptr<const sql::SqlTableSource>, sql::QueryError> {
    asked.push_back(name);
    if (name == "broken") return std::unexpected(sql::QueryError::internal("catalog unavailable"));
    if (name != "docs" && name != "more docs" && name != "it's") return nullptr;
    return std::make_shared<const sql::SupertableProvider>(reader);
  };
  auto s = sql::make_sql_engine(options);
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->query("SELECT count(*) FROM docs a JOIN \"more docs\" b ON a._id = b._id WHERE a.n < 10");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // n 0..9 of the first superfile, less its deleted rows 0 and 5.
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*r)->column(0)->chunk(0))->Value(0), 8);
  EXPECT_EQ(asked, (std::vector<std::string>{"docs", "more docs"}));
  EXPECT_TRUE((*s)->query("SELECT count(*) FROM \"it's\"").has_value());
  auto missing = (*s)->query("SELECT * FROM nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("nowhere does not exist"), std::string::npos)
      << missing.error().to_string();
  auto broken = (*s)->query("SELECT * FROM broken");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().to_string().find("catalog unavailable"), std::string::npos);
}

TEST_F(SqlTable, RegisteredTableReadsTheSnapshotItWasRegisteredWith) {
  // The fixture's table has no commit pointer to refresh from.
  t.options().refresh_policy.kind = korvel::supertable::options::RefreshPolicy::Kind::Never;
  auto snap = t.snapshot();
  auto handle = korvel::supertable::table::build_handle(snap->superfile_list().options, snap, std::nullopt, false);
  auto s = sql::make_sql_engine({});
  ASSERT_TRUE(s.has_value());
  auto reader = sql::register_into(**s, handle, "docs");
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  auto r = (*s)->query("SELECT count(*) FROM docs");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The fixture's manifest records no tombstone sequence numbers, so the handle's own
  // sidecar view knows no deletion: every written row counts.
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*r)->column(0)->chunk(0))->Value(0), 132);
  auto again = sql::register_into(**s, handle, "docs");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().to_string().find("failed to run the query"), std::string::npos) << again.error().to_string();
}

TEST_F(SqlTable, MemoryBudgetRefusesAndReturnsEverything) {
  // A budget too small for one superfile's batch fails the statement as over budget.
  auto tiny = korvel::memory::ConnectionMemoryBudget::from_budget_bytes(1000);
  auto s = session({.budget = tiny});
  auto r = s->query("SELECT title, n FROM supertable");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().lower() && r.error().lower()->query) << r.error().to_string();
  EXPECT_EQ(korvel::supertable::error::classify_sql_engine_error(*r.error().lower(), false).kind(),
            korvel::error::KorvelError::Kind::OverBudget)
      << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("during SQL query, over connection memory budget"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(tiny->used(), 0u);
  // A roomy budget is charged while the statement runs and given back after it.
  auto roomy = korvel::memory::ConnectionMemoryBudget::from_budget_bytes(64 << 20);
  auto ok = session({.budget = roomy})->query("SELECT _id, title FROM supertable ORDER BY n");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_GT(roomy->peak_used(), 0u);
  EXPECT_EQ(roomy->used(), 0u);
}

// Statements that are not plain reads are refused before anything runs.
TEST(SqlReadOnly, RefusesEverythingButOneQuery) {
  auto s = sql::make_sql_engine({});
  ASSERT_TRUE(s.has_value());
  auto rows = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64())}), 0,
                                       arrow::ArrayVector{std::make_shared<arrow::Int64Array>(0, nullptr)});
  ASSERT_TRUE((*s)->register_table("t", std::make_shared<PlainSource>(rows->schema(), rows)).has_value());
  struct Case {
    const char* sql;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1)", "INSERT is not a query"},
      {"UPDATE t SET a = 1", "UPDATE is not a query"},
      {"delete FROM t", "DELETE is not a query"},
      {"CREATE TABLE x (a INT)", "CREATE is not a query"},
      {"/* c */ DROP TABLE t", "DROP is not a query"},
      {"ATTACH DATABASE '/tmp/korvel-sql-attach.db' AS other", "ATTACH is not a query"},
      {"PRAGMA enable_profiling", "PRAGMA is not a query"},
      {"SET threads = 1", "SET is not a query"},
      {"RESET memory_limit", "RESET is not a query"},
      {"INSTALL httpfs", "INSTALL is not a query"},
      {"LOAD httpfs", "LOAD is not a query"},
      {"COPY t TO '/tmp/korvel-sql-copy.csv'", "COPY is not a query"},
      {"VACUUM", "VACUUM is not a query"},
      {"BEGIN", "BEGIN is not a query"},
      {"(SELECT 1)", "statement is not a query"},
      {"SUMMARIZE t", "SUMMARIZE is not a query"},
      // Past the first keyword, the parsed statement's kind decides.
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "INSERT is not a query"},
      {"WITH x AS (SELECT 1) DELETE FROM t", "DELETE is not a query"},
      {"EXPLAIN ATTACH DATABASE '/tmp/korvel-sql-attach.db' AS other", "invalid statement"},
      {"EXPLAIN SET threads = 1", "not a query"},
      {"EXPLAIN DELETE FROM t", "DELETE is not a query"},
      {"EXPLAIN DROP TABLE main.t", "DROP is not a query"},
      {"EXPLAIN CREATE TABLE x (a INT)", "not a query"},
      // Reads of anything but a registered table.
      {"SELECT * FROM read_csv('/etc/passwd')", "/etc/passwd"},
      {"SELECT * FROM read_parquet('/tmp/korvel-sql-none.parquet')", "korvel-sql-none.parquet"},
      {"SELECT * FROM '/etc/passwd'", "/etc/passwd"},
      {"SELECT * FROM read_text('/etc/hostname')", "/etc/hostname"},
      {"SELECT * FROM glob('/etc/*')", "/etc/*"},
      {"SELECT set_config('threads', '1')", "invalid statement"},
      {"SELECT 1; DELETE FROM t", "exactly one statement"},
      {"SELECT 1; SELECT 2", "exactly one statement"},
      {"", "no statement"},
      {"  -- nothing here", "no statement"},
  };
  for (const auto& c : cases) {
    auto r = (*s)->query(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r.error().kind(), sql::QueryError::Kind::InvalidQuery) << c.sql << ": " << r.error().to_string();
  }
  // Trailing comments and blanks are not a second statement.
  EXPECT_TRUE((*s)->query("SELECT count(*) FROM t; -- done\n  /* really */ ").has_value());
  EXPECT_TRUE((*s)->query("SELECT version(), abs(-1)").has_value());
  EXPECT_TRUE((*s)->query("EXPLAIN SELECT * FROM t WHERE a = 1").has_value());
  EXPECT_TRUE((*s)->query("FROM t SELECT a").has_value());
  // DESCRIBE and SHOW of a table read its columns.
  for (const char* sql : {"DESCRIBE t", "SHOW t", "EXPLAIN DESCRIBE t", "DESCRIBE SELECT a FROM t"}) {
    auto r = (*s)->query(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().to_string();
    EXPECT_EQ((*r)->num_rows(), 1) << sql;
  }
  // The registered table is still there after every refusal.
  EXPECT_TRUE((*s)->query("SELECT count(*) FROM t").has_value());
}

// Hands `batches` batches of 1000 rows (a = 0, 1, ...) to the engine as it reads them,
// then fails when told to.
class DeliveringSource final : public sql::SqlTableSource {
 public:
  DeliveringSource(int batches, bool fail) : batches_(batches), fail_(fail) {}
  std::shared_ptr<arrow::Schema> schema() const override { return arrow::schema({arrow::field("a", arrow::int64())}); }
  uint64_t row_estimate() const override { return static_cast<uint64_t>(batches_) * 1000; }
  korvel::Result<std::vector<sql::ScanBatch>, sql::QueryError> scan(const sql::ScanRequest& r) const override {
    EXPECT_TRUE(r.deliver);
    for (int b = 0; b < batches_; ++b) {
      arrow::Int64Builder values;
      for (int i = 0; i < 1000; ++i) (void)values.Append(int64_t{b} * 1000 + i);
      auto batch = arrow::RecordBatch::Make(schema(), 1000, {*values.Finish()});
      if (auto handed = r.deliver(sql::ScanBatch{batch}); !handed) return korvel::unexpected(handed.error());
    }
    if (fail_) return korvel::unexpected(sql::QueryError::internal("the source broke off"));
    return std::vector<sql::ScanBatch>{};
  }

 private:
  int batches_;
  bool fail_;
};

// Batches reach the statement while the scan runs: all of them for an aggregate, only
// the first ones for a limit (the scan stops once the engine lets the stream go), and a
// failure after some batches fails the statement with the source's own error.
TEST(SqlStreamedScan, BatchesArriveWhileTheScanRunsAndAFailureEndsTheStatement) {
  auto s = sql::make_sql_engine({});
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->register_table("whole", std::make_shared<DeliveringSource>(50, false)).has_value());
  ASSERT_TRUE((*s)->register_table("broken", std::make_shared<DeliveringSource>(5, true)).has_value());
  auto sum = (*s)->query("SELECT sum(a), count(*) FROM whole");
  ASSERT_TRUE(sum.has_value()) << sum.error().to_string();
  EXPECT_EQ(std::static_pointer_cast<arrow::Decimal128Array>((*sum)->column(0)->chunk(0))->FormatValue(0), "1249975000");
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*sum)->column(1)->chunk(0))->Value(0), 50000);
  for (int round = 0; round < 20; ++round) {
    auto few = (*s)->query("SELECT a FROM whole WHERE a % 2 = 1 LIMIT 3");
    ASSERT_TRUE(few.has_value()) << few.error().to_string();
    EXPECT_EQ((*few)->num_rows(), 3);
  }
  auto r = (*s)->query("SELECT sum(a) FROM broken");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("the source broke off"), std::string::npos) << r.error().to_string();
}

TEST(SqlReadOnly, TimeLimitInterruptsARunawayStatement) {
  auto s = sql::make_sql_engine({.time_limit = std::chrono::milliseconds(50)});
  ASSERT_TRUE(s.has_value());
  auto r = (*s)->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("time limit of 50 ms"), std::string::npos) << r.error().to_string();
}

std::atomic<uint64_t> g_resident{0};
std::optional<uint64_t> fake_resident() { return g_resident.load(); }

TEST(SqlReadOnly, ProcessMemoryLimitRefusesAndStopsStatements) {
  korvel::memory::resident::set_sample_source(fake_resident);
  struct Restore {
    ~Restore() { korvel::memory::resident::set_sample_source(nullptr); }
  } restore;
  auto s = sql::make_sql_engine({.process_memory_limit = 1000});
  ASSERT_TRUE(s.has_value());
  auto over_budget = [](const sql::QueryError& e) {
    return e.lower() &&
           korvel::supertable::error::classify_sql_engine_error(*e.lower(), false).kind() ==
               korvel::error::KorvelError::Kind::OverBudget;
  };
  // Already over the limit: refused before it starts.
  g_resident = 5000;
  auto refused = (*s)->query("SELECT 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(over_budget(refused.error())) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find("process anonymous resident memory 5000 B is over the 1000 B"),
            std::string::npos)
      << refused.error().to_string();
  // Under it: runs; passing it while running stops the statement.
  g_resident = 10;
  EXPECT_TRUE((*s)->query("SELECT 1").has_value());
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_resident = 7000;
  });
  auto stopped = (*s)->query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c");
  later.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(over_budget(stopped.error())) << stopped.error().to_string();
}

TEST(SqlSchemas, ViewTypesOnlyUnindexedStrings) {
  auto stored = arrow::schema({arrow::field("a", arrow::utf8()), arrow::field("b", arrow::large_utf8()),
                               arrow::field("c", arrow::utf8()), arrow::field("d", arrow::int64())});
  auto view = sql::view_string_schema(stored, {"c"});
  EXPECT_TRUE(view->field(0)->type()->Equals(arrow::utf8_view()));
  EXPECT_TRUE(view->field(1)->type()->Equals(arrow::utf8_view()));
  EXPECT_TRUE(view->field(2)->type()->Equals(arrow::utf8()));
  EXPECT_TRUE(view->field(3)->type()->Equals(arrow::int64()));
  auto all = sql::view_string_schema(stored, {});
  EXPECT_TRUE(all->field(2)->type()->Equals(arrow::utf8_view()));
}

}  // namespace

namespace {

// Three superfiles of 40 rows with column statistics, none with a deleted row yet;
// `make(s, i)` gives row i of superfile s. Bodies listed in `unreadable` fail to read.
struct StatsTable {
  explicit StatsTable(const std::function<Row(int, int)>& make) {
    for (int s = 0; s < 3; ++s) {
      std::vector<Row> rows;
      for (int i = 0; i < 40; ++i) rows.push_back(make(s, i));
      entries.push_back(t.add(rows, std::nullopt, true));
      all.insert(all.end(), rows.begin(), rows.end());
    }
    t.storage->set_fail_rule([this](const korvel::testing::StorageRequest& r) -> std::optional<korvel::storage::StorageError> {
      if (!unreadable.count(std::string(r.key))) return std::nullopt;
      return korvel::storage::StorageError::permission_denied(std::string(r.key));
    });
  }
  // A session over the table with the rows as `oracle` beside it.
  std::unique_ptr<sql::SqlEngine> session() {
    auto s = sql::build_session_context(std::make_shared<SupertableReader>(t.reader()));
    EXPECT_TRUE(s.has_value());
    auto plain = fanouttest::batch_of(t.snapshot()->stored_schema(), all);
    EXPECT_TRUE((*s)->register_table("oracle", std::make_shared<PlainSource>(plain->schema(), plain)).has_value());
    return std::move(*s);
  }
  fanouttest::Table t;
  std::vector<fanouttest::mf::EntryPtr> entries;
  std::vector<Row> all;
  std::set<std::string> unreadable;
};

// Whole-table aggregates over superfiles without deleted rows come from the manifest's
// statistics: with every superfile body unreadable they still answer, and answer what
// the plain rows give. Other shapes, and a table with a deleted row, read bodies.
TEST(SqlCoveredAggregates, CleanTablesAnswerFromStatisticsAlone) {
  StatsTable st([](int s, int i) {
    return Row{1000 * (s + 1) + i, kRowTitles[static_cast<size_t>(i + s) % 5], (s == 1 ? -1 : 1) * (100 * s + i)};
  });
  auto& t = st.t;
  auto& entries = st.entries;
  auto session = [&] { return st.session(); };
  st.unreadable = {entries[0]->storage_path(), entries[1]->storage_path(), entries[2]->storage_path()};
  const std::vector<std::string> covered = {
      "SELECT count(*) FROM {t}",
      "select COUNT( * ) as rows, sum(n), min(N) AS lo, max(\"n\") hi, avg(n) FROM {t};",
      "SELECT count(1), avg(n) FROM {t}",
      "SELECT title, count(*) FROM {t} GROUP BY title",
      "SELECT count(*) AS c, n FROM {t} GROUP BY n",
      "SELECT count(*) FROM {t} GROUP BY title",
  };
  auto s = session();
  expect_same_as_oracle(*s, covered);
  // Shapes the statistics do not settle read the (unreadable) bodies.
  for (const std::string c : {"SELECT sum(n) FROM supertable WHERE n > 3", "SELECT count(title) FROM supertable",
                              "SELECT sum(n) + 1 FROM supertable", "SELECT DISTINCT sum(n) FROM supertable",
                              "SELECT title, sum(n) FROM supertable GROUP BY title",
                              "SELECT sum(n) FROM supertable -- note", "SELECT n, count(*) FROM supertable GROUP BY title"})
    EXPECT_FALSE(s->query(c).has_value()) << c;
  // One deleted row anywhere: the sum is read from the rows.
  t.remove(entries[1], {7});
  EXPECT_FALSE(session()->query("SELECT sum(n) FROM supertable").has_value());
}

// A statement answered from statistics is still refused over the process memory limit.
TEST(SqlCoveredAggregates, TheProcessMemoryLimitIsCheckedFirst) {
  StatsTable st([](int s, int i) { return Row{1000 * (s + 1) + i, kRowTitles[static_cast<size_t>(i) % 5], i}; });
  korvel::memory::resident::set_sample_source(fake_resident);
  struct Restore {
    ~Restore() { korvel::memory::resident::set_sample_source(nullptr); }
  } restore;
  auto s = sql::build_session_context(std::make_shared<SupertableReader>(st.t.reader()),
                                      {.process_memory_limit = 1000});
  ASSERT_TRUE(s.has_value());
  g_resident = 10;
  ASSERT_TRUE((*s)->query("SELECT count(*) FROM supertable").has_value());
  g_resident = 5000;
  for (const char* q : {"SELECT count(*) FROM supertable", "SELECT max(n) FROM supertable", "SELECT n FROM supertable"}) {
    auto r = (*s)->query(q);
    ASSERT_FALSE(r.has_value()) << q;
    EXPECT_NE(r.error().to_string().find("is over the 1000 B"), std::string::npos) << r.error().to_string();
  }
}

// A range on one column: superfiles outside it are skipped, those inside it folded from
// their statistics, and only the ones it cuts are scanned. Here the first and last
// superfile bodies are unreadable, so any statement that reads them fails.
TEST(SqlCoveredAggregates, RangesScanOnlyTheSuperfilesTheyCut) {
  StatsTable st([](int s, int i) { return Row{1000 * (s + 1) + i, kRowTitles[static_cast<size_t>(i) % 5], 100 * s + i}; });
  auto& t = st.t;
  auto& entries = st.entries;
  auto& all = st.all;
  auto& unreadable = st.unreadable;
  auto s = st.session();
  unreadable = {entries[0]->storage_path(), entries[2]->storage_path()};
  expect_same_as_oracle(*s, {
                                 "SELECT count(*) FROM {t} WHERE n >= 0 AND n < 240",
                                 "SELECT count(*) FROM {t} WHERE n BETWEEN 10 AND 215",
                                 "SELECT sum(n), min(n), max(n), avg(n), count(*) FROM {t} WHERE n BETWEEN 110 AND 250",
                                 "SELECT count(*) AS c, sum(n) FROM {t} WHERE 100 <= n",
                                 "SELECT max(n) AS m FROM {t} WHERE n > 39 AND n < 200",
                                 "SELECT min(n), avg(n) FROM {t} WHERE n < 130 AND n >= -5",
                                 "SELECT sum(n) FROM {t} WHERE n > 500",
                             });
  // Not a range on one column: the whole table is read.
  for (const std::string c : {"SELECT sum(n) FROM supertable WHERE n > 5 AND title = 'red fox'",
                              "SELECT sum(n) FROM supertable WHERE n <> 5", "SELECT sum(n) FROM supertable WHERE n = 5 AND n > 3",
                              "SELECT sum(n) FROM supertable WHERE n > 5 OR n < 3",
                              "SELECT sum(n) FROM supertable WHERE n NOT BETWEEN 5 AND 7"})
    EXPECT_FALSE(s->query(c).has_value()) << c;
  // A superfile inside the range with a deleted row is scanned rather than folded.
  t.remove(entries[2], {3});
  auto fresh = sql::build_session_context(std::make_shared<SupertableReader>(t.reader()));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE((*fresh)->query("SELECT sum(n) FROM supertable WHERE n >= 110").has_value());
  unreadable.clear();
  auto after = (*fresh)->query("SELECT sum(n), count(*) FROM supertable WHERE n >= 110");
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  int64_t sum = 0, count = 0;
  for (const auto& r : all)
    if (r.n >= 110 && r.n != 203) sum += r.n, ++count;
  EXPECT_EQ(whole_number_at(**after, 0), sum);
  EXPECT_EQ(whole_number_at(**after, 1), count);
}

}  // namespace
