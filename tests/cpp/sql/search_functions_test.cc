// The search table functions of a reader's SQL session over a table of several
// superfiles with deleted rows: each function gives what its table method gives, bad
// arguments are refused before anything runs, and filters over a ranked result are
// filled up to k passing rows.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fanout/fanout_support.h"
#include "memory/connection_memory_budget.h"
#include "supertable/query/exec/common/exact_scope.h"
#include "supertable/query/exec/common/hit_resolution.h"
#include "supertable/query/exec/common/search_tvf.h"
#include "supertable/query/fts/prefix_search.h"
#include "supertable/query/fts/table_ops.h"
#include "supertable/query/sql/id_scan.h"
#include "supertable/query/sql/sql_session.h"
#include "utils/int128.h"

namespace {

namespace sql = korvel::supertable::query::sql;
namespace fts = korvel::supertable::query::fts;
namespace common = korvel::supertable::query::exec::common;
using fanouttest::Row;
using korvel::supertable::table::SupertableReader;

// SetUp picks titles by index modulo 8, so adding, removing or reordering titles changes which
// rows match and which matching rows are deleted.
const std::vector<std::string> kTitles = {"red fox",     "red red fox",  "blue whale", "red panda bear",
                                          "green turtle", "Red kite",    "fox hunt",   "quick brown fox jumps"};

// Three superfiles of 40 rows less five deleted ones leave the 115 live rows that several tests
// count on. Tests use `reader` for the direct table call and `session` for the same search through
// SQL.
class SqlSearchFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int s = 0; s < 3; ++s) {
      std::vector<Row> rows;
      // Row i of superfile s has id 1000 * (s + 1) + i and n = 100 * s + i, so id 3007 goes with n
      // 207. The title index is i * (s + 1) modulo 8: the first and third superfiles go through
      // all eight titles in different orders, while the second holds just the four at even
      // indexes.
      for (int i = 0; i < 40; ++i)
        rows.push_back(Row{static_cast<korvel::StableId>(1000 * (s + 1) + i),
                           kTitles[static_cast<size_t>(i * (s + 1)) % kTitles.size()], 100 * s + i});
      entries.push_back(t.add(rows, std::nullopt, true));
    }
    // The numbers are row positions within the superfile. Each of the five deleted rows has a
    // title with "red" or "fox" in some letter case, so a search for those words that overlooked
    // deletions would be likely to show them.
    t.remove(entries[0], {0, 1, 5});
    t.remove(entries[2], {9, 10});
    // Made after the adds and deletes, so that searches through the reader and through the session
    // are compared over the same finished table.
    reader = std::make_shared<SupertableReader>(t.reader());
    auto s = sql::build_session_context(reader);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // session.
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    session = std::move(*s);
  }

  // Gives null after recording the failure, because a gtest ASSERT cannot be used in a function
  // that returns a value. Callers therefore check the pointer with ASSERT_TRUE before they read
  // the table.
  std::shared_ptr<arrow::Table> run(const std::string& text) {
    auto r = session->query(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().to_string();
    return r ? *r : nullptr;
  }

  // The decimal ids of column `c`, in row order.
  static std::vector<std::string> ids(const arrow::Table& table, int c = 0) {
    // Walks every chunk, as a result may arrive in several. The column must be decimal128, since
    // the cast is not checked; at scale 0 the text is a plain whole number, the same form hit_ids
    // gives.
    std::vector<std::string> out;
    for (const auto& chunk : table.column(c)->chunks()) {
      auto a = std::static_pointer_cast<arrow::Decimal128Array>(chunk);
      for (int64_t i = 0; i < a->length(); ++i) out.push_back(a->FormatValue(i));
    }
    return out;
  }
  // Dereferences stable_id, so every hit passed in must carry one. The order of the hits is kept,
  // which lets ranked results be compared position by position.
  static std::vector<std::string> hit_ids(const std::vector<korvel::supertable::query::SuperfileHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(fanouttest::dec(*h.stable_id).ToIntegerString());
    return out;
  }
  // The column must be int64, as count(*) and n are; the cast is unchecked and nulls are not
  // looked for.
  static std::vector<int64_t> ints(const arrow::Table& table, int c) {
    std::vector<int64_t> out;
    for (const auto& chunk : table.column(c)->chunks()) {
      auto a = std::static_pointer_cast<arrow::Int64Array>(chunk);
      for (int64_t i = 0; i < a->length(); ++i) out.push_back(a->Value(i));
    }
    return out;
  }

  fanouttest::Table t;
  // In the order added, so entries[s] is the superfile whose ids start at 1000 * (s + 1).
  std::vector<fanouttest::mf::EntryPtr> entries;
  std::shared_ptr<SupertableReader> reader;
  // Declared last and so destroyed first, before the reader and the table it was built over.
  std::unique_ptr<sql::SqlEngine> session;
};

TEST_F(SqlSearchFunctions, EachFunctionGivesWhatItsTableMethodGives) {
  for (auto mode : {fts::MatchMode::Or, fts::MatchMode::And}) {
    fts::Bm25Request req{"title", "red fox", 7, mode, std::nullopt, std::nullopt};
    auto want = fts::bm25_search_scoped(*reader, req);
    ASSERT_TRUE(want.has_value()) << want.error().to_string();
    // AND is written in capitals and "or" in small letters, so the loop also shows that the mode
    // argument ignores case.
    auto got = run(std::string("SELECT _id, score FROM bm25_search('title', 'red fox', 7, '") +
                   (mode == fts::MatchMode::And ? "AND" : "or") + "')");
    ASSERT_TRUE(got);
    // Compared without sorting: a ranked search must give the same order through SQL, not just the
    // same rows.
    EXPECT_EQ(ids(*got), hit_ids(*want));
    auto scores = std::static_pointer_cast<arrow::FloatArray>(got->column(1)->chunk(0));
    for (size_t i = 0; i < want->size(); ++i) EXPECT_FLOAT_EQ(scores->Value(static_cast<int64_t>(i)), (*want)[i].score);
  }
  auto prefix = fts::bm25_search_prefix(*reader, "title", "qu", 4);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().to_string();
  // Without this, two empty results would compare equal below and prove nothing.
  ASSERT_FALSE(prefix->empty());
  // The prefix folds ASCII case, so QU finds what qu finds.
  auto got = run("SELECT _id FROM bm25_search_prefix('title', 'QU', 4)");
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), hit_ids(*prefix));
  // Only the title with a "qu" word matches; a prefix no term has finds nothing.
  auto titles = run("SELECT DISTINCT title FROM bm25_search_prefix('title', 'qu', 50)");
  ASSERT_TRUE(titles);
  // Ten live rows have this title, five each in the first and third superfiles. With k = 50 all of
  // them are returned, and DISTINCT folds them into one row.
  EXPECT_EQ(titles->ToString().find("quick brown fox jumps") != std::string::npos && titles->num_rows() == 1, true)
      << titles->ToString();
  auto none = fts::bm25_search_prefix(*reader, "title", "zzz", 4);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // token_match and exact_match results are sorted on both sides before comparison, so these
  // checks ask for the same rows without fixing an order.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto token = fts::token_match(*reader, {"title", "red fox", fts::MatchMode::And});
  ASSERT_TRUE(token.has_value());
  got = run("SELECT _id, score FROM token_match('title', 'red fox', 'and')");
  ASSERT_TRUE(got);
  EXPECT_EQ(sorted(ids(*got)), sorted(hit_ids(*token)));
  auto exact = fts::exact_match(*reader, {"title", "red panda bear"});
  ASSERT_TRUE(exact.has_value());
  got = run("SELECT * FROM exact_match('title', 'red panda bear')");
  ASSERT_TRUE(got);
  EXPECT_EQ(sorted(ids(*got)), sorted(hit_ids(*exact)));
  // Every stored column and score, typed as the table stores them.
  EXPECT_EQ(got->schema()->ToString(false), "_id: decimal128(38, 0) not null\ntitle: large_string\nn: int64\nscore: float not null")
      << got->schema()->ToString();
}

// The table has no column `v`, yet the vector and hybrid cases expect messages about their
// arguments, so those checks must come before the column is looked up.
TEST_F(SqlSearchFunctions, BadArgumentsAreRefusedWhilePlanning) {
  struct Case {
    const char* sql;
    // Looked for as a part of the error text, so an entry may give just the piece that matters,
    // such as "k must be >= 0, got -2" without a function name.
    const char* message;
  };
  // A mode is lowered but not trimmed: 'XOR' is reported as 'xor', and ' or' is refused for its
  // blank. token_match reports a bad mode under the name bm25_search. A query vector in brackets
  // is read as an array, so its bad element becomes a null, while in the plain comma form the bad
  // piece itself is quoted.
  const std::vector<Case> cases = {
      {"SELECT * FROM bm25_search('title', 'x')", "bm25_search expects 3 or 4 arguments (column, query, k[, mode]), got 2"},
      {"SELECT * FROM bm25_search('title', 'x', 3, 'or', 1)", "bm25_search expects 3 or 4 arguments (column, query, k[, mode]), got 5"},
      {"SELECT * FROM bm25_search_prefix('title', 'qu', 5, 'or')", "bm25_search_prefix expects 3 arguments (column, prefix, k), got 4"},
      {"SELECT * FROM bm25_search(NULL, 'x', 3)", "bm25_search column must be a string literal, got NULL"},
      {"SELECT * FROM supertable s, bm25_search(s.title, 'x', 3)", "bm25_search column must be a string literal"},
      {"SELECT * FROM bm25_search('title', 'x', -1)", "bm25_search k must be >= 0, got -1"},
      {"SELECT * FROM bm25_search('title', 'x', 2.5)", "bm25_search k must be an integer literal, got double(2.5)"},
      {"SELECT * FROM bm25_search('title', 'x', 3, ' or')", "bm25_search mode must be 'or' or 'and', got ' or'"},
      {"SELECT * FROM bm25_search('title', 'x', 3, 'XOR')", "bm25_search mode must be 'or' or 'and', got 'xor'"},
      {"SELECT * FROM bm25_search('title', 'x', 3, 1)", "bm25_search mode must be a string literal, got int64(1)"},
      {"SELECT * FROM exact_match('title')", "exact_match expects 2 arguments (column, value), got 1"},
      {"SELECT * FROM token_match('title', 'a b', 'or', 'x')", "token_match expects 2 or 3 arguments (column, query[, mode]), got 4"},
      {"SELECT * FROM token_match('title', 'a b', 'maybe')", "bm25_search mode must be 'or' or 'and', got 'maybe'"},
      {"SELECT * FROM vector_search('v', '1,2')", "vector_search expects 3 arguments (column, query_vector, k), got 2"},
      {"SELECT * FROM vector_search('v', ' , ,', 3)", "vector_search query vector is empty"},
      {"SELECT * FROM vector_search('v', '1, x', 3)", "vector_search query vector: cannot parse 'x' as f32"},
      {"SELECT * FROM vector_search('v', '[1, x]', 3)", "vector_search query vector contains null elements"},
      {"SELECT * FROM vector_search('v', 7, 3)", "vector_search query vector must be a comma-separated string or array literal, got int64(7)"},
      {"SELECT * FROM vector_search('v', '1', -2)", "k must be >= 0, got -2"},
      {"SELECT * FROM hybrid_search('title', 'x', 'v', '1')", "hybrid_search expects 5 arguments (text_col, q_text, vec_col, q_vec, k), got 4"},
      {"SELECT * FROM hybrid_search('title', 'x', NULL, '1', 3)", "hybrid_search vec_col must be a string literal, got NULL"},
      {"SELECT * FROM hybrid_search('title', 'x', 'v', '1', -1)", "hybrid_search k must be >= 0, got -1"},
  };
  for (const auto& c : cases) {
    auto r = session->query(c.sql);
    // Must be fatal, because the lines after it read r.error(), which exists only when the query
    // failed. The first statement wrongly accepted ends the test.
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().kind(), sql::QueryError::Kind::InvalidQuery) << c.sql;
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << c.sql << "\n" << r.error().to_string();
  }
  // A column without a full-text index fails when the search runs.
  auto r = session->query("SELECT * FROM bm25_search_prefix('n', 'x', 3)");
  // This statement has the right number and types of arguments, so it passes the checks tested
  // above. Its error kind is not compared, only the text.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("no full-text index for column"), std::string::npos) << r.error().to_string();
}

TEST_F(SqlSearchFunctions, FiltersOverARankedResultFillUpToK) {
  // The oracle: the whole ranking, filtered, first k.
  fts::Bm25Request all{"title", "red fox", 1000, fts::MatchMode::Or, std::nullopt, std::nullopt};
  // k = 1000 is far above the 115 live rows, so nothing is cut off and the list can serve as the
  // full ranking.
  auto ranking = fts::bm25_search_scoped(*reader, all);
  ASSERT_TRUE(ranking.has_value());
  // Reverses the id formula of SetUp: 3007 gives (3 - 1) * 100 + 7 = 207. It must change together
  // with that formula.
  auto n_of = [&](const std::string& id) { return (std::stoll(id) / 1000 - 1) * 100 + std::stoll(id) % 1000; };
  struct Case {
    std::string where;
    // The same condition as `where`, written in C++, so the expected rows do not depend on the SQL
    // engine's own filtering.
    std::function<bool(int64_t n, const std::string& title)> keep;
  };
  // The range from 101 to 109 covers nine rows of the second superfile, of which just 103, 104,
  // 107 and 108 have "red" or "fox" in the title: exactly the 4 asked for. The ILIKE check tries
  // two spellings because the titles hold no other. The last case has no passing row, so filling
  // must end with an empty result.
  const std::vector<Case> cases = {
      {"n >= 230", [](int64_t n, const std::string&) { return n >= 230; }},
      {"n > 100 AND n < 110", [](int64_t n, const std::string&) { return n > 100 && n < 110; }},
      {"title = 'fox hunt'", [](int64_t, const std::string& t) { return t == "fox hunt"; }},
      {"title ILIKE 'RED%'", [](int64_t, const std::string& t) { return t.rfind("red", 0) == 0 || t.rfind("Red", 0) == 0; }},
      {"title LIKE 'Red%'", [](int64_t, const std::string& t) { return t.rfind("Red", 0) == 0; }},
      {"n > 100000", [](int64_t, const std::string&) { return false; }},
  };
  std::map<std::string, std::string> title_of;
  // Takes in deleted rows too, which does no harm: lookups use ids from the ranking. A missing
  // title is stored as an empty string.
  for (const auto& e : entries)
    for (const auto& r : t.rows_of(e)) title_of[fanouttest::dec(r.id).ToIntegerString()] = r.title.value_or("");
  for (const auto& c : cases) {
    std::vector<std::string> want;
    // Keeps the first four passing ids in rank order. The 4 here must equal the k in the SQL text
    // below.
    for (const auto& id : hit_ids(*ranking))
      if (want.size() < 4 && c.keep(n_of(id), title_of[id])) want.push_back(id);
    auto got = run("SELECT _id FROM bm25_search('title', 'red fox', 4) WHERE " + c.where);
    ASSERT_TRUE(got);
    // Order counts here. Many rows share a title, so rows with equal scores must also come out in
    // the same order with the filter as without it.
    EXPECT_EQ(ids(*got), want) << c.where;
  }
  // A filter on score is evaluated on the scores; a row limit does not change k.
  auto high = run("SELECT count(*) FROM bm25_search('title', 'red fox', 100) WHERE score > 0");
  ASSERT_TRUE(high);
  // Every hit is expected to pass score > 0, so the count is the size of the full ranking, capped
  // at k = 100.
  EXPECT_EQ(ints(*high, 0)[0], static_cast<int64_t>(std::min<size_t>(100, ranking->size())));
  auto limited = run("SELECT _id FROM bm25_search('title', 'red fox', 100) LIMIT 3");
  ASSERT_TRUE(limited);
  auto best = hit_ids(*ranking);
  // LIMIT without ORDER BY must still give the three best hits in rank order, since the ids are
  // compared unsorted.
  best.resize(3);
  EXPECT_EQ(ids(*limited), best);
}

TEST_F(SqlSearchFunctions, JoinsSeeOnlyTheTopKAndPlansNameTheSearch) {
  // The join condition is not a filter of the search: only its 5 rows join.
  auto joined = run("SELECT s.n FROM bm25_search('title', 'fox', 5) b JOIN supertable s ON s._id = b._id");
  ASSERT_TRUE(joined);
  // More than five live rows contain "fox" and _id is unique, so each of the five hits joins
  // exactly one table row. Had the join condition been treated as a search filter, it would pass
  // every row and hide nothing, so the count is what shows k was kept.
  EXPECT_EQ(joined->num_rows(), 5);
  // Two calls of one function in a statement are separate searches.
  auto two = run("SELECT (SELECT count(*) FROM bm25_search('title', 'fox', 2)), "
                 "(SELECT count(*) FROM bm25_search('title', 'whale', 3))");
  ASSERT_TRUE(two);
  // Both words occur in more rows than asked for, so each count equals its own k. Different words
  // and different k values would reveal one call reusing the other's search.
  EXPECT_EQ(ints(*two, 0)[0], 2);
  EXPECT_EQ(ints(*two, 1)[0], 3);
  auto plan = run("EXPLAIN (FORMAT json) SELECT * FROM bm25_search('title', 'x', 10, 'AND')");
  ASSERT_TRUE(plan);
  // The plan's text is the value column of its one row.
  auto text = [](const arrow::Table& t) {
    // Copies the text, since the view points into the array's buffer and the callers replace
    // `plan` afterwards.
    return std::string(std::static_pointer_cast<arrow::StringArray>(t.column(1)->chunk(0))->GetView(0));
  };
  EXPECT_NE(text(*plan).find("Bm25Exec: kind=search, column=title, k=10, mode=And"), std::string::npos) << text(*plan);
  plan = run("EXPLAIN (FORMAT json) SELECT * FROM exact_match('title', 'x')");
  ASSERT_TRUE(plan);
  EXPECT_NE(text(*plan).find("MatchExec: kind=exact, column=title"), std::string::npos) << text(*plan);
  // k = 0 is an empty result with the columns.
  auto none = run("SELECT _id, title FROM bm25_search('title', 'fox', 0) WHERE n > 3");
  ASSERT_TRUE(none);
  // The filter on n accompanies k = 0 to make sure that filling up does not fetch rows when none
  // were asked for.
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none->num_columns(), 2);
}

TEST_F(SqlSearchFunctions, TablesAnswerToTheirSchemaQualifiedName) {
  auto plain = run("SELECT count(*) FROM supertable");
  auto qualified = run("SELECT count(*) FROM main.supertable m JOIN main.supertable o ON m._id = o._id");
  ASSERT_TRUE(plain && qualified);
  // 3 * 40 rows less 5 deleted. The self-join on the unique _id must give the same number, neither
  // dropping nor doubling rows.
  EXPECT_EQ(ints(*plain, 0)[0], 115);
  EXPECT_EQ(ints(*qualified, 0)[0], 115);
  // Inline rows may hold subqueries, searches included.
  auto values = run("VALUES ((SELECT count(*) FROM main.supertable), 1), "
                    "((SELECT count(*) FROM bm25_search('title', 'fox', 3)), 2)");
  ASSERT_TRUE(values);
  // Reads just the first column, so the 1 and 2 in the second column are not checked. The rows are
  // expected in the order written.
  EXPECT_EQ(ints(*values, 0), (std::vector<int64_t>{115, 3}));
}

TEST_F(SqlSearchFunctions, DeletePredicatesMaySearch) {
  auto want = fts::token_match(*reader, {"title", "whale", fts::MatchMode::Or});
  ASSERT_TRUE(want.has_value());
  // n >= 0 holds for every row, so it changes no answer; it puts an ordinary condition beside the
  // subquery that searches.
  auto got = sql::scan_ids_matching(*reader, "_id IN (SELECT _id FROM token_match('title', 'whale')) AND n >= 0");
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  // Sets, because the scan's ids and the search's hits need not come in the same order.
  std::set<std::string> got_ids, want_ids;
  for (auto id : *got) got_ids.insert(fanouttest::dec(id).ToIntegerString());
  for (const auto& h : *want) want_ids.insert(fanouttest::dec(*h.stable_id).ToIntegerString());
  EXPECT_EQ(got_ids, want_ids);
  // Guards against both sides being empty, which would pass the comparison above.
  EXPECT_FALSE(got_ids.empty());
}

TEST_F(SqlSearchFunctions, ResultsAreChargedToTheBudget) {
  // 300 bytes is too little for the titles of either statement, one an unranked match and the
  // other a ranked search.
  auto tight = korvel::memory::ConnectionMemoryBudget::from_budget_bytes(300);
  auto s = sql::build_session_context(reader, {.budget = tight});
  ASSERT_TRUE(s.has_value());
  for (const char* text : {"SELECT title FROM token_match('title', 'red fox')",
                           "SELECT title FROM bm25_search('title', 'red fox', 100)"}) {
    auto r = (*s)->query(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), sql::QueryError::Kind::SqlEngine) << r.error().to_string();
    EXPECT_TRUE(r.error().over_budget().has_value()) << text << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("during SQL query, over connection memory budget"), std::string::npos)
        << r.error().to_string();
  }
  // Checked while the session is still alive: a refused statement must give back what it had
  // charged by itself, not when the session closes.
  EXPECT_EQ(tight->used(), 0u);
  auto roomy = korvel::memory::ConnectionMemoryBudget::from_budget_bytes(64 << 20);
  auto ok = sql::build_session_context(reader, {.budget = roomy});
  ASSERT_TRUE(ok.has_value());
  auto r = (*ok)->query("SELECT title FROM token_match('title', 'red fox')");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The peak shows that the statement really was charged; a final use of zero alone would also fit
  // a budget nobody touched.
  EXPECT_GT(roomy->peak_used(), 0u);
  // `r` still holds the result table here, so the charge ends with the statement and not with the
  // result.
  EXPECT_EQ(roomy->used(), 0u);
}

TEST_F(SqlSearchFunctions, ExactScopeHoldsTheLiveRowsThatPass) {
  namespace flt = korvel::supertable::query::filter;
  auto stored = reader->snapshot()->stored_schema();
  auto output = korvel::supertable::query::exec::common::output_schema_with_score(*stored);
  auto n_lt = [](int64_t v) { return flt::binary(flt::col("n"), flt::BinaryOp::Lt, flt::lit_i64(v)); };
  // score belongs to the output schema but not to the stored one, so this filter refers to a
  // column that the files do not hold.
  auto score_gt = flt::binary(flt::col("score"), flt::BinaryOp::Gt, flt::lit_i64(5));
  // Per superfile, the local rows wanted; a superfile holding none keeps an empty entry.
  auto rows_of = [](const korvel::supertable::query::fts::SearchScope& scope, const fanouttest::mf::EntryPtr& e) {
    std::vector<uint32_t> out;
    auto it = scope.rows.candidates->find(e->superfile_id);
    // Tells a missing entry from an empty one: a superfile without passing rows must still be
    // present in the map.
    EXPECT_NE(it, scope.rows.candidates->end());
    if (it != scope.rows.candidates->end())
      for (uint32_t r : *it->second) out.push_back(r);
    return out;
  };
  {
    // Deleted rows 0, 1 and 5 of the first superfile are out.
    std::vector<common::ExprPtr> filters{n_lt(8)};
    // With a null scope the whole table is considered. Both schemas are passed, so that filters on
    // stored columns can be told from filters on score.
    auto scope = common::exact_filter_scope(*reader, nullptr, filters, stored, output);
    ASSERT_TRUE(scope.has_value()) << scope.error().to_string();
    EXPECT_EQ(scope->superfiles.size(), 3u);
    // n < 8 covers rows 0 to 7 of the first superfile, where n equals the row position; without
    // the deleted 0, 1 and 5, five rows remain. The other superfiles start at n = 100 and 200.
    EXPECT_EQ(rows_of(*scope, entries[0]), (std::vector<uint32_t>{2, 3, 4, 6, 7}));
    EXPECT_TRUE(rows_of(*scope, entries[1]).empty());
    EXPECT_EQ(common::candidate_count(*scope), 5u);
  }
  {
    // A filter on score cannot be decided before ranking: every live row stays.
    std::vector<common::ExprPtr> filters{score_gt};
    auto scope = common::exact_filter_scope(*reader, nullptr, filters, stored, output);
    ASSERT_TRUE(scope.has_value()) << scope.error().to_string();
    EXPECT_EQ(common::candidate_count(*scope), 115u);
    // 40 rows less the deleted 9 and 10: deletions apply even when the filter itself decides
    // nothing.
    EXPECT_EQ(rows_of(*scope, entries[2]).size(), 38u);
  }
  {
    // Within a scope, only its candidate rows are read.
    korvel::supertable::query::fts::SearchScope within;
    within.superfiles = {entries[0], entries[2]};
    // The optional map must be created before an entry can be put in it. The first argument of
    // bitmapOf is the number of values that follow, so the candidate rows are 3, 4 and 30.
    within.rows.candidates.emplace();
    (*within.rows.candidates)[entries[0]->superfile_id] = std::make_shared<const ::Roaring>(::Roaring::bitmapOf(3, 3, 4, 30));
    std::vector<common::ExprPtr> filters{n_lt(210), score_gt};
    auto scope = common::exact_filter_scope(*reader, &within, filters, stored, output);
    ASSERT_TRUE(scope.has_value()) << scope.error().to_string();
    EXPECT_EQ(scope->superfiles.size(), 2u);
    // Every row of this superfile has n below 210, so the filter removes none and the candidates
    // come back whole. The score filter beside it is left undecided.
    EXPECT_EQ(rows_of(*scope, entries[0]), (std::vector<uint32_t>{3, 4, 30}));
    // Rows 0 to 8 here, with n from 200 to 208, are live and would pass n < 210. They stay out
    // because `within` lists this superfile without candidates, which counts as no rows.
    EXPECT_TRUE(rows_of(*scope, entries[2]).empty());
  }
}

// More rows than the deepest fill of k = 10 reaches, the few matches ranked last.
TEST(SqlSearchFill, MatchesPastTheFillDepthStillFillK) {
  fanouttest::Table t;
  std::vector<std::string> titles;
  for (int s = 0; s < 2; ++s) {
    std::vector<Row> rows;
    // Twelve of the 12,000 rows hold "needle", at n = 7, 1007 and so on up to 11007. Ranked last,
    // they lie beyond a fill depth of 10,000, yet there are more of them than the 10 asked for.
    for (int i = 0; i < 6000; ++i) {
      const int n = 6000 * s + i;
      // Longer rows score lower for 'red'.
      rows.push_back(Row{static_cast<korvel::StableId>(n + 1), n % 1000 == 7 ? "red needle pad pad" : "red", n});
    }
    t.add(rows, std::nullopt, true);
  }
  auto reader = std::make_shared<SupertableReader>(t.reader());
  auto session = sql::build_session_context(reader);
  ASSERT_TRUE(session.has_value()) << session.error().to_string();
  fts::Bm25Request all{"title", "red", 20'000, fts::MatchMode::Or, std::nullopt, std::nullopt};
  auto ranking = fts::bm25_search_scoped(*reader, all);
  ASSERT_TRUE(ranking.has_value());
  // Shows that the ranking holds every row, which the expected lists below depend on.
  ASSERT_EQ(ranking->size(), 12'000u);
  struct Case {
    std::string where;
    std::function<bool(int64_t n)> keep;
  };
  // n >= 11990 leaves exactly ten rows, as many as k; 11997 leaves three, fewer than k; n < 0
  // leaves none. The score condition adds a filter that cannot be settled before ranking.
  const std::vector<Case> cases = {
      {"title LIKE '%needle%'", [](int64_t n) { return n % 1000 == 7; }},
      {"n >= 11990", [](int64_t n) { return n >= 11990; }},
      {"n >= 11990 AND score > 0", [](int64_t n) { return n >= 11990; }},
      {"n >= 11997", [](int64_t n) { return n >= 11997; }},
      {"n < 0", [](int64_t) { return false; }},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& h : *ranking) {
      // Ids were given as n + 1, so subtracting one gives n back.
      const int64_t n = static_cast<int64_t>(*h.stable_id) - 1;
      if (want.size() < 10 && c.keep(n)) want.push_back(std::to_string(n));
    }
    auto got = (*session)->query("SELECT n FROM bm25_search('title', 'red', 10) WHERE " + c.where);
    ASSERT_TRUE(got.has_value()) << c.where << ": " << got.error().to_string();
    std::vector<std::string> ns;
    for (const auto& chunk : (*got)->column(0)->chunks()) {
      auto a = std::static_pointer_cast<arrow::Int64Array>(chunk);
      for (int64_t i = 0; i < a->length(); ++i) ns.push_back(std::to_string(a->Value(i)));
    }
    // The expected order comes from the full ranking, so nothing is assumed here about how equal
    // scores are ordered.
    EXPECT_EQ(ns, want) << c.where;
  }
}

// Depth is bounded by the rows there are and must not fall below k when enough rows exist.
TEST(SqlSearchFill, MaxDepthKeepsItsBounds) {
  struct Case {
    uint64_t k, total, want;
  };
  // A small k still gets a depth of 10,000, and k = 5,000 gets 100,000, which is 20 times k. For k
  // = 200,000 the depth is k itself, or the total of 150,000 if that is less. The last case uses a
  // k so large that multiplying it by 20 would overflow 64 bits, and k must still come back.
  for (const auto& c : std::vector<Case>{{10, 500, 500},
                                         {10, 1'000'000, 10'000},
                                         {5'000, 1'000'000, 100'000},
                                         {200'000, 1'000'000, 200'000},
                                         {200'000, 150'000, 150'000},
                                         {UINT64_MAX / 2, UINT64_MAX, UINT64_MAX / 2}})
    EXPECT_EQ(common::fill_max_depth(c.k, c.total), c.want) << c.k << " " << c.total;
}

}  // namespace
