/*
 * JSON schema patches go through two steps here: merge compares a patch with a table schema and
 * yields a list of SchemaChange values, and apply turns that list into a new TableSchema or
 * refuses it. The helpers build one fixed table and run either the first step or both, so a test
 * states just the patch and what it expects. Later tests feed the result of one apply into the
 * next merge, since field ids, tombstones, conversion marks and the schema version carry over
 * between patches. The last test checks the type rules alone, through classify_type_change.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "supertable/schema/change.h"

using namespace korvel::supertable::schema;
using namespace korvel::supertable::schema::change;
using nlohmann::json;
using K = SchemaError::Kind;
using korvel::Result;

namespace {

// Fields: 1 a Int32, 2 b LargeUtf8 with full-text index, 3 v vector(16), 4 r Utf8 not null.
TableSchema base() {
  // Tests reach into this table both by position and by id, so the order matters: fields[0] is id
  // 1 and fields[3] is id 4. Both caps stay at their defaults.
  TableSchema s;
  auto add = [&](uint32_t id, std::string name, std::shared_ptr<arrow::DataType> t, bool nullable,
                 std::optional<FieldIndex> idx = std::nullopt) {
    FieldDef f;
    f.id = FieldId{id};
    f.name = std::move(name);
    f.data_type = std::move(t);
    f.nullable = nullable;
    f.index = idx;
    s.fields.push_back(f);
  };
  add(1, "a", arrow::int32(), true);
  add(2, "b", arrow::large_utf8(), true, FieldIndex{FieldIndex::Fts{}});
  add(3, "v", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 16), true,
      FieldIndex{FieldIndex::Vector{}});
  add(4, "r", arrow::utf8(), false);
  // The next added field takes the number after this one, so tests that add a column expect id 5.
  // It must match the highest id handed out above.
  s.last_field_id = 4;
  return s;
}

SchemaPatch patch(const std::string& text) {
  auto p = SchemaPatch::from_json(json::parse(text));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so cannot
  // be used in a function that returns one. A document that fails to read is reported and the test
  // goes on with an empty patch.
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error());
  return p ? *p : SchemaPatch{};
}

Result<std::vector<SchemaChange>, SchemaError> merged(const std::string& text, bool empty = true) {
  MergeContext ctx;
  // With v named here, dropping or retyping it is refused as BacksGlobalVectorIndex. Tests that
  // call merge with a default MergeContext do not set this.
  ctx.vector_index_column = "v";
  ctx.table_is_empty = empty;
  return merge(base(), patch(text), ctx);
}

// A refusal from either step comes back as the same error type, so callers see the kind but not
// which step raised it. base() is built anew for merge and for apply; the two must be equal,
// because the changes refer to fields by id.
Result<TableSchema, SchemaError> merge_apply(const std::string& text, bool empty = true) {
  auto c = merged(text, empty);
  if (!c) return korvel::unexpected(c.error());
  return change::apply(base(), *c);
}

}  // namespace

TEST(SchemaPatchDocument, ReadingRules) {
  std::vector<std::pair<std::string, std::string>> refusals = {
      {"[]", "schema patch is not an object"},
      {R"({"fields":[1]})", "field is not an object"},
      {R"({"fields":[{"id":-1,"name":"a"}]})", "field id is not a u32"},
      {R"({"fields":[{"type":"i8"}]})", "field has no name"},
      {R"({"fields":[{"name":"a","type":"int"}]})", "unknown field type 'int'"},
      {R"({"fields":[{"name":"a","index":{"kind":"x"}}]})", "unknown index kind 'x'"},
      {R"({"max_fields":-1})", "max_fields is not a u32"},
      {R"({"max_fields":1.5})", "max_fields is not a u32"},
      {R"({"max_depth":"3"})", "max_depth is not a u32"},
  };
  for (const auto& [doc, msg] : refusals) {
    // The documents are all valid JSON, so json::parse succeeds and the refusal comes from
    // from_json, whose error is plain text and not a SchemaError.
    auto r = SchemaPatch::from_json(json::parse(doc));
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), msg);
  }
  // Strings given for the two flags do not refuse the document, and neither does the unknown key;
  // both flags then test false. This is laxer than for ids, types and caps, where a bad value is
  // an error.
  auto p = patch(R"({"fields":[{"name":"a","nullable":"no","dropped":"yes"}],"ignored":1})");
  ASSERT_EQ(p.fields.size(), 1u);
  EXPECT_FALSE(p.fields[0].nullable);
  EXPECT_FALSE(p.fields[0].dropped);
  // An object in place of the fields array reads as no fields at all, while a non-object inside
  // the array is refused, as in the second case above.
  EXPECT_TRUE(patch(R"({"fields":{}})").fields.empty());
}

TEST(SchemaPatchMerge, RefusalKinds) {
  // An empty text means only the kind is compared. The empty flag goes to table_is_empty; the two
  // NotEmpty cases need it false, as the same tightening is judged by whether rows exist.
  struct Case { std::string patch; bool empty; K kind; std::string text; };
  // The name _id is taken although base() has no such field. For indexes, changing k1 on b and
  // giving a its first index are both IdentityChange, so an existing column can neither gain nor
  // alter one by patch. The last case shows that names are tracked within a patch: the second n
  // collides with the first.
  std::vector<Case> cases = {
      {R"({"fields":[{"name":"_id","type":"i8"}]})", true, K::NameTaken, "the name `_id` is taken by a live column"},
      {R"({"fields":[{"id":9,"name":"z","dropped":true}]})", true, K::UnknownFieldId, "no live column has id 9"},
      {R"({"fields":[{"name":"n"}]})", true, K::TypeRequired, "column `n` is new and needs a type"},
      {R"({"fields":[{"name":"n","type":"i8","nullable":false}]})", false, K::NotEmpty, "column `n` cannot become non-nullable while the table holds rows"},
      {R"({"fields":[{"id":1,"name":"b"}]})", true, K::NameTaken, "the name `b` is taken by a live column"},
      {R"({"fields":[{"name":"b","index":{"kind":"fts","k1":2.0}}]})", true, K::IdentityChange,
       "`index of column `b`` is part of the table's identity and cannot change; create a new table"},
      {R"({"fields":[{"name":"a","index":{"kind":"fts"}}]})", true, K::IdentityChange, ""},
      {R"({"fields":[{"name":"v","dropped":true}]})", true, K::BacksGlobalVectorIndex,
       "column `v` backs the table's vector index and cannot be dropped or retyped"},
      {R"({"fields":[{"name":"v","type":"vector","dim":32}]})", true, K::BacksGlobalVectorIndex, ""},
      {R"({"fields":[{"name":"a","nullable":false}]})", false, K::NotEmpty, ""},
      {R"({"fields":[{"name":"n","type":"i8"},{"name":"n","type":"i8"}]})", true, K::NameTaken, ""},
  };
  for (const auto& c : cases) {
    auto r = merged(c.patch, c.empty);
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error().kind(), c.kind) << c.patch << ": " << r.error().to_string();
    if (!c.text.empty()) EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(SchemaPatchMerge, DerivedChanges) {
  // Restating the schema, dropping an unknown name and an empty patch yield nothing.
  for (const char* p : {"{}", R"({"fields":[{"name":"a","type":"i32"},{"name":"b","index":{"kind":"fts"}}]})",
                        R"({"fields":[{"name":"gone","dropped":true}]})", R"({"max_fields":10000,"max_depth":20})"}) {
    // A change is derived only where the patch differs from the table. The index on b is given
    // without parameters and so equals the default one in base(), and the caps 10000 and 20 equal
    // the defaults.
    auto r = merged(p);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(r->empty()) << p;
  }
  // Applying no changes keeps version 1, so a patch that says nothing new does not create a schema
  // version.
  auto empty = change::apply(base(), std::vector<SchemaChange>{});
  EXPECT_EQ(empty->schema_id, 1u);

  auto r = merged(R"({"fields":[{"name":"a","type":"i64"},{"name":"r","nullable":true},{"name":"n","type":"utf8"}],"max_fields":50})");
  ASSERT_TRUE(r);
  // The comparison covers order as well: changes follow the order of the fields in the patch, and
  // the cap comes last. That order has an effect, since apply works through the list in turn.
  std::vector<SchemaChange> want = {
      SchemaChange::widen(arrow::int64(), FieldId{1}), SchemaChange::make_nullable(FieldId{4}),
      SchemaChange::add("n", std::nullopt, arrow::utf8(), {}, true), SchemaChange::set_max_fields(50)};
  EXPECT_EQ(*r, want);

  // Renaming b to c frees b for a within the same patch.
  auto swap = merge_apply(R"({"fields":[{"id":2,"name":"c"},{"id":1,"name":"b"}]})");
  // An entry with an id addresses that field, and its name is then the new name. Listed the other
  // way round, field 1 would ask for b while field 2 still held it, which RefusalKinds shows as
  // NameTaken.
  ASSERT_TRUE(swap) << swap.error().to_string();
  EXPECT_EQ(swap->find(FieldId{1})->name, "b");
  EXPECT_EQ(swap->find(FieldId{2})->name, "c");
  // Two renames in one apply raise the version by one, from 1 to 2: the version counts applied
  // patches, not single changes.
  EXPECT_EQ(swap->schema_id, 2u);

  // Without an id, a name that is not live adds a field instead of renaming.
  auto added = merge_apply(R"({"fields":[{"name":"x","type":"i8"}]})");
  EXPECT_EQ(added->find("x")->id.value, 5u);
  EXPECT_EQ(added->last_field_id, 5u);
}

TEST(SchemaPatchApply, DropAndReAdd) {
  // Dropping x and retyping it in the same patch aims the type change at the dropped id.
  auto same = merge_apply(R"({"fields":[{"name":"a","dropped":true},{"name":"a","type":"i64"}]})");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), K::UnknownFieldId);

  auto dropped = merge_apply(R"({"fields":[{"name":"a","dropped":true}]})");
  ASSERT_TRUE(dropped);
  // The id of a dropped field is kept as a tombstone. The name a becomes free again, but id 1 does
  // not: the column added below gets 5, one past last_field_id 4.
  EXPECT_EQ(dropped->tombstoned, std::vector<uint32_t>{1});
  auto readd_changes = merge(*dropped, patch(R"({"fields":[{"name":"a","type":"i8"}]})"), MergeContext{});
  ASSERT_TRUE(readd_changes);
  auto readd = change::apply(*dropped, *readd_changes);
  ASSERT_TRUE(readd);
  EXPECT_EQ(readd->find("a")->id.value, 5u);
  // Base is version 1, the drop makes 2 and the new column makes 3.
  EXPECT_EQ(readd->schema_id, 3u);
}

TEST(SchemaPatchApply, WideningsAndConversions) {
  auto widened = merge_apply(R"({"fields":[{"name":"a","type":"i64"}]})");
  ASSERT_TRUE(widened);
  // A widening leaves no mark, in contrast to the conversion below, which records the type it came
  // from.
  EXPECT_FALSE(widened->find("a")->converting_from);

  auto s = base();
  // The field is changed by hand to a non-null Int64, so that going to Int32 is a narrowing and
  // the switch to nullable can be seen.
  s.fields[0].data_type = arrow::int64();
  s.fields[0].nullable = false;
  auto conv = change::apply(s, {SchemaChange::convert(arrow::int32(), FieldId{1})});
  ASSERT_TRUE(conv);
  // During a conversion data_type holds the new type, Int32, and converting_from the old one,
  // Int64. The column also becomes nullable, although it started as non-null.
  EXPECT_TRUE(conv->find("a")->converting_from->Equals(*arrow::int64()));
  EXPECT_TRUE(conv->find("a")->nullable);

  // A third type while converting is refused; going back is accepted.
  auto third = merge(*conv, patch(R"({"fields":[{"name":"a","type":"f64"}]})"), MergeContext{});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), K::ConversionInProgress);
  auto back = merge(*conv, patch(R"({"fields":[{"name":"a","type":"i64"}]})"), MergeContext{});
  ASSERT_TRUE(back);
  // After this step the column is Int64 again and converting_from is Int64 too, so a set mark does
  // not imply that the two types differ.
  auto back_applied = change::apply(*conv, *back);
  ASSERT_TRUE(back_applied);
  // i32 -> i64 is a widening: the mark stays.
  EXPECT_TRUE(back_applied->find("a")->converting_from->Equals(*arrow::int64()));

  // The mark goes away only through this call, which names the field ids to clear and counts as a
  // new schema version.
  auto cleared = with_conversions_cleared(*back_applied, {1});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->find("a")->converting_from);
  EXPECT_EQ(cleared->schema_id, back_applied->schema_id + 1);
  // By now a has lost its mark and b never had one, so a request for ids 1 and 2 is refused.
  EXPECT_FALSE(with_conversions_cleared(*cleared, {1, 2}));
}

TEST(SchemaPatchApply, FullTextIndexFollowsItsColumn) {
  // Converted to a non-string type the index goes; to another string type than
  // LargeUtf8 the change is refused, since no build could index it.
  auto to_int = merge_apply(R"({"fields":[{"name":"b","type":"i64"}]})");
  ASSERT_TRUE(to_int);
  EXPECT_FALSE(to_int->find("b")->index);
  auto to_view = merge_apply(R"({"fields":[{"name":"b","type":"utf8_view"}]})");
  ASSERT_FALSE(to_view);
  EXPECT_EQ(to_view.error().kind(), K::InvalidIndex);

  // A stored document may still hold a full-text index on Utf8: it reads, and widening
  // it to LargeUtf8 keeps the index.
  auto s = base();
  // The index is set directly on r, a Utf8 column, because a patch could not do it: AddChecks
  // shows that a new Utf8 column with a full-text index is refused.
  s.fields[3].index = FieldIndex{FieldIndex::Fts{}};
  auto widened = change::apply(s, {SchemaChange::widen(arrow::large_utf8(), FieldId{4})});
  ASSERT_TRUE(widened);
  EXPECT_TRUE(widened->find("r")->index);
}

TEST(SchemaPatchApply, AddChecks) {
  struct Case { std::string patch; K kind; std::string text; };
  // The bounds on the index parameters are checked from both sides: k1 of 0 is refused and b of
  // 1.5 is refused, while b of 0 is accepted further down. For the caps, one above the limit fails
  // here and the limit itself passes below.
  std::vector<Case> cases = {
      {R"({"fields":[{"name":"n","type":"i64","index":{"kind":"fts"}}]})", K::InvalidIndex,
       "column `n` cannot carry that index: a full-text index needs a string column, not `Int64`"},
      {R"({"fields":[{"name":"n","type":"utf8","index":{"kind":"fts"}}]})", K::InvalidIndex,
       "column `n` cannot carry that index: a full-text index needs a LargeUtf8 column, not `Utf8`"},
      {R"({"fields":[{"name":"n","type":"large_utf8","index":{"kind":"fts","k1":0}}]})", K::InvalidIndex, ""},
      {R"({"fields":[{"name":"n","type":"large_utf8","index":{"kind":"fts","b":1.5}}]})", K::InvalidIndex, ""},
      {R"({"fields":[{"name":"n","type":"vector","dim":4,"index":{"kind":"vector","metric":"cosine"}}]})", K::InvalidIndex,
       "column `n` cannot carry that index: a vector index is declared when the table is created"},
      {R"({"max_fields":100001})", K::CapExceeded, "`max_fields` cannot be 100001; the most this engine admits is 100000"},
      {R"({"max_depth":101})", K::CapExceeded, "`max_depth` cannot be 101; the most this engine admits is 100"},
  };
  for (const auto& c : cases) {
    auto r = merge_apply(c.patch);
    ASSERT_FALSE(r) << c.patch;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (!c.text.empty()) EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_TRUE(merge_apply(R"({"max_fields":100000,"max_depth":100})"));
  EXPECT_TRUE(merge_apply(R"({"fields":[{"name":"n","type":"large_utf8","index":{"kind":"fts","b":0}}]})"));

  // New fields count against the cap in force when they are reached.
  auto s = base();
  // The table has four live fields. Adding x makes five and fits; y would be the sixth and is
  // refused, because the raise to 10 stands after it in the list.
  s.max_fields = 5;
  auto over = change::apply(s, {SchemaChange::add("x", std::nullopt, arrow::int8(), {}, true),
                        SchemaChange::add("y", std::nullopt, arrow::int8(), {}, true),
                        SchemaChange::set_max_fields(10)});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "adding [\"y\"] would take the table over its cap of 5 fields (it has 5); raise `max_fields` in the schema or fix the producer");

  // The type check goes into nested types: the list itself is fine, but its element has width 0,
  // and the message names the column and the inner problem.
  auto bad = change::apply(base(), {SchemaChange::add("x", std::nullopt, arrow::list(arrow::fixed_size_binary(0)), {}, true)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "column `x` has an unusable type: fixed-size binary needs a positive width, not 0");
}

TEST(SchemaTypeChange, FreeWideningsAndConversions) {
  using arrow::field;
  auto ts = arrow::timestamp(arrow::TimeUnit::MICRO);
  struct Case { std::shared_ptr<arrow::DataType> from, to; TypeChange want; };
  // Fitting values are not enough for Free: UInt8 to Int16 and Int32 to Float64 lose nothing, yet
  // they convert. Integers widen freely only within the same signedness, decimals only with the
  // same scale and no less precision, 10,2 to 12,2 but not 12,3. Lists follow their element type
  // and disregard the element's name and nullability, but a change between list and large list
  // converts.
  std::vector<Case> cases = {
      {arrow::null(), arrow::utf8(), TypeChange::Free},
      {arrow::int8(), arrow::int64(), TypeChange::Free},
      {arrow::int16(), arrow::int32(), TypeChange::Free},
      {arrow::uint8(), arrow::uint32(), TypeChange::Free},
      {arrow::float32(), arrow::float64(), TypeChange::Free},
      {arrow::date32(), ts, TypeChange::Free},
      {arrow::date32(), arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), TypeChange::Convert},
      {arrow::binary(), arrow::large_binary(), TypeChange::Free},
      {arrow::utf8(), arrow::large_utf8(), TypeChange::Free},
      {arrow::list(arrow::int8()), arrow::list(field("x", arrow::int8(), false)), TypeChange::Free},
      {arrow::list(arrow::int8()), arrow::list(arrow::int32()), TypeChange::Free},
      {arrow::large_list(arrow::int32()), arrow::large_list(arrow::int64()), TypeChange::Free},
      {arrow::decimal128(10, 2), arrow::decimal128(12, 2), TypeChange::Free},
      {arrow::int64(), arrow::int32(), TypeChange::Convert},
      {arrow::int32(), arrow::uint64(), TypeChange::Convert},
      {arrow::uint8(), arrow::int16(), TypeChange::Convert},
      {arrow::int32(), arrow::float64(), TypeChange::Convert},
      {arrow::utf8(), arrow::utf8_view(), TypeChange::Convert},
      {arrow::list(arrow::int8()), arrow::large_list(arrow::int8()), TypeChange::Convert},
      {arrow::list(arrow::int64()), arrow::list(arrow::int8()), TypeChange::Convert},
      {arrow::date64(), ts, TypeChange::Convert},
      {arrow::float16(), arrow::float32(), TypeChange::Convert},
      {arrow::decimal128(10, 2), arrow::decimal128(12, 3), TypeChange::Convert},
      {arrow::decimal128(12, 2), arrow::decimal128(10, 2), TypeChange::Convert},
      {arrow::fixed_size_list(arrow::float32(), 4), arrow::fixed_size_list(arrow::float32(), 8), TypeChange::Convert},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_type_change(*c.from, *c.to), c.want) << c.from->ToString() << " -> " << c.to->ToString();
}
