// A table whose snapshot lists one superfile, held in memory, plans a query from that
// superfile's own dictionary on its first call, keeps a stand-in for it, and makes and
// keeps the full plan when the query comes again. Every call must answer as the plain
// path and the exhaustive reference do, to the bit: with and without a term index, with
// rows deleted, with documents that hold no token (so that the table's N is not the
// superfile's own count), and once an append has made the table two superfiles.
#include <gtest/gtest.h>

#include "fts_table.h"
#include "plan_keys.h"

namespace korvel::tablefts {
namespace sole_superfile {

namespace fts = supertable::query::fts;

// Documents of make_docs with every fifth body emptied: rows without a token count in
// the table's N but not in the superfile's own.
std::vector<Doc> docs_with_empty_bodies(StableId first, int count, uint64_t seed) {
  auto docs = make_docs(first, count, seed);
  for (size_t i = 0; i < docs.size(); i += 5) docs[i].body.clear();
  return docs;
}

const std::pair<const char*, fts::MatchMode> kQueries[] = {
    {"zeta", fts::MatchMode::Or},           {"alpha", fts::MatchMode::Or},
    {"alpha zeta", fts::MatchMode::And},    {"gamma rho", fts::MatchMode::Or},
    {"\"alpha beta\"", fts::MatchMode::Or}, {"kappa -alpha", fts::MatchMode::Or},
    {"nowhere", fts::MatchMode::Or},        {"alpha nowhere", fts::MatchMode::And}};

// Each query three times at each k: through the fast handle and the plain one, and
// against the reference. `sole`: the table lists one superfile, so the first call keeps
// the stand-in (else, with a term index, the full plan); `indexed`: the table has a term
// index, so the second keeps the full plan.
void expect_answers(const FtsTable& t, bool sole, bool indexed, const std::string& what) {
  for (const auto& [q, mode] : kQueries)
    for (uint64_t k : {1u, 10u, 100u}) {
      const auto req = request(q, mode, k);
      const std::string at = what + ": " + q + " k " + std::to_string(k);
      const auto expected = reference_search(t, q, mode == fts::MatchMode::Or, k);
      for (int call = 0; call < 3; ++call) {
        auto got = search_both_ways(t, req);
        ASSERT_TRUE(got.has_value()) << at << ": " << got.error().to_string();
        EXPECT_TRUE(same_hits(*got, expected)) << at << " call " << call << "\n got  " << describe(*got)
                                               << "\n want " << describe(expected);
        if (k != 1 || call > 1) continue;
        auto kept = fts::find_plan(t.reader(), plan_key(t, req));
        if (call == 0 && sole) EXPECT_TRUE(kept && kept->met_once) << at;
        if (call == 0 && !sole && indexed) EXPECT_TRUE(kept && !kept->met_once) << at;
        if (call == 1 && indexed) EXPECT_TRUE(kept && !kept->met_once) << at;
      }
      // The same with the column's parameters overridden (no reference for those).
      auto custom = req;
      custom.bm25 = fts::Bm25Params{0.9f, 0.4f};
      ASSERT_TRUE(search_both_ways(t, custom).has_value()) << at;
    }
}

TEST(TableFtsSoleSuperfile, AnswersAsThePlainPathBeforeAndAfterAnAppend) {
  struct Case {
    const char* what;
    bool full_text;   // the superfile has its full-text region
    bool term_index;  // the table has a term index
  };
  for (const Case& c : {Case{"no term index", true, false}, Case{"term index", true, true},
                        Case{"superfile written without its full-text region", false, false}}) {
    SCOPED_TRACE(c.what);
    FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true);
    auto only = t.append(docs_with_empty_bodies(StableId{1000}, 3000, 11), c.full_text);
    if (c.term_index) t.index_terms();
    t.remove(only, {1, 2, 3, 700, 1500, 2999});
    // The first search opens the superfile; from then on it is held.
    ASSERT_TRUE(fts::bm25_search_scoped(t.reader(), request("omega", fts::MatchMode::Or, 5)).has_value());
    expect_answers(t, true, c.term_index, "one superfile");
    t.append(docs_with_empty_bodies(StableId{90000}, 1200, 23));
    if (c.term_index) t.index_terms();
    ASSERT_TRUE(fts::bm25_search_scoped(t.reader(), request("omega", fts::MatchMode::Or, 5)).has_value());
    expect_answers(t, false, c.term_index, "two superfiles");
  }
}

// The full plan made on a query's second call fills its memos in that same call, as a
// plan kept on the first call would on its second: the third call finds their layouts.
TEST(TableFtsSoleSuperfile, TheSecondCallKeepsLayouts) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/false, /*cached_readers=*/true);
  t.append(make_docs(StableId{1000}, 6000, 3));
  t.index_terms();
  ASSERT_TRUE(fts::bm25_search_scoped(t.reader(), request("omega", fts::MatchMode::Or, 5)).has_value());
  const auto& layouts = *t.table().inner()->plan_cache().layouts();
  for (const auto& [q, mode] : {std::pair{"alpha", fts::MatchMode::Or}, std::pair{"alpha beta", fts::MatchMode::And}}) {
    const size_t before = layouts.held();
    ASSERT_TRUE(search_both_ways(t, request(q, mode, 10)).has_value()) << q;
    EXPECT_EQ(layouts.held(), before) << q << " kept layouts on its first call";
    ASSERT_TRUE(search_both_ways(t, request(q, mode, 10)).has_value()) << q;
    EXPECT_GT(layouts.held(), before) << q << " kept no layout on its second call";
  }
}

// A superfile not held in memory is planned the usual way, and so answers the same.
TEST(TableFtsSoleSuperfile, ASuperfileNotHeldIsPlannedInFull) {
  FtsTable t(/*stopwords=*/false, /*lazy_cache=*/true, /*cached_readers=*/false);
  t.append(docs_with_empty_bodies(StableId{1000}, 2000, 5));
  t.index_terms();
  expect_answers(t, false, true, "lazy superfile");
}

}  // namespace sole_superfile
}  // namespace korvel::tablefts
