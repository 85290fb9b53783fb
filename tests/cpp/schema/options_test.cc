/*
 * Builds SupertableOptions from an Arrow schema plus lists of full-text and vector columns, and
 * checks which error wins when several rules are broken. A valid set is then followed through its
 * defaults, the field ids derived from it and the options handed to the superfile builder. The
 * last test reads vector column records from JSON on their own. The helpers supply one schema
 * whose columns each break a different rule, so a case needs little more than a column name and a
 * parameter.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "supertable/options.h"
#include "supertable/schema/table_schema.h"

using namespace korvel::supertable::options;
using korvel::superfile::builder::FtsConfig;
using korvel::superfile::builder::VectorConfig;
using korvel::supertable::error::BuildError;
using BK = BuildError::Kind;

namespace {

std::shared_ptr<arrow::DataType> vec(int n, std::shared_ptr<arrow::DataType> item = arrow::float32()) {
  return arrow::fixed_size_list(arrow::field("item", item), n);
}

// Field ids follow this order, starting at 1: title is 1 and emb is 3, which the derivation test
// relies on. A new column in front would shift them. krv.x has the type a full-text index accepts,
// so only its name can be refused.
std::shared_ptr<arrow::Schema> user() {
  return arrow::schema({arrow::field("title", arrow::large_utf8()), arrow::field("short", arrow::utf8()),
                        arrow::field("emb", vec(128)), arrow::field("emb64", vec(16, arrow::float64())),
                        arrow::field("plain", arrow::int64()), arrow::field("krv.x", arrow::large_utf8())});
}

FtsConfig fts(std::string name, float k1 = 1.2f, float b = 0.75f) {
  FtsConfig c;
  c.name = std::move(name);
  c.k1 = k1;
  c.b = b;
  return c;
}

VectorConfig vc(std::string name, uint64_t dim) {
  VectorConfig c;
  c.column = std::move(name);
  c.dim = dim;
  return c;
}

BK fails(std::shared_ptr<arrow::Schema> s, std::vector<FtsConfig> f, std::vector<VectorConfig> v) {
  auto r = SupertableOptions::make(std::move(s), std::move(f), std::move(v));
  EXPECT_FALSE(r);
  // On an unexpected success there is no error to read, so a kind that no case expects is returned
  // and the caller's comparison fails as well.
  return r ? BK::NoDocuments : r.error().kind();
}

}  // namespace

TEST(SupertableOptionsValidation, OrderAndKinds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto with_id = arrow::schema({arrow::field("_id", arrow::int64()), arrow::field("x", arrow::int8())});
  struct Case { std::vector<FtsConfig> f; std::vector<VectorConfig> v; BK kind; };
  // Dimensions run from 16 to 4096, and the range is checked before the column is looked up: 15 is
  // refused as out of range although emb has 128. Names are checked before lookup too, as the last
  // one is not in the schema, and the separator is reported ahead of the prefix. For k1, negative
  // zero counts as zero.
  std::vector<Case> cases = {
      {{fts("missing")}, {vc("emb", 128)}, BK::FtsColumnMissing},
      {{fts("short")}, {}, BK::FtsColumnType},
      {{fts("title", 0.0f)}, {}, BK::Bm25Params},
      {{fts("title", -0.0f)}, {}, BK::Bm25Params},
      {{fts("title", nan)}, {}, BK::Bm25Params},
      {{fts("title", inf)}, {}, BK::Bm25Params},
      {{fts("title", 1.2f, 1.0000001f)}, {}, BK::Bm25Params},
      {{fts("title", 1.2f, nan)}, {}, BK::Bm25Params},
      {{}, {vc("missing", 8)}, BK::VectorDimRange},  // range before lookup
      {{}, {vc("emb", 15)}, BK::VectorDimRange},
      {{}, {vc("emb", 4097)}, BK::VectorDimRange},
      {{}, {vc("missing", 16)}, BK::VectorColumnMissing},
      {{}, {vc("plain", 16)}, BK::VectorColumnType},
      {{}, {vc("emb64", 16)}, BK::VectorColumnType},
      {{}, {vc("emb", 256)}, BK::VectorDimMismatch},
      {{fts("title"), fts("title")}, {}, BK::DuplicateLogicalName},
      {{fts("title")}, {vc("emb", 128), vc("emb", 128)}, BK::DuplicateLogicalName},
      {{fts("krv.x")}, {}, BK::ReservedPrefix},
      {{fts("krv.\x1f")}, {}, BK::ReservedSeparator},
  };
  for (const auto& c : cases) EXPECT_EQ(fails(user(), c.f, c.v), c.kind) << (c.f.empty() ? c.v[0].column : c.f[0].name);
  // The schema's own _id column is reported rather than the missing full-text column, so the
  // schema is checked before the lists.
  EXPECT_EQ(fails(with_id, {fts("nope")}, {}), BK::ReservedIdName);

  // Both lists pass their own checks; the name shared across them is refused last.
  auto both = arrow::schema({arrow::field("e", vec(16))});
  // Column e is a fixed-size list, so its full-text entry fails on type, and that is reported
  // instead of the name it shares with the vector entry.
  auto cross = SupertableOptions::make(both, {fts("e")}, {vc("e", 16)});
  ASSERT_FALSE(cross);
  EXPECT_EQ(cross.error().kind(), BK::FtsColumnType);

  // Both ends of the range for b are allowed, and negative zero passes as zero.
  for (float b : {0.0f, -0.0f, 1.0f}) EXPECT_TRUE(SupertableOptions::make(user(), {fts("title", 1.2f, b)}, {})) << b;
  // The smallest positive float shows that k1 has no lower limit other than being above zero.
  EXPECT_TRUE(SupertableOptions::make(user(), {fts("title", std::numeric_limits<float>::denorm_min())}, {}));
  auto wide = arrow::schema({arrow::field("a", vec(16)), arrow::field("b", vec(4096))});
  EXPECT_TRUE(SupertableOptions::make(wide, {}, {vc("a", 16), vc("b", 4096)}));

  EXPECT_TRUE(check_user_column_name(""));
  EXPECT_TRUE(check_user_column_name("krv"));
  EXPECT_TRUE(check_user_column_name("a.krv.b"));
  EXPECT_EQ(check_user_column_name("krv.\x1f").error().kind(), BK::ReservedSeparator);
}

TEST(SupertableOptionsValidation, DefaultsAndDerivations) {
  auto o = SupertableOptions::make(user(), {fts("title")}, {vc("emb", 128)});
  ASSERT_TRUE(o) << o.error().to_string();
  EXPECT_EQ(o->id_column, "_id");
  EXPECT_EQ(o->refresh_policy.kind, RefreshPolicy::Kind::Every);
  EXPECT_EQ(o->refresh_policy.every, std::chrono::seconds(1));
  EXPECT_EQ(o->commit_attempts, 10u);
  EXPECT_EQ(o->multipart_threshold_bytes, 104857600u);
  EXPECT_EQ(o->table_schema->schema_id, 1u);
  EXPECT_NE(o->reader_pool, nullptr);
  EXPECT_NE(o->writer_pool, nullptr);
  EXPECT_NE(o->memory_budget, nullptr);
  EXPECT_EQ(std::get<korvel::supertable::manifest::list::IngestionTime>(o->effective_partition_strategy()).granularity_secs, 86400);
  // The call consumes the options held in o, so everything after it works on set. An explicit
  // strategy replaces the default of one day, 86400 seconds.
  auto set = std::move(*o).with_partition_strategy(korvel::supertable::manifest::list::IngestionTime{3600});
  EXPECT_EQ(std::get<korvel::supertable::manifest::list::IngestionTime>(set.effective_partition_strategy()).granularity_secs, 3600);

  auto legacy = set.legacy_names();
  EXPECT_EQ(legacy.resolve("emb")->value, 3u);

  auto b = builder_options_for(*set.table_schema, set);
  ASSERT_EQ(b.vector_columns.size(), 1u);
  EXPECT_EQ(b.vector_columns[0].dim, 128u);
  ASSERT_EQ(b.fts_columns.size(), 1u);
  EXPECT_EQ(b.fts_columns[0].name, "title");
  // Indexed columns are passed with their field ids in this map. For emb it is needed because the
  // builder's schema no longer contains it: GetFieldIndex gives -1 for an absent name.
  EXPECT_EQ(b.field_ids_outside_schema, (std::map<std::string, uint32_t>{{"emb", 3}, {"title", 1}}));
  EXPECT_EQ(b.schema->GetFieldIndex("emb"), -1);
  EXPECT_EQ(b.schema->field(0)->name(), "_id");
  EXPECT_EQ(b.schema_id, 1u);
}

TEST(SupertableOptionsVectorRecord, Reading) {
  // A record may be an object or an array of five values in the order column, field_id, dim,
  // rot_seed, metric. Unknown keys are skipped, and an absent or null field_id both mean that
  // there is none.
  auto ok = vector_columns_from_json(R"([{"column":"e","dim":16,"rot_seed":7,"metric":"cosine","extra":1},
                                          ["f", 4, 32, 18446744073709551615, "l2sq"],
                                          {"column":"g","field_id":null,"dim":8,"rot_seed":1,"metric":"negdot"}])");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_FALSE((*ok)[0].field_id);
  EXPECT_EQ((*ok)[1].field_id, 4u);
  // The largest 64-bit value must come back unchanged, which it would not if it passed through a
  // signed integer or a double.
  EXPECT_EQ((*ok)[1].rot_seed, 18446744073709551615ull);
  EXPECT_FALSE((*ok)[2].field_id);

  // Only field_id may be left out of an object, and a repeated key is an error. The id 4294967296
  // is one more than 32 bits can hold. Where the text is empty, only the refusal is checked.
  std::vector<std::pair<std::string, std::string>> refusals = {
      {R"([{"column":"e","dim":16,"metric":"cosine"}])", "missing field `rot_seed`"},
      {R"([{"column":"e","column":"f","dim":16,"rot_seed":1,"metric":"cosine"}])", "duplicate field `column`"},
      {R"([["e", null, 16]])", "invalid length 3, expected a vector column record of 5 elements"},
      {R"([{"column":"e","field_id":4294967296,"dim":16,"rot_seed":1,"metric":"cosine"}])", ""},
      {R"([{"column":"e","dim":-1,"rot_seed":1,"metric":"cosine"}])", ""},
  };
  for (const auto& [text, msg] : refusals) {
    auto r = vector_columns_from_json(text);
    ASSERT_FALSE(r) << text;
    if (!msg.empty()) EXPECT_EQ(r.error(), msg);
  }
}
