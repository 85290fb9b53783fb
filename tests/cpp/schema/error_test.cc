/*
 * Fixes the exact wording of schema errors, which other tests and callers compare as text, and
 * checks that an error survives copying and wrapping. Each case builds an error through its
 * factory and compares to_string, while the second test wraps one in a KorvelError and gets it
 * back.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "utils/korvel_error.h"
#include "supertable/schema/schema_error.h"
#include "utils/int128.h"

using korvel::KorvelError;
using korvel::supertable::schema::SchemaError;

TEST(SchemaErrorText, PlaceholdersRenderAsSpecified) {
  // Names in a list are quoted and escaped as in JSON, so a quote, a backslash and a newline each
  // show as an escape. The integer 9007199254740993 is 2^53 + 1, the first one a double cannot
  // hold; it reads back one lower.
  std::vector<std::pair<SchemaError, std::string>> cases = {
      {SchemaError::schema_conflict(4, 5), "the schema is at version 5, not 4; re-read it and resubmit"},
      {SchemaError::field_cap_exceeded({"a", "b"}, 3, 2),
       "adding [\"a\", \"b\"] would take the table over its cap of 3 fields (it has 2); raise `max_fields` in the schema or fix the producer"},
      {SchemaError::invalid("just this"), "just this"},
      {SchemaError::integer_not_exact_in_float("x", 9007199254740993ll, 9007199254740992.0),
       "field `x` holds the integer 9007199254740993, which a float column cannot hold exactly: it would read back as 9007199254740992"},
      {SchemaError::mixed_array("p", {"a\"b", "c\\d\n"}), "field `p` is an array of more than one type ([\"a\\\"b\", \"c\\\\d\\n\"])"},
      {SchemaError::type_mismatch("c", arrow::int64(), arrow::large_utf8()),
       "column `c` is `Int64` but the batch carries `LargeUtf8`; apply the schema with the column's type changed to store it"},
      {SchemaError::value_out_of_range("c", "300", "Int8"), "field `c` cannot hold 300 as `Int8`"},
      {SchemaError::invalid_row(3, "a row is a JSON object"), "row 3 cannot be mapped: a row is a JSON object"},
      {SchemaError::table_exists("t"), "table `t` already exists"},
      {SchemaError::unknown_field_id(7), "no live column has id 7"},
      {SchemaError::duplicate_column("d"), "duplicate column name: d"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
  EXPECT_EQ(SchemaError::schema_conflict(4, 5).debug_string(), "SchemaConflict { expected: 4, current: 5 }");
  // The cast binds before the shift, so the shift is done in 128 bits. The float is printed with
  // all its digits, not with an exponent.
  EXPECT_EQ(SchemaError::integer_not_exact_in_float("x", -((korvel::Int128)1 << 100), -1.2676506002282294e30).to_string(),
            "field `x` holds the integer -1267650600228229401496703205376, which a float column cannot hold exactly: it would read back as -1267650600228229401496703205376");
}

TEST(SchemaErrorText, CopiesAreDeepAndEqual) {
  SchemaError a = SchemaError::type_mismatch("c", arrow::list(arrow::int8()), arrow::list(arrow::int16()));
  SchemaError b = a;
  EXPECT_EQ(a, b);
  // The two errors differ only in the list's element type, so equality must compare nested types.
  EXPECT_FALSE(a == SchemaError::type_mismatch("c", arrow::list(arrow::int8()), arrow::list(arrow::int8())));
  auto k = korvel::error::to_korvel(a);
  EXPECT_EQ(k.kind(), KorvelError::Kind::Schema);
  EXPECT_EQ(*korvel::error::schema_error_of(k), a);
  EXPECT_EQ(k.message(), a.to_string());
}
