/*
 * Checks how a data file's physical column list is built, serialized and matched against a table
 * schema. A ReaderColumns value and the table's legacy names go into of_reader, which yields a
 * PhysicalSchema. That list then makes a round trip through IPC bytes, or goes into
 * FileSchemaMap::make, which pairs table fields with file columns by field id. table() and
 * current_file() describe the same fields from the two sides, so the ids, the vector length and
 * the stored flag in one must agree with the other.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "supertable/schema/physical.h"
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>

using namespace korvel::supertable::schema;

namespace {

// Item nullability and item name are parameters because the identity checks vary them while the
// vector length stays the same.
std::shared_ptr<arrow::DataType> vec_type(int n, bool nullable = false, std::string name = "item") {
  return arrow::fixed_size_list(arrow::field(name, arrow::float32(), nullable), n);
}

// 1 title LargeUtf8 (fts, not stored), 2 body Utf8, 3 emb vector(4).
std::shared_ptr<TableSchema> table() {
  auto s = std::make_shared<TableSchema>();
  FieldIndex::Fts fts;
  fts.stored = false;
  s->fields = {FieldDef{FieldId{1}, "title", arrow::large_utf8(), true, FieldIndex{fts}},
               FieldDef{FieldId{2}, "body", arrow::utf8(), true},
               FieldDef{FieldId{3}, "emb", vec_type(4, true), true, FieldIndex{FieldIndex::Vector{}}}};
  s->last_field_id = 3;
  return s;
}

ReaderColumns current_file() {
  ReaderColumns r;
  r.body = arrow::schema({with_field_id(*arrow::field("_id", arrow::decimal128(38, 0), false), FieldId{0}),
                          with_field_id(*arrow::field("body", arrow::utf8()), FieldId{2})});
  // title is left out of the body schema and listed here with stored false, matching fts.stored in
  // table(). The ids 1 and 3 are those of title and emb, and the final 4 is emb's vector length.
  r.fts = {{"title", 1, false}};
  r.vectors = {{"emb", 3, 4}};
  return r;
}

}  // namespace

TEST(SchemaPhysical, IpcFormRoundTrips) {
  PhysicalSchema p{{{"plain", std::nullopt, arrow::int64(), PhysicalKind::Stored},
                    {"t", FieldId{3}, arrow::large_utf8(), PhysicalKind::FtsIndexOnly},
                    {"v", FieldId{4}, vec_type(8), PhysicalKind::Vector}}};
  std::string ipc = p.to_ipc();
  auto back = PhysicalSchema::from_ipc(ipc);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  // The stream's own schema: nullable fields, metadata in the documented order, no
  // schema metadata.
  auto buf = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(ipc.data()), ipc.size());
  // The Buffer only points at the bytes of ipc and does not own them, so the string must outlive
  // the reader.
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buf)).ValueOrDie();
  auto schema = reader->schema();
  EXPECT_FALSE(schema->metadata());
  // The first column has no field id and is plainly stored, so neither metadata key is written for
  // it.
  EXPECT_FALSE(schema->field(0)->metadata());
  EXPECT_TRUE(schema->field(0)->nullable());
  EXPECT_TRUE(schema->field(2)->nullable());
  EXPECT_EQ(schema->field(1)->metadata()->keys(), (std::vector<std::string>{"PARQUET:field_id", "korvel:physical"}));
  EXPECT_EQ(schema->field(1)->metadata()->values(), (std::vector<std::string>{"3", "fts"}));
  EXPECT_EQ(schema->field(2)->metadata()->values(), (std::vector<std::string>{"4", "vector"}));

  auto bad = PhysicalSchema::from_ipc("not ipc at all");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("physical schema IPC: ")) << bad.error();
}

TEST(SchemaPhysical, UnknownKindIsRefused) {
  // Written by hand: a field whose kind is unknown.
  PhysicalSchema p{{{"v", FieldId{4}, vec_type(8), PhysicalKind::Vector}}};
  std::string ipc = p.to_ipc();
  auto pos = ipc.find("vector");
  ASSERT_NE(pos, std::string::npos);
  // The replacement has the same six bytes as "vector", so lengths and offsets inside the IPC
  // message stay valid and only the kind check can fail.
  ipc.replace(pos, 6, "hnswxx");
  auto r = PhysicalSchema::from_ipc(ipc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "physical schema: unknown column kind 'hnswxx'");
}

TEST(SchemaPhysical, OfReaderAndIdentity) {
  auto t = table();
  LegacyNames legacy{"_id", t};
  auto p = PhysicalSchema::of_reader(current_file(), legacy);
  // The body columns `_id` and `body` come first, then the index-only `title` at position 2, then
  // the vector `emb`.
  ASSERT_EQ(p.columns.size(), 4u);
  EXPECT_EQ(p.columns[2].kind, PhysicalKind::FtsIndexOnly);
  EXPECT_TRUE(p.columns[2].data_type->Equals(*arrow::large_utf8()));
  auto map = FileSchemaMap::make(*t, "_id", p);
  EXPECT_TRUE(map.identity);  // vector item nullability differs but counts as matching

  // A file written before field ids existed resolves names through legacy names; a
  // body column of a dropped field stays without id.
  ReaderColumns old;
  old.body = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0)), arrow::field("__korvel_birth_version", arrow::uint64()),
                            arrow::field("body", arrow::utf8()), arrow::field("gone", arrow::int8())});
  auto po = PhysicalSchema::of_reader(old, legacy);
  // `_id` resolves to 0 and the birth version column to 4294967295, the largest 32-bit value,
  // although table() lists neither. `body` gets 2 through its name.
  EXPECT_EQ(po.columns[0].id->value, 0u);
  EXPECT_EQ(po.columns[1].id->value, 4294967295u);
  EXPECT_EQ(po.columns[2].id->value, 2u);
  EXPECT_FALSE(po.columns[3].id);

  // A stored full-text column is listed once, as a body column.
  ReaderColumns stored = current_file();
  // The stored flag alone makes of_reader skip the fts entry, so the count drops from 4 to 3.
  stored.fts[0].stored = true;
  EXPECT_EQ(PhysicalSchema::of_reader(stored, legacy).columns.size(), 3u);
}

TEST(SchemaPhysical, MapFindsColumnsById) {
  auto t = table();
  auto p = PhysicalSchema::of_reader(current_file(), LegacyNames{"_id", t});

  auto renamed = *t;
  renamed.fields[1].name = "text";
  auto m = FileSchemaMap::make(renamed, "_id", p);
  // Map columns follow the table with `_id` in front, so index 2 is the second field, body. In p,
  // index 2 is title. The match goes by id 2, which is why the old name is still found.
  EXPECT_EQ(m.columns[2].physical->name, "body");
  EXPECT_FALSE(m.identity);

  auto added = *t;
  added.fields.push_back(FieldDef{FieldId{4}, "n", arrow::int8(), true});
  m = FileSchemaMap::make(added, "_id", p);
  // No file column has id 4, so the entry exists without a physical side, and that alone ends
  // identity.
  EXPECT_FALSE(m.columns.back().physical);
  EXPECT_FALSE(m.identity);

  auto retyped = *t;
  retyped.fields[1].data_type = arrow::large_utf8();
  retyped.fields[1].converting_from = arrow::utf8();
  m = FileSchemaMap::make(retyped, "_id", p);
  // The physical side keeps the file's own Utf8 while the table already says LargeUtf8.
  EXPECT_TRUE(m.columns[2].physical->data_type->Equals(*arrow::utf8()));
  EXPECT_FALSE(m.identity);

  auto other_item = *t;
  // An item called "element" instead of "item" does not count as a difference for vectors.
  other_item.fields[2].data_type = vec_type(4, true, "element");
  EXPECT_TRUE(FileSchemaMap::make(other_item, "_id", p).identity);
}
