/*
 * Exercises the superfile builder from its options to the finished bytes. The path under test is:
 * options are checked by create, batches are added and counted, and finish_to consumes the builder
 * and writes a Parquet body, the packed ids and a footer of krv key-value entries. Other tests
 * cover the pieces on that path directly, namely float and JSON text, field ids, column name rules
 * and the compatibility check for recorded full-text columns. Failures are told apart by error
 * kind or by a part of the message, and the last test writes sample files only on request.
 */
#include <gtest/gtest.h>

#include <arrow/io/memory.h>
#include <parquet/arrow/reader.h>

#include <cstdlib>
#include <fstream>

#include "superfile/builder/footer_kvs.h"
#include "superfile/builder/superfile_builder.h"
#include "superfile/ids/packed_ids.h"
#include "supertable/schema/table_schema.h"
#include "support/temp_dir.h"
#include "test_support.h"
#include "utils/int128.h"

namespace sb = korvel::superfile::builder;
namespace footer = korvel::superfile::format::footer;
using korvel::superfile::error::BuildError;
using korvel::superfile::testing::rows_batch;
using korvel::superfile::testing::rows_schema;
using K = BuildError::Kind;

namespace {

// Options with `_id` as the id column and no full-text or vector columns, so files built from them
// hold no index regions.
sb::BuilderOptions opts(std::shared_ptr<arrow::Schema> s = rows_schema()) {
  return sb::BuilderOptions(std::move(s), "_id", {}, {});
}

// Runs create, add and finish in one go and returns the file bytes. It uses EXPECT because the
// fatal ASSERT macros do not compile in a function that returns a value. `res` is filled only when
// finishing succeeds.
std::vector<uint8_t> build(std::vector<std::shared_ptr<arrow::RecordBatch>> batches, sb::SpliceResult* res = nullptr,
                           sb::BuilderOptions o = opts()) {
  auto b = sb::SuperfileBuilder::create(std::move(o));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
  for (auto& batch : batches) EXPECT_TRUE(b->add_batch_ids_only(batch).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (res && r) *res = *r;
  return out;
}

}  // namespace

TEST(SuperfileKvsTest, FloatText) {
  struct Case {
    float v;
    const char* text;
  };
  // The cases sit on both sides of the switch to exponent form: 0.0001 stays plain while 1e-5 does
  // not, and 9.999999e15 is written out in full while 1e16 is not. Whole numbers in plain form
  // keep a trailing ".0", those in exponent form do not.
  const Case cases[] = {{1.2f, "1.2"},     {0.75f, "0.75"},   {2.0f, "2.0"},       {0.0f, "0.0"},
                        {1e-5f, "1e-5"},   {1.5e16f, "1.5e16"}, {1e16f, "1e16"},  {0.0001f, "0.0001"},
                        {123456.5f, "123456.5"}, {9.999999e15f, "9999999000000000.0"}, {-0.5f, "-0.5"},
                        {3.4028235e38f, "3.4028235e38"}, {0.1f, "0.1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sb::format_f32(c.v), c.text);
    // The text must parse back to exactly the same float, so short forms such as "0.1" may not
    // lose any bits.
    EXPECT_EQ(std::strtof(sb::format_f32(c.v).c_str(), nullptr), c.v);
  }
}

TEST(SuperfileKvsTest, EscapeAndColumnJson) {
  EXPECT_EQ(sb::escape_json("a\"b\\c\td\x01\x08\x0c/\x7f\xc3\xa9"), "a\\\"b\\\\c\\td\\u0001\\u0008\\u000c/\x7f\xc3\xa9");
  sb::FtsConfig plain{.name = "body"};
  // Differs from the defaults in the optional settings, while `plain` leaves them alone. Together
  // they show which settings are written only when changed.
  sb::FtsConfig full{.name = "ti\"tle", .analysis_revision = 3, .k1 = 1.5f, .b = 0.0f, .stopwords = true,
                     .stemmer = true, .positions = true, .stored = false};
  sb::VectorConfig emb{.column = "emb", .dim = 128, .rot_seed = 42, .metric = korvel::supertable::schema::Metric::L2Sq};
  sb::BuilderOptions o(rows_schema(), "_id", {plain, full}, {emb});
  // `emb` is listed twice with different ids. The later entry wins, which is why the expected JSON
  // has field_id 9 and not 4.
  o = std::move(o).with_field_ids_outside_schema(std::vector<std::pair<std::string, uint32_t>>{{"emb", 4}, {"emb", 9}});
  o.vector_layout = sb::VectorLayout::MultiCellIvf;
  o.schema_id = 7;
  auto kv = sb::superfile_kvs(o, 12, std::vector<uint32_t>{2, 5, 9});
  ASSERT_TRUE(kv.has_value());
  // In the column JSON, `body` has no stopwords, stemmer, positions or stored entry because those
  // are at their defaults, whereas k1, b and analysis_revision appear even at default values. A
  // stored flag is therefore seen only when it is false.
  const sb::KvPairs expect = {
      {"krv.format", "korvel-superfile"},
      {"krv.format_version", "1.1.0"},
      {"krv.id_column", "_id"},
      {"krv.n_docs", "12"},
      {"krv.builder", "korvel/0.11.0+unknown-dirty"},
      {"krv.schema_id", "7"},
      {"krv.fts.columns",
       "[{\"name\":\"body\",\"tokenizer\":\"standard\",\"k1\":1.2,\"b\":0.75,\"analysis_revision\":1},"
       "{\"name\":\"ti\\\"tle\",\"tokenizer\":\"standard\",\"k1\":1.5,\"b\":0.0,\"stopwords\":\"english\","
       "\"stemmer\":\"english\",\"positions\":true,\"stored\":false,\"analysis_revision\":3}]"},
      {"krv.vec.columns", "[{\"column\":\"emb\",\"field_id\":9,\"dim\":128,\"rot_seed\":42,\"metric\":\"l2sq\"}]"},
      {"krv.vec.layout", "multi_cell_ivf"},
      {"krv.vec.cells", "[2,5,9]"},
  };
  EXPECT_EQ(*kv, expect);
  // Without vector columns neither the layout nor the cells are written.
  sb::BuilderOptions none(rows_schema(), "_id", {}, {});
  none.vector_layout = sb::VectorLayout::CellPosting;
  auto kv2 = sb::superfile_kvs(none, 1, std::vector<uint32_t>{1});
  ASSERT_TRUE(kv2.has_value());
  // The six are format, format version, id column, row count, builder and schema id; the full-text
  // entry is absent too, as no such column is configured.
  EXPECT_EQ(kv2->size(), 6u);
  // An empty raw sidecar packs to nothing and adds no ids entries, so the list keeps its six
  // pairs.
  auto [packed, with] = sb::pack_id_sidecar({}, *kv2);
  EXPECT_TRUE(packed.empty());
  EXPECT_EQ(with.size(), 6u);
}

TEST(SuperfileOptionsTest, FieldIdsAndCarryCheck) {
  namespace sch = korvel::supertable::schema;
  sb::BuilderOptions o = opts();
  // Ids follow the field position: `_id` is 0, `title` 1 and `n` 2. The compatibility cases below
  // rely on `title` being 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sch::field_id_of(*o.schema->field(i))->value, static_cast<uint32_t>(i));
  // A schema where one field has an id stays as it is.
  auto partial = arrow::schema({sch::with_field_id(*arrow::field("_id", arrow::decimal128(38, 0)), sch::FieldId{5}),
                                arrow::field("x", arrow::int64())});
  sb::BuilderOptions p(partial, "_id", {}, {});
  EXPECT_EQ(p.field_id_of_column("_id"), 5u);
  // `x` is not given an id just because its neighbour has one; callers must handle the empty
  // result.
  EXPECT_EQ(p.field_id_of_column("x"), std::nullopt);

  sb::BuilderOptions f(rows_schema(), "_id", {sb::FtsConfig{.name = "title", .stopwords = true}}, {});
  // Gives "ok" or the mismatch text, which the error carries in its `name` field.
  auto check = [&](std::optional<std::vector<sb::RecordedFtsColumn>> other) {
    auto r = f.check_fts_carry_compat(other);
    return r ? std::string("ok") : r.error().name;
  };
  // A file without a record counts as having zero full-text columns, which conflicts with the one
  // configured here.
  EXPECT_EQ(check(std::nullopt), "mismatched column len. self 1 vs other 0");
  // The recorded values are name, field id, analyzer, positions flag and stored flag, in that
  // order. The analyzer is compared as one string that includes the stopword and stemmer parts.
  EXPECT_EQ(check({{{"title", 1, "standard+stem=english", false, true}}}),
            "column title: mismatched analyzer. self standard+stop=english vs other standard+stem=english");
  EXPECT_EQ(check({{{"renamed", 1, "standard+stop=english", false, true}}}), "ok");  // same field id
  // With an id on both sides the id decides, so 1 against 2 is a mismatch although the names
  // agree. The message prints names, hence the same word twice.
  EXPECT_EQ(check({{{"title", 2, "standard+stop=english", false, true}}}), "mismatched column. self title vs other title");
  // Without a recorded id the name is enough to pair the columns, and the check moves on to the
  // flags.
  EXPECT_EQ(check({{{"title", std::nullopt, "standard+stop=english", true, true}}}),
            "column title: mismatched positions flag. self false vs other true");
  EXPECT_EQ(check({{{"title", std::nullopt, "standard+stop=english", false, false}}}),
            "column title: mismatched stored flag. self true vs other false");
  // With no full-text columns configured, a missing record and an empty one are both compatible.
  EXPECT_TRUE(opts().fts_carry_compatible(std::nullopt));
  EXPECT_TRUE(opts().fts_carry_compatible(std::vector<sb::RecordedFtsColumn>{}));
}

TEST(SuperfileOptionsTest, ColumnNameChecks) {
  auto kind = [](std::string_view n) {
    auto r = sb::check_user_column_name(n);
    return r ? std::optional<K>() : std::optional<K>(r.error().kind);
  };
  // The literal is split because a hex escape takes in all hex digits that follow, and "b" is one.
  EXPECT_EQ(kind("a\x1f" "b"), K::ReservedSeparatorInColumnName);
  EXPECT_EQ(kind("krv.x"), K::ReservedPrefixInColumnName);
  // This name breaks both rules; the separator is the one reported.
  EXPECT_EQ(kind("krv.\x1f"), K::ReservedSeparatorInColumnName);
  // The prefix match is case-sensitive and needs the dot. An empty name passes this check as well.
  for (const char* ok : {"KRV.x", "krv", "", "krvx"}) EXPECT_EQ(kind(ok), std::nullopt) << ok;
}

TEST(SuperfileBuilderTest, CreationChecks) {
  auto create_kind = [](sb::BuilderOptions o) {
    auto r = sb::SuperfileBuilder::create(std::move(o));
    return r ? std::optional<K>() : std::optional<K>(r.error().kind);
  };
  EXPECT_EQ(create_kind(sb::BuilderOptions(rows_schema(), "missing", {}, {})), K::MissingIdColumn);
  // Right type but scale 2: the id column must match in precision and scale, not only in being a
  // Decimal128.
  auto wrong = arrow::schema({arrow::field("_id", arrow::decimal128(38, 2))});
  auto r = sb::SuperfileBuilder::create(sb::BuilderOptions(wrong, "_id", {}, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "id_column \"_id\" must be Decimal128(38, 0); found \"Decimal128(38, 2)\"");
  EXPECT_EQ(create_kind(sb::BuilderOptions(arrow::schema({arrow::field("_id", arrow::int64())}), "_id", {}, {})),
            K::IdColumnWrongType);
  // Nullability alone does not fail creation; actual null values are refused when a batch is
  // added, as the next test shows.
  auto nullable = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), true)});
  EXPECT_EQ(create_kind(sb::BuilderOptions(nullable, "_id", {}, {})), std::nullopt);
  EXPECT_EQ(create_kind(sb::BuilderOptions(rows_schema(), "_id", {sb::FtsConfig{.name = "n"}}, {})),
            K::FtsColumnMustBeLargeUtf8);
  EXPECT_EQ(create_kind(sb::BuilderOptions(rows_schema(), "_id", {sb::FtsConfig{.name = "absent"}}, {})),
            K::FtsColumnMissing);
  // Vector columns share one namespace with the schema fields, so reusing `title` is a duplicate.
  // Dimension 16 is the lowest allowed value, which leaves the name as the only thing to object
  // to.
  EXPECT_EQ(create_kind(sb::BuilderOptions(rows_schema(), "_id", {}, {sb::VectorConfig{.column = "title", .dim = 16}})),
            K::DuplicateLogicalName);
  EXPECT_EQ(create_kind(sb::BuilderOptions(rows_schema(), "_id", {}, {sb::VectorConfig{.column = "krv.v", .dim = 16}})),
            K::ReservedPrefixInColumnName);
}

TEST(SuperfileBuilderTest, IntakeChecksAndPoisoning) {
  auto b = sb::SuperfileBuilder::create(opts());
  ASSERT_TRUE(b.has_value());
  // Field ids are not compared; an empty batch is buffered and counts no rows.
  ASSERT_TRUE(b->add_batch_ids_only(rows_batch(0, 0)).has_value());
  ASSERT_TRUE(b->add_batch(rows_batch(0, 10), {}, true).has_value());
  ASSERT_TRUE(b->add_batch_ids_only(rows_batch(10, 10)).has_value());
  // 0 + 10 + 10 rows: both ways of adding feed the same counter.
  EXPECT_EQ(b->doc_count(), 20u);
  std::vector<float> v(3);
  std::vector<std::span<const float>> one{v};
  // One vector slice is passed although the options declare no vector columns, so the counts are 1
  // against 0.
  auto r = b->add_batch(rows_batch(20, 1), one, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::VectorCountMismatch);
  // A failed add poisons the builder. Finishing it afterwards must fail and leave the output
  // untouched, so that a partly filled build never turns into a file.
  EXPECT_TRUE(b->poisoned());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto f = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(out.empty());

  auto c = sb::SuperfileBuilder::create(opts());
  // The same three fields with the first two swapped. The columns are swapped to match, so the
  // batch itself is consistent and only the field order differs from the builder's schema.
  auto reordered = arrow::schema({rows_schema()->field(1), rows_schema()->field(0), rows_schema()->field(2)});
  auto bad = rows_batch(0, 2);
  auto swapped = arrow::RecordBatch::Make(reordered, 2, {bad->column(1), bad->column(0), bad->column(2)});
  EXPECT_EQ(c->add_batch_ids_only(swapped).error().kind, K::BatchSchemaMismatch);

  // Null ids are refused at intake (the nullable id column is otherwise accepted).
  auto ns = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), true)});
  auto d = sb::SuperfileBuilder::create(sb::BuilderOptions(ns, "_id", {}, {}));
  ASSERT_TRUE(d.has_value());
  arrow::Decimal128Builder ib(arrow::decimal128(38, 0));
  (void)ib.Append(arrow::Decimal128(1));
  (void)ib.AppendNull();
  auto nb = arrow::RecordBatch::Make(ns, 2, {*ib.Finish()});
  auto nr = d->add_batch_ids_only(nb);
  ASSERT_FALSE(nr.has_value());
  EXPECT_NE(nr.error().to_string().find("holds 1 null ids"), std::string::npos);
}

TEST(SuperfileBuilderTest, FinishWritesBodyIdsAndFooter) {
  sb::SpliceResult res;
  // Two batches of 1500 and 7 rows give the 1507 seen in krv.n_docs and in the id lookup, and put
  // a batch boundary at row 1500.
  auto file = build({rows_batch(0, 1500), rows_batch(1500, 7)}, &res);
  EXPECT_EQ(res.total, file.size());
  EXPECT_EQ(res.fts, (footer::RegionRange{}));
  EXPECT_EQ(res.vec, (footer::RegionRange{}));
  auto md = footer::read_file_metadata(file);
  ASSERT_TRUE(md.has_value());
  std::vector<std::string> keys;
  for (const auto& e : *md->key_values()) keys.push_back(e.key);
  // Arrow's own schema entry comes first and the three ids entries come last, after the general
  // ones. No fts or vec keys appear, matching the two empty ranges above.
  EXPECT_EQ(keys, (std::vector<std::string>{"ARROW:schema", "krv.format", "krv.format_version", "krv.id_column",
                                            "krv.n_docs", "krv.builder", "krv.schema_id", "krv.ids.layout",
                                            "krv.ids.offset", "krv.ids.length"}));
  auto kv = footer::extract_kv_map(*md);
  EXPECT_EQ(kv.at("krv.n_docs"), "1507");
  auto regions = footer::resolved_regions(*md);
  ASSERT_TRUE(regions && regions->ids);
  EXPECT_EQ(*regions->ids, res.ids);
  // The ids are read back from the offset and length stored in the footer, so a wrong range fails
  // here. The parser also needs the row count.
  auto packed = korvel::superfile::ids::PackedIds::parse(
      std::span<const uint8_t>(file).subspan(regions->ids->offset, regions->ids->length), 1507);
  ASSERT_TRUE(packed.has_value()) << packed.error();
  std::vector<korvel::StableId> got;
  // Rows 1499 and 1500 lie on either side of the batch boundary, and 1506 is the last row. The
  // expected ids of rows 3 and 1499 are negative, so the sign has to survive packing.
  ASSERT_TRUE(packed->get_many(std::vector<uint32_t>{0, 3, 1499, 1500, 1506}, got));
  EXPECT_EQ(got, (std::vector<korvel::StableId>{0, -3, -1499, 1500, 1506}));

  std::vector<uint8_t> none_out;
  footer::VectorByteWriter dst(none_out);
  // Finishing with no rows succeeds but writes no bytes at all, not even a footer, and returns a
  // default result. Callers must not expect a readable file from it.
  auto empty = sb::SuperfileBuilder::finish_to(*sb::SuperfileBuilder::create(opts()), dst);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, sb::SpliceResult{});
  EXPECT_TRUE(none_out.empty());
}

// Scratch files go under the root the options carry (the caller's configuration), and
// nothing is left there once the build is written.
TEST(SuperfileBuilderTest, ScratchFilesGoUnderTheGivenRoot) {
  korvel::testing::TempDir root;
  auto o = opts();
  o.scratch_root = root.path();
  // The returned bytes are not needed here; the call is made for what it does under the scratch
  // root.
  build({rows_batch(0, 100)}, nullptr, o);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));

  // A root that does not exist is not noticed by create or by adding rows. It surfaces as an Io
  // error from finish_to.
  o.scratch_root = root.path() / "missing";
  auto b = sb::SuperfileBuilder::create(o);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->add_batch_ids_only(rows_batch(0, 10)).has_value());
  std::vector<uint8_t> out;
  footer::VectorByteWriter dst(out);
  auto r = sb::SuperfileBuilder::finish_to(std::move(*b), dst);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, K::Io) << r.error().to_string();
}

TEST(SuperfileBuilderTest, RowCounterRefusesWrap) {
  // The counter is checked before any data is touched, so a batch that only declares
  // 2^31 rows (its column holds one) reaches the limit without allocating them.
  auto s = arrow::schema({arrow::field("_id", arrow::decimal128(38, 0), false)});
  auto b = sb::SuperfileBuilder::create(sb::BuilderOptions(s, "_id", {}, {}));
  ASSERT_TRUE(b.has_value());
  auto ids = arrow::MakeArrayFromScalar(arrow::Decimal128Scalar(arrow::Decimal128(1), arrow::decimal128(38, 0)), 1);
  ASSERT_TRUE(ids.ok());
  // The batch declares 2147483648 rows over a one-row column, which Make accepts without
  // validation. A builder holding it must not be finished, since the declared rows cannot be read.
  auto big = arrow::RecordBatch::Make(s, int64_t{1} << 31, {*ids});
  ASSERT_TRUE(b->add_batch_ids_only(big).has_value());
  // The first batch brings the counter to 2147483648, which fits. A second would make 4294967296,
  // one more than the 32-bit maximum of 4294967295.
  auto r = b->add_batch_ids_only(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("at most 4294967295"), std::string::npos);
  // The refused batch is not counted: the total is still that of the first one and has not wrapped
  // to 0.
  EXPECT_EQ(b->doc_count(), uint32_t{1} << 31);
}

// Writes sample superfiles for the pyarrow read-back test when
// KORVEL_SUPERFILE_SAMPLE_DIR names a directory.
TEST(SuperfileSampleTest, WriteSamplesForPyarrow) {
  const char* dir = std::getenv("KORVEL_SUPERFILE_SAMPLE_DIR");
  if (!dir) GTEST_SKIP() << "KORVEL_SUPERFILE_SAMPLE_DIR not set";
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    // Binary mode keeps the bytes as they are on platforms that translate line endings in text
    // mode.
    std::ofstream f(std::string(dir) + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  write("plain.sf.parquet", build({rows_batch(0, 2000), rows_batch(2000, 500)}));
  // A body with regions spliced in as opaque bytes, as the index writers will add them.
  auto body = footer::encode_parquet_body(rows_schema(), {rows_batch(0, 300)}, {}, 65536, {{"_id", 8192}});
  ASSERT_TRUE(body.has_value());
  // Each region is filled with its own byte value and has its own length, so the two can be told
  // apart in the written file.
  std::vector<uint8_t> fts(1000, 0xF7), vec(333, 0xEC), out;
  std::vector<uint8_t> raw = sb::stable_id_sidecar_bytes({rows_batch(0, 300)}, "_id");
  // The row count of 300 has to agree with the body and with the ids, as it is passed separately
  // in each place.
  auto kv = sb::superfile_kvs(sb::BuilderOptions(rows_schema(), "_id", {sb::FtsConfig{.name = "title"}}, {}), 300,
                              std::nullopt);
  // From here on `pairs` must be used in place of `kv`, because it is the list that goes with the
  // packed ids.
  auto [packed, pairs] = sb::pack_id_sidecar(raw, *kv);
  footer::SpanByteReader fr(fts), vr(vec);
  footer::VectorByteWriter dst(out);
  ASSERT_TRUE(footer::splice_index_streams_to(std::move(*body), fr, fts.size(), vr, vec.size(), packed, packed.size(),
                                              pairs, dst));
  write("regions.sf.parquet", out);
}
