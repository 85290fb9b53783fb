/*
 * Checks how Arrow batches are fitted to a table schema. resolve_batch puts one batch into table
 * order and reports the columns it would add, union_schema folds several batches into a following
 * schema, and try_conform reshapes a batch to an exact Arrow schema. The tests share
 * three_fields(), whose non-nullable `a` must be present in a batch given to resolve_batch but not
 * in one given to union_schema. In the refusal tables an empty text means that only the error kind
 * is compared.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include "supertable/schema/resolve.h"

using namespace korvel::supertable::schema;
using namespace korvel::supertable::schema::resolve;
using K = SchemaError::Kind;

namespace {

// id 1 "a" Int64 not null, id 2 "s" Utf8 nullable, id 3 "l" List<Int64>.
TableSchema three_fields() {
  TableSchema s;
  s.fields = {FieldDef{FieldId{1}, "a", arrow::int64(), false},
              FieldDef{FieldId{2}, "s", arrow::utf8(), true},
              FieldDef{FieldId{3}, "l", arrow::list(arrow::int64()), true}};
  // New columns are numbered from here, so the first one added gets id 4.
  s.last_field_id = 3;
  return s;
}

std::shared_ptr<arrow::Array> ints(std::vector<std::optional<int64_t>> v) {
  arrow::Int64Builder b;
  // An empty optional becomes an Arrow null, which lets a test put a null into a column whatever
  // the field declares.
  for (auto x : v) (void)(x ? b.Append(*x) : b.AppendNull());
  return b.Finish().ValueOrDie();
}

// t must be Utf8 or LargeUtf8: whatever is not STRING is cast to LargeStringBuilder without a
// further check.
std::shared_ptr<arrow::Array> strs(std::vector<std::string> v, std::shared_ptr<arrow::DataType> t = arrow::utf8()) {
  std::unique_ptr<arrow::ArrayBuilder> b;
  (void)arrow::MakeBuilder(arrow::default_memory_pool(), t, &b);
  for (auto& x : v) {
    if (t->id() == arrow::Type::STRING) (void)static_cast<arrow::StringBuilder&>(*b).Append(x);
    else (void)static_cast<arrow::LargeStringBuilder&>(*b).Append(x);
  }
  return b->Finish().ValueOrDie();
}

std::shared_ptr<arrow::RecordBatch> batch(std::vector<std::shared_ptr<arrow::Field>> fields,
                                          std::vector<std::shared_ptr<arrow::Array>> cols) {
  // The row count comes from the first column, so the arrays passed in must have equal lengths.
  // RecordBatch::Make does not compare them.
  int64_t rows = cols.empty() ? 0 : cols[0]->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, cols);
}

std::shared_ptr<arrow::KeyValueMetadata> idx(const std::string& json) {
  return arrow::key_value_metadata({"korvel:index"}, {json});
}

}  // namespace

TEST(SchemaResolve, OrdersTableColumnsFirstAndFillsNulls) {
  auto b = batch({arrow::field("new2", arrow::int64()), arrow::field("a", arrow::int64()),
                  arrow::field("new1", arrow::int64(), false, arrow::key_value_metadata({"k"}, {"v"}))},
                 {ints({1, 2}), ints({3, 4}), ints({5, 6})});
  auto r = resolve_batch(b, three_fields(), "_id");
  ASSERT_TRUE(r) << r.error().to_string();
  auto out = r->batch;
  std::vector<std::string> names;
  for (const auto& f : out->schema()->fields()) names.push_back(f->name());
  // Table columns come first in table order, with `s` and `l` filled in, and then the new columns
  // in batch order, so new2 stays ahead of new1.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "s", "l", "new2", "new1"}));
  EXPECT_EQ(out->column(0).get(), b->column(1).get());  // shared, not copied
  // The batch has two rows and no `s`, so the filler column holds two nulls.
  EXPECT_EQ(out->column(1)->null_count(), 2);
  // new1 was declared non-nullable in the batch. Rows the table already holds have no value for
  // it.
  EXPECT_TRUE(out->schema()->field(4)->nullable());  // new columns are always nullable
  EXPECT_EQ(out->schema()->field(4)->metadata()->Get("k").ValueOrDie(), "v");
  ASSERT_EQ(r->additions.size(), 2u);
  EXPECT_EQ(r->additions[0].name, "new2");
  EXPECT_EQ(r->additions[1].metadata, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(SchemaResolve, Refusals) {
  struct Case { std::shared_ptr<arrow::RecordBatch> b; K kind; std::string text; };
  auto list_item_named_x = arrow::list(arrow::field("x", arrow::int64()));
  // Some cases are easy to misread. The list case differs from the table only in its item name,
  // `x`, and is still a type mismatch. The null case declares `a` as nullable, so it is the value
  // that is refused. The `s` batch has zero rows and is still refused for lacking `a`. In the
  // index cases, broken JSON, a negative k1 and text after the closing brace are each refused as
  // an invalid index.
  std::vector<Case> cases = {
      {batch({arrow::field("a", arrow::int64()), arrow::field("_id", arrow::int64())}, {ints({1}), ints({1})}),
       K::NameTaken, "the name `_id` is taken by a live column"},
      {batch({arrow::field("a", arrow::int32())}, {arrow::MakeArrayOfNull(arrow::int32(), 1).ValueOrDie()}),
       K::TypeMismatch, "column `a` is `Int64` but the batch carries `Int32`; apply the schema with the column's type changed to store it"},
      {batch({arrow::field("a", arrow::int64()), arrow::field("l", list_item_named_x)},
             {ints({1}), arrow::MakeArrayOfNull(list_item_named_x, 1).ValueOrDie()}),
       K::TypeMismatch, ""},
      {batch({arrow::field("a", arrow::int64())}, {ints({1, std::nullopt})}), K::NullInNonNullable,
       "column `a` is not nullable and the batch carries a null in it"},
      {batch({arrow::field("s", arrow::utf8())}, {strs({})}), K::MissingColumn,
       "column `a` is not nullable and the batch does not carry it"},
      {batch({arrow::field("a", arrow::int64()), arrow::field("n", arrow::int64(), true, idx("{not json"))}, {ints({1}), ints({1})}),
       K::InvalidIndex, ""},
      {batch({arrow::field("a", arrow::int64()), arrow::field("n", arrow::large_utf8(), true, idx(R"({"kind":"fts","k1":-1})"))},
             {ints({1}), strs({"x"}, arrow::large_utf8())}),
       K::InvalidIndex, ""},
      {batch({arrow::field("a", arrow::int64()), arrow::field("n", arrow::large_utf8(), true, idx(R"({"kind":"fts"} x)"))},
             {ints({1}), strs({"x"}, arrow::large_utf8())}),
       K::InvalidIndex, ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_batch(c.b, three_fields(), "_id");
    ASSERT_FALSE(r) << c.b->schema()->ToString();
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (!c.text.empty()) EXPECT_EQ(r.error().to_string(), c.text);
  }
  auto s = three_fields();
  // The table has 3 fields and the batch brings 2 more, and 3 + 2 = 5 is over the cap of 4. The
  // error names the new columns, the cap and the current count, in that order.
  s.max_fields = 4;
  auto capped = resolve_batch(batch({arrow::field("a", arrow::int64()), arrow::field("x", arrow::int64()), arrow::field("y", arrow::int64())},
                                    {ints({1}), ints({1}), ints({1})}),
                              s, "_id");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), SchemaError::field_cap_exceeded({"x", "y"}, 4, 3));
}

TEST(SchemaResolve, StructsAreNotExtendedByBatches) {
  auto s = three_fields();
  auto st = arrow::struct_({arrow::field("p", arrow::int64())});
  s.fields.push_back(FieldDef{FieldId{4}, "st", st, true});
  // `q` would be accepted as a new top-level column, but inside an existing struct it changes the
  // column's type. `a` is supplied so that its absence cannot be the reason for the refusal.
  auto wider = arrow::struct_({arrow::field("p", arrow::int64()), arrow::field("q", arrow::int64())});
  auto r = resolve_batch(batch({arrow::field("a", arrow::int64()), arrow::field("st", wider)},
                               {ints({1}), arrow::MakeArrayOfNull(wider, 1).ValueOrDie()}),
                         s, "_id");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::TypeMismatch);
}

TEST(SchemaUnion, AddsColumnsWithRequestedIndexes) {
  auto fts = batch({arrow::field("a", arrow::int64()),
                    arrow::field("t", arrow::large_utf8(), false, idx(R"({"kind":"fts","positions":true})"))},
                   {ints({1}), strs({"x"}, arrow::large_utf8())});
  // This batch lacks the non-nullable `a` and carries `_id`. Neither is an error for a union, and
  // `_id` is not added as a field.
  auto plain = batch({arrow::field("_id", arrow::int64()), arrow::field("u", arrow::int8())},
                     {ints({1}), arrow::MakeArrayOfNull(arrow::int8(), 1).ValueOrDie()});
  auto next = union_schema(three_fields(), {fts, plain}, "_id");
  ASSERT_TRUE(next) << next.error().to_string();
  ASSERT_TRUE(next->has_value());
  const TableSchema& s = **next;
  EXPECT_EQ(s.schema_id, 2u);
  ASSERT_TRUE(s.find("t"));
  // Ids continue from last_field_id 3 across the batches: `t` from the first gets 4 and `u` from
  // the second gets 5.
  EXPECT_EQ(s.find("t")->id.value, 4u);
  EXPECT_TRUE(s.find("t")->nullable);
  EXPECT_TRUE(s.find("t")->index->fts()->positions);
  // The index request is parsed into the field's index, and its raw metadata entry is kept as
  // well.
  EXPECT_EQ(s.find("t")->metadata.count("korvel:index"), 1u);
  EXPECT_EQ(s.find("u")->id.value, 5u);

  auto none = union_schema(three_fields(), {batch({arrow::field("a", arrow::int64())}, {ints({1})})}, "_id");
  ASSERT_TRUE(none);
  // Success with an empty optional means that no column was new, so callers must check the result
  // twice: once for an error and once for a schema.
  EXPECT_FALSE(none->has_value());
}

TEST(SchemaUnion, Refusals) {
  struct Case { std::vector<std::shared_ptr<arrow::RecordBatch>> batches; K kind; std::string text; };
  auto n1 = batch({arrow::field("n", arrow::int64())}, {ints({1})});
  auto n2 = batch({arrow::field("n", arrow::utf8())}, {strs({"x"})});
  // In the first case the table has no `n`. The first batch adds it as Int64, and the second is
  // then compared with that pending column. Full-text requests are accepted on LargeUtf8 only:
  // Utf8 and the string view type are refused like Int64. A vector index is refused even on a
  // fitting Float32 column, because it can only be declared at table creation.
  std::vector<Case> cases = {
      {{n1, n2}, K::TypeMismatch, "column `n` is `Int64` but the batch carries `Utf8`; apply the schema with the column's type changed to store it"},
      {{batch({arrow::field("n", arrow::int64(), true, idx(R"({"kind":"fts"})"))}, {ints({1})})}, K::InvalidIndex,
       "column `n` cannot carry that index: a full-text index needs a string column, not `Int64`"},
      {{batch({arrow::field("n", arrow::utf8(), true, idx(R"({"kind":"fts"})"))}, {strs({"x"})})}, K::InvalidIndex,
       "column `n` cannot carry that index: a full-text index needs a LargeUtf8 column, not `Utf8`"},
      {{batch({arrow::field("n", arrow::utf8_view(), true, idx(R"({"kind":"fts"})"))}, {arrow::MakeArrayOfNull(arrow::utf8_view(), 1).ValueOrDie()})}, K::InvalidIndex, ""},
      {{batch({arrow::field("v", arrow::fixed_size_list(arrow::float32(), 4), true, idx(R"({"kind":"vector","metric":"cosine"})"))},
              {arrow::MakeArrayOfNull(arrow::fixed_size_list(arrow::float32(), 4), 1).ValueOrDie()})},
       K::InvalidIndex, "column `v` cannot carry that index: a vector index is declared when the table is created"},
      {{batch({arrow::field("a", arrow::int32())}, {arrow::MakeArrayOfNull(arrow::int32(), 1).ValueOrDie()})}, K::TypeMismatch, ""},
  };
  for (const auto& c : cases) {
    auto r = union_schema(three_fields(), c.batches, "_id");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    if (!c.text.empty()) EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(SchemaConform, ReshapesToTarget) {
  auto b = batch({arrow::field("a", arrow::int64()), arrow::field("extra", arrow::int64())}, {ints({1, 2}), ints({3, 4})});
  auto target = arrow::schema({arrow::field("a", arrow::int64(), false, arrow::key_value_metadata({"PARQUET:field_id"}, {"1"})),
                               arrow::field("n", arrow::utf8())});
  auto r = try_conform(b, target);
  ASSERT_TRUE(r);
  // Passing true compares metadata too, so the field id entry of the target must have reached the
  // result. `extra` is dropped because the target does not name it.
  EXPECT_TRUE((*r)->schema()->Equals(*target, true));
  EXPECT_EQ((*r)->column(1)->null_count(), 2);
  auto same = try_conform(*r, target);
  // A batch that already has the target schema comes back as the same object, with no rebuild.
  EXPECT_EQ(same->get(), r->get());

  auto strict = arrow::schema({arrow::field("m", arrow::int64(), false)});
  auto empty = batch({arrow::field("a", arrow::int64())}, {ints({})});
  // With zero rows, a missing non-nullable column needs no nulls, so it can be created empty. With
  // the two rows of b the same target is refused.
  EXPECT_TRUE(try_conform(empty, strict));
  auto refused = try_conform(b, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::NullInNonNullable);
}
