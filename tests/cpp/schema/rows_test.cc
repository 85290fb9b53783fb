/*
 * Checks how JSON rows become one Arrow record batch. rows_to_batch flattens nested objects to
 * dotted paths, settles one type per column from the values seen in the rows, and prefers the
 * table's declared type when the values fit it. The ok() and fail() helpers run that whole path,
 * while the timestamp and decimal tests also call the single-value converters directly. Errors
 * name a zero-based row or a dotted field path, and many are compared word for word.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "dynamic/rows.h"

using namespace korvel::dynamic;
using korvel::supertable::schema::FieldDef;
using korvel::supertable::schema::FieldId;
using K = SchemaError::Kind;

namespace {

// The text must be a JSON array. Its elements need not be objects, so a bad row can reach
// rows_to_batch.
std::vector<Json> rows(const std::string& text) {
  std::vector<Json> out;
  for (auto& r : Json::parse(text)) out.push_back(r);
  return out;
}

TableSchema schema_with(std::vector<std::pair<std::string, std::shared_ptr<arrow::DataType>>> fields) {
  TableSchema s;
  uint32_t id = 0;
  // Ids count up from 1 in list order, and the fields are all nullable, so a row may leave a
  // declared column out.
  for (auto& [name, type] : fields) s.fields.push_back(FieldDef{FieldId{++id}, name, type, true});
  s.last_field_id = id;
  return s;
}

std::shared_ptr<arrow::RecordBatch> ok(const std::string& text, const TableSchema& s = TableSchema{}) {
  // EXPECT does not stop the test, so a failed mapping is recorded here and nullptr is returned.
  auto r = rows_to_batch(rows(text), s);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

SchemaError fail(const std::string& text, const TableSchema& s = TableSchema{}) {
  auto r = rows_to_batch(rows(text), s);
  EXPECT_FALSE(r) << text;
  // A mapping that succeeds against expectation still has to return an error, so a placeholder of
  // kind Invalid stands in and the later kind check has something to compare.
  return r ? SchemaError::invalid("unexpected success") : r.error();
}

std::vector<std::string> names(const std::shared_ptr<arrow::RecordBatch>& b) {
  std::vector<std::string> out;
  for (const auto& f : b->schema()->fields()) out.push_back(f->name());
  return out;
}

std::string col(const std::shared_ptr<arrow::RecordBatch>& b, const std::string& name) {
  auto c = b->GetColumnByName(name);
  // A missing column gives a marker text, so the comparison fails with a readable message instead
  // of dereferencing null.
  return c ? c->ToString() : "<missing>";
}

}  // namespace

TEST(SchemaJsonRows, ShapeOfTheBatch) {
  auto empty = ok("[]");
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 0);
  auto nulls = ok(R"([{}, {"a": null}, {"b": []}])");
  EXPECT_EQ(nulls->num_rows(), 3);
  // A null or an empty array says nothing about a type, so `a` and `b` get no column, but the
  // three rows still count.
  EXPECT_EQ(nulls->num_columns(), 0);
  // Inside one row the columns follow sorted key order, not the order of the text.
  EXPECT_EQ(names(ok(R"([{"b": 1, "a": 2}])")), (std::vector<std::string>{"a", "b"}));
  // Across rows a column keeps the place of its first appearance: `b` from row 0 stays ahead of
  // `a` from row 1.
  EXPECT_EQ(names(ok(R"([{"b": 1}, {"a": 2, "b": 3}])")), (std::vector<std::string>{"b", "a"}));
  auto nested = ok(R"([{"b": 1, "a": {"z": 1, "c": 2}}, {"a.c": 5}])");
  // The literal key "a.c" in row 1 lands in the same column as the nested a → c of row 0. That is
  // allowed across rows, while within one row it is refused as a duplicate path.
  EXPECT_EQ(names(nested), (std::vector<std::string>{"a.c", "a.z", "b"}));
  EXPECT_EQ(nested->GetColumnByName("a.c")->length(), 2);
  EXPECT_TRUE(nested->schema()->field(0)->nullable());
  // A list-typed schema column keeps its type even when every value is empty.
  auto listed = ok(R"([{"l": []}, {}])", schema_with({{"l", arrow::list(arrow::int32())}}));
  EXPECT_TRUE(listed->schema()->field(0)->type()->Equals(*arrow::list(arrow::int32())));
}

TEST(SchemaJsonRows, Refusals) {
  auto capped = schema_with({{"x", arrow::int64()}});
  // One live field plus `p` and `q` makes 3, over this cap of 2.
  capped.max_fields = 2;
  auto shallow = TableSchema{};
  // With a cap of 1, {"a": {"b": 1}} is already too deep. The same row passes with a cap of 2 at
  // the end of this test.
  shallow.max_depth = 1;
  struct Case { std::string rows; TableSchema schema; K kind; std::string text; };
  // Array elements must agree within one array and across rows, and a column cannot be a scalar in
  // one row and an array in another. Integers and floats may share a column, but not once a string
  // joins them, and the message then names the first two kinds. 9007199254740993 is 2^53 + 1,
  // which a double rounds to 9007199254740992, so the value is refused instead of changed.
  // 18446744073709551615 is above the signed 64-bit maximum, so an undeclared column cannot hold
  // it.
  std::vector<Case> cases = {
      {R"([{}, 5])", {}, K::InvalidRow, "row 1 cannot be mapped: a row is a JSON object"},
      {R"([{"a": {"b": 1}, "a.b": 2}])", {}, K::InvalidRow, "row 0 cannot be mapped: two keys flatten to the same path `a.b`"},
      {R"([{"a": {"b": 1}}])", shallow, K::DepthExceeded, "field `a` nests deeper than the table's cap of 1 levels"},
      {R"([{"a": [1, [2]]}])", {}, K::MixedArray, "field `a` is an array of more than one type ([\"array\"])"},
      {R"([{"a": [1, {"b": 2}]}])", {}, K::MixedArray, "field `a` is an array of more than one type ([\"object\"])"},
      {R"([{"a": [1]}, {"a": ["x"]}])", {}, K::MixedArray, "field `a` is an array of more than one type ([\"Int64\", \"LargeUtf8\"])"},
      {R"([{"a": 1}, {"a": [1]}])", {}, K::MixedArray, "field `a` is an array of more than one type ([\"array\", \"scalar\"])"},
      {R"([{"items": [{"t": [1]}]}])", {}, K::NestedArray, ""},
      {R"([{"items": [{"a": {"b": 1}, "a.b": 2}]}])", {}, K::InvalidRow,
       "row 0 cannot be mapped: two keys flatten to the same path `items.a.b`"},
      {R"([{"a": 1}, {"a": 2.5}, {"a": "s"}])", {}, K::TypeMismatch,
       "column `a` is `Int64` but the batch carries `Float64`; apply the schema with the column's type changed to store it"},
      {R"([{"a": 2.5}, {"a": 9007199254740993}])", {}, K::IntegerNotExactInFloat,
       "field `a` holds the integer 9007199254740993, which a float column cannot hold exactly: it would read back as 9007199254740992"},
      {R"([{"x": {"y": 1}}])", capped, K::PathShadowsColumn,
       "field `x.y` nests under live column `x`; a document cannot add a column beneath one the table already has"},
      {R"([{"p": 1, "q": 2}])", capped, K::FieldCapExceeded,
       "adding [\"p\", \"q\"] would take the table over its cap of 2 fields (it has 1); raise `max_fields` in the schema or fix the producer"},
      {R"([{"a": 18446744073709551615}])", {}, K::ValueOutOfRange, "field `a` cannot hold 18446744073709551615 as `Int64`"},
  };
  for (const auto& c : cases) {
    auto e = fail(c.rows, c.schema);
    EXPECT_EQ(e.kind(), c.kind) << c.rows << ": " << e.to_string();
    if (!c.text.empty()) EXPECT_EQ(e.to_string(), c.text);
  }
  auto deep = TableSchema{};
  deep.max_depth = 2;
  EXPECT_EQ(names(ok(R"([{"a": {"b": 1}}])", deep)), (std::vector<std::string>{"a.b"}));
}

TEST(SchemaJsonRows, ArraysOfObjects) {
  // Each key of the element objects becomes its own list column, and a key missing from an element
  // is padded with null. That keeps the lists of one row at equal length: items.a is [1, 3] and
  // items.b is [2, null].
  auto b = ok(R"([{"items": [{"a": 1, "b": 2}, {"a": 3}]}, {"items": [{}]}])");
  EXPECT_EQ(names(b), (std::vector<std::string>{"items.a", "items.b"}));
  // An array of empty objects produces nothing: the second row has no list.
  EXPECT_EQ(col(b, "items.a"), "[\n  [\n    1,\n    3\n  ],\n  null\n]");
  EXPECT_EQ(col(b, "items.b"), "[\n  [\n    2,\n    null\n  ],\n  null\n]");
  // `b` first appears in the second element, so the first position has to be filled with null
  // afterwards.
  auto c = ok(R"([{"items": [{"a": 1}, {"b": 2}, {"a": 3}]}])");
  EXPECT_EQ(col(c, "items.b"), "[\n  [\n    null,\n    2,\n    null\n  ]\n]");
  // One float among the integers turns the whole list into Float64, the same mix that scalars
  // allow.
  auto mixed = ok(R"([{"a": [1, 2.5]}])");
  EXPECT_TRUE(mixed->schema()->field(0)->type()->Equals(*arrow::list(arrow::float64())));
}

TEST(SchemaJsonRows, TypesFollowTheSchemaWhereValuesFit) {
  // Each of these differs from the type its JSON value would get without a schema, so a matching
  // result proves that the declared type was used.
  auto s = schema_with({{"i8", arrow::int8()},
                        {"f32", arrow::float32()},
                        {"u", arrow::uint64()},
                        {"d", arrow::date32()},
                        {"s", arrow::utf8()},
                        {"v", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 3)},
                        {"ll", arrow::large_list(arrow::int16())}});
  auto b = ok(R"([{"i8": 300, "f32": 1.5, "u": 18446744073709551615, "d": "2024-02-29", "s": "x", "v": [1, 2.5, 3], "ll": [1]},
                  {"i8": 1, "v": [], "ll": []}])", s);
  auto type = [&](const std::string& n) { return b->schema()->GetFieldByName(n)->type(); };
  // Int8 ends at 127. One value that does not fit moves the whole column to Int64, including the 1
  // in row 1.
  EXPECT_TRUE(type("i8")->Equals(*arrow::int64()));  // 300 does not fit: the conforming step reports it
  EXPECT_TRUE(type("f32")->Equals(*arrow::float32()));
  // The same 18446744073709551615 that an undeclared column refuses fits here, because the schema
  // says UInt64.
  EXPECT_TRUE(type("u")->Equals(*arrow::uint64()));
  EXPECT_TRUE(type("d")->Equals(*arrow::date32()));
  // Date32 counts days since 1970-01-01. 2024-01-01 is day 19723, and 31 + 28 + 28 would give the
  // 28th, so the leap day is 19723 + 31 + 28 = 19782.
  EXPECT_EQ(std::static_pointer_cast<arrow::Date32Array>(b->GetColumnByName("d"))->Value(0), 19782);
  EXPECT_TRUE(type("s")->Equals(*arrow::utf8()));
  EXPECT_TRUE(type("v")->Equals(*arrow::fixed_size_list(arrow::field("item", arrow::float32()), 3)));
  // A fixed-size list cannot have zero items, so an empty array becomes a null vector.
  EXPECT_TRUE(b->GetColumnByName("v")->IsNull(1));
  EXPECT_TRUE(type("ll")->Equals(*arrow::large_list(arrow::int16())));

  // A vector with a null among its values is refused; a wrong length falls back to a list.
  auto vs = schema_with({{"v", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 3)}});
  auto e = fail(R"([{"v": [1, 2, 3]}, {"v": [1, null, 2]}])", vs);
  EXPECT_EQ(e.to_string(), "row 1 cannot be mapped: column `v` is a vector of 3 values and cannot hold a null among them");
  // Two values do not make a vector of 3, so the column takes the list type its integers would get
  // by themselves.
  EXPECT_TRUE(ok(R"([{"v": [1, 2]}])", vs)->schema()->field(0)->type()->Equals(*arrow::list(arrow::int64())));
  // A list column's rows: values, a null row, an empty valid list.
  auto l = ok(R"([{"l": [1, null]}, {}, {"l": []}])");
  EXPECT_EQ(l->column(0)->null_count(), 1);
  // Row 1 has no key and is null, while row 2 has an empty array and is a valid list of length 0.
  // The null count of 1 depends on that difference.
  EXPECT_EQ(std::static_pointer_cast<arrow::ListArray>(l->column(0))->value_length(2), 0);
}

TEST(SchemaJsonRows, Timestamps) {
  auto utc = schema_with({{"t", arrow::timestamp(arrow::TimeUnit::MICRO)}});
  auto b = ok(R"([{"t": "2024-01-01"}, {"t": "2024-01-01T00:00:00.5+01:00"}, {"t": 5}, {"t": "2024-01-01 10:00:00.123456789"}])", utc);
  ASSERT_TRUE(b->schema()->field(0)->type()->Equals(*arrow::timestamp(arrow::TimeUnit::MICRO)));
  auto t = std::static_pointer_cast<arrow::TimestampArray>(b->column(0));
  EXPECT_EQ(t->Value(0), 1704067200000000ll);
  // Midnight at offset +01:00 is 23:00 UTC on the day before, an hour less than row 0 plus half a
  // second.
  EXPECT_EQ(t->Value(1), 1704063600500000ll);
  // An integer is taken as a count in the column's own unit, here 5 microseconds.
  EXPECT_EQ(t->Value(2), 5);
  EXPECT_EQ(t->Value(3), 1704103200123456ll);  // finer digits dropped
  // A float is not read as a time, even when it is whole, and the column falls back to Float64.
  EXPECT_TRUE(ok(R"([{"t": 5.0}])", utc)->schema()->field(0)->type()->Equals(*arrow::float64()));
  // An unreadable string is no error at this stage: the column becomes LargeUtf8.
  EXPECT_TRUE(ok(R"([{"t": "yesterday"}])", utc)->schema()->field(0)->type()->Equals(*arrow::large_utf8()));

  auto ny = schema_with({{"t", arrow::timestamp(arrow::TimeUnit::SECOND, "America/New_York")}});
  // nyt refers to the type held by ny, so ny must stay alive for the calls below.
  const auto& nyt = *ny.fields[0].data_type;
  // Clocks jump from 02:00 to 03:00 on that day, so 02:30 names no instant and there is no value.
  EXPECT_FALSE(timestamp_value(Json("2024-03-10 02:30:00"), nyt));  // in the spring-forward gap
  // 01:30 occurs twice that night. With the offset of -4 hours it is 05:30 UTC, while the later
  // one would be 3600 seconds more.
  EXPECT_EQ(timestamp_value(Json("2024-11-03 01:30:00"), nyt), 1730611800);  // earlier of the overlap (EDT)
  // A plain date means midnight in the column's zone: 04:00 UTC in July.
  EXPECT_EQ(timestamp_value(Json("2024-07-01"), nyt), 1719806400);
  auto fixed = arrow::timestamp(arrow::TimeUnit::SECOND, "+05:30");
  // 05:30 local time minus the offset of 5 hours 30 minutes is exactly the epoch.
  EXPECT_EQ(timestamp_value(Json("1970-01-01T05:30:00"), *fixed), 0);
  EXPECT_FALSE(timestamp_value(Json("2024-01-01"), *arrow::timestamp(arrow::TimeUnit::SECOND, "Mars/Olympus")));
  auto ns = arrow::timestamp(arrow::TimeUnit::NANO);
  // Signed 64-bit nanoseconds end late on 2262-04-11, so the next midnight would overflow and
  // gives no value.
  EXPECT_FALSE(timestamp_value(Json("2262-04-12"), *ns));
  // This integer is above the signed 64-bit maximum, so it cannot be stored as a count of any
  // unit.
  EXPECT_FALSE(timestamp_value(Json(18446744073709551615ull), *ns));
  EXPECT_FALSE(timestamp_value(Json("2024-02-30"), *ns));
  // Integers and readable strings together settle as strings and keep the schema type.
  auto both = ok(R"([{"t": 5}, {"t": "1970-01-01T00:00:01Z"}])", utc);
  EXPECT_TRUE(both->schema()->field(0)->type()->Equals(*arrow::timestamp(arrow::TimeUnit::MICRO)));
  EXPECT_EQ(std::static_pointer_cast<arrow::TimestampArray>(both->column(0))->Value(1), 1000000);
}

TEST(SchemaJsonRows, Decimals) {
  // Returns the unscaled integer as text, or nothing if the value cannot be held exactly at
  // precision p and scale s.
  auto read = [](const Json& v, int p, int s) -> std::optional<std::string> {
    auto d = decimal_unscaled(v, static_cast<uint8_t>(p), static_cast<int8_t>(s), 38);
    if (!d) return std::nullopt;
    return d->ToIntegerString();
  };
  // At scale 2 the digits are padded to two decimals: 123.4 becomes 12340, which just fits the 5
  // digits of precision.
  EXPECT_EQ(read(Json("123.4"), 5, 2), "12340");
  // Blanks around the number are ignored and the sign is kept.
  EXPECT_EQ(read(Json(" -12.3 "), 5, 2), "-1230");
  EXPECT_EQ(read(Json(7), 5, 2), "700");
  EXPECT_EQ(read(Json("5."), 5, 2), "500");
  EXPECT_EQ(read(Json(".5"), 5, 2), "50");
  // "1234.5" would become 123450, six digits for a precision of 5, and "1.234" has more decimals
  // than the scale allows. Nothing is rounded. The rest have an exponent, no digits, or are not
  // numbers.
  for (const Json& bad : {Json("1234.5"), Json("1.234"), Json("1e3"), Json("abc"), Json("-"), Json(""), Json("."), Json(true)})
    EXPECT_FALSE(read(bad, 5, 2)) << bad.dump();
  EXPECT_FALSE(read(Json(1.0), 5, 0));  // its text has one fraction digit
  EXPECT_EQ(read(Json(1), 5, 0), "1");
  // The text 100.0 has one decimal, which scale 1 takes, so trailing zeros count as decimals here
  // as they do two lines above.
  EXPECT_EQ(read(Json(100.0), 5, 1), "1000");
  EXPECT_FALSE(read(Json(1e20), 38, 0));  // exponent notation
  // A negative scale is refused even for a plain integer.
  EXPECT_FALSE(read(Json("1"), 5, -1));

  // `w` needs 60 digits, more than the 38 that decimal128 can hold, so it exercises the 256-bit
  // path.
  auto s = schema_with({{"d", arrow::decimal128(5, 2)}, {"w", arrow::decimal256(60, 0)}});
  auto b = ok(R"([{"d": "123.4", "w": "123456789012345678901234567890123456789012345678901234567890"}, {"d": 7}])", s);
  ASSERT_TRUE(b->schema()->field(0)->type()->Equals(*arrow::decimal128(5, 2)));
  EXPECT_EQ(std::static_pointer_cast<arrow::Decimal128Array>(b->column(0))->FormatValue(1), "7.00");
  EXPECT_TRUE(b->schema()->field(1)->type()->Equals(*arrow::decimal256(60, 0)));
  // Unreadable values leave the column to its kind's type.
  EXPECT_TRUE(ok(R"([{"d": "1.234"}])", s)->schema()->field(0)->type()->Equals(*arrow::large_utf8()));
}

TEST(SchemaJsonRows, Structs) {
  // `a` may be null and `b` may not. The cases below depend on that difference.
  auto st = arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8(), false)});
  auto s = schema_with({{"s", st}});
  struct Case { std::string rows; K kind; std::string text; };
  // Inside a declared struct the types are strict. A string for the Int64 `a` is refused, whereas
  // a top-level column would fall back to another type. Leaving out `b` counts as a null in it,
  // and a key the struct does not declare is an error, not a new column.
  std::vector<Case> cases = {
      {R"([{"s": {"a": 1}}])", K::NullInNonNullable, "column `s.b (row 0)` is not nullable and the batch carries a null in it"},
      {R"([{"s": {"b": "x", "c": 1}}])", K::UnknownStructField, ""},
      {R"([{"s": {"a": "x", "b": "y"}}])", K::TypeMismatch,
       "column `s.a` is `Int64` but the batch carries `LargeUtf8`; apply the schema with the column's type changed to store it"},
      {R"([{"s": {"a": [[1]], "b": "y"}}])", K::MixedArray, ""},
  };
  for (const auto& c : cases) {
    auto e = fail(c.rows, s);
    EXPECT_EQ(e.kind(), c.kind) << c.rows << ": " << e.to_string();
    if (!c.text.empty()) EXPECT_EQ(e.to_string(), c.text);
  }
  auto b = ok(R"([{"s": {"a": 1, "b": "x"}}, {}, {"s": {"a": null, "b": "y"}}])", s);
  ASSERT_TRUE(b->schema()->field(0)->type()->Equals(*st));
  auto arr = std::static_pointer_cast<arrow::StructArray>(b->column(0));
  // The missing struct is null as a whole, and the non-nullable `b` does not make that an error.
  // Only a struct that is present must have `b`.
  EXPECT_TRUE(arr->IsNull(1));
  EXPECT_TRUE(arr->field(0)->IsNull(2));
  // An object for a struct column counts no depth.
  auto shallow = s;
  shallow.max_depth = 1;
  EXPECT_TRUE(ok(R"([{"s": {"b": "x"}}])", shallow));

  // A field nobody fills is all null; an unsupported declared type is refused.
  auto bin = schema_with({{"s", arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("x", arrow::binary())})}});
  EXPECT_EQ(fail(R"([{"s": {"a": 1}}])", bin).to_string(), "row 0 cannot be mapped: values cannot be mapped to `Binary`");
  // A list field whose element is not the nullable "item" never matches an array value.
  auto odd = schema_with({{"s", arrow::struct_({arrow::field("l", arrow::list(arrow::field("x", arrow::int64())))})}});
  EXPECT_EQ(fail(R"([{"s": {"l": [1]}}])", odd).kind(), K::TypeMismatch);
  // Integers past 2^53 in a float field are refused as they are at the top level.
  auto flt = schema_with({{"s", arrow::struct_({arrow::field("f", arrow::float64())})}});
  EXPECT_EQ(fail(R"([{"s": {"f": 0.5}}, {"s": {"f": 9007199254740993}}])", flt).kind(), K::IntegerNotExactInFloat);
  // 9007199254740992 is 2^53, which a double holds exactly, so only the value one higher is
  // refused.
  EXPECT_TRUE(ok(R"([{"s": {"f": 0.5}}, {"s": {"f": 9007199254740992}}])", flt));
  // Nested structs recurse.
  auto nested = schema_with({{"s", arrow::struct_({arrow::field("t", arrow::struct_({arrow::field("z", arrow::boolean())}))})}});
  // An empty object is accepted for a struct whose fields may be null.
  auto nb = ok(R"([{"s": {"t": {"z": true}}}, {"s": {}}])", nested);
  EXPECT_EQ(nb->column(0)->ToString().find("true") != std::string::npos, true);
}
