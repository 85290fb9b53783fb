// query_sql over real catalog tables: row limits under a filter, a user column named
// like a search result column, non-finite query vectors, and the connective cap counting
// the expression rather than its words.
#include <arrow/api.h>
#include <arrow/util/decimal.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/connection.h"
#include "catalog/sql_text.h"
#include "catalog/table.h"
#include "supertable/schema/change.h"
#include "supertable/writer/commit_appends.h"
#include "utils/int128.h"
#include "support/temp_dir.h"

namespace korvel::catalog {
namespace {

using index_spec::FtsField;
using index_spec::IndexSpec;
using K = KorvelError::Kind;

std::shared_ptr<arrow::RecordBatch> named(std::vector<int64_t> ids, std::vector<std::string> names) {
  arrow::Int64Builder ib;
  arrow::StringBuilder sb;
  EXPECT_TRUE(ib.AppendValues(ids).ok());
  EXPECT_TRUE(sb.AppendValues(names).ok());
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  return arrow::RecordBatch::Make(schema, static_cast<int64_t>(ids.size()), {*ib.Finish(), *sb.Finish()});
}

// Every value of `column` as text, in result order.
std::vector<std::string> texts(const arrow::Table& t, const std::string& column) {
  std::vector<std::string> out;
  auto c = t.GetColumnByName(column);
  EXPECT_TRUE(c) << column << " in " << t.schema()->ToString();
  if (!c) return out;
  for (const auto& chunk : c->chunks())
    for (int64_t i = 0; i < chunk->length(); ++i) out.push_back((*chunk->GetScalar(i))->ToString());
  return out;
}

class CatalogSqlTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = connect(dir_.path().string() + "/cat");
    ASSERT_TRUE(c) << c.error().to_string();
    conn_.emplace(*c);
  }
  void add(const std::string& name, const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
           IndexSpec spec = IndexSpec{}) {
    auto made = conn_->create_table(name, batches.front()->schema(), spec);
    ASSERT_TRUE(made) << made.error().to_string();
    for (const auto& b : batches) ASSERT_TRUE(made->append(b));
  }
  std::shared_ptr<arrow::Table> run(const std::string& sql) {
    auto r = conn_->query_sql(sql);
    EXPECT_TRUE(r) << sql.substr(0, 120) << ": " << r.error().to_string().substr(0, 300);
    if (!r) return nullptr;
    auto t = arrow::Table::FromRecordBatches(r->front()->schema(), *r);
    return t.ok() ? *t : nullptr;
  }
  std::vector<std::string> column(const std::string& sql, const std::string& name) {
    auto t = run(sql);
    return t ? texts(*t, name) : std::vector<std::string>{"<failed>"};
  }
  testing::TempDir dir_;
  std::optional<Connection> conn_;
};

// The first superfile's statistics cannot rule the filter out, but none of its rows pass:
// the limit must still be met from the superfiles after it.
TEST_F(CatalogSqlTypes, LimitUnderAFilterStillFindsEnoughRows) {
  add("t", {named({1, 2}, {"a", "z"}), named({3, 4, 5}, {"x", "x", "x"})});
  EXPECT_EQ(column("SELECT id FROM t WHERE name = 'x' LIMIT 2", "id").size(), 2u);
  EXPECT_EQ(column("SELECT id FROM t WHERE name = 'x' LIMIT 1 OFFSET 2", "id"), std::vector<std::string>{"5"});
}

// Commits rows of `named` layout to table `name` under the given stable ids (ascending
// per batch), one superfile per batch: the writer mints ids of one width, a string
// order would agree with.
void commit_with_ids(Connection& conn, const std::string& name,
                     const std::vector<std::vector<std::pair<UInt128, int64_t>>>& superfiles) {
  auto handle = conn.open_table_handle(name);
  ASSERT_TRUE(handle) << handle.error().to_string();
  const auto schema = handle->current()->scalar_schema();
  for (const auto& rows : superfiles) {
    arrow::Decimal128Builder ib(arrow::decimal128(38, 0));
    arrow::Int64Builder nb;
    arrow::StringBuilder sb;
    for (const auto& [stable, id] : rows) {
      ASSERT_TRUE(ib.Append(arrow::Decimal128(static_cast<int64_t>(static_cast<uint64_t>(stable >> 64)),
                                              static_cast<uint64_t>(stable)))
                      .ok());
      ASSERT_TRUE(nb.Append(id).ok());
      ASSERT_TRUE(sb.Append(fmt::format("r{}", id)).ok());
    }
    supertable::writer::BufferedBatch b;
    b.batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(rows.size()), {*ib.Finish(), *nb.Finish(), *sb.Finish()});
    b.n_rows = rows.size();
    auto r = supertable::writer::commit_appends_with_taken_buffer(handle->inner(), nullptr, {b}, std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
  }
}

// Ids are 128-bit integers: every comparison, the order and the manifest's bounds follow
// their integer order, whatever the number of digits.
TEST_F(CatalogSqlTypes, IdsCompareAndSortAsIntegers) {
  ASSERT_TRUE(conn_->create_table("t", named({}, {})->schema(), IndexSpec{}));
  // 7, 40, 300 and 2^64 + 5, in two superfiles: [7, 300] and [40, 2^64 + 5].
  const UInt128 wide = (UInt128{1} << 64) + 5;
  commit_with_ids(*conn_, "t", {{{7, 1}, {300, 3}}, {{40, 2}, {wide, 4}}});
  const std::string big = "18446744073709551621";
  struct Case {
    std::string where;
    std::vector<std::string> ids;  // the `id` values, ascending
  };
  const std::vector<Case> cases = {
      {"_id = 40", {"2"}},
      {"_id < 40", {"1"}},
      {"_id > 300", {"4"}},
      {"_id >= 8 AND _id <= 300", {"2", "3"}},
      {"_id BETWEEN 7 AND 300", {"1", "2", "3"}},
      {"_id IN (7, " + big + ")", {"1", "4"}},
      {"_id = " + big, {"4"}},
      {"_id >= 18446744073709551616", {"4"}},
      // Wide literals beyond 64 bits still compare as numbers.
      {"_id < 99999999999999999999999999999999999999", {"1", "2", "3", "4"}},
      {"_id > 18446744073709551616999999999999999999", {}},
      {"_id = 0", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(column("SELECT id FROM t WHERE " + c.where + " ORDER BY id", "id"), c.ids) << c.where;
  // Ordering and the bounds answered from the manifest keep the integer order.
  EXPECT_EQ(column("SELECT _id FROM t ORDER BY _id", "_id"), (std::vector<std::string>{"7", "40", "300", big}));
  EXPECT_EQ(column("SELECT id FROM t ORDER BY _id DESC LIMIT 2", "id"), (std::vector<std::string>{"4", "3"}));
  EXPECT_EQ(column("SELECT min(_id) AS lo FROM t", "lo"), std::vector<std::string>{"7"});
  EXPECT_EQ(column("SELECT max(_id) AS hi FROM t", "hi"), std::vector<std::string>{big});
  auto t = conn_->open_table("t");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->delete_where("_id < 300 AND _id > 7"));
  EXPECT_EQ(column("SELECT id FROM t ORDER BY id", "id"), (std::vector<std::string>{"1", "3", "4"}));
}

// Decimals and dates reach SQL as numbers and dates of their own precision, not as text.
TEST_F(CatalogSqlTypes, DecimalsAndDatesKeepTheirTypes) {
  arrow::Decimal128Builder db(arrow::decimal128(10, 2));
  arrow::Date32Builder dates;
  for (const char* v : {"9.00", "10.00", "24.00"}) ASSERT_TRUE(db.Append(*arrow::Decimal128::FromString(v)).ok());
  // 1998-09-01, 1998-09-02, 1998-09-03
  for (int32_t d : {10470, 10471, 10472}) ASSERT_TRUE(dates.Append(d).ok());
  auto schema = arrow::schema({arrow::field("d", arrow::decimal128(10, 2)), arrow::field("day", arrow::date32())});
  add("t", {arrow::RecordBatch::Make(schema, 3, {*db.Finish(), *dates.Finish()})});

  EXPECT_EQ(column("SELECT count(*) AS n FROM t WHERE d < 24", "n"), std::vector<std::string>{"2"});
  EXPECT_EQ(column("SELECT d FROM t ORDER BY d", "d"), (std::vector<std::string>{"9.00", "10.00", "24.00"}));
  auto max = run("SELECT max(d) AS m, sum(d) AS s FROM t");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->schema()->GetFieldByName("m")->type()->id(), arrow::Type::DECIMAL128) << max->schema()->ToString();
  EXPECT_EQ(texts(*max, "m"), std::vector<std::string>{"24.00"});
  EXPECT_EQ(texts(*max, "s"), std::vector<std::string>{"43.00"});

  auto day = run("SELECT day FROM t WHERE day <= DATE '1998-09-02' ORDER BY day");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->schema()->field(0)->type()->id(), arrow::Type::DATE32);
  EXPECT_EQ(day->num_rows(), 2);
  EXPECT_EQ(column("SELECT count(*) AS n FROM t WHERE day > '1998-09-01'", "n"), std::vector<std::string>{"2"});
}

// SQL resolves names ignoring case: a column spelled like the score column search results
// add, like the id column, or like another column would bind to the wrong one, so a table
// is created with none of them, nor given one later.
TEST_F(CatalogSqlTypes, NamesSqlCannotTellApartAreRefused) {
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"body", "score"}, "column name \"score\" is reserved for the score of search results"},
      {{"body", "Score"}, "column name \"Score\" is reserved for the score of search results (SQL does not tell it from \"score\")"},
      {{"body", "k", "_ID"}, "column name \"_ID\" differs from \"_id\" only in case"},
      {{"body", "v", "V"}, "column name \"V\" differs from \"v\" only in case"},
      {{"body", "v", "v"}, "duplicate column name: v"},
  };
  for (const auto& c : cases) {
    arrow::FieldVector fields;
    for (const auto& n : c.names) fields.push_back(arrow::field(n, n == "body" ? arrow::large_utf8() : arrow::float64()));
    auto made = conn_->create_table("t", arrow::schema(fields), IndexSpec{}.fts(FtsField::make("body")));
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().kind(), K::Schema) << made.error().to_string();
    EXPECT_NE(made.error().message().find(c.message), std::string::npos) << made.error().to_string();
  }
  // Later schema changes: a patch, and an append that brings a new column.
  auto schema = arrow::schema({arrow::field("body", arrow::large_utf8()), arrow::field("v", arrow::int64())});
  ASSERT_TRUE(conn_->create_table("u", schema, IndexSpec{}.fts(FtsField::make("body"))));
  for (const char* name : {"V", "SCORE"}) {
    auto patch = korvel::supertable::schema::change::SchemaPatch::from_json(
        nlohmann::json::parse(fmt::format(R"({{"fields": [{{"name": "{}", "type": "int64"}}]}})", name)));
    ASSERT_TRUE(patch) << patch.error();
    auto patched = conn_->apply_schema("u", *patch, std::nullopt);
    ASSERT_FALSE(patched) << name;
    EXPECT_NE(patched.error().message().find(fmt::format("column name \"{}\"", name)), std::string::npos)
        << patched.error().to_string();
  }
}

TEST_F(CatalogSqlTypes, NonFiniteQueryVectorsAreRefused) {
  constexpr int kDim = 16;
  arrow::FixedSizeListBuilder emb(arrow::default_memory_pool(), std::make_shared<arrow::FloatBuilder>(), kDim);
  auto* values = static_cast<arrow::FloatBuilder*>(emb.value_builder());
  for (int row = 0; row < 2; ++row) {
    ASSERT_TRUE(emb.Append().ok());
    for (int i = 0; i < kDim; ++i) ASSERT_TRUE(values->Append(i == row ? 1.f : 0.f).ok());
  }
  auto schema = arrow::schema({arrow::field("emb", arrow::fixed_size_list(arrow::float32(), kDim))});
  add("v", {arrow::RecordBatch::Make(schema, 2, {*emb.Finish()})},
      IndexSpec{}.vector("emb", kDim, index_spec::Metric::L2Sq));
  auto query = [](const std::string& first) {
    std::string q = first;
    for (int i = 1; i < kDim; ++i) q += ",0";
    return q;
  };
  ASSERT_TRUE(run("SELECT count(*) FROM vector_search('v', 'emb', '" + query("1") + "', 1)"));
  for (const std::string q : {"'" + query("nan") + "'", "'" + query("-Infinity") + "'", "'[" + query("inf") + "]'"}) {
    auto r = conn_->query_sql(fmt::format("SELECT * FROM vector_search('v', 'emb', {}, 1)", q));
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().kind(), K::Query) << q;
    EXPECT_NE(r.error().message().find("query vector holds a non-finite value at position"), std::string::npos)
        << q << ": " << r.error().to_string();
  }
}

// The cap counts AND/OR connectives of the expression: the AND of a BETWEEN joins no two
// conditions and counts nothing.
TEST_F(CatalogSqlTypes, ConnectiveCapCountsTheExpression) {
  add("t", {named({1, 2, 3}, {"a", "b", "c"})});
  std::string sql = "SELECT count(*) AS n FROM t WHERE id BETWEEN 0 AND 0";
  for (int i = 0; i < 700; ++i) sql += fmt::format(" OR id BETWEEN {} AND {}", 10 + i, 10 + i);
  sql += " OR id BETWEEN 2 AND 3";
  ASSERT_GE(sql.size(), sql_text::kConnectiveScanFloor);
  EXPECT_EQ(sql_text::count_connectives(sql), 701u);
  EXPECT_EQ(column(sql, "n"), std::vector<std::string>{"2"});
  // A statement of 1024 connectives runs and one of 1025 is refused, however many more
  // AND words its BETWEENs add.
  auto betweens = [](int connectives) {
    std::string q = "SELECT count(*) AS n FROM t WHERE id BETWEEN 2 AND 3";
    for (int i = 0; i < connectives; ++i) q += fmt::format(" OR id BETWEEN {} AND {}", 10 + i, 10 + i);
    return q;
  };
  EXPECT_EQ(sql_text::count_connectives(betweens(1024)), 1024u);
  EXPECT_EQ(column(betweens(1024), "n"), std::vector<std::string>{"2"});
  auto over = conn_->query_sql(betweens(1025));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), K::Query);
  EXPECT_EQ(over.error().message(),
            "query_sql: query has more than 1024 AND/OR connectives; rewrite long value lists as IN (...)");
  // A BETWEEN inside parentheses or after NOT is still one condition.
  EXPECT_EQ(sql_text::count_connectives("a NOT BETWEEN 1 AND 2 AND (b BETWEEN (1) AND 2 OR c = 1)"), 2u);
  EXPECT_EQ(sql_text::count_connectives("a BETWEEN (SELECT 1 WHERE x AND y) AND 2"), 1u);
  // Deletes count the connectives of the parsed predicate: 1024 pass and 1025 do not,
  // wherever they sit, while words inside literals count nothing.
  auto t = conn_->open_table("t");
  ASSERT_TRUE(t);
  std::string predicate = "id BETWEEN 100 AND 100";
  for (int i = 0; i < 700; ++i) predicate += fmt::format(" OR id BETWEEN {} AND {}", 200 + i, 200 + i);
  EXPECT_TRUE(t->delete_where(predicate)) << predicate.substr(0, 60);
  auto chain = [](int connectives) {
    std::string p = "id = 100";
    for (int i = 0; i < connectives; ++i) p += fmt::format(" OR id = {}", 101 + i);
    return p;
  };
  std::string words = "$$";
  for (int i = 0; i < 1100; ++i) words += " and or";
  words += "$$";
  // In query_sql too, quotes of every kind hide their words, and a ';' inside one
  // splits no statement.
  const std::string body = words.substr(2, words.size() - 4);
  EXPECT_EQ(column("SELECT count(*) AS n FROM t WHERE name <> " + words + " AND name <> E'\\' " + body +
                       "' AND name <> $q$;$q$",
                   "n"),
            std::vector<std::string>{"3"});
  const std::string cap_text = "predicate has more than 1024 AND/OR connectives; rewrite long value lists as IN (...)";
  struct Case {
    std::string predicate;
    bool passes;
  };
  const std::vector<Case> cases = {
      {chain(1024), true},
      {chain(1025), false},
      {"name = " + words, true},
      {chain(1023) + " OR name = " + words, true},
      {"name = E'\\' " + words.substr(2, words.size() - 4) + "'", true},
      {"NOT (" + chain(1022) + ") AND CASE WHEN id = 1 AND id = 2 THEN true ELSE false END", true},
      {"NOT (" + chain(1023) + ") AND CASE WHEN id = 1 AND id = 2 THEN true ELSE false END", false},
      {"coalesce(" + chain(1024) + ", false) OR id = 9", false},
      {"id IN (SELECT id FROM t WHERE " + chain(1024) + ") OR id = 9", false},
  };
  for (const auto& c : cases) {
    auto r = t->delete_where(c.predicate);
    const std::string head = c.predicate.substr(0, 40);
    if (c.passes) {
      EXPECT_TRUE(r) << head << ": " << r.error().to_string().substr(0, 200);
      continue;
    }
    ASSERT_FALSE(r) << head;
    EXPECT_EQ(r.error().kind(), K::Query) << head;
    EXPECT_EQ(r.error().message(), cap_text) << head;
  }
  EXPECT_EQ(column("SELECT count(*) AS n FROM t", "n"), std::vector<std::string>{"3"});
}

// Crafted delete predicates: each is refused with a clear reason or deletes exactly the
// rows it reads as selecting, from rows 1, 2, 3.
TEST_F(CatalogSqlTypes, CraftedPredicatesDeleteWhatTheyRead) {
  struct Case {
    std::string predicate;
    std::string refusal;        // empty: the delete runs
    std::vector<std::string> left;  // the ids left when it runs
  };
  const std::vector<Case> cases = {
      {"id > 1 AND $$'$$ IS NOT NULL) OR (1=1 OR $$'$$ IS NULL", "did not open", {}},
      {"id > 1 AND $q$'$q$ IS NOT NULL) OR (1=1 OR $q$'$q$ IS NULL", "did not open", {}},
      {"id > 1 AND E'\\'' IS NOT NULL) OR (1=1 OR E'\\'' IS NULL", "did not open", {}},
      {"id > 1) OR (1=1", "did not open", {}},
      {"id > 1 /* ) OR (1=1 */", "comment", {}},
      {"id > 1 /* /* */ ) OR (1=1 */", "comment", {}},
      {"id > 1 -- ) OR (1=1", "comment", {}},
      {"id > 1; DELETE FROM t", "statement separator", {}},
      {"id > 1 $$ OR 1=1", "not closed", {}},
      {"id > 1 LIMIT 1", "not exactly one expression", {}},
      {"DISTINCT id > 1", "not exactly one expression", {}},
      {"id > 1 FROM t", "not exactly one expression", {}},
      {"id > 1, 1=1", "not exactly one expression", {}},
      {"\"id) OR (1=1\" > 1", "id) OR (1=1", {}},
      {"id > 1 OR name = $$') OR (1=1 --$$", "", {"1"}},
      {"id > 1 OR name = $t$ $$ ') OR (1=1 $t$", "", {"1"}},
      {"id > 1 OR name = 'x'') OR (''1''=''1'", "", {"1"}},
      {"id > 1 OR name = E'\\') OR (1=1 --'", "", {"1"}},
      {"id > 1 AND name <> $$;$$ AND name <> $$)$$", "", {"1"}},
      {"name = $$b$$ OR name = $x$c$x$", "", {"1"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string name = fmt::format("t{}", i);
    add(name, {named({1, 2, 3}, {"a", "b", "c"})});
    auto t = conn_->open_table(name);
    ASSERT_TRUE(t);
    auto r = t->delete_where(c.predicate);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.predicate << ": " << r.error().to_string();
      EXPECT_EQ(column(fmt::format("SELECT id FROM {} ORDER BY id", name), "id"), c.left) << c.predicate;
      continue;
    }
    ASSERT_FALSE(r) << c.predicate;
    EXPECT_EQ(r.error().kind(), K::Query) << c.predicate;
    EXPECT_NE(r.error().to_string().find(c.refusal), std::string::npos) << c.predicate << ": " << r.error().to_string();
    EXPECT_EQ(column(fmt::format("SELECT count(*) AS n FROM {}", name), "n"), std::vector<std::string>{"3"}) << c.predicate;
  }
}

}  // namespace
}  // namespace korvel::catalog
