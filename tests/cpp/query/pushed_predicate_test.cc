// Pushed predicates applied to a scan's own output batches.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "supertable/query/exec/common/pushed_predicate.h"

namespace korvel::querytest {
namespace {

using supertable::query::exec::common::PushedPredicate;
namespace sk = supertable::query::skip;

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
  EXPECT_FALSE(PushedPredicate::compile({}, *out->schema()).has_value());
  const sk::ScalarPredicate missing[] = {{std::make_shared<arrow::Int64Scalar>(1), "c", sk::ScalarOp::Gt}};
  EXPECT_FALSE(PushedPredicate::compile(missing, *out->schema()).has_value());

  const sk::ScalarPredicate filters[] = {{std::make_shared<arrow::Int64Scalar>(1), "a", sk::ScalarOp::Gt},
                                         {std::make_shared<arrow::StringScalar>("x"), "b", sk::ScalarOp::Eq},
                                         {std::make_shared<arrow::Int64Scalar>(9), "a", sk::ScalarOp::Lt}};
  auto p = PushedPredicate::compile(filters, *out->schema());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->columns(), (std::vector<int>{0, 1}));
  auto m = p->mask(*out);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_FALSE((*m)->Value(0));
  EXPECT_FALSE((*m)->Value(1));
  EXPECT_TRUE((*m)->Value(2));
  EXPECT_TRUE((*m)->IsNull(3)) << "a null comparison stays null for the caller to decide";

  const sk::ScalarPredicate incomparable[] = {{std::make_shared<arrow::StringScalar>("x"), "a", sk::ScalarOp::Eq}};
  auto bad = PushedPredicate::compile(incomparable, *out->schema());
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->mask(*out).has_value());
}

}  // namespace
}  // namespace korvel::querytest
