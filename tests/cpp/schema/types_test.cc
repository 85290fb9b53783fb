/*
 * Checks the mapping between Arrow data types and their JSON keys in both directions, and the
 * readable type names. The main path writes a type with type_keys, compares the text, reads it
 * back with data_type_from_keys and expects an equal type. Two helpers wrap the reader, one for
 * input that must be accepted and one for input that must be refused. Further tests cover
 * alternative spellings, types carried as an encoded string, and exact refusal messages.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "supertable/schema/schema_error.h"
#include "supertable/schema/type_display.h"
#include "supertable/schema/types.h"

using namespace korvel::supertable::schema;
using nlohmann::json;

namespace {

// Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function that
// returns one. On an error the test is marked failed and null comes back, so check the pointer
// before using it.
std::shared_ptr<arrow::DataType> read(const json& j) {
  auto r = types::data_type_from_keys(j);
  EXPECT_TRUE(r.has_value()) << j.dump() << ": " << (r ? "" : r.error());
  return r ? *r : nullptr;
}

// Input that is accepted by mistake marks the test failed and yields an empty string, which avoids
// calling error() on a result that holds a value.
std::string read_err(const json& j) {
  auto r = types::data_type_from_keys(j);
  EXPECT_FALSE(r.has_value()) << j.dump();
  return r ? "" : r.error();
}

}  // namespace

TEST(SchemaTypeKeys, EveryCanonicalSpellingRoundTrips) {
  auto item = arrow::field("item", arrow::int64());
  // A fixed-size list is spelled vector when its child is float32 and named item; a non-null child
  // then adds item_nullable false. With a child named element, or of type f64, it becomes
  // fixed_size_list with the whole item written out. The 128-bit decimal is plain decimal, and a
  // timestamp without a zone has no tz key.
  std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> cases = {
      {arrow::null(), R"({"type":"null"})"},
      {arrow::boolean(), R"({"type":"bool"})"},
      {arrow::int8(), R"({"type":"i8"})"},
      {arrow::int16(), R"({"type":"i16"})"},
      {arrow::int32(), R"({"type":"i32"})"},
      {arrow::int64(), R"({"type":"i64"})"},
      {arrow::uint8(), R"({"type":"u8"})"},
      {arrow::uint16(), R"({"type":"u16"})"},
      {arrow::uint32(), R"({"type":"u32"})"},
      {arrow::uint64(), R"({"type":"u64"})"},
      {arrow::float16(), R"({"type":"f16"})"},
      {arrow::float32(), R"({"type":"f32"})"},
      {arrow::float64(), R"({"type":"f64"})"},
      {arrow::timestamp(arrow::TimeUnit::SECOND), R"({"type":"timestamp_s"})"},
      {arrow::timestamp(arrow::TimeUnit::MILLI), R"({"type":"timestamp_ms"})"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), R"({"type":"timestamp_us","tz":"UTC"})"},
      {arrow::timestamp(arrow::TimeUnit::NANO, "+01:00"), R"({"type":"timestamp_ns","tz":"+01:00"})"},
      {arrow::date32(), R"({"type":"date32"})"},
      {arrow::date64(), R"({"type":"date64"})"},
      {arrow::time32(arrow::TimeUnit::SECOND), R"({"type":"time32_s"})"},
      {arrow::time32(arrow::TimeUnit::MILLI), R"({"type":"time32_ms"})"},
      {arrow::time64(arrow::TimeUnit::MICRO), R"({"type":"time64_us"})"},
      {arrow::time64(arrow::TimeUnit::NANO), R"({"type":"time64_ns"})"},
      {arrow::duration(arrow::TimeUnit::SECOND), R"({"type":"duration_s"})"},
      {arrow::duration(arrow::TimeUnit::NANO), R"({"type":"duration_ns"})"},
      {arrow::month_interval(), R"({"type":"interval_year_month"})"},
      {arrow::day_time_interval(), R"({"type":"interval_day_time"})"},
      {arrow::month_day_nano_interval(), R"({"type":"interval_month_day_nano"})"},
      {arrow::binary(), R"({"type":"binary"})"},
      {arrow::large_binary(), R"({"type":"large_binary"})"},
      {arrow::binary_view(), R"({"type":"binary_view"})"},
      {arrow::fixed_size_binary(16), R"({"type":"fixed_size_binary","width":16})"},
      {arrow::utf8(), R"({"type":"utf8"})"},
      {arrow::large_utf8(), R"({"type":"large_utf8"})"},
      {arrow::utf8_view(), R"({"type":"utf8_view"})"},
      {arrow::list(item), R"({"item":{"name":"item","nullable":true,"type":"i64"},"type":"list"})"},
      {arrow::large_list(arrow::field("x", arrow::utf8(), false)),
       R"({"item":{"name":"x","nullable":false,"type":"utf8"},"type":"large_list"})"},
      {arrow::fixed_size_list(arrow::field("item", arrow::float32()), 768),
       R"({"dim":768,"type":"vector"})"},
      {arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 4),
       R"({"dim":4,"item_nullable":false,"type":"vector"})"},
      {arrow::fixed_size_list(arrow::field("element", arrow::float32()), 4),
       R"({"dim":4,"item":{"name":"element","nullable":true,"type":"f32"},"type":"fixed_size_list"})"},
      {arrow::fixed_size_list(arrow::field("item", arrow::float64()), 2),
       R"({"dim":2,"item":{"name":"item","nullable":true,"type":"f64"},"type":"fixed_size_list"})"},
      {arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8(), false)}),
       R"({"fields":[{"name":"a","nullable":true,"type":"i32"},{"name":"b","nullable":false,"type":"utf8"}],"type":"struct"})"},
      {arrow::struct_({}), R"({"fields":[],"type":"struct"})"},
      {arrow::decimal128(38, 0), R"({"precision":38,"scale":0,"type":"decimal"})"},
      {arrow::decimal128(10, -2), R"({"precision":10,"scale":-2,"type":"decimal"})"},
      {arrow::decimal256(76, 10), R"({"precision":76,"scale":10,"type":"decimal256"})"},
      {arrow::map(arrow::utf8(), arrow::int64(), true),
       R"({"entries":{"fields":[{"name":"key","nullable":false,"type":"utf8"},{"name":"value","nullable":true,"type":"i64"}],"name":"entries","nullable":false,"type":"struct"},"keys_sorted":true,"type":"map"})"},
  };
  for (const auto& [type, text] : cases) {
    json keys = types::type_keys(*type);
    // The text is checked as well as the round trip, since a writer and reader that agreed on a
    // wrong spelling would still return the same type.
    EXPECT_EQ(keys.dump(), text) << type->ToString();
    auto back = read(keys);
    ASSERT_TRUE(back) << text;
    EXPECT_TRUE(back->Equals(*type)) << text << " read back as " << back->ToString();
  }
}

TEST(SchemaTypeKeys, AliasesReadAndWriteCanonical) {
  std::vector<std::pair<std::string, std::string>> aliases = {
      {"boolean", "bool"}, {"int8", "i8"},     {"int16", "i16"},    {"int32", "i32"},
      {"int64", "i64"},    {"uint8", "u8"},    {"uint16", "u16"},   {"uint32", "u32"},
      {"uint64", "u64"},   {"float16", "f16"}, {"float32", "f32"},  {"float64", "f64"},
      {"double", "f64"},   {"date", "date32"}, {"string", "utf8"},  {"large_string", "large_utf8"},
  };
  // An alias is understood on reading, but writing the type again gives the canonical name: double
  // and float64 both come back as f64.
  for (const auto& [alias, canonical] : aliases) {
    auto t = read(json{{"type", alias}});
    ASSERT_TRUE(t);
    EXPECT_EQ(types::type_keys(*t)["type"], canonical) << alias;
  }
  // "timestamp" is milliseconds without a zone, whatever "tz" says.
  auto ts = read(json{{"type", "timestamp"}, {"tz", "UTC"}});
  EXPECT_TRUE(ts->Equals(*arrow::timestamp(arrow::TimeUnit::MILLI)));
  // A non-string "tz" is ignored.
  EXPECT_TRUE(read(json{{"type", "timestamp_us"}, {"tz", 5}})->Equals(*arrow::timestamp(arrow::TimeUnit::MICRO)));
  // Map without keys_sorted is unsorted.
  auto m = types::type_keys(*arrow::map(arrow::utf8(), arrow::int64(), true));
  // The map was built with sorted keys, so a false result here can come only from the missing key.
  m.erase("keys_sorted");
  EXPECT_FALSE(static_cast<const arrow::MapType&>(*read(m)).keys_sorted());
}

TEST(SchemaTypeKeys, ArrowFallbackCarriesExoticTypes) {
  // These types have no spelling of their own and are written as type arrow, with the type itself
  // in the ipc string. decimal32 is among them although the 128-bit and 256-bit decimals have
  // names.
  std::vector<std::shared_ptr<arrow::DataType>> exotic = {
      arrow::dictionary(arrow::int32(), arrow::utf8()),
      arrow::list_view(arrow::int64()),
      arrow::run_end_encoded(arrow::int32(), arrow::utf8()),
      arrow::dense_union({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}),
      arrow::decimal32(9, 2),
  };
  for (const auto& t : exotic) {
    json keys = types::type_keys(*t);
    EXPECT_EQ(keys["type"], "arrow") << t->ToString();
    // On a mutable json object, operator[] inserts null for an absent key, so a missing ipc also
    // fails this check.
    ASSERT_TRUE(keys["ipc"].is_string());
    auto back = read(keys);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->Equals(*t)) << back->ToString();
  }
  // A bad ipc string is reported under one prefix whatever is wrong with it, and the rest of the
  // message is left open. A missing ipc key has its own message.
  EXPECT_TRUE(read_err(json{{"type", "arrow"}, {"ipc", "not base64!"}}).starts_with("arrow type ipc bytes: "));
  EXPECT_TRUE(read_err(json{{"type", "arrow"}, {"ipc", "AAAA"}}).starts_with("arrow type ipc bytes: "));
  EXPECT_EQ(read_err(json{{"type", "arrow"}}), "arrow type has no ipc bytes");
}

TEST(SchemaTypeKeys, RefusalsNameTheFault) {
  // A number outside its integer range is reported as missing, while one in range but not positive
  // is named in the message. Width 2147483648 is 2^31, one past a 32-bit int, so it gives "has no
  // width", but width 0 gives "not 0". In the same way scale 128 is one past a signed byte and
  // precision 256 one past an unsigned byte. Faults in a list's item come back without mention of
  // the list.
  std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "field has no type"},
      {json{{"type", 3}}, "field has no type"},
      {json{{"type", "int"}}, "unknown field type 'int'"},
      {json{{"type", "vector"}, {"dim", 0}}, "vector type needs a positive dim, not 0"},
      {json{{"type", "vector"}, {"dim", "8"}}, "vector type has no dim"},
      {json{{"type", "fixed_size_list"}, {"dim", 2}}, "fixed_size_list type has no item"},
      {json{{"type", "fixed_size_list"}, {"item", {{"name", "item"}, {"type", "i8"}}}, {"dim", -1}},
       "fixed_size_list type needs a positive dim, not -1"},
      {json{{"type", "fixed_size_binary"}, {"width", 2147483648ll}}, "fixed_size_binary type has no width"},
      {json{{"type", "fixed_size_binary"}, {"width", 0}}, "fixed_size_binary type needs a positive width, not 0"},
      {json{{"type", "list"}}, "list type has no item"},
      {json{{"type", "list"}, {"item", {{"type", "i8"}}}}, "field has no name"},
      {json{{"type", "struct"}, {"fields", json::array({1})}}, "a nested field is not an object"},
      {json{{"type", "struct"}}, "struct type has no fields"},
      {json{{"type", "map"}}, "map type has no entries"},
      {json{{"type", "decimal"}, {"precision", 38}, {"scale", 128}}, "decimal type has no scale"},
      {json{{"type", "decimal"}, {"precision", 256}, {"scale", 0}}, "decimal type has no precision"},
      {json{{"type", "decimal256"}, {"scale", 0}}, "decimal type has no precision"},
  };
  for (const auto& [j, msg] : cases) EXPECT_EQ(read_err(j), msg) << j.dump();
  EXPECT_TRUE(read(json{{"type", "decimal"}, {"precision", 38}, {"scale", -2}})->Equals(*arrow::decimal128(38, -2)));
}

// Arrow stops the process on a precision its width cannot hold; such a document must
// come back as an error instead.
TEST(SchemaTypeKeys, DecimalBeyondWidthIsAnError) {
  // The limits are 38 digits for decimal and 76 for decimal256, so 39 and 77 are the first values
  // too large, and 0 is too small. Precision 200 still fits an unsigned byte, so it gets past the
  // range check that stops 256 and must be caught by the width check, here inside a struct field.
  for (json j : {json{{"type", "decimal"}, {"precision", 39}, {"scale", 0}},
                 json{{"type", "decimal"}, {"precision", 0}, {"scale", 0}},
                 json{{"type", "decimal256"}, {"precision", 77}, {"scale", 0}},
                 json{{"type", "struct"}, {"fields", {{{"name", "d"}, {"type", "decimal"}, {"precision", 200}, {"scale", 0}}}}}}) {
    auto msg = read_err(j);
    // Searches for a phrase instead of comparing the whole message, so the text around it may
    // differ between the two widths.
    EXPECT_NE(msg.find("cannot hold precision"), std::string::npos) << msg;
  }
}

TEST(SchemaTypeDisplay, SpellsTypesOneWay) {
  // A nullable child is shown without any mark and a non-null one gets "not null" after its type.
  // Child names and time zones are quoted, a missing zone is left out, and the length of a
  // fixed-size list comes last.
  std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> cases = {
      {arrow::int64(), "Int64"},
      {arrow::large_utf8(), "LargeUtf8"},
      {arrow::utf8(), "Utf8"},
      {arrow::float64(), "Float64"},
      {arrow::decimal128(38, 0), "Decimal128(38, 0)"},
      {arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), "Timestamp(Microsecond, \"UTC\")"},
      {arrow::timestamp(arrow::TimeUnit::MILLI), "Timestamp(Millisecond)"},
      {arrow::list(arrow::int64()), "List(\"item\": Int64)"},
      {arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 3),
       "FixedSizeList(\"item\": Float32 not null, 3)"},
      {arrow::struct_({arrow::field("a", arrow::int64())}), "Struct(\"a\": Int64)"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(type_display(t), text);
}
