// Exact filters: which ILIKE trees the index decides row by row, and the three-valued
// combination of their leaves' rows.
#include <gtest/gtest.h>

#include "filter_support.h"
#include "supertable/query/filter/exact_filter.h"

namespace korvel::filtertest {
namespace {

using qf::ExactFilter;

::Roaring bits(std::initializer_list<uint32_t> v) {
  ::Roaring r;
  for (uint32_t x : v) r.add(x);
  return r;
}

TEST(QueryFilterExact, RecognisesSingleWordContainsTests) {
  const auto cols = columns();
  EXPECT_EQ(qf::exact_filter(*like_of("body", "%Hello%", true), cols), qf::exact_contains("body", "hello"));
  EXPECT_EQ(qf::exact_filter(*like_of("body", "%a\\%%", true), cols), std::nullopt);  // "a%" is two-sided text
  // Each tree here falls outside what the index decides row by row. Two wildcards must enclose one
  // plain unaccented word, the test must ignore case and not be negated, and the column needs a
  // fitting analyzer, so the stemming one fails and x, which has none, fails too. One unfit leaf,
  // such as x = 1, rejects the whole AND.
  const std::vector<qf::ExprPtr> not_exact = {
      like_of("body", "%", true),
      like_of("body", "", true),
      like_of("body", "%hello%"),  // case-sensitive
      like_of("body", "%hel_o%", true),
      like_of("body", "hello%", true),
      like_of("body", "%hello", true),
      like_of("body", "%hello world%", true),
      like_of("body", "%héllo%", true),
      like_of("body", "%hello.%", true),
      like_of("stemmed", "%hello%", true),
      like_of("x", "%hello%", true),
      qf::like(qf::col("body"), qf::lit_str("%hello%"), true, /*negated=*/true),
      qf::and_(like_of("body", "%a%", true), qf::eq(qf::col("x"), qf::lit_i64(1))),
      qf::not_(like_of("body", "%a%", true)),
  };
  for (const auto& e : not_exact) EXPECT_FALSE(qf::exact_filter(*e, cols).has_value()) << e->to_string();
}

// A child of the same kind as its parent is merged into it, so a AND (b AND c) becomes one And of
// three leaves. A child of the other kind stays a node of its own, because merging it would change
// the result.
TEST(QueryFilterExact, NestsAndFlattensLikeKinds) {
  const auto cols = columns();
  auto a = like_of("body", "%a%", true), b = like_of("body", "%b%", true), c = like_of("tag", "%c%", true);
  auto ca = qf::exact_contains("body", "a"), cb = qf::exact_contains("body", "b"), cc = qf::exact_contains("tag", "c");
  EXPECT_EQ(qf::exact_filter(*qf::and_(a, qf::or_(b, c)), cols),
            (ExactFilter{ExactFilter::And{{ca, ExactFilter{ExactFilter::Or{{cb, cc}}}}}}));
  EXPECT_EQ(qf::exact_filter(*qf::and_(a, qf::and_(b, c)), cols), (ExactFilter{ExactFilter::And{{ca, cb, cc}}}));
  EXPECT_EQ(qf::exact_filter(*qf::or_(qf::or_(a, b), qf::and_(c, a)), cols),
            (ExactFilter{ExactFilter::Or{{ca, cb, ExactFilter{ExactFilter::And{{cc, ca}}}}}}));
  // leaves() goes from left to right and keeps repeats, so the needle a is listed twice.
  auto f = qf::exact_filter(*qf::and_(a, qf::or_(b, a)), cols);
  ASSERT_TRUE(f.has_value());
  std::vector<std::string> needles;
  for (const auto* leaf : f->leaves()) needles.push_back(leaf->needle);
  EXPECT_EQ(needles, (std::vector<std::string>{"a", "b", "a"}));
}

// A leaf reports rows that surely match and rows that may match. An AND is sure where its children
// are all sure, an OR where one child is, and maybe holds the remaining rows that the sure and
// maybe sets together still allow.
TEST(QueryFilterExact, CombinesRowsInThreeValuedLogic) {
  std::map<std::string, qf::ContainsRows> rows;
  rows["empty"] = {};
  rows["c1"] = {bits({1}), {}};
  rows["p12"] = {{}, bits({1, 2})};
  rows["c13p5"] = {bits({1, 3}), bits({5})};
  rows["c3p15"] = {bits({3}), bits({1, 5})};
  auto leaf = [&](const ExactFilter::Contains& c) { return rows.at(c.needle); };
  auto node = [](bool is_and, std::vector<std::string> names) {
    std::vector<ExactFilter> kids;
    for (auto& n : names) kids.push_back(qf::exact_contains("body", n));
    return kids;
  };
  struct Case {
    bool is_and;
    std::vector<std::string> children;
    ::Roaring sure, maybe;
  };
  // Take c13p5 AND c3p15: both children reach {1, 3, 5}, sure is {1, 3} & {3} = {3}, and 1 and 5
  // stay maybe. Under OR row 1 is sure, since one child is certain of it. An AND without children
  // gives no rows instead of all rows.
  const std::vector<Case> cases = {
      {true, {"c13p5", "empty"}, {}, {}},
      {false, {"c1", "p12"}, bits({1}), bits({2})},
      {true, {"c13p5", "c3p15"}, bits({3}), bits({1, 5})},
      {false, {"c13p5", "c3p15"}, bits({1, 3}), bits({5})},
      {true, {"c1", "p12"}, {}, bits({1})},
      {true, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = qf::combine_rows(node(c.is_and, c.children), leaf, c.is_and);
    EXPECT_EQ(r.sure, c.sure) << c.children.size();
    EXPECT_EQ(r.maybe, c.maybe) << c.children.size();
  }
  // Nested: (c1 OR p12) AND c3p15 -> reach {1,2} & {1,3,5} = {1}, certain {1} & {3} = {}.
  ExactFilter nested{ExactFilter::And{{ExactFilter{ExactFilter::Or{node(false, {"c1", "p12"})}},
                                       qf::exact_contains("body", "c3p15")}}};
  auto r = nested.rows(leaf);
  EXPECT_TRUE(r.sure.isEmpty());
  EXPECT_EQ(r.maybe, bits({1}));
}

}  // namespace
}  // namespace korvel::filtertest
