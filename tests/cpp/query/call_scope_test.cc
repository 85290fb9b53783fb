// Call scoping of search table functions.
#include <gtest/gtest.h>

#include "supertable/query/exec/common/call_scope.h"

namespace korvel::querytest {
namespace {

using supertable::query::exec::common::scope_call;

TEST(QueryCallScope, EveryCallGetsItsOwnName) {
  auto a = scope_call("bm25_search");
  auto b = scope_call("bm25_search");
  EXPECT_EQ(b.sequence, a.sequence + 1);
  EXPECT_EQ(a.table, "bm25_search#" + std::to_string(a.sequence));
  EXPECT_NE(a.table, b.table);
  EXPECT_EQ(scope_call("we\"ird").qualified().rfind("\"__korvel_internal\".\"search_tvf_call\".\"we\"\"ird#", 0), 0u);
}

}  // namespace
}  // namespace korvel::querytest
