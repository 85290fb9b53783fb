// Pushed predicates applied to a scan's own output batches.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "supertable/query/exec/common/pushed_predicate.h"

namespace korvel::querytest {
namespace {

using supertable::query::exec::common::PushedPredicate;
namespace sk = supertable::query::skip;

// Four rows: a is 1, 2, 3, null and b is x, y, x, x. The null in a sits beside an "x", so a test
// on b passes there and a alone decides the outcome.
std::shared_ptr<arrow::RecordBatch> batch() {
  arrow::Int64Builder a;
  (void)a.AppendValues({1, 2, 3});
  (void)a.AppendNull();
  arrow::StringBuilder b;
  (void)b.AppendValues({"x", "y", "x", "x"});
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}),
                                  4, {*a.Finish(), *b.Finish()});
}

TEST(QueryPushedPredicate, ConjunctionOverTheOutputColumns) {
  const auto out = batch();
  // Nothing to apply gives no predicate rather than one that accepts every row.
  EXPECT_FALSE(PushedPredicate::compile(std::span<const sk::ScalarPredicate>{}, *out->schema()).has_value());
  const sk::ScalarPredicate missing[] = {{std::make_shared<arrow::Int64Scalar>(1), "c", sk::ScalarOp::Gt}};
  // A filter on a column the output lacks makes compile return nothing, so a caller cannot take
  // the result for a filter that was applied.
  EXPECT_FALSE(PushedPredicate::compile(missing, *out->schema()).has_value());

  // Two filters share column a, yet columns() lists it once. Row 0 fails 1 > 1, row 1 fails on
  // "y", row 2 passes all three with 3 and "x", and row 3 is null AND true AND null, which is
  // null.
  const sk::ScalarPredicate filters[] = {{std::make_shared<arrow::Int64Scalar>(1), "a", sk::ScalarOp::Gt},
                                         {std::make_shared<arrow::StringScalar>("x"), "b", sk::ScalarOp::Eq},
                                         {std::make_shared<arrow::Int64Scalar>(9), "a", sk::ScalarOp::Lt}};
  auto p = PushedPredicate::compile(filters, *out->schema());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->columns(), (std::vector<int>{0, 1}));
  auto bound = p->bind(out->schema());
  ASSERT_TRUE(bound.has_value());
  auto m = bound->mask(*out);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_FALSE((*m)->Value(0));
  EXPECT_FALSE((*m)->Value(1));
  EXPECT_TRUE((*m)->Value(2));
  EXPECT_TRUE((*m)->IsNull(3)) << "a null comparison stays null for the caller to decide";

  const sk::ScalarPredicate incomparable[] = {{std::make_shared<arrow::StringScalar>("x"), "a", sk::ScalarOp::Eq}};
  // compile accepts a string literal against an integer column; the type mismatch surfaces as an
  // error once the mask is evaluated.
  auto bad = PushedPredicate::compile(incomparable, *out->schema());
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->bind(out->schema())->mask(*out).has_value());
}

namespace qf = supertable::query::filter;

// Flattens a mask for comparison, counting null as false, the way a WHERE clause drops such rows.
// Tests that must tell null from false have to look at the array itself.
std::vector<bool> values(const arrow::BooleanArray& m) {
  std::vector<bool> out;
  for (int64_t i = 0; i < m.length(); ++i) out.push_back(m.IsValid(i) && m.Value(i));
  return out;
}

// Covers the overload taking expression trees. Column a is referenced once as t.a and twice bare;
// the folded text shows the qualifier gone, so matching against the output goes by column name
// alone.
TEST(QueryPushedPredicate, ExpressionsFoldIntoOneConjunctionByBareName) {
  const auto out = batch();
  const std::vector<qf::ExprPtr> none;
  EXPECT_FALSE(PushedPredicate::compile(std::span<const qf::ExprPtr>(none), *out->schema()).has_value());
  const std::vector<qf::ExprPtr> filters = {
      qf::binary(qf::col("a", "t"), qf::BinaryOp::Gt, qf::lit_i64(1)), qf::eq(qf::col("b"), qf::lit_str("x")),
      qf::is_null(qf::col("a"), /*negated=*/true)};
  auto p = PushedPredicate::compile(std::span<const qf::ExprPtr>(filters), *out->schema());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->expr()->to_string(), "a > int64(1) AND b = Utf8(\"x\") AND a IS NOT NULL");
  EXPECT_EQ(p->columns(), (std::vector<int>{0, 1}));
  auto m = p->bind(out->schema())->mask(*out);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // Row 3 passes the test on b, but its null a fails IS NOT NULL, so it is rejected.
  EXPECT_EQ(values(**m), (std::vector<bool>{false, false, true, false}));

  const std::vector<qf::ExprPtr> missing = {qf::eq(qf::col("c"), qf::lit_i64(1))};
  EXPECT_FALSE(PushedPredicate::compile(std::span<const qf::ExprPtr>(missing), *out->schema()).has_value());
  // An opaque expression cannot be evaluated here, so compile declines it just as it does a
  // missing column.
  const std::vector<qf::ExprPtr> opaque = {qf::opaque("f(a)")};
  EXPECT_FALSE(PushedPredicate::compile(std::span<const qf::ExprPtr>(opaque), *out->schema()).has_value());
  // Binding looks the columns up again in the schema it is given, and fails here because that
  // schema has no b.
  EXPECT_FALSE(p->bind(arrow::schema({arrow::field("a", arrow::int64())})).has_value());
}

// Evaluates each shape alone over the four rows of batch(). The expected masks are in the form
// values() gives, so false may stand for null: a NOT IN (1) is null on the last row and appears as
// false.
TEST(QueryPushedPredicate, ShapesTheScanEvaluates) {
  const auto out = batch();
  struct Case {
    qf::ExprPtr expr;
    std::vector<bool> mask;
  };
  // The OR case shows three-valued logic: on the last row a = 2 is null, but b = "x" is true, so
  // the row passes. The literal-only comparison reads no column and still has to yield one value
  // per row.
  const std::vector<Case> cases = {
      {qf::in_list(qf::col("a"), {qf::lit_i64(1), qf::lit_i64(3)}), {true, false, true, false}},
      {qf::in_list(qf::col("a"), {qf::lit_i64(1)}, true), {false, true, true, false}},
      {qf::like(qf::col("b"), qf::lit_str("X%"), /*ilike=*/true), {true, false, true, true}},
      {qf::like(qf::col("b"), qf::lit_str("X%")), {false, false, false, false}},
      {qf::is_null(qf::col("a")), {false, false, false, true}},
      {qf::not_(qf::eq(qf::col("b"), qf::lit_str("y"))), {true, false, true, true}},
      {qf::or_(qf::eq(qf::col("a"), qf::lit_i64(2)), qf::eq(qf::col("b"), qf::lit_str("x"))), {true, true, true, true}},
      {qf::eq(qf::lit_i64(1), qf::lit_i64(1)), {true, true, true, true}},  // a scalar result repeats
  };
  for (const auto& c : cases) {
    const std::vector<qf::ExprPtr> one = {c.expr};
    auto p = PushedPredicate::compile(std::span<const qf::ExprPtr>(one), *out->schema());
    ASSERT_TRUE(p.has_value()) << c.expr->to_string();
    auto m = p->bind(out->schema())->mask(*out);
    ASSERT_TRUE(m.has_value()) << c.expr->to_string() << ": " << m.error().to_string();
    EXPECT_EQ(values(**m), c.mask) << c.expr->to_string();
  }
  // a + 1 compiles because its column exists; that its result is an integer is noticed when the
  // mask is computed, and reported as an error instead of being read as true or false.
  const std::vector<qf::ExprPtr> integer = {qf::binary(qf::col("a"), qf::BinaryOp::Plus, qf::lit_i64(1))};
  auto p = PushedPredicate::compile(std::span<const qf::ExprPtr>(integer), *out->schema());
  ASSERT_TRUE(p.has_value());
  auto m = p->bind(out->schema())->mask(*out);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().to_string().find("a pushed-down predicate did not evaluate to a boolean"), std::string::npos);
}

}  // namespace
}  // namespace korvel::querytest
