// Candidate scopes of pushed filters: which superfiles a filtered search visits and which
// of their rows it may return (deleted rows removed), for plans that narrow rows, plans
// that cannot (unconstrained, or a LIKE that matches every term) and empty inputs.
#include <gtest/gtest.h>

#include "fvec_support.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/query/filter/filter_expr.h"

namespace {

using namespace fvtest;
namespace qfl = korvel::supertable::query::filter;

std::vector<uint32_t> rows_of(const qv::CandidateMap& m, const tvtest::mf::EntryPtr& e) {
  auto it = m.find(e->superfile_id);
  EXPECT_TRUE(it != m.end()) << "no entry for a listed superfile";
  if (it == m.end()) return {};
  std::vector<uint32_t> out(it->second->cardinality());
  it->second->toUint32Array(out.data());
  return out;
}

struct ScopeFixture {
  ScopeFixture() : table(Metric::L2Sq, false, {title_index()}) {
    a = table.add(tagged(tvtest::mixture_rows(1000, 12, 61)));
    b = table.add(tagged(tvtest::mixture_rows(2000, 6, 62)));
    table.remove(a, {0, 6});          // two red rows of a
    table.remove(b, {0, 1, 2, 3, 4, 5});  // all of b
  }
  qfl::CandidatePlan plan(const std::vector<qfl::ExprPtr>& filters) const {
    return qfl::candidate_plan_for_filters(filters, qfl::FilterColumns::from_snapshot(table.snapshot()));
  }
  tvtest::Table table;
  tvtest::mf::EntryPtr a, b;
};

TEST(FilteredVectorCandidateScope, RowsThePlanAdmits) {
  ScopeFixture f;
  auto reader = f.table.reader();
  const std::vector<qfl::ExprPtr> red{qfl::like(qfl::col("title"), qfl::lit_str("%red%"))};
  auto scope = qv::candidate_scope(reader, red, f.plan(red));
  ASSERT_TRUE(scope.has_value()) << scope.error().to_string();
  ASSERT_TRUE(scope->rows.candidates.has_value());
  EXPECT_EQ(rows_of(*scope->rows.candidates, f.a), (std::vector<uint32_t>{3, 9}));
  EXPECT_TRUE(rows_of(*scope->rows.candidates, f.b).empty()) << "all its rows are deleted";

  // A single superfile gives the same bitmap as the many-superfile path.
  auto one = qv::candidate_bitmaps_from_plan(reader, {f.a}, f.plan(red));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(rows_of(*one, f.a), (std::vector<uint32_t>{3, 9}));

  // A LIKE whose pattern matches every term cannot narrow: every live row.
  const std::vector<qfl::ExprPtr> any{qfl::like(qfl::col("title"), qfl::lit_str("%e%"))};
  auto wide = qv::candidate_bitmaps_from_plan(reader, {f.a, f.b}, f.plan(any));
  ASSERT_TRUE(wide.has_value()) << wide.error().to_string();
  EXPECT_EQ(rows_of(*wide, f.a), (std::vector<uint32_t>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));

  // An empty superfile list opens nothing.
  auto none = qv::candidate_bitmaps_from_plan(reader, {}, f.plan(red));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(FilteredVectorCandidateScope, UnconstrainedAndPrunedAway) {
  ScopeFixture f;
  auto reader = f.table.reader();
  // No condition on a full-text column: every superfile, rows not restricted.
  const std::vector<qfl::ExprPtr> opaque{qfl::opaque("length(title) > 3")};
  auto open = qv::candidate_scope(reader, opaque, f.plan(opaque));
  ASSERT_TRUE(open.has_value()) << open.error().to_string();
  EXPECT_EQ(open->superfiles.size(), 2u);
  EXPECT_FALSE(open->rows.candidates.has_value());
  // Equality with a word no superfile holds: nothing visited, an empty map.
  const std::vector<qfl::ExprPtr> absent{qfl::eq(qfl::col("title"), qfl::lit_str("zebra"))};
  auto pruned = qv::candidate_scope(reader, absent, f.plan(absent));
  ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
  if (pruned->superfiles.empty()) {
    ASSERT_TRUE(pruned->rows.candidates.has_value());
    EXPECT_TRUE(pruned->rows.candidates->empty());
  } else {
    // Without term summaries nothing is pruned: the bitmaps are empty instead.
    for (const auto& e : pruned->superfiles) EXPECT_TRUE(rows_of(*pruned->rows.candidates, e).empty());
  }
}

}  // namespace
