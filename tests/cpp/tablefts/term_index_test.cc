// Full-text search over a table with a term index: table-wide document frequencies from
// the index, postings located through it, the ceiling-ordered fan-out, and counts
// answered from the index alone until a superfile has a tombstone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "fts_table.h"
#include "supertable/query/fts/bm25_search.h"
#include "supertable/query/fts/locations.h"
#include "supertable/query/filter/candidate_plan.h"
#include "supertable/query/fts/matches.h"

namespace korvel::tablefts {
namespace {

namespace fts = supertable::query::fts;

std::vector<std::pair<int64_t, uint32_t>> flat(const std::vector<SuperfileHit>& hits) {
  std::vector<std::pair<int64_t, uint32_t>> out;
  for (const auto& h : hits) out.emplace_back(static_cast<int64_t>(h.stable_id.value_or(-1)), std::bit_cast<uint32_t>(h.score));
  return out;
}

TEST(TableFtsTermIndex, SearchAndCountsWithTheIndexEqualTheReference) {
  FtsTable t;
  auto a = t.append(make_docs(1, 4000, 31));
  t.append(make_docs(10000, 2500, 37));
  t.index_terms();
  auto same_as_reference = [&](const std::string& when) {
    for (const char* q : {"zeta rho", "alpha beta gamma", "+kappa sigma", "\"beta gamma\""}) {
      for (uint64_t k : {1, 25}) {
        fts::Bm25Request req;
        req.column = "body";
        req.query = q;
        req.k = k;
        auto got = search_both_ways(t, req);
        ASSERT_TRUE(got.has_value()) << q << ": " << got.error().to_string();
        EXPECT_EQ(flat(*got), flat(reference_search(t, q, true, k))) << when << ": " << q << " k " << k;
      }
    }
  };
  same_as_reference("every indexed superfile covered");
  // A superfile committed after the index was built: not covered, gathered instead.
  t.append(make_docs(30000, 900, 43));
  same_as_reference("one superfile not covered");

  auto snap = t.current();
  ASSERT_TRUE(snap->term_index());
  auto located = fts::index_locations_for(*snap, "body", {"zeta", "nothere"}, snap->superfile_list().superfiles);
  EXPECT_EQ(located->by_superfile.size(), 2u);  // the two indexed, covered superfiles
  for (const auto& [id, locs] : located->by_superfile)
    for (const auto& l : locs) EXPECT_EQ(l.term, "zeta");  // an absent term has no entry
  // Laid out by place (a plan's, reversed here), each superfile reads what the lookup by
  // id gives it, at its place or, from a caller that does not know it, by id.
  {
    auto list = snap->superfile_list().superfiles;
    std::reverse(list.begin(), list.end());
    const std::vector<std::string> keys{"nothere", "rho", "zeta"};
    auto by_id = fts::index_locations_for(*snap, "body", keys, list);
    auto placed = snap->term_index()->placed_postings(*snap->field_id("body"), keys, list);
    ASSERT_TRUE(placed.has_value());
    std::vector<uint32_t> order(list.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(order.size() - 1 - i);
    std::reverse(list.begin(), list.end());
    auto by_place = fts::located_by_place(keys, &*placed, order, list);
    EXPECT_FALSE(by_place->none());
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& id = list[i]->superfile_id;
      auto want = by_id->of(id);
      for (size_t place : {i, fts::LocatedTerms::kAnyPlace, (i + 1) % list.size()}) {
        auto got = by_place->of(id, place);
        EXPECT_EQ(std::vector(got.begin(), got.end()), std::vector(want.begin(), want.end())) << i << " at " << place;
      }
    }
    EXPECT_TRUE(fts::located_by_place(keys, nullptr, order, list)->none());
  }
  // An SQL scan's requests: every requested column answers, located or not.
  auto planned = fts::plan_locations_for(*snap, {{"body", {"rho"}}, {"n", {"5"}}}, snap->superfile_list().superfiles);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned.at("body")->by_superfile.size(), 2u);
  EXPECT_TRUE(planned.at("n")->by_superfile.empty());
  // An unconstrained plan looks nothing up.
  EXPECT_TRUE(fts::plan_locations_for(*snap, supertable::query::filter::CandidatePlan{}, snap->superfile_list().superfiles)
                  .empty());

  // The single-term count comes from the index while no superfile has a tombstone: the
  // covered superfiles' rows holding the term, counted here from the documents; the
  // fan-out over the whole table counts the uncovered superfile's rows too.
  auto analyzer = snap->try_fts_tokenizer_for("body");
  auto holds_rho = [&](const Doc& d) {
    auto toks = analyzer->tokenize(d.body);
    return std::find(toks.begin(), toks.end(), "rho") != toks.end();
  };
  uint64_t covered_rows = 0, all_rows = 0;
  for (const auto& [id, docs] : t.docs()) {
    const auto n = static_cast<uint64_t>(std::count_if(docs.begin(), docs.end(), holds_rho));
    all_rows += n;
    if (snap->term_index()->covers(id)) covered_rows += n;
  }
  ASSERT_GT(covered_rows, 0u);
  ASSERT_GT(all_rows, covered_rows) << "the uncovered superfile holds the term too";
  auto reader = t.reader();
  auto pruned = fts::parse_and_prune(*reader.snapshot(), "body", "rho", fts::MatchMode::Or);
  ASSERT_TRUE(pruned.has_value());
  std::erase_if(pruned->superfiles, [&](const mf::EntryPtr& e) { return !snap->term_index()->covers(e->superfile_id); });
  auto from_index = fts::count_from_term_index(*reader.snapshot(), "body", "rho", pruned->superfiles);
  ASSERT_TRUE(from_index.has_value());
  EXPECT_EQ(*from_index, covered_rows);
  auto full = fts::token_match_count(reader, "body", "rho", fts::MatchMode::Or);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, all_rows);

  // ...and after a deletion the counted fan-out answers, one lower when the row matched.
  const auto& docs = t.docs().at(a->superfile_id);
  uint32_t row = 0;
  while (row < docs.size() && !holds_rho(docs[row])) ++row;
  ASSERT_LT(row, docs.size());
  t.remove(a, {row});
  auto after_reader = t.reader();
  EXPECT_FALSE(fts::count_from_term_index(*after_reader.snapshot(), "body", "rho", pruned->superfiles).has_value());
  auto after = fts::token_match_count(after_reader, "body", "rho", fts::MatchMode::Or);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *full - 1);
  fts::Bm25Request req;
  req.column = "body";
  req.query = "rho zeta";
  req.k = 10;
  auto got = search_both_ways(after_reader, t.plain_reader(), req);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(flat(*got), flat(reference_search(t, "rho zeta", true, 10)));
}

}  // namespace
}  // namespace korvel::tablefts
