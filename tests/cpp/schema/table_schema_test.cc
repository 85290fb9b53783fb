/*
 * Pins the stored text of a table schema and the rules for reading it back, down to exact JSON
 * bytes and error messages. One fixture builds a four-field table from an Arrow schema plus index
 * options; the golden-document, Arrow-schema and legacy-name tests start from it. Other tests feed
 * hand-written JSON to the readers, which return a value or an error text, so a reworded message
 * fails here. The last tests cover field ids: their decimal text, their place in Arrow field
 * metadata and their removal from a record batch.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "superfile/builder/options.h"
#include "supertable/schema/table_schema.h"

using namespace korvel::supertable::schema;
using korvel::superfile::builder::FtsConfig;
using korvel::superfile::builder::VectorConfig;
using nlohmann::json;

namespace {

// Ids are assigned from 1 in schema order, so title is 1, body 2, emb 3 and price 4; later tests
// rely on these numbers. The title metadata is given with z before a to show that keys come out
// sorted.
TableSchema declared() {
  auto user = arrow::schema({
      arrow::field("title", arrow::large_utf8(), false,
                   arrow::key_value_metadata({"z", "a"}, {"1", "2"})),
      arrow::field("body", arrow::large_utf8()),
      arrow::field("emb", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 16)),
      arrow::field("price", arrow::decimal128(10, 2)),
  });
  // Switching off the stemmer or stopwords leaves that key out of the document, while positions
  // and stored are written even when false.
  FtsConfig title{.name = "title", .k1 = 1.2f, .b = 0.75f, .stopwords = true, .stemmer = false, .positions = true, .stored = true};
  FtsConfig body{.name = "body", .k1 = 2.0f, .b = 0.5f, .stopwords = false, .stemmer = true, .positions = false, .stored = false};
  VectorConfig emb{.column = "emb", .dim = 16, .rot_seed = 42};
  emb.metric = Metric::L2Sq;
  emb.rerank_codec = RerankCodec::Fp32;
  return TableSchema::from_options(*user, {title, body}, {emb});
}

}  // namespace

// The comparison is on bytes, so key order and number formatting count. Keys are alphabetical
// because nlohmann::json keeps objects in a std::map. The float 1.2f widened to double prints as
// 1.2000000476837158, while 0.75, 0.5 and 2.0 are exact in binary.
TEST(SchemaDocument, GoldenDocumentOfADeclaredTable) {
  const std::string golden =
      R"({"fields":[)"
      R"({"id":1,"index":{"analyzer":"standard","b":0.75,"k1":1.2000000476837158,"kind":"fts","positions":true,"stopwords":"english","stored":true},"metadata":{"a":"2","z":"1"},"name":"title","nullable":false,"type":"large_utf8"},)"
      R"({"id":2,"index":{"analyzer":"standard","b":0.5,"k1":2.0,"kind":"fts","positions":false,"stemmer":"english","stored":false},"name":"body","nullable":true,"type":"large_utf8"},)"
      R"({"dim":16,"id":3,"index":{"kind":"vector","metric":"l2sq","rerank_codec":"fp32","rot_seed":"42"},"name":"emb","nullable":true,"type":"vector"},)"
      R"({"id":4,"name":"price","nullable":true,"precision":10,"scale":2,"type":"decimal"}],)"
      R"("last_field_id":4,"max_depth":20,"max_fields":10000,"schema_id":1,"tombstoned":[]})";
  TableSchema s = declared();
  EXPECT_EQ(s.to_json().dump(), golden);
  auto back = TableSchema::from_json(json::parse(golden));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(back->to_json().dump(), golden);
}

// field_to_json does not check that the parts fit together: a full-text index on a timestamp is
// written as given.
TEST(SchemaDocument, KeyOrderOfAFieldWithEveryKey) {
  FieldDef f;
  f.id = FieldId{7};
  f.name = "n";
  f.data_type = arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  f.converting_from = arrow::int64();
  f.index = FieldIndex{FieldIndex::Fts{}};
  f.metadata = {{"k", "v"}};
  EXPECT_EQ(field_to_json(f).dump(),
            R"({"converting_from":{"type":"i64"},"id":7,"index":{"analyzer":"standard","b":0.75,"k1":1.2000000476837158,"kind":"fts","positions":false,"stored":true},"metadata":{"k":"v"},"name":"n","nullable":true,"type":"timestamp_us","tz":"UTC"})");
}

// A document may leave out max_fields, max_depth and tombstoned; the reader fills in 10000, 20 and
// an empty list, and the writer then spells them out.
TEST(SchemaDocument, ReadingDefaultsAndRefusals) {
  auto minimal = TableSchema::from_json(json::parse(R"({"schema_id":3,"last_field_id":0,"fields":[]})"));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->max_fields, 10000u);
  EXPECT_EQ(minimal->max_depth, 20u);
  EXPECT_EQ(minimal->to_json().dump(),
            R"({"fields":[],"last_field_id":0,"max_depth":20,"max_fields":10000,"schema_id":3,"tombstoned":[]})");
  auto t = TableSchema::from_json(json::parse(R"({"schema_id":1,"last_field_id":0,"fields":[],"tombstoned":"x"})"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tombstoned.empty());

  // A number that is present but out of range gets the same message as a missing one. For
  // max_depth that covers -1, 2.5 and 4294967296, which is 2^32 and so one more than a u32 holds.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "schema document is not an object"},
      {R"({"last_field_id":0,"fields":[]})", "schema document has no schema_id"},
      {R"({"schema_id":-1,"last_field_id":0,"fields":[]})", "schema document has no schema_id"},
      {R"({"schema_id":1,"fields":[]})", "schema document has no last_field_id"},
      {R"({"schema_id":1,"last_field_id":0,"fields":[],"max_depth":-1})", "schema document has no max_depth"},
      {R"({"schema_id":1,"last_field_id":0,"fields":[],"max_depth":4294967296})", "schema document has no max_depth"},
      {R"({"schema_id":1,"last_field_id":0,"fields":[],"max_depth":2.5})", "schema document has no max_depth"},
      {R"({"schema_id":1,"last_field_id":0,"fields":[],"max_fields":"9"})", "schema document has no max_fields"},
      {R"({"schema_id":1,"last_field_id":0})", "schema document has no fields"},
      {R"({"schema_id":1,"last_field_id":0,"fields":[],"tombstoned":[1,"2"]})", "tombstoned id is not a u32"},
      {R"({"schema_id":1,"last_field_id":1,"fields":[3]})", "field is not an object"},
      {R"({"schema_id":1,"last_field_id":1,"fields":[{"name":"a","type":"i8"}]})", "field has no id"},
      {R"({"schema_id":1,"last_field_id":1,"fields":[{"id":1,"type":"i8"}]})", "field has no name"},
      {R"({"schema_id":1,"last_field_id":1,"fields":[{"id":1,"name":"a"}]})", "field has no type"},
      {R"({"schema_id":1,"last_field_id":1,"fields":[{"id":1,"name":"a","type":"i8","converting_from":1}]})", "converting_from is not an object"},
      {R"({"schema_id":1,"last_field_id":1,"fields":[{"id":1,"name":"a","type":"i8","metadata":{"k":1}}]})", "metadata value for `k` is not a string"},
  };
  for (const auto& [doc, msg] : cases) {
    auto r = TableSchema::from_json(json::parse(doc));
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), msg) << doc;
  }
  // Unlike the refusals above, a nullable of the wrong kind falls back to true and metadata that
  // is not an object reads as empty. A non-string value inside a metadata object is still an
  // error.
  auto loose = TableSchema::from_json(json::parse(
      R"({"schema_id":1,"last_field_id":1,"fields":[{"id":1,"name":"a","type":"i8","nullable":"yes","metadata":5}]})"));
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->fields[0].nullable);
  EXPECT_TRUE(loose->fields[0].metadata.empty());
}

TEST(SchemaDocument, IndexObjects) {
  auto fts = index_from_json(json{{"kind", "fts"}});
  ASSERT_TRUE(fts);
  EXPECT_EQ(*fts->fts(), FieldIndex::Fts{});
  EXPECT_EQ(index_to_json(*fts).dump(),
            R"({"analyzer":"standard","b":0.75,"k1":1.2000000476837158,"kind":"fts","positions":false,"stored":true})");
  EXPECT_TRUE(index_from_json(json{{"kind", "fts"}, {"analyzer", 3}}));
  auto null_sw = index_from_json(json{{"kind", "fts"}, {"stopwords", nullptr}});
  ASSERT_TRUE(null_sw);
  EXPECT_EQ(null_sw->fts()->stopwords, Stopwords::None);

  // Besides kind, metric is the one key a vector index must give. Changing the default seed or
  // codec would change how short documents are read.
  auto vec = index_from_json(json{{"kind", "vector"}, {"metric", "cosine"}});
  ASSERT_TRUE(vec);
  EXPECT_EQ(vec->vector()->rot_seed, 6840227782638526189ull);
  EXPECT_EQ(vec->vector()->rerank_codec, RerankCodec::Sq16);
  // rot_seed may be a decimal string, with an optional leading plus, or a JSON integer.
  // 18446744073709551615 is 2^64 - 1, the largest value that fits.
  EXPECT_EQ(index_from_json(json{{"kind", "vector"}, {"metric", "negdot"}, {"rot_seed", "+12"}})->vector()->rot_seed, 12u);
  EXPECT_EQ(index_from_json(json{{"kind", "vector"}, {"metric", "negdot"}, {"rot_seed", 18446744073709551615ull}})->vector()->rot_seed,
            18446744073709551615ull);

  // A bad seed has two messages: a string is quoted back, as with 18446744073709551616, which is
  // 2^64 and one too large, while a number such as -1 or 1.5 is not.
  std::vector<std::pair<json, std::string>> refusals = {
      {json::array(), "index is not an object"},
      {json{{"kind", 1}}, "index has no kind"},
      {json{{"kind", "hnsw"}}, "unknown index kind 'hnsw'"},
      {json{{"kind", "fts"}, {"analyzer", "standard+stop=english"}},
       "index uses the removed analyzer 'standard+stop=english'; copy the table's rows out with korvel 0.10.0 before upgrading, then re-create it under \"standard\""},
      {json{{"kind", "fts"}, {"stopwords", "french"}}, "index has an unknown stopwords 'french'"},
      {json{{"kind", "fts"}, {"stemmer", "porter"}}, "index has an unknown stemmer 'porter'"},
      {json{{"kind", "fts"}, {"positions", "yes"}}, "index positions is not a boolean"},
      {json{{"kind", "fts"}, {"k1", "1"}}, "index k1 is not a number"},
      {json{{"kind", "vector"}}, "index has no metric"},
      {json{{"kind", "vector"}, {"metric", "dot"}}, "index has an unknown metric 'dot'"},
      {json{{"kind", "vector"}, {"metric", "l2sq"}, {"rot_seed", "18446744073709551616"}},
       "index rot_seed '18446744073709551616' is not a u64"},
      {json{{"kind", "vector"}, {"metric", "l2sq"}, {"rot_seed", "1a"}}, "index rot_seed '1a' is not a u64"},
      {json{{"kind", "vector"}, {"metric", "l2sq"}, {"rot_seed", -1}}, "index rot_seed is not a u64"},
      {json{{"kind", "vector"}, {"metric", "l2sq"}, {"rot_seed", 1.5}}, "index rot_seed is not a u64"},
  };
  for (const auto& [j, msg] : refusals) {
    auto r = index_from_json(j);
    ASSERT_FALSE(r) << j.dump();
    EXPECT_EQ(r.error(), msg);
  }
  auto codec = index_from_json(json{{"kind", "vector"}, {"metric", "l2sq"}, {"rerank_codec", "sq4"}});
  ASSERT_FALSE(codec);
  EXPECT_TRUE(codec.error().starts_with("index rerank_codec: "));
}

TEST(SchemaDocument, DerivedArrowSchemas) {
  TableSchema s = declared();
  auto user = s.user_schema();
  ASSERT_EQ(user->num_fields(), 4);
  EXPECT_FALSE(field_id_of(*user->field(0)));
  EXPECT_EQ(user->field(0)->metadata()->ToString(), arrow::key_value_metadata({"a", "z"}, {"2", "1"})->ToString());

  // The id column is put first and the vector field emb is left out. body stays although its index
  // is not stored; stored_schema is the one that drops it.
  auto scalar = s.scalar_schema("_id");
  std::vector<std::string> names;
  for (const auto& f : scalar->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "title", "body", "price"}));
  EXPECT_TRUE(scalar->field(0)->type()->Equals(*arrow::decimal128(38, 0)));
  EXPECT_FALSE(scalar->field(0)->nullable());
  // The id column uses field id 0, below the declared fields. Position and id part ways after the
  // dropped vector: price is at index 3 but keeps id 4.
  EXPECT_EQ(field_id_of(*scalar->field(0))->value, 0u);
  EXPECT_EQ(field_id_of(*scalar->field(3))->value, 4u);
  EXPECT_EQ(scalar->field(1)->metadata()->size(), 1);  // only the field id

  auto stored = s.stored_schema("_id");
  names.clear();
  for (const auto& f : stored->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "title", "price"}));

  auto other = arrow::schema({arrow::field("unknown", arrow::int8()), arrow::field("title", arrow::utf8())},
                             arrow::key_value_metadata({"m"}, {"v"}));
  // Matching goes by name and ignores the type: title is utf8 here and large_utf8 in the table,
  // yet still gets id 1. An unknown column is left without metadata.
  auto stamped = s.stamp_field_ids(*other, "_id");
  EXPECT_FALSE(stamped->field(0)->metadata());
  EXPECT_EQ(field_id_of(*stamped->field(1))->value, 1u);
  EXPECT_EQ(stamped->metadata()->Get("m").ValueOrDie(), "v");
}

TEST(SchemaFieldIds, KeysAndLegacyNames) {
  // With no legacy names passed, the whole text must parse as a u32; 4294967296 is one past the
  // maximum.
  for (const char* bad : {"", "+", "-", "-5", "4294967296", "1a", " 1"})
    EXPECT_FALSE(parse_wire_key(bad, nullptr)) << bad;
  // Reading accepts a plus sign and leading zeros that wire_key does not write, so different texts
  // can name one field.
  EXPECT_EQ(parse_wire_key("+7", nullptr)->value, 7u);
  EXPECT_EQ(parse_wire_key("007", nullptr)->value, 7u);
  EXPECT_EQ(parse_wire_key("4294967295", nullptr)->value, 4294967295u);
  EXPECT_EQ(wire_key(FieldId{0}), "0");
  EXPECT_EQ(wire_key(FieldId{17}), "17");
  // The literal is split because \x1F followed directly by c and a would be read as one longer hex
  // escape.
  EXPECT_EQ(FieldId::term_key(FieldId{17}, "cat"), std::string("17\x1F" "cat"));
  EXPECT_EQ(FieldId{3}.debug_string(), "FieldId(3)");

  auto s = std::make_shared<TableSchema>(declared());
  s->fields[1].name = "_id";  // a live field named like the id column
  LegacyNames legacy{"_id", s};
  // The renamed field has id 2, but the id column's name takes precedence and gives 0.
  EXPECT_EQ(legacy.resolve("_id")->value, 0u);
  EXPECT_EQ(legacy.resolve("__korvel_birth_version")->value, 4294967295u);
  EXPECT_EQ(legacy.resolve("price")->value, 4u);
  EXPECT_FALSE(legacy.resolve("gone"));
  EXPECT_EQ(parse_wire_key("title", &legacy)->value, 1u);

  auto f = with_field_id(*arrow::field("a", arrow::int8(), true, arrow::key_value_metadata({"PARQUET:field_id", "x"}, {"9", "y"})), FieldId{5});
  EXPECT_EQ(field_id_of(*f)->value, 5u);
  EXPECT_EQ(f->metadata()->Get("x").ValueOrDie(), "y");
}

TEST(SchemaFieldIds, StripFieldIds) {
  auto plain = arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::int8())}), 0,
                                        {arrow::MakeArrayOfNull(arrow::int8(), 0).ValueOrDie()});
  // Pointers are compared: a batch with no ids to remove comes back as the same object, not a
  // copy.
  EXPECT_EQ(strip_field_ids(plain).get(), plain.get());
  auto schema = arrow::schema(
      {with_field_id(*arrow::field("a", arrow::int8(), true, arrow::key_value_metadata({"k"}, {"v"})), FieldId{1}),
       with_field_id(*arrow::field("b", arrow::int8()), FieldId{2})},
      arrow::key_value_metadata({"s"}, {"t"}));
  auto b = arrow::RecordBatch::Make(schema, 0, {plain->column(0), plain->column(0)});
  auto stripped = strip_field_ids(b);
  EXPECT_FALSE(field_id_of(*stripped->schema()->field(0)));
  EXPECT_EQ(stripped->schema()->field(0)->metadata()->Get("k").ValueOrDie(), "v");
  EXPECT_FALSE(field_id_of(*stripped->schema()->field(1)));
  EXPECT_EQ(stripped->schema()->metadata()->Get("s").ValueOrDie(), "t");
}
