// Stable-id allow sets over the hidden cells (or the user superfiles when there are no
// cells) and the routing of filter candidates between the two arms: the cases where a
// table's state decides which superfiles are searched, and the states a consistent
// table never shows.
#include <gtest/gtest.h>

#include "fvec_support.h"
#include "supertable/query/vector/stable_allow.h"
#include "utils/int128.h"

namespace {

using namespace fvtest;
using korvel::supertable::error::QueryError;

std::vector<uint32_t> bits(const qv::CandidateMap& m, const korvel::supertable::manifest::SuperfileId& id) {
  auto it = m.find(id);
  if (it == m.end() || !it->second) return {};
  std::vector<uint32_t> out(it->second->cardinality());
  it->second->toUint32Array(out.data());
  return out;
}

// A drained superfile (birth 2) of ids 1000.. whose rows sit in two cells, and an
// undrained one (birth 7).
struct Tables {
  Tables() : user(Metric::L2Sq, false, {title_index()}), cells(Metric::L2Sq, false, {title_index()}) {
    rows = tagged(tvtest::mixture_rows(1000, 60, 51));
    a = user.add(rows, 2);
    b = user.add(tagged(tvtest::mixture_rows(5000, 60, 52)), 7);
    c0 = cells.add(std::vector<tvtest::Row>(rows.begin(), rows.begin() + 20));
    c1 = cells.add(std::vector<tvtest::Row>(rows.begin() + 20, rows.end()));
  }
  korvel::supertable::table::SupertableReader reader(std::vector<std::pair<uint64_t, uint64_t>> drained = {{2, 2}}) const {
    return user.reader_with(cells.as_hidden_index({}, std::move(drained)));
  }
  tvtest::Table user, cells;
  std::vector<tvtest::Row> rows;
  tvtest::mf::EntryPtr a, b, c0, c1;
};

TEST(FilteredVectorAllowSet, StableIdsMapToHiddenCellRows) {
  Tables t;
  auto reader = t.reader();
  // Empty: nothing pinned, no entry, not on the hidden index.
  auto none = qv::prepare_vector_stable_allow(reader, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_FALSE(none->on_hidden);
  // Repeats count once, an id no cell holds sets nothing, and every cell has its entry.
  auto set = qv::prepare_vector_stable_allow(reader, {1005, 1025, 1005, 1023, 777777});
  ASSERT_TRUE(set.has_value()) << set.error().to_string();
  EXPECT_TRUE(set->on_hidden);
  EXPECT_EQ(set->rows.size(), 2u);
  EXPECT_EQ(bits(set->rows, t.c0->superfile_id), std::vector<uint32_t>{5});
  EXPECT_EQ(bits(set->rows, t.c1->superfile_id), (std::vector<uint32_t>{3, 5}));
  // Without a hidden index the user superfiles answer, flagged so.
  auto user = qv::prepare_vector_stable_allow(t.user.reader(), {1005, 5001});
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->on_hidden);
  EXPECT_EQ(bits(user->rows, t.a->superfile_id), std::vector<uint32_t>{5});
  EXPECT_EQ(bits(user->rows, t.b->superfile_id), std::vector<uint32_t>{1});
}

TEST(FilteredVectorAllowSet, HiddenIndexWithoutCells) {
  Tables t;
  tvtest::Table empty(Metric::L2Sq, false, {title_index()});
  // No cells and nothing drained: the user superfiles answer.
  auto fallback = qv::prepare_vector_stable_allow(t.user.reader_with(empty.as_hidden_index({})), {1001});
  ASSERT_TRUE(fallback.has_value()) << fallback.error().to_string();
  EXPECT_FALSE(fallback->on_hidden);
  EXPECT_EQ(bits(fallback->rows, t.a->superfile_id), std::vector<uint32_t>{1});
  // Drained ranges without cells: the index lost its cells.
  auto broken = qv::prepare_vector_stable_allow(t.user.reader_with(empty.as_hidden_index({}, {{2, 2}})), {1001});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "hidden vector manifest has drained ranges but no hidden superfiles");
  // The filtered search meets the same state when a drained superfile has candidates.
  auto search = qv::vector_hits_filtered(t.user.reader_with(empty.as_hidden_index({}, {{2, 2}})), {}, "emb",
                                         query(0), 5, filter("red"));
  ASSERT_FALSE(search.has_value());
  EXPECT_EQ(search.error().kind(), QueryError::Kind::Internal);
}

TEST(FilteredVectorRouting, CandidatesGoToTheArmThatHoldsThem) {
  Tables t;
  auto all_rows = [](uint64_t n) { return std::make_shared<const ::Roaring>(korvel::supertable::query::filter::all_rows(n)); };
  const auto q = query(2);
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> drained;
    bool a_listed, b_listed;  // in the candidate map
    std::set<korvel::StableId> want_from;  // first id of each superfile whose rows may come back
  };
  const std::vector<Case> cases{
      {"a drained (range ends on its birth)", {{0, 2}}, true, true, {1000, 5000}},
      {"a drained (range starts on its birth)", {{2, 6}}, true, true, {1000, 5000}},
      {"drained superfile absent from the map is left out", {{2, 2}}, false, true, {5000}},
      {"nothing drained: both searched in place", {}, true, true, {1000, 5000}},
      {"only the drained superfile has candidates", {{2, 2}}, true, false, {1000}},
  };
  for (const auto& c : cases) {
    qv::CandidateMap m;
    if (c.a_listed) m[t.a->superfile_id] = all_rows(60);
    if (c.b_listed) m[t.b->superfile_id] = all_rows(60);
    auto hits = qv::route_filtered_vector_hits(t.reader(c.drained), exhaustive(), {t.a, t.b}, m, "emb", q, 120);
    ASSERT_TRUE(hits.has_value()) << c.name << ": " << hits.error().to_string();
    std::set<korvel::StableId> from;
    for (const auto& h : *hits) from.insert(*h.stable_id >= 5000 ? 5000 : 1000);
    EXPECT_EQ(from, c.want_from) << c.name;
    // One hit per stable id, however many arms saw it.
    std::set<korvel::StableId> ids;
    for (const auto& h : *hits) EXPECT_TRUE(ids.insert(*h.stable_id).second) << c.name;
    EXPECT_EQ(hits->size(), 60u * from.size()) << c.name;
  }
  // An empty map reads nothing and finds nothing.
  auto empty = qv::route_filtered_vector_hits(t.reader(), {}, {t.a, t.b}, {}, "emb", q, 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(FilteredVectorRouting, DrainedCandidateMissingFromTheUserManifest) {
  Tables t;
  tvtest::Table other(Metric::L2Sq, false, {title_index()});
  auto stray = other.add(tagged(tvtest::mixture_rows(8000, 10, 53)), 2);
  qv::CandidateMap m;
  m[stray->superfile_id] = std::make_shared<const ::Roaring>(korvel::supertable::query::filter::all_rows(10));
  auto r = qv::route_filtered_vector_hits(t.reader(), {}, {stray}, m, "emb", query(0), 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "user superfile SuperfileUri(" + stray->superfile_id.to_string() + ") missing from manifest");
}

TEST(FilteredVectorRouting, IntersectionAndUserTableSearch) {
  Tables t;
  auto reader = t.user.reader();
  tvtest::mf::SuperfileId stray;
  stray.value.bytes[0] = 0x5A;
  // Listed superfiles only, in snapshot order whatever the set's order.
  auto kept = qv::vector_pruned_superfiles_intersect(reader, {t.b->superfile_id, stray, t.a->superfile_id});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0]->superfile_id, t.a->superfile_id);
  EXPECT_EQ((*kept)[1]->superfile_id, t.b->superfile_id);
  // The user superfiles alone, the drained one included.
  auto hits = qv::vector_search_user_table(reader, exhaustive(), "emb", query(4), 200);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  EXPECT_EQ(hits->size(), 120u);
  auto none = qv::vector_search_user_table(reader, {}, "emb", query(4), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  tvtest::Table empty(Metric::L2Sq);
  auto nothing = qv::vector_search_user_table(empty.reader(), {}, "emb", query(4), 5);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
