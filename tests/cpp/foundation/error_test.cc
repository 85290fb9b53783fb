/*
 * Checks the text and kind a caller sees on an error. Each kind in the table puts its fixed prefix
 * before the message when printed, and context added later goes between the two without changing
 * the kind. Converted schema errors differ: their message stays as it was.
 */
#include <gtest/gtest.h>

#include "utils/korvel_error.h"
#include "supertable/schema/schema_error.h"

using korvel::KorvelError;
using korvel::supertable::schema::SchemaError;

TEST(ErrorKinds, DisplayPrefixes) {
  struct Case { KorvelError e; const char* text; };
  std::vector<Case> cases = {
      {KorvelError::not_found("t"), "not found: t"},
      {KorvelError::already_exists("t"), "already exists: t"},
      {KorvelError::cardinality("c"), "cardinality: c"},
      {KorvelError::io("x"), "io: x"},
      {KorvelError::permission_denied("p"), "permission denied: p"},
      {KorvelError::query("q"), "query: q"},
      {KorvelError::over_budget("b"), "over budget: b"},
      {KorvelError::conflict("c"), "conflict: c"},
      {KorvelError::backend("b"), "backend: b"},
      {KorvelError::config("c"), "config: c"},
      {KorvelError::unsupported("u"), "unsupported: u"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

TEST(ErrorKinds, WithContext) {
  auto e = KorvelError::not_found("table t").with_context("drop_table", "t");
  EXPECT_EQ(e.kind(), KorvelError::Kind::NotFound);
  EXPECT_EQ(e.to_string(), "not found: drop_table(t): table t");
  EXPECT_EQ(KorvelError::io("m").with_context("append").message(), "append: m");
  EXPECT_EQ(KorvelError::io("m").with_context("op", "").message(), "op(): m");
  // A converted schema error keeps its own text: adding "append" leaves "bad column", not "append:
  // bad column", and the SchemaError can still be reached from the result.
  auto s = korvel::error::to_korvel(SchemaError::invalid("bad column")).with_context("append");
  EXPECT_EQ(s.kind(), KorvelError::Kind::Schema);
  EXPECT_EQ(s.message(), "bad column");
  ASSERT_NE(korvel::error::schema_error_of(s), nullptr);
}
