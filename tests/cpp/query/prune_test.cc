// Superfile selection: a randomised check that selection never drops a superfile
// holding a match, the leaf kinds on hand-made statistics, the statistics counters, and
// the part stage of a table whose manifest parts load lazily.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "query_support.h"
#include "supertable/manifest/bloom/bloom.h"
#include "supertable/query/prune.h"
#include "utils/int128.h"

namespace korvel::querytest {
namespace {

namespace pr = supertable::query::prune;
namespace sk = supertable::query::skip;
using sk::ScalarOp;
using sk::ScalarPtr;

// An entry whose statistics are those of `rows` (no superfile behind it).
mf::EntryPtr stats_entry(const mf::ManifestSnapshot& snap, const std::vector<Row>& rows) {
  // Each entry gets a random superfile_id and uri, and its statistics come from the same
  // from_batches aggregation that Table::add uses. The tests therefore prune on really computed
  // statistics, while nothing is written to storage. batch_of fills four columns by position, so
  // the stored schema must list the id column first and then title, n and f.
  auto e = std::make_shared<mf::SuperfileEntry>();
  e->superfile_id.value = mf::Uuid::new_v4();
  e->uri.value = mf::Uuid::new_v4();
  e->n_docs = rows.size();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches{batch_of(snap.stored_schema(), rows)};
  e->scalar_stats = mf::list::ScalarStatsAgg::from_batches(*snap.stored_schema(), batches);
  return e;
}

// Whether one row satisfies a leaf (NaN sorts above every number).
bool row_matches(const Row& r, const pr::PruneLeaf& leaf) {
  // This is the reference answer the randomised test compares against, so it works on the raw row
  // and never on statistics. The comparison is reduced to the sign of c, which the switch below
  // maps to each operator.
  if (const auto* s = std::get_if<sk::ScalarPredicate>(&leaf)) {
    int c = 0;
    if (s->column == "title") {
      const auto& lit = static_cast<const arrow::BaseBinaryScalar&>(*s->value).value;
      c = r.title.compare(std::string_view(reinterpret_cast<const char*>(lit->data()), lit->size()));
      c = c < 0 ? -1 : c > 0;
    } else {
      // The literal may be a double, an int32 or an int64 whatever the column's type, because
      // random_leaf deliberately mixes them. All are compared as doubles, which is exact for the
      // small numbers used here.
      double lit = s->value->type->id() == arrow::Type::DOUBLE ? static_cast<const arrow::DoubleScalar&>(*s->value).value
                   : s->value->type->id() == arrow::Type::INT32
                       ? static_cast<const arrow::Int32Scalar&>(*s->value).value
                       : static_cast<double>(static_cast<const arrow::Int64Scalar&>(*s->value).value);
      double v;
      if (s->column == "n") {
        // A null n satisfies no comparison, not even NotEq, as in SQL where the result would be
        // null.
        if (!r.n) return false;
        v = static_cast<double>(*r.n);
      } else {
        v = r.f;
      }
      // With NaN sorted highest, a NaN row satisfies Gt, GtEq and NotEq against any number.
      // Statistics that simply ignored NaN could drop such a superfile, which the randomised test
      // would then report.
      c = std::isnan(v) ? 1 : (v < lit ? -1 : v > lit);
    }
    switch (s->op) {
      case ScalarOp::Eq: return c == 0;
      case ScalarOp::NotEq: return c != 0;
      case ScalarOp::Lt: return c < 0;
      case ScalarOp::LtEq: return c <= 0;
      case ScalarOp::Gt: return c > 0;
      case ScalarOp::GtEq: return c >= 0;
    }
  }
  if (const auto* v = std::get_if<pr::ValueSetLeaf>(&leaf)) {
    if (!r.n) return false;
    for (const auto& x : v->values)
      if (static_cast<const arrow::Int64Scalar&>(*x).value == *r.n) return true;
    return false;
  }
  // The column name is not consulted, since random_leaf builds null tests on "n" alone. Leaf kinds
  // not handled here count as matching.
  if (const auto* t = std::get_if<pr::NullTestLeaf>(&leaf)) return t->is_null == !r.n.has_value();
  return true;
}

// Draws one leaf over the columns n, f and title, with literals in about the same range as the row
// values so that both pruning and keeping are common. The operator is drawn first, even for kinds
// that ignore it. The static_cast relies on ScalarOp's six operators having the values 0 to 5.
pr::PruneLeaf random_leaf(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto op = static_cast<ScalarOp>(pick(6));
  switch (pick(6)) {
    case 0: return sk::ScalarPredicate{std::make_shared<arrow::Int64Scalar>(pick(41) - 20), "n", op};
    // Quarter steps from -10 to 10 put fractional literals against an integer column. For example,
    // n > 2.75 must keep a superfile whose largest n is 3, so the literal may not be rounded up to
    // the column's type.
    case 1: return sk::ScalarPredicate{std::make_shared<arrow::DoubleScalar>((pick(81) - 40) / 4.0), "n", op};
    case 2: return sk::ScalarPredicate{std::make_shared<arrow::Int32Scalar>(pick(11) - 5), "f", op};
    // The literal is one letter while the generated titles are that letter plus "x", so it falls
    // between titles: "bx" < "c" < "cx". Equality hence matches no row, and the range operators
    // split the titles.
    case 3: return sk::ScalarPredicate{std::make_shared<arrow::LargeStringScalar>(std::string(1, static_cast<char>('a' + pick(8)))), "title", op};
    case 4: {
      pr::ValueSetLeaf v{"n", {}};
      for (int i = pick(3) + 1; i > 0; --i) v.values.push_back(std::make_shared<arrow::Int64Scalar>(pick(41) - 20));
      return v;
    }
    default: return pr::NullTestLeaf{"n", pick(2) == 0};
  }
}

// Builds 60 random superfiles, then runs 400 random selections and checks each against the rows
// themselves. The check goes one way: a superfile holding a match must be kept, but keeping one
// without a match is allowed, as statistics can only rule superfiles out. The fixed seed makes a
// failing round repeatable.
TEST(QueryPrune, NeverDropsASuperfileHoldingAMatch) {
  Table table;
  auto base = table.snapshot();
  std::mt19937 rng(20261217);
  std::vector<std::vector<Row>> contents;
  mf::EntryList entries;
  for (int e = 0; e < 60; ++e) {
    std::vector<Row> rows;
    // A narrow window per superfile keeps its min/max range tight, otherwise few leaves could
    // prune. With lo = -15 and width = 7, n lies in -15 to -8 and f in -7.5 to -4.
    const int lo = static_cast<int>(rng() % 30) - 15, width = static_cast<int>(rng() % 8);
    // Counting down to zero inclusive gives 1 to 5 rows, so no superfile is empty.
    for (int i = static_cast<int>(rng() % 5); i >= 0; --i) {
      Row r{e * 100 + i, std::string(1, static_cast<char>('a' + rng() % 8)) + "x", lo + static_cast<int>(rng() % (width + 1)),
            (lo + static_cast<int>(rng() % (width + 1))) / 2.0};
      // About one n in seven is null and one f in 23 is NaN, so some superfiles have only nulls or
      // only NaN in a column.
      if (rng() % 7 == 0) r.n.reset();
      if (rng() % 23 == 0) r.f = std::nan("");
      rows.push_back(std::move(r));
    }
    // The statistics must be taken before rows is moved away below. Both vectors grow together, so
    // contents[e] holds the rows behind entries[e].
    entries.push_back(stats_entry(*base, rows));
    contents.push_back(std::move(rows));
  }
  auto snap = std::make_shared<const mf::ManifestSnapshot>(
      mf::ManifestSnapshot::empty_with_vector_index_prefix(table.options(), std::nullopt).with_appended(entries));
  size_t pruned = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<pr::PruneLeaf> leaves{random_leaf(rng)};
    // Odd rounds use two leaves, which must hold on the same row. A superfile where each leaf
    // matches a different row does not count as holding a match.
    if (round % 2) leaves.push_back(random_leaf(rng));
    auto kept = pr::select_superfiles(*snap, leaves);
    ASSERT_TRUE(kept.has_value());
    pruned += entries.size() - kept->size();
    for (size_t e = 0; e < entries.size(); ++e) {
      bool holds = false;
      for (const auto& r : contents[e]) {
        bool all = true;
        for (const auto& l : leaves) all = all && row_matches(r, l);
        holds = holds || all;
      }
      if (!holds) continue;
      // Entries are compared by pointer, so selection has to return the snapshot's own entries and
      // not copies.
      const bool listed = std::find(kept->begin(), kept->end(), entries[e]) != kept->end();
      EXPECT_TRUE(listed) << "round " << round << " dropped superfile " << e;
    }
  }
  // Guards against a selection that keeps everything, which would pass the loop above. The rounds
  // make 24000 decisions in total, of which more than 1000 must be drops.
  EXPECT_GT(pruned, 1000u) << "statistics should prune often";
}

// Three entries with easily traced statistics. low has n from 1 to 3 and f from 0.5 to 1.5 with no
// nulls; high has n = 10 plus one null and f from 7 to 9; bare has no scalar statistics at all and
// so shows up in every expected result.
class QueryPruneLeaves : public ::testing::Test {
 protected:
  void SetUp() override {
    base = table.snapshot();
    low = stats_entry(*base, {{1, "apple", 1, 0.5}, {2, "banana", 3, 1.5}});
    high = stats_entry(*base, {{3, "melon", 10, 7}, {4, "peach", std::nullopt, 9}});
    auto no_stats = std::make_shared<mf::SuperfileEntry>(*low);
    no_stats->scalar_stats.clear();  // nothing recorded: never pruned
    bare = no_stats;
    // A full-text summary of "title" on `high` whose bloom holds only "melon".
    auto with_bloom = std::make_shared<mf::SuperfileEntry>(*high);
    mf::bloom::BloomBuilder bb(1);
    bb.insert("melon");
    mf::list::FtsSummaryAgg summary;
    summary.bloom = std::move(bb).freeze();
    // Summaries are keyed by field id, so the column name is resolved through the base snapshot.
    // Neither low nor bare gets a summary, hence terms leaves cannot drop them.
    with_bloom->fts_summary.emplace(*base->field_id("title"), summary);
    // high must point to the copy with the bloom before the snapshot is built, because the tests
    // compare entries by pointer.
    high = with_bloom;
    snap = std::make_shared<const mf::ManifestSnapshot>(
        mf::ManifestSnapshot::empty_with_vector_index_prefix(table.options(), std::nullopt).with_appended({low, high, bare}));
  }
  // On an error the expectation fails and an empty list comes back, so the calling test goes on
  // instead of dereferencing a missing result.
  std::vector<mf::EntryPtr> select(std::vector<pr::PruneLeaf> leaves) {
    auto r = pr::select_superfiles(*snap, leaves);
    EXPECT_TRUE(r.has_value());
    return r ? *r : mf::EntryList{};
  }
  Table table;
  mf::SnapshotPtr base, snap;
  mf::EntryPtr low, high, bare;
};

TEST_F(QueryPruneLeaves, EachLeafKind) {
  using V = std::vector<mf::EntryPtr>;
  auto i64 = [](int64_t v) { return std::make_shared<arrow::Int64Scalar>(v); };
  // No leaves means no restriction, and the entries come back in snapshot order, which the other
  // expectations rely on too.
  EXPECT_EQ(select({}), (V{low, high, bare}));
  EXPECT_EQ(select({sk::ScalarPredicate{i64(5), "n", ScalarOp::Gt}}), (V{high, bare}));
  EXPECT_EQ(select({sk::ScalarPredicate{i64(5), "nope", ScalarOp::Gt}}), (V{low, high, bare}));
  // Leaves are a conjunction: low falls to n > 5 because its maximum is 3, and high falls to f <
  // 1.0 because its minimum is 7.
  EXPECT_EQ(select({sk::ScalarPredicate{i64(5), "n", ScalarOp::Gt},
                    sk::ScalarPredicate{std::make_shared<arrow::DoubleScalar>(1.0), "f", ScalarOp::Lt}}),
            (V{bare}));
  // 2 lies inside low's range of 1 to 3 although no row holds it, and 3 is a real value. high has
  // 10 as its only non-null n, so neither value can occur there.
  EXPECT_EQ(select({pr::ValueSetLeaf{"n", {i64(2), i64(3)}}}), (V{low, bare}));
  EXPECT_EQ(select({pr::NullTestLeaf{"n", true}}), (V{high, bare})) << "low records no nulls";
  // high has a null but also a non-null row, so it may still match.
  EXPECT_EQ(select({pr::NullTestLeaf{"n", false}}), (V{low, high, bare}));
  EXPECT_EQ(select({pr::TermsLeaf{"title", {"zebra"}, true}}), (V{low, bare})) << "the bloom rejects zebra";
  // With the last field true, one possible term is enough, and "melon" saves high. With false
  // every term is needed, so the absent "zebra" drops it in the next check.
  EXPECT_EQ(select({pr::TermsLeaf{"title", {"zebra", "melon"}, true}}), (V{low, high, bare}));
  EXPECT_EQ(select({pr::TermsLeaf{"title", {"zebra", "melon"}, false}}), (V{low, bare}));
  // An empty list that requires all its terms is met trivially and drops nothing.
  EXPECT_EQ(select({pr::TermsLeaf{"title", {}, false}}), (V{low, high, bare}));
}

TEST_F(QueryPruneLeaves, CountsConsideredAndPruned) {
  auto stats = std::make_shared<runtime_metrics::op_stats::OpStatsCollector>();
  // select_superfiles takes no collector argument; the scope makes this one current, so it must be
  // open before the selection runs.
  runtime_metrics::op_stats::CollectionScope scope(stats);
  select({sk::ScalarPredicate{std::make_shared<arrow::Int64Scalar>(5), "n", ScalarOp::Gt}});
  EXPECT_EQ(stats->superfiles_considered.load(), 3u);
  EXPECT_EQ(stats->superfiles_pruned.load(), 1u);
  auto empty = std::make_shared<const mf::ManifestSnapshot>(
      mf::ManifestSnapshot::empty_with_vector_index_prefix(table.options(), std::nullopt));
  auto none = pr::select_superfiles(*empty, std::vector<pr::PruneLeaf>{pr::NullTestLeaf{"n", true}});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Selecting over an empty snapshot leaves the counter at the 3 from the first call.
  EXPECT_EQ(stats->superfiles_considered.load(), 3u);
}

// A committed table with one superfile per manifest part whose parts load lazily: only
// the parts the statistics keep are loaded.
TEST(QueryPruneParts, LoadsOnlyThePartsThatMayMatch) {
  testing::TempDir dir;
  auto storage = testing::local_provider(dir.path() / "t");
  auto o = *supertable::options::SupertableOptions::make(user_schema(), {}, {});
  o.storage = storage;
  o.manifest_part_max_entries = 1;
  o.eager_part_load_limit = 0;  // load parts on demand
  auto opts = std::make_shared<const supertable::options::SupertableOptions>(std::move(o));
  auto empty = mf::ManifestSnapshot::materialized_empty_with_vector_index_prefix(opts, std::nullopt);
  // The empty manifest has to be stored first, since each round below begins by loading the
  // current one.
  ASSERT_TRUE(empty.write(*storage, std::nullopt, {}));
  // One commit per superfile: each commit adds a part of its own.
  for (int i = 0; i < 4; ++i) {
    // Reloading each round builds the update on the previous commit, whose etag the write further
    // down must present.
    auto s0 = mf::ManifestSnapshot::load(storage, nullptr, opts);
    ASSERT_TRUE(s0.has_value());
    // Superfile i has n values i * 100 and i * 100 + 5, so the ranges are 0-5, 100-105, 200-205
    // and 300-305, with gaps between them. The entry is copied so that its id range can be set,
    // which stats_entry leaves alone.
    auto e = std::make_shared<mf::SuperfileEntry>(
        *stats_entry(**s0, {{i * 10, "x", i * 100, 0}, {i * 10 + 1, "y", i * 100 + 5, 1}}));
    e->id_min = i * 10;
    e->id_max = i * 10 + 1;
    auto next = (*s0)->update({e}, {});
    ASSERT_TRUE(next.has_value()) << next.error().to_string();
    // update only returns the new parts in memory; their bytes, and the routing bytes where a part
    // has them, are passed to write together with the manifest.
    std::vector<std::string> bytes;
    for (auto& p : next->second) {
      bytes.push_back(p.bytes);
      if (p.routing_bytes) bytes.push_back(*p.routing_bytes);
    }
    ASSERT_TRUE(next->first.write(*storage, *mf::get_current_manifest_etag(*storage, **s0), bytes));
  }
  auto s1 = mf::ManifestSnapshot::load(storage, nullptr, opts);
  ASSERT_TRUE(s1.has_value());
  const auto& snap = **s1;
  ASSERT_EQ(snap.manifest()->parts.size(), 4u);
  ASSERT_TRUE(snap.superfile_list().superfiles.empty()) << "parts are loaded on demand";

  // Only 200-205 fits between 150 and 250. The first leaf alone would keep superfiles 2 and 3, the
  // second 0, 1 and 2, so both are needed to single out superfile 2, whose id_min is 20.
  const std::vector<pr::PruneLeaf> leaves{sk::ScalarPredicate{std::make_shared<arrow::Int64Scalar>(150), "n", ScalarOp::Gt},
                                          sk::ScalarPredicate{std::make_shared<arrow::Int64Scalar>(250), "n", ScalarOp::Lt}};
  auto kept = pr::select_superfiles(snap, leaves);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0]->id_min, 20);
  size_t loaded = 0;
  // A cell yields null until its part is loaded. The count must be taken before the next
  // selection, which keeps all four parts.
  for (const auto& [id, cell] : snap.parts()->cells()) loaded += cell->get() != nullptr;
  EXPECT_EQ(loaded, 1u);

  // An unknown column never drops a part.
  auto all = pr::select_superfiles(snap, std::vector<pr::PruneLeaf>{pr::NullTestLeaf{"nope", true}});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 4u);
}

}  // namespace
}  // namespace korvel::querytest

namespace korvel::querytest {
namespace {

// Checks which parts are chosen for a list of superfile minimum ids, using hand-made part entries
// that carry just a part id and an id range.
TEST(QueryPruneRouting, PartsHoldingRoutedSuperfilesUseInclusiveIdRanges) {
  std::vector<mf::list::ManifestPartEntry> parts(4);
  // The last range is negative and reaches past 64 bits, so ids narrowed or compared as unsigned
  // would give wrong parts.
  const std::pair<StableId, StableId> ranges[] = {{0, 9}, {10, 19}, {20, 29}, {-(StableId{1} << 90), -1}};
  for (size_t i = 0; i < parts.size(); ++i) {
    parts[i].part_id = mf::Uuid::new_v4();
    parts[i].id_range = ranges[i];
  }
  // Turns the returned part ids back into indexes, keeping the order in which they were returned,
  // so the expectations check order as well as membership.
  auto held = [&](std::vector<StableId> mins) {
    std::vector<size_t> out;
    for (const auto& id : pr::parts_holding_routed_superfiles(parts, mins))
      for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].part_id == id) out.push_back(i);
    return out;
  };
  EXPECT_EQ(held({}), (std::vector<size_t>{}));
  // 9 is the last id of part 0 and 20 the first of part 2, so both ends of a range count as
  // inside. Part 1, covering 10 to 19, lies between them and is left out.
  EXPECT_EQ(held({9, 20}), (std::vector<size_t>{0, 2}));
  // The result follows the order of the parts, not of the ids: the lowest id belongs to part 3,
  // which is still listed last.
  EXPECT_EQ(held({-(StableId{1} << 90), 29}), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(held({30, 31}), (std::vector<size_t>{}));
}

}  // namespace
}  // namespace korvel::querytest
