// Deletes and updates by predicate through the catalog table interface on the local
// provider, checked through a fresh connection (SQL) and through full-text search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "mutations_support.h"
#include "supertable/wal/wal_store.h"

namespace mutationstest {
namespace {

using K = korvel::error::KorvelError::Kind;

size_t wal_objects(const std::string& uri) {
  size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(uri))
    if (e.is_regular_file() && e.path().string().find("/wal/mutations/") != std::string::npos &&
        e.path().filename().string().front() != '.')  // the provider's own lock file
      ++n;
  return n;
}

class MutationsDeleteUpdate : public ::testing::Test {
 protected:
  void SetUp() override { t_.emplace(make_docs(uri(), {range(0, 20), range(20, 40)})); }
  std::string uri() const { return catalog_uri(dir_); }
  korvel::testing::TempDir dir_;
  std::optional<catalog::table::SharedTable> t_;
};

TEST_F(MutationsDeleteUpdate, DeleteIsVisibleEverywhereWithExactCounts) {
  auto stats = t_->delete_where("k % 7 = 3 OR k >= 38");
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->matched, 7u);  // 3 10 17 24 31 38, and 39
  EXPECT_EQ(stats->n_tombstoned, stats->matched);
  EXPECT_EQ(stats->n_not_found, 0u);
  EXPECT_NE(stats->wal_id, 0u);

  std::vector<int64_t> expected;
  for (int64_t k = 0; k < 38; ++k)
    if (k % 7 != 3) expected.push_back(k);
  EXPECT_EQ(live_keys(uri()), expected);
  EXPECT_TRUE(bm25_keys(*t_, "word3").empty());
  EXPECT_EQ(wal_objects(uri()), 0u);

  // Deleting what is gone matches nothing but still runs a (finished) mutation.
  auto again = t_->delete_where("k = 3");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->matched, 0u);
  EXPECT_EQ(again->n_tombstoned, 0u);
  EXPECT_NE(again->wal_id, 0u);

  // Another handle on the same table sees the deletes at once.
  auto other = catalog::connect(uri())->open_table("docs");
  ASSERT_TRUE(other);
  EXPECT_EQ(bm25_keys(*other, "word2").size(), 6u);  // 2 9 16 23 30 37
}

TEST_F(MutationsDeleteUpdate, UpdateReplacesRowsWithoutGrowingTheSchema) {
  // Replacement rows carry a column the table lacks; it is dropped, not added.
  arrow::Int64Builder kb;
  arrow::LargeStringBuilder bb;
  arrow::Int64Builder extra;
  for (int64_t k : {5, 6}) {
    ASSERT_TRUE(kb.Append(k + 100).ok());
    ASSERT_TRUE(bb.Append("replaced fresh").ok());
    ASSERT_TRUE(extra.Append(1).ok());
  }
  auto schema = arrow::schema({arrow::field("k", arrow::int64()), arrow::field("body", arrow::large_utf8()),
                               arrow::field("extra", arrow::int64())});
  auto batch = arrow::RecordBatch::Make(schema, 2, {*kb.Finish(), *bb.Finish(), *extra.Finish()});
  auto stats = t_->update_where("k IN (5, 6)", batch);
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->matched, 2u);
  EXPECT_EQ(stats->n_tombstoned, 2u);

  auto keys = live_keys(uri());
  EXPECT_EQ(keys.size(), 40u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 5), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), 105), 1);
  EXPECT_EQ(bm25_keys(*t_, "fresh"), (std::vector<int64_t>{105, 106}));
  EXPECT_EQ(t_->schema()->num_fields(), 2);
  EXPECT_EQ(wal_objects(uri()), 0u);

  // JSON rows go the same way; an update that matches nothing with no rows changes nothing.
  auto json = t_->update_rows_where("k = 105", {nlohmann::json{{"k", 205}, {"body", "json row"}}});
  ASSERT_TRUE(json) << json.error().to_string();
  EXPECT_EQ(query_ints(uri(), "SELECT k FROM docs WHERE k > 100"), (std::vector<int64_t>{106, 205}));
  // Every row of the replacement superfile deleted: it reads as empty, not as an error.
  ASSERT_TRUE(t_->delete_where("k = 205"));
  EXPECT_EQ(query_ints(uri(), "SELECT k FROM docs WHERE k > 100"), (std::vector<int64_t>{106}));
  auto none = t_->update_where("k = 999", docs_rows({}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, korvel::supertable::mutations::MutationStats{});
}

TEST_F(MutationsDeleteUpdate, RefusalsKeepTheTableAsItWas) {
  struct Case {
    std::function<korvel::Result<korvel::supertable::mutations::MutationStats, korvel::error::KorvelError>()> call;
    K kind;
    std::string text;
  };
  arrow::StringBuilder sb;
  ASSERT_TRUE(sb.Append("x").ok());
  std::shared_ptr<arrow::Array> strings = *sb.Finish();
  auto bad_type = arrow::RecordBatch::Make(arrow::schema({arrow::field("k", arrow::utf8())}), 1, {strings});
  const std::vector<Case> cases = {
      {[&] { return t_->update_where("k < 3", docs_rows({1, 2})); }, K::Cardinality,
       "update: cardinality mismatch: predicate matched 3 rows; new_rows has 2"},
      {[&] { return t_->update_where("k = 999", docs_rows({1})); }, K::Cardinality,
       "update: cardinality mismatch: predicate matched 0 rows; new_rows has 1"},
      // The rows are checked before the predicate, even one that cannot run.
      {[&] { return t_->update_where("no_such_column = 1", bad_type); }, K::Schema, ""},
      {[&] { return t_->delete_where("no_such_column = 1"); }, K::Query, "no_such_column"},
      {[&] { return t_->delete_where("k < 5; DELETE FROM docs"); }, K::Query, "statement separator"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  EXPECT_EQ(live_keys(uri()), range(0, 40));
}

// The predicate's scan is a statement of the table's connection: a budget too small for
// the rows it reads refuses the delete before anything is marked.
TEST(MutationsDeleteUpdateBudget, ThePredicateScanIsChargedToTheConnection) {
  korvel::testing::TempDir dir;
  const auto uri = catalog_uri(dir);
  make_docs(uri, {range(0, 200), range(200, 400)});
  auto tight = catalog::connect_with(uri, catalog::ConnectOptions::make().with_connection_memory_budget_bytes(2000));
  ASSERT_TRUE(tight) << tight.error().to_string();
  auto t = tight->open_table("docs");
  ASSERT_TRUE(t) << t.error().to_string();
  auto r = t->delete_where("body LIKE '%word%'");
  ASSERT_FALSE(r) << "matched " << r->matched;
  EXPECT_EQ(r.error().kind(), K::OverBudget) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("over connection memory budget"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(live_keys(uri), range(0, 400));
}

// A predicate matching more rows than a mutation may touch is refused as soon as the
// scan has found one more than the cap, not after counting every match.
TEST(MutationsDeleteUpdateCap, TheScanStopsOneRowPastTheCap) {
  korvel::testing::TempDir dir;
  const auto uri = catalog_uri(dir);
  auto t = make_docs(uri, {range(0, 60000), range(60000, 100010)});
  auto r = t.delete_where("k >= 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Cardinality) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("predicate matched 100001 rows; mutation cap is 100000"), std::string::npos)
      << r.error().to_string();
  // At the cap exactly the delete goes ahead.
  auto at_cap = t.delete_where("k >= 10");
  ASSERT_TRUE(at_cap) << at_cap.error().to_string();
  EXPECT_EQ(at_cap->matched, 100000u);
}

TEST(MutationsDeleteUpdateMemory, NeedDurableStorage) {
  auto conn = catalog::connect("memory://");
  ASSERT_TRUE(conn);
  auto t = conn->create_table("docs", docs_schema(), {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->append(docs_rows({1, 2})));
  auto r = t->delete_where("k = 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Backend);
  EXPECT_NE(r.error().to_string().find("delete: supertable has no storage attached; delete / update requires durable "
                                       "storage"),
            std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace mutationstest
