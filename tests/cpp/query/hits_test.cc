// Hit resolution and column reads over real superfiles: projections, hit order,
// stable ids from hits, dense spans or the id column, the decoded scalar cache, and
// superfiles written under an older column name or type.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "query_support.h"
#include "supertable/query/exec/common/hit_resolution.h"
#include "supertable/schema/change.h"
#include "utils/int128.h"

namespace korvel::querytest {
namespace {

using supertable::query::SuperfileHit;
using supertable::reader_cache::DecodedScalarCache;

// Reads a 128-bit id out of a decimal column by copying its 16 bytes, which needs no alignment of
// the array's buffer. The column must exist and be decimal128; neither is checked.
StableId id_at(const arrow::RecordBatch& b, const std::string& col, int64_t i) {
  const auto& a = static_cast<const arrow::Decimal128Array&>(*b.GetColumnByName(col));
  UInt128 v = 0;
  std::memcpy(&v, a.GetValue(i), 16);
  return static_cast<StableId>(v);
}

// The cast is unchecked, so the column must be large_utf8. The name must also occur once in the
// batch, since Arrow finds no column for a repeated name.
std::string title_at(const arrow::RecordBatch& b, int64_t i) {
  return std::string(static_cast<const arrow::LargeStringArray&>(*b.GetColumnByName("title")).GetView(i));
}

// Leaves the stable id empty, so resolution has to find it; tests that want a carried id set
// stable_id afterwards.
SuperfileHit hit(const mf::EntryPtr& e, uint32_t row, float score = 1.f) {
  return SuperfileHit{std::nullopt, e->superfile_id, row, score};
}

// Two dense superfiles (ids 100.., 500..) and one whose ids are not a dense span.
class QueryHits : public ::testing::Test {
 protected:
  // In a dense superfile the id is the first id plus the row, so row 5 of a is 105. The third one
  // gets ids -3, 4, 11, 18 and 25, which only its id column can tell. Its titles stay t0 to t4,
  // because just the id is replaced.
  void SetUp() override {
    a = table.add(dense_rows(100, 10), 3);
    b = table.add(dense_rows(500, 6));
    auto gapped = dense_rows(0, 5);
    for (size_t i = 0; i < gapped.size(); ++i) gapped[i].id = StableId{7} * static_cast<StableId>(i) - 3;
    c = table.add(gapped);
  }
  // The table counts superfile opens in table.opens, and the count runs on through a test. Checks
  // on it therefore depend on the order of the calls before them.
  Table table;
  mf::EntryPtr a, b, c;
};

TEST_F(QueryHits, ProjectionsFollowTheAskedOrderAndStoredTypes) {
  // The two hits of a lie on either side of the one of b, so rows read superfile by superfile must
  // be put back into hit order.
  const std::vector<SuperfileHit> hits = {hit(a, 5, 0.5f), hit(b, 1, 2.f), hit(a, 2, std::numeric_limits<float>::quiet_NaN())};
  auto ctx = table.context(false);
  auto stored = ctx.snapshot->stored_schema();

  // Without a projection the result is _id and score. The ids follow from the spans: 100 + 5, 500
  // + 1 and 100 + 2.
  auto plain = qc::resolve_hits_named(ctx, hits, std::nullopt);
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  ASSERT_EQ((*plain)->num_columns(), 2);
  EXPECT_EQ((*plain)->schema()->field(0)->name(), "_id");
  EXPECT_EQ((*plain)->schema()->field(1)->name(), "score");
  EXPECT_EQ(id_at(**plain, "_id", 0), 105);
  EXPECT_EQ(id_at(**plain, "_id", 1), 501);
  EXPECT_EQ(id_at(**plain, "_id", 2), 102);
  EXPECT_EQ(table.opens.load(), 0) << "dense spans give ids without opening superfiles";
  const auto& scores = static_cast<const arrow::FloatArray&>(*(*plain)->column(1));
  EXPECT_EQ(scores.Value(1), 2.f);
  EXPECT_TRUE(std::isnan(scores.Value(2)));

  // The repeated "title" must give two columns, hence six in all, in the order asked.
  auto rich = qc::resolve_hits_named(ctx, hits, std::vector<std::string>{"title", "n", "title", "score", "f", "_id"});
  ASSERT_TRUE(rich.has_value()) << rich.error().to_string();
  const auto& out = **rich;
  ASSERT_EQ(out.num_columns(), 6);
  // GetFieldByName gives null for a name that occurs twice, so "title" passes the first branch
  // here and its type is checked by position below.
  for (const char* name : {"title", "n", "f", "_id"})
    EXPECT_TRUE(out.schema()->GetFieldByName(name) == nullptr ||
                out.schema()->GetFieldByName(name)->type()->Equals(stored->GetFieldByName(name)->type()))
        << name;
  EXPECT_TRUE(out.schema()->field(0)->type()->Equals(stored->GetFieldByName("title")->type()));
  const auto& titles = static_cast<const arrow::LargeStringArray&>(*out.column(0));
  EXPECT_EQ(titles.GetView(0), "t105");
  EXPECT_EQ(titles.GetView(1), "t501");
  EXPECT_EQ(titles.GetView(2), "t102");
  EXPECT_TRUE(out.column(0)->Equals(out.column(2)));
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*out.GetColumnByName("n")).Value(0), 5);
  EXPECT_EQ(id_at(out, "_id", 2), 102);
  // The call before opened nothing, so both opens belong to this one: a is opened once although
  // two hits point into it.
  EXPECT_EQ(table.opens.load(), 2) << "each superfile opened once";
  EXPECT_EQ(ctx.stats->rows_materialized.load(), 3u);
}

TEST_F(QueryHits, UnknownProjectionNamesEveryValidColumn) {
  auto ctx = table.context(false);
  auto r = qc::resolve_hits_named(ctx, std::vector<SuperfileHit>{hit(a, 0)}, std::vector<std::string>{"_id", "nope"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), qc::QueryError::Kind::InvalidQuery);
  // The message lists the stored columns in schema order and then score, which is computed and not
  // stored. The name is refused before a superfile is opened.
  EXPECT_EQ(r.error().to_string(),
            "invalid query: unknown column \"nope\" in projection; valid columns: _id, title, n, f, score");
  EXPECT_EQ(table.opens.load(), 0);
  EXPECT_TRUE(qc::check_projection(*ctx.snapshot, std::vector<std::string>{"score", "f"}).has_value());
}

TEST_F(QueryHits, EmptyHitsAndScoreOnlyReadNothing) {
  auto ctx = table.context(false);
  // Even without hits the result must have the asked columns, so callers can rely on the schema.
  auto empty = qc::resolve_hits_named(ctx, {}, std::vector<std::string>{"title", "score"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->schema()->field(0)->name(), "title");
  // The hit is in the superfile without a dense span, where an id would have to be read. Asking
  // for the score alone must avoid that.
  auto scores = qc::resolve_hits_named(ctx, std::vector<SuperfileHit>{hit(c, 1, 3.f)}, std::vector<std::string>{"score"});
  ASSERT_TRUE(scores.has_value());
  EXPECT_EQ((*scores)->num_columns(), 1);
  EXPECT_EQ(table.opens.load(), 0);
}

TEST_F(QueryHits, StableIdsComeFromHitsSpansOrTheIdColumn) {
  // Runs with both kinds of opener, since the ids must not depend on how a superfile is read.
  for (bool lazy : {false, true}) {
    auto ctx = table.context(lazy);
    SuperfileHit carried = hit(a, 3);
    carried.stable_id = -77;  // a carried id wins over the dense span
    const std::vector<SuperfileHit> hits = {hit(c, 4), carried, hit(c, 0), hit(b, 5)};
    // Asked once for ids alone and once beside a stored column, because the second call has to
    // read the superfiles anyway. Both must give the same ids.
    auto only_ids = qc::resolve_hits_named(ctx, hits, std::vector<std::string>{"_id"});
    ASSERT_TRUE(only_ids.has_value()) << only_ids.error().to_string();
    auto with_title = qc::resolve_hits_named(ctx, hits, std::vector<std::string>{"_id", "title"});
    ASSERT_TRUE(with_title.has_value()) << with_title.error().to_string();
    for (const auto& out : {*only_ids, *with_title}) {
      EXPECT_EQ(id_at(*out, "_id", 0), 25);  // 7 * 4 - 3, read from the id column
      EXPECT_EQ(id_at(*out, "_id", 1), -77);
      EXPECT_EQ(id_at(*out, "_id", 2), -3);
      EXPECT_EQ(id_at(*out, "_id", 3), 505);
    }
    EXPECT_EQ(title_at(**with_title, 0), "t4");
  }
}

// Hits that carry their ids are written straight into the default result; it must be
// the batch the general path gives for the same ids, schema included.
TEST_F(QueryHits, DefaultResultOfCarriedIdsMatchesTheGeneralPath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scores include a NaN and both zeros, values that an ordinary comparison or conversion
  // could hide or change.
  const std::vector<SuperfileHit> looked_up = {hit(c, 4, 2.5f), hit(a, 9, -0.0f), hit(c, 0, nan), hit(b, 2, 0.f)};
  std::vector<SuperfileHit> carried = looked_up;
  // These are the ids the lookup finds for the same rows: 7 * 4 - 3 = 25, 100 + 9 = 109, 7 * 0 - 3
  // = -3 and 500 + 2 = 502. If the rows above change, these must change with them.
  for (auto [i, id] : {std::pair{0, 25}, {1, 109}, {2, -3}, {3, 502}}) carried[i].stable_id = StableId{id};
  for (bool lazy : {false, true}) {
    auto ctx = table.context(lazy);
    auto general = qc::resolve_hits_named(ctx, looked_up, std::vector<std::string>{"_id", "score"});
    auto lean = qc::resolve_hits_named(ctx, carried, std::nullopt);
    ASSERT_TRUE(general.has_value()) << general.error().to_string();
    ASSERT_TRUE(lean.has_value()) << lean.error().to_string();
    EXPECT_TRUE((*lean)->schema()->Equals(*(*general)->schema(), /*check_metadata=*/true));
    // nans_equal is needed because the third score is NaN, which otherwise makes even identical
    // batches unequal.
    EXPECT_TRUE((*lean)->Equals(**general, /*check_metadata=*/true, arrow::EqualOptions::Defaults().nans_equal(true)));
    // Equals takes -0.0 and 0.0 as the same by default, so the sign of the second score is checked
    // on its own.
    EXPECT_TRUE(std::signbit(static_cast<const arrow::FloatArray&>(*(*lean)->column(1)).Value(1)));
    // The result has two levels: the outer one is empty when a hit lacks its id, which tells the
    // caller to take the general path, and the inner one holds the batch or an error.
    auto direct = qc::carried_default_result(*ctx.snapshot, carried);
    ASSERT_TRUE(direct.has_value() && direct->has_value());
    EXPECT_TRUE((**direct)->Equals(**general, true, arrow::EqualOptions::Defaults().nans_equal(true)));
    EXPECT_FALSE(qc::carried_default_result(*ctx.snapshot, looked_up).has_value()) << "ids left to look up";
  }
  // The general path above has already opened superfiles, so only a rise from this count would
  // matter.
  const auto opens = table.opens.load();
  auto ctx = table.context(false);
  SuperfileHit top = hit(c, 1), bottom = hit(a, 0);
  // The largest and smallest ids have 39 digits, one more than decimal128's highest precision of
  // 38. They must come through bit for bit, without a precision check refusing them.
  top.stable_id = std::numeric_limits<StableId>::max();
  bottom.stable_id = std::numeric_limits<StableId>::min();
  auto extremes = qc::resolve_hits_named(ctx, std::vector<SuperfileHit>{top, bottom}, std::nullopt);
  ASSERT_TRUE(extremes.has_value()) << extremes.error().to_string();
  EXPECT_EQ(id_at(**extremes, "_id", 0), std::numeric_limits<StableId>::max());
  EXPECT_EQ(id_at(**extremes, "_id", 1), std::numeric_limits<StableId>::min());
  EXPECT_EQ(table.opens.load(), opens) << "carried ids read nothing";
  auto none = qc::resolve_hits_named(ctx, {}, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_TRUE((*none)->schema()->Equals(*(*extremes)->schema()));
  EXPECT_TRUE(qc::check_projection(*ctx.snapshot, std::nullopt).has_value());
}

TEST_F(QueryHits, FaultsFailTheWholeCall) {
  auto ctx = table.context(false);
  // A dense row past the superfile's rows never becomes an id by arithmetic.
  auto past = qc::resolve_hits_named(ctx, std::vector<SuperfileHit>{hit(a, 10)}, std::vector<std::string>{"_id"});
  ASSERT_FALSE(past.has_value());
  // Rows of a run from 0 to 9, so 10 is the first one outside. Plain addition would give 110,
  // which looks like a valid id.
  EXPECT_NE(past.error().to_string().find("doc id 10 out of range (n_docs=10)"), std::string::npos);
  // The same fault on the reading path: c has rows 0 to 4 and a title has to be fetched from it.
  auto past_read = qc::resolve_hits_named(ctx, std::vector<SuperfileHit>{hit(c, 5)}, std::vector<std::string>{"title"});
  ASSERT_FALSE(past_read.has_value());
  EXPECT_NE(past_read.error().to_string().find("out of range"), std::string::npos);

  // A freshly made id is in no manifest. The valid hit placed before it must not lead to a partial
  // result.
  SuperfileHit ghost{std::nullopt, mf::SuperfileId{mf::Uuid::new_v4()}, 0, 0};
  auto missing = qc::resolve_hits_named(ctx, std::vector<SuperfileHit>{hit(a, 1), ghost}, std::vector<std::string>{"title"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("missing from manifest"), std::string::npos);

  // Hits of a multi-cell superfile must carry their ids.
  auto multi = std::make_shared<mf::SuperfileEntry>(*a);
  // Only the layout differs from a's entry; the superfile id and the id span stay. The refusal
  // below therefore comes from the layout, not from missing data.
  multi->vector_layout = mf::VectorLayout::MultiCellIvf;
  auto snap = std::make_shared<const mf::ManifestSnapshot>(
      mf::ManifestSnapshot::empty_with_vector_index_prefix(table.options(), std::nullopt).with_appended({multi}));
  auto mctx = table.context(false, nullptr, snap);
  auto cell = qc::resolve_hits_named(mctx, std::vector<SuperfileHit>{hit(multi, 1)}, std::vector<std::string>{"_id", "title"});
  ASSERT_FALSE(cell.has_value());
  EXPECT_NE(cell.error().to_string().find("hit set missing stable _id"), std::string::npos);
  // With a carried id the same hit resolves, and the answer is 9 rather than the 101 that a's span
  // would give.
  SuperfileHit carried = hit(multi, 1);
  carried.stable_id = 9;
  auto ok = qc::resolve_hits_named(mctx, std::vector<SuperfileHit>{carried}, std::vector<std::string>{"_id", "title"});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(id_at(**ok, "_id", 0), 9);
}

TEST_F(QueryHits, RepeatedReadsAreServedFromTheCache) {
  auto cache = std::make_shared<DecodedScalarCache>();
  auto ctx = table.context(true, cache);
  // Row 5 of a occurs twice and must fill two rows of the result, the first and the last.
  const std::vector<SuperfileHit> hits = {hit(a, 5), hit(b, 1), hit(a, 2), hit(a, 5)};
  const std::vector<std::string> names = {"title", "n"};
  auto first = qc::resolve_columns(ctx, hits, names);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(table.opens.load(), 2);
  // One entry per superfile holds both asked columns; an entry per column would make four.
  EXPECT_EQ(cache->size(), 2u);
  auto second = qc::resolve_columns(ctx, hits, names);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(table.opens.load(), 2) << "no superfile opened on a cache hit";
  EXPECT_TRUE((*first)->Equals(**second));
  // Rows served from the cache count as well: four hits in each of two calls.
  EXPECT_EQ(ctx.stats->rows_materialized.load(), 8u);
  EXPECT_EQ(title_at(**second, 3), "t105");
  // Another column order is another key.
  ASSERT_TRUE(qc::resolve_columns(ctx, hits, {"n", "title"}).has_value());
  EXPECT_EQ(table.opens.load(), 4);
}

TEST_F(QueryHits, ResidentAndLazySuperfilesInOneCall) {
  auto ctx = table.context(false);
  auto lazy_open = table.opener(true), resident_open = table.opener(false);
  // Only a is opened lazily, while b and c are resident, so one call has to join both kinds of
  // reads in hit order. The lambda refers to the two openers by reference, so they must live as
  // long as ctx is used.
  ctx.open = [&](const mf::SuperfileEntry& e) { return e.superfile_id == a->superfile_id ? lazy_open(e) : resident_open(e); };
  auto r = qc::resolve_columns(ctx, std::vector<SuperfileHit>{hit(b, 0), hit(a, 9), hit(c, 2)}, {"f", "title"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(title_at(**r, 0), "t500");
  EXPECT_EQ(title_at(**r, 1), "t109");
  EXPECT_EQ(title_at(**r, 2), "t2");
}

// A superfile written while "title" was called "headline" is read
// through its schema map: the output carries today's names and types.
TEST(QueryHitsSchemaMap, OldNamesAndTypesAreMapped) {
  Table table;
  auto now = table.snapshot()->stored_schema();
  // Takes over nullability and metadata from today's field and changes just the name and type, so
  // the old column stays recognisable as the same one.
  auto with_id = [](const std::shared_ptr<arrow::Field>& f, std::string name, std::shared_ptr<arrow::DataType> t) {
    return arrow::field(std::move(name), std::move(t), f->nullable(), f->metadata());
  };
  auto old_schema = arrow::schema({now->field(0), with_id(now->field(1), "headline", arrow::large_utf8()),
                                   with_id(now->field(2), "n", arrow::int64()), now->field(3)});
  auto old = table.add(dense_rows(10, 4), 1000, old_schema);
  auto fresh = table.add(dense_rows(50, 4));
  auto ctx = table.context(true);
  // One hit from each schema goes into a single batch, so the old "headline" values must land in
  // the same "title" column as the new ones.
  auto r = qc::resolve_columns(ctx, std::vector<SuperfileHit>{hit(old, 2), hit(fresh, 1)}, {"title", "n"});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ((*r)->schema()->field(0)->name(), "title");
  EXPECT_EQ(title_at(**r, 0), "t12");
  EXPECT_EQ(title_at(**r, 1), "t51");
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*(*r)->column(1)).Value(0), 2);
}

TEST(QueryIdScoreBatch, BuildsTheLeanResultAndRefusesUnequalLengths) {
  // The first id is negative and needs more than 64 bits, so a batch that wrote just the low half
  // or lost the sign would fail here.
  const std::vector<StableId> ids = {-(StableId{1} << 100), 5};
  const std::vector<float> scores = {0.25f, 1.f};
  auto r = qc::id_score_batch("_id", ids, scores);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(id_at(**r, "_id", 0), -(StableId{1} << 100));
  // Two ids with one score must be an error, not a batch cut to the shorter length.
  EXPECT_FALSE(qc::id_score_batch("_id", ids, std::vector<float>{1.f}).has_value());
}

}  // namespace
}  // namespace korvel::querytest
