// Adapting an input superfile's surviving rows to the build schema through a file schema
// map: renamed, retyped and added columns; a map that names a body column the read batch
// lacks must fail rather than fill the column with nulls.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <roaring/roaring.hh>

#include <functional>

#include "superfile/builder/superfile_builder.h"
#include "superfile/reader/physical_columns.h"
#include "superfile/reader/superfile_reader.h"
#include "supertable/schema/physical.h"
#include "supertable/schema/table_schema.h"
#include "test_support.h"

namespace sb = korvel::superfile::builder;
namespace sch = korvel::supertable::schema;
namespace footer = korvel::superfile::format::footer;
using korvel::superfile::error::BuildError;
using korvel::superfile::reader::SuperfileReader;
using korvel::superfile::testing::rows_batch;
using korvel::superfile::testing::rows_schema;
using K = BuildError::Kind;

namespace {

std::shared_ptr<arrow::Field> with_id(std::string name, std::shared_ptr<arrow::DataType> type, uint32_t id,
                                    bool nullable = true) {
  return sch::with_field_id(arrow::Field(std::move(name), std::move(type), nullable), sch::FieldId{id});
}

// Ten rows of (_id, title, n) with field ids 0, 1, 2.
std::shared_ptr<SuperfileReader> input() {
  sb::BuilderOptions o(rows_schema(), "_id", {}, {});
  auto b = sb::SuperfileBuilder::create(o);
  EXPECT_TRUE(b.has_value());
  EXPECT_TRUE(b->add_batch_ids_only(rows_batch(0, 10, o.schema)).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  EXPECT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*b), dst).has_value());
  auto r = SuperfileReader::open_with(korvel::utils::Bytes::copy_of(out), true);
  EXPECT_TRUE(r.has_value());
  return *r;
}

sch::PhysicalColumn stored(std::string name, std::shared_ptr<arrow::DataType> type, uint32_t id) {
  return {std::move(name), sch::FieldId{id}, std::move(type), sch::PhysicalKind::Stored};
}

// The table after a rename of title to headline, a conversion of n to float64 and an
// added column `added`: the file still holds title and n as int64.
struct Evolved {
  std::shared_ptr<arrow::Schema> schema = arrow::schema(
      {with_id("_id", arrow::decimal128(38, 0), 0, false), with_id("headline", arrow::large_utf8(), 1),
       with_id("n", arrow::float64(), 2), with_id("added", arrow::int32(), 3)});
  sch::FileSchemaMap map{{{sch::FieldId{0}, "_id", arrow::decimal128(38, 0), stored("_id", arrow::decimal128(38, 0), 0)},
                          {sch::FieldId{1}, "headline", arrow::large_utf8(), stored("title", arrow::large_utf8(), 1)},
                          {sch::FieldId{2}, "n", arrow::float64(), stored("n", arrow::int64(), 2)},
                          {sch::FieldId{3}, "added", arrow::int32(), std::nullopt}},
                         false};
  sb::BuilderOptions options() const { return sb::BuilderOptions(schema, "_id", {}, {}); }
};

}  // namespace

TEST(SuperfileAdaptTest, RenamedRetypedAndAddedColumnsThroughTheMap) {
  auto rd = input();
  Evolved ev;
  auto deleted = std::make_shared<Roaring>();
  deleted->add(0);
  deleted->add(7);
  auto got = sb::adapted_batch(*rd, deleted, &ev.map, ev.options());
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  const auto& b = **got;
  ASSERT_EQ(b.num_rows(), 8);
  EXPECT_TRUE(b.schema()->Equals(*ev.schema, /*check_metadata=*/false));
  auto headline = std::static_pointer_cast<arrow::LargeStringArray>(b.column(1));
  auto n = std::static_pointer_cast<arrow::DoubleArray>(b.column(2));
  EXPECT_EQ(headline->GetView(0), "title 1");
  EXPECT_EQ(n->Value(0), 10.0);
  EXPECT_EQ(headline->GetView(7), "title 9");
  EXPECT_EQ(n->Value(7), 90.0);
  EXPECT_EQ(b.column(3)->null_count(), 8);
}

TEST(SuperfileAdaptTest, RefusalsNameTheirCause) {
  auto rd = input();
  struct Case {
    const char* what;
    std::function<void(Evolved&)> change;
    K kind;
    std::string text;  // part of the message
  };
  const std::vector<Case> cases = {
      // A stale map naming a body column the file does not hold: never nulls.
      {"mapped column missing from the batch",
       [](Evolved& e) { e.map.columns[2].physical->name = "count"; }, K::SchemaMismatch,
       "(file column `count` was not read for table column `n`)"},
      {"cast failure", [](Evolved& e) { e.map.columns[2].physical = stored("title", arrow::large_utf8(), 2); },
       K::SchemaMismatch, "Failed to parse string"},
      {"non-nullable added column",
       [](Evolved& e) {
         e.schema = arrow::schema({e.schema->field(0), e.schema->field(1), e.schema->field(2),
                                   with_id("added", arrow::int32(), 3, false)});
       },
       K::SchemaMismatch, "(column `added` is not nullable but the file does not hold it)"},
  };
  for (const auto& c : cases) {
    Evolved ev;
    c.change(ev);
    auto got = sb::adapted_batch(*rd, nullptr, &ev.map, ev.options());
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    EXPECT_NE(got.error().to_string().find(c.text), std::string::npos) << c.what << ": " << got.error().to_string();
  }

  // The id column is checked before anything is read, map or not.
  Evolved ev;
  auto other = arrow::schema({with_id("key", arrow::decimal128(38, 0), 0, false), ev.schema->field(1)});
  const std::vector<const sch::FileSchemaMap*> maps = {&ev.map, nullptr};
  for (const sch::FileSchemaMap* map : maps) {
    auto got = sb::adapted_batch(*rd, nullptr, map, sb::BuilderOptions(other, "key", {}, {}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, K::IdColumnMismatch);
  }
}

TEST(SuperfileAdaptTest, WithoutAMapOnlyTheSameFieldsPass) {
  auto rd = input();
  // The same fields come back unchanged; an identity map changes nothing either.
  sb::BuilderOptions same(rows_schema(), "_id", {}, {});
  auto plain = sb::adapted_batch(*rd, nullptr, nullptr, same);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->num_rows(), 10);
  // A differing schema without a map is a mismatch naming both schemas.
  Evolved ev;
  auto got = sb::adapted_batch(*rd, nullptr, nullptr, ev.options());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::SchemaMismatch);
  EXPECT_NE(got.error().to_string().find("headline"), std::string::npos);
  EXPECT_NE(got.error().to_string().find("title"), std::string::npos);
  // A map marked identity whose file differs is still adapted through it.
  ev.map.identity = true;
  auto via = sb::adapted_batch(*rd, nullptr, &ev.map, ev.options());
  ASSERT_TRUE(via.has_value()) << via.error().to_string();
  EXPECT_EQ((*via)->column(3)->null_count(), 10);
}

// A real superfile with a stored and an index-only full-text column and a vector column:
// its physical schema lists each once, in body, index-only, vector order, and a table
// schema mapped onto it reads the index-only column as nulls.
TEST(SuperfileAdaptTest, PhysicalSchemaOfAReaderAndItsMap) {
  auto schema = arrow::schema({with_id("_id", arrow::decimal128(38, 0), 0, false), with_id("title", arrow::large_utf8(), 1),
                               with_id("body", arrow::large_utf8(), 2), with_id("n", arrow::int64(), 3)});
  sb::FtsConfig title{.name = "title"}, body{.name = "body", .stored = false};
  sb::VectorConfig emb{.column = "emb", .dim = 16};
  auto o = sb::BuilderOptions(schema, "_id", {title, body}, {emb}).with_field_ids_outside_schema(
      std::map<std::string, uint32_t>{{"emb", 4}});
  auto b = sb::SuperfileBuilder::create(o);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  auto rows = rows_batch(0, 6);
  auto batch = arrow::RecordBatch::Make(schema, 6, {rows->column(0), rows->column(1), rows->column(1), rows->column(2)});
  std::vector<float> vectors(6 * 16, 0.5f);
  std::vector<std::span<const float>> spans = {vectors};
  ASSERT_TRUE(b->add_batch(batch, spans, true).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  ASSERT_TRUE(sb::SuperfileBuilder::finish_to(std::move(*b), dst).has_value());
  auto rd = SuperfileReader::open_with(korvel::utils::Bytes::copy_of(out), true);
  ASSERT_TRUE(rd.has_value());

  auto ps = korvel::superfile::reader::physical_schema_of(**rd, sch::LegacyNames{"_id", nullptr});
  const sch::PhysicalSchema want{
      {stored("_id", arrow::decimal128(38, 0), 0), stored("title", arrow::large_utf8(), 1),
       stored("n", arrow::int64(), 3),
       {"body", sch::FieldId{2}, arrow::large_utf8(), sch::PhysicalKind::FtsIndexOnly},
       {"emb", sch::FieldId{4}, arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), 16),
        sch::PhysicalKind::Vector}}};
  EXPECT_EQ(ps, want);
  auto back = sch::PhysicalSchema::from_ipc(ps.to_ipc());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ps);

  sch::TableSchema table;
  table.fields = {{sch::FieldId{1}, "title", arrow::large_utf8()},
                  {sch::FieldId{2}, "body", arrow::large_utf8()},
                  {sch::FieldId{3}, "n", arrow::int64()}};
  const auto map = sch::FileSchemaMap::make(table, "_id", ps);
  // Names and types agree, so the map is the identity, yet the Parquet body lacks `body`:
  // the batch is still adapted through the map.
  EXPECT_TRUE(map.identity);
  auto got = sb::adapted_batch(**rd, nullptr, &map, o);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ((*got)->column(2)->null_count(), 6);
  EXPECT_TRUE((*got)->column(1)->Equals(*rows->column(1)));
  EXPECT_TRUE((*got)->column(3)->Equals(*rows->column(2)));
}
